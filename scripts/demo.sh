#!/usr/bin/env bash
# Installs what is missing, builds vendle, makes sure a local vendled server is
# running on the default address (127.0.0.1:4222, data in $HOME/.vendled) and shows
# vendle working: two users, alice and bob, each with a configuration folder of
# their own under $HOME/.vendle-demo, talk in a room and in each other's inbox.
# A server started here keeps running after the script ends. Running the script
# again reuses the identities, nicknames and room and adds a new round of messages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh build

data="$HOME/.vendled"
started_fp=""   # the key of a server started here, as it printed it
if (exec 3<>/dev/tcp/127.0.0.1/4222) 2>/dev/null; then
    echo "demo: a server already listens on 127.0.0.1:4222; using it"
else
    old_umask=$(umask)
    umask 077   # the data and the server's output are the user's alone
    mkdir -p "$data"
    nohup ./build/vendled --host 127.0.0.1 --port 4222 --data "$data" \
        >"$data/vendled.out" 2>>"$data/vendled.log" </dev/null &
    pid=$!
    umask "$old_umask"
    for _ in $(seq 100); do
        [ -s "$data/vendled.out" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! [ -s "$data/vendled.out" ]; then
        echo "demo: vendled did not start; see $data/vendled.log" >&2
        exit 1
    fi
    cat "$data/vendled.out"
    started_fp=$(sed -n 's/.* fingerprint \([0-9a-f]\{64\}\)$/\1/p' "$data/vendled.out")
    echo "demo: started vendled (pid $pid); it keeps running with its data in $data."
    echo "demo: stop it with: kill $pid"
fi

# ---- the conversation --------------------------------------------------------------

vendle=$(pwd)/build/vendle
demo=${VENDLE_DEMO_DIR:-$HOME/.vendle-demo}
unset VENDLE_HOST   # the default server, 127.0.0.1:4222

heading() { printf '\n== %s\n' "$*"; }

# as <who> vendle-arguments...: runs vendle as that user, quietly.
as() {
    local who=$1
    shift
    VENDLE_CONFIG="$demo/$who" "$vendle" "$@"
}

# show <who> vendle-arguments...: prints the command as the user would type it, then
# runs it. The exit status is the command's.
show() {
    local who=$1
    shift
    printf '%s$ vendle %s\n' "$who" "$*"
    as "$who" "$@"
}

# json_field <name>: the first string or number member of that name on standard input.
json_field() {
    sed -n "s/.*\"$1\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p" | head -n 1
}

fail() {
    echo "demo: $*" >&2
    exit 1
}

old_umask=$(umask)
umask 077
mkdir -p "$demo/alice" "$demo/bob"
umask "$old_umask"

heading "1. Two identities (each user's folder: $demo/<user>, given as VENDLE_CONFIG)"
for who in alice bob; do
    if [ -s "$demo/$who/identity" ]; then
        echo "$who already has an identity in $demo/$who/identity"
    else
        show "$who" keygen
    fi
done

heading "2. Trust the local server (-y pins its key on first contact) and show each identity"
for who in alice bob; do
    # A server started above with a new data folder has a new key. Its own start-up
    # line told us that key, so the demo may replace its users' old pin; a server
    # that was already running is never re-pinned here.
    pins="$demo/$who/known_servers"
    if [ -n "$started_fp" ] && [ -f "$pins" ] &&
        grep -q '^127\.0\.0\.1:4222 ' "$pins" && ! grep -qx "127\.0\.0\.1:4222 $started_fp" "$pins"; then
        echo "(the server started above has a new key; replacing $who's old pin for 127.0.0.1:4222)"
        grep -v '^127\.0\.0\.1:4222 ' "$pins" >"$pins.demo" || true
        mv "$pins.demo" "$pins"
    fi
    if ! show "$who" -y whoami; then
        fail "$who cannot talk to the server on 127.0.0.1:4222. If its key changed on purpose \
(for example a new $data), remove the old pin from $demo/$who/known_servers and run the demo again."
    fi
done

# Registers a nickname for the user unless the identity has one already. The wanted
# nickname may belong to someone else on this server (nicknames are unique); then
# the user takes it with the first six digits of the id appended.
register() {
    local who=$1 out nick id
    out=$(as "$who" --json whoami) || fail "whoami failed for $who"
    nick=$(json_field nickname <<<"$out")
    id=$(json_field id <<<"$out")
    if [ -n "$nick" ] && [ "$nick" != "-" ]; then
        echo "$who is registered already as \"$nick\""
    elif show "$who" whoami --register "$who"; then
        nick=$who
    else
        nick="$who-${id:0:6}"
        echo "(\"$who\" is taken on this server; trying \"$nick\")"
        show "$who" whoami --register "$nick" || fail "cannot register a nickname for $who"
    fi
    printf -v "nick_$who" '%s' "$nick"
    printf -v "id_$who" '%s' "$id"
}

heading "3. Register nicknames"
register alice
register bob

heading "4. alice opens a room (a public room: every registered user may read and post)"
# Reuse the room when it exists and alice owns it; a room of that name owned by
# someone else makes alice use a name of her own.
room=demo-lounge
for candidate in demo-lounge "demo-lounge-${id_alice:0:6}"; do
    room=$candidate
    if info=$(as alice meta "$room" 2>/dev/null); then
        read -r _ room_id kind owner _ <<<"$info"
        if [ "$kind" = room ] && [ "$owner" = "$id_alice" ]; then
            echo "the room \"$room\" exists already:"
            show alice meta "$room"
            break
        fi
    elif show alice create "$room"; then
        break
    fi
    room=""
done
[ -n "$room" ] || fail "cannot create or find a room for alice"

# Where this round starts in each log, so the reads below show this round's messages
# (a read from 0 shows a log from its beginning).
next_offset() {
    as "$1" --json read "$2" 0 | json_field next_offset
}
room_start=$(next_offset bob "$room")
alice_start=$(next_offset alice "$nick_alice")
bob_start=$(next_offset bob "$nick_bob")

heading "5. They talk: in the room, and into each other's inbox"
stamp=$(date +%H:%M:%S)
show alice send "$room" "hello bob, welcome to $room ($stamp)"
show bob send "$room" "hi alice, glad to be here"
show alice send "$nick_bob" "a private word for you, bob"
show bob send "$nick_alice" "got it, thanks!"
echo "bob\$ printf 'a message of two lines\\nread from standard input\\n' | vendle send $nick_alice"
printf 'a message of two lines\nread from standard input\n' | as bob send "$nick_alice"

heading "6. Reading: the room, then each inbox (time stamp, <sender id>, text)"
show bob read "$room" "$room_start"
show alice read "$nick_alice" "$alice_start"
show bob read "$nick_bob" "$bob_start"
echo "The same room for programs, as JSON Lines:"
show alice --json read "$room" "$room_start"

heading "7. The rooms each user sees (own inbox first)"
show alice rooms
show bob --json rooms

heading "8. bob's history: his inbox merged with what he sent to the people who wrote to him (last 4 lines)"
echo "bob\$ vendle history | tail -n 4"
as bob history | tail -n 4

heading "Try it yourself"
cat <<EOF
Act as alice or bob by pointing VENDLE_CONFIG at their folder, for example:
    export VENDLE_CONFIG=$demo/alice
    $vendle read $room 0
    $vendle follow $room        (Ctrl+C to stop)
    $vendle --gui               (the windowed client)
Without VENDLE_CONFIG, vendle uses your own folder, \$HOME/.vendle.
EOF
"$vendle" version
