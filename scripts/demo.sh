#!/usr/bin/env bash
# Installs what is missing, builds vendle, makes sure a local vendled server is
# running on the default address (127.0.0.1:4222, data in $HOME/.vendled) and shows
# vendle working. A server started here keeps running after the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh build

data="$HOME/.vendled"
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
    echo "demo: started vendled (pid $pid); it keeps running with its data in $data."
    echo "demo: stop it with: kill $pid"
fi

./build/vendle version
status=0
./build/vendle || status=$?
echo "demo: vendle without a command printed its usage (exit status $status)"
