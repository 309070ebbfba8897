// Requests and replies of the reference server.
#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

using sv = std::string_view;

// RIGHT_FULL is the bit that HELLO and the four admin requests demand in handle_line. rights_over
// hands it out only through RIGHTS_ALL, and do_delegate stores only read and write bits, so a
// grant made here never carries it.
constexpr unsigned RIGHT_FULL = 4;   // may act as the identity in every way
constexpr unsigned RIGHTS_ALL = STORE_READ | STORE_WRITE | RIGHT_FULL;

// Counts the proto_commit calls that found dirty logs; proto_appends returns it.
uint64_t g_appends = 0;

// One space-separated field off the front of *rest.
sv next_field(sv *rest) {
    // With no space, sp is npos, so substr takes the whole rest and remove_prefix empties it. For
    // example, "room 12" yields "room" and leaves "12", while "room" yields "room" and leaves "".
    // Two spaces in a row yield an empty field.
    size_t sp = rest->find(' ');
    sv f = rest->substr(0, sp);
    rest->remove_prefix(sp == sv::npos ? rest->size() : sp + 1);
    return f;
}

// Decimal digits of a non-negative signed 64-bit value.
bool parse_offset(sv s, uint64_t *out) {
    // The 19-digit cap keeps v below 10^19, under 2^64, so v * 10 + digit cannot wrap. The check
    // below then rejects 19-digit values above INT64_MAX. Leading zeros count toward the 19
    // digits.
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = v;
    return true;
}

// Every reply line ends in one LF.
void reply(std::string *out, sv line) {
    out->append(line);
    out->push_back('\n');
}

// Produces "ERR code text", or just "ERR code" when text is empty.
void reply_err(std::string *out, sv code, sv text) {
    out->append("ERR ");
    out->append(code);
    if (!text.empty()) {
        out->push_back(' ');
        out->append(text);
    }
    out->push_back('\n');
}

// What login may do as acting: RIGHTS_ALL for itself and for the avatars and rooms it
// owns, the granted rights where acting (a user or avatar) delegated to it, else 0.
unsigned rights_over(store *st, const std::string &login, const std::string &acting) {
    // This check comes before any lookup, so an identity with no store entity yet still holds all
    // rights over itself; that is what lets HELLO register it.
    if (acting == login) return RIGHTS_ALL;
    const store_entity *e = store_find(st, acting);
    if (!e) return 0;
    // Ownership grants everything only over avatars and rooms; for a user entity, only its grants
    // are consulted.
    if (e->kind != STORE_USER && e->owner == login) return RIGHTS_ALL;
    // A room's grants record membership rather than delegation, so they never let a member act as
    // the room.
    if (e->kind != STORE_ROOM) {
        auto g = e->grants.find(login);
        if (g != e->grants.end()) return g->second;
    }
    return 0;
}

// Returns 0 when who has no grant entry in the room.
unsigned member_rights(const store_entity *room, const std::string &who) {
    auto g = room->grants.find(who);
    return g == room->grants.end() ? 0 : g->second;
}

bool can_read(const store_entity *r, const std::string &a) {
    // Any entity can read its own log; other users' and avatars' logs are readable by no one else.
    // A room is readable by its owner, by anyone while public, and by members holding STORE_READ.
    if (r->id == a) return true;
    if (r->kind != STORE_ROOM) return false;
    return r->owner == a || r->is_public || (member_rights(r, a) & STORE_READ);
}

// The exact body an outsider may send to a private room; do_send and can_send both compare against
// it.
std::string join_request(const store_entity *r) { return "@" + r->id + " join-request"; }

bool can_send(const store_entity *r, const std::string &a, sv body) {
    // Writing into a user's or avatar's log is open to every sender, and a room may always write
    // into itself.
    if (r->kind != STORE_ROOM || r->id == a) return true;
    if (r->owner == a || r->is_public || (member_rights(r, a) & STORE_WRITE)) return true;
    // Otherwise only the join-request body passes; for room "abc" that is exactly "@abc
    // join-request".
    return body == join_request(r);
}

// Users and avatars can be looked up by every registered identity; a private room
// only by its owner and members.
bool can_see(const store_entity *r, const std::string &a) {
    // The member_rights test also admits members with write-only grants, who can look the room up
    // even though can_read refuses them.
    return r->kind != STORE_ROOM || can_read(r, a) || member_rights(r, a) != 0;
}

const char *kind_word(store_kind k) {
    // Every kind other than avatar and room maps to "user".
    return k == STORE_AVATAR ? "avatar" : k == STORE_ROOM ? "room" : "user";
}

// Index of the first message whose end offset is greater than offset.
size_t first_after(const store_log *log, uint64_t offset) {
    // ends holds ascending end offsets, so upper_bound finds the first message ending past offset.
    // With ends {10, 25, 40}: offset 0 gives 0, 25 gives 2, and 40 gives 3, meaning nothing is
    // left.
    return static_cast<size_t>(std::upper_bound(log->ends.begin(), log->ends.end(), offset) - log->ends.begin());
}

// The start offset of message i, which is the end of message i-1, or 0 for the first.
uint64_t end_before(const store_log *log, size_t i) { return i == 0 ? 0 : log->ends[i - 1]; }

// Appends "MSG" pairs for messages [from, to) of log while out stays below limit
// (at least one message is always written). For SENT, only messages of sender.
// Returns the index after the last message handled, or (size_t)-1 on a read error.
size_t emit(const store_log *log, size_t from, size_t to, bool filter, uint32_t sender, std::string *out,
            size_t limit) {
    // Kept between calls so its capacity is reused; its contents matter only within one call.
    static std::vector<char> buf;
    size_t i = from;
    // The i == from term lets the first pass run even when out is already at or past limit, so a
    // stream still advances when limit is 0.
    while (i < to && (i == from || out->size() < limit)) {
        if (filter) {
            while (i < to && log->senders[i] != sender) i++;
            // No wanted message is left before to, so nothing more is written.
            if (i == to) break;
        }
        // A run of consecutive wanted messages read with one call.
        size_t j = i + 1;
        // The byte offset where message i begins in the log.
        uint64_t start = end_before(log, i);
        while (j < to && log->ends[j] - start <= PROTO_FILL_CHUNK && (!filter || log->senders[j] == sender)) j++;
        // The run grows while its total stays within PROTO_FILL_CHUNK, but message i is always
        // included, so a single larger message is still read whole.
        uint64_t span = log->ends[j - 1] - start;
        buf.resize(static_cast<size_t>(span));
        // On a read failure, MSG pairs already appended for earlier runs stay in out.
        if (store_log_read(log, start, buf.size(), buf.data()) != 0) return static_cast<size_t>(-1);
        for (size_t k = i; k < j; k++) {
            // s and e are the bounds of message k inside buf.
            uint64_t s = end_before(log, k) - start, e = log->ends[k] - start;
            char head[64];
            // The header carries the message's end offset, which is the value READ and FOLLOW
            // accept to resume after it, and its length without the LF. A record spanning bytes 10
            // to 25 gives "MSG 25 14".
            int n = snprintf(head, sizeof head, "MSG %llu %llu\n", static_cast<unsigned long long>(log->ends[k]),
                             static_cast<unsigned long long>(e - s - 1));
            out->append(head, static_cast<size_t>(n));
            out->append(buf.data() + s, static_cast<size_t>(e - s));   // the record and its LF
        }
        // The next pass starts right after the run just written.
        i = j;
    }
    return i;
}

// Per-call state of proto_service; err receives store error text, which is logged to stderr.
struct ctx {
    store *st;
    proto_conn *c;
    std::string *out;
    char err[STORE_ERR_SIZE];
};

// An entity the acting identity may not see gets the same reply as a missing one, so a private
// room's existence is not disclosed.
store_entity *resolve_or_err(ctx &x, sv name) {
    store_entity *r = store_resolve(x.st, name);
    if (!r || !can_see(r, x.c->acting)) {
        reply_err(x.out, "not-found", "no such room or identity");
        return nullptr;
    }
    return r;
}

store_log *log_or_err(ctx &x, store_entity *r) {
    // The store's error detail goes to stderr; the client sees only a generic storage error.
    store_log *log = store_log_open(x.st, r, x.err, sizeof x.err);
    if (!log) {
        fprintf(stderr, "vendled: %s\n", x.err);
        reply_err(x.out, "storage", "room log unavailable");
    }
    return log;
}

void do_hello(ctx &x, sv nick) {
    // handle_line calls this only with RIGHT_FULL, so a delegate never registers or renames
    // through it.
    if (!store_nick_valid(nick)) {
        reply_err(x.out, "bad-nick", "nickname must be 1 to 64 bytes, no control characters or outer blanks");
        return;
    }
    store_entity *e = store_find(x.st, x.c->acting);
    if (e) {
        // Keeping one's current nickname is not a clash; x.st->nicks holds every nickname in use.
        if (nick != e->nick && x.st->nicks.count(std::string(nick))) {
            reply_err(x.out, "nick-taken", "nickname already in use");
            return;
        }
        if (store_rename(x.st, e, nick, x.err, sizeof x.err) != 0) {
            fprintf(stderr, "vendled: %s\n", x.err);
            reply_err(x.out, "storage", "cannot store the nickname");
            return;
        }
    } else {
        if (x.st->nicks.count(std::string(nick))) {
            reply_err(x.out, "nick-taken", "nickname already in use");
            return;
        }
        // A new user owns itself, has slot 0 and is not public.
        e = store_create(x.st, x.c->acting, STORE_USER, nick, x.c->acting, 0, false, x.err, sizeof x.err);
        if (!e) {
            fprintf(stderr, "vendled: %s\n", x.err);
            reply_err(x.out, "storage", "cannot register");
            return;
        }
        // The inbox exists from registration on, even while empty.
        (void)store_log_open(x.st, e, x.err, sizeof x.err);
    }
    x.out->append("NICK ");
    // The reply uses the stored nickname after the rename or creation.
    reply(x.out, e->nick);
}

void do_send(ctx &x, sv room, sv body) {
    if (body.empty()) {
        reply_err(x.out, "bad-request", "empty message");
        return;
    }
    // The wire already caps bodies at PROTO_BODY_MAX; this is the lower limit that stored content
    // must meet.
    if (body.size() > STORE_CONTENT_MAX) {
        reply_err(x.out, "too-long", "message over 4096 bytes");
        return;
    }
    if (body.find('\0') != sv::npos) {
        reply_err(x.out, "bad-request", "message contains a NUL byte");
        return;
    }
    // A private room stays hidden from outsiders, except to a join request.
    store_entity *r = store_resolve(x.st, room);
    // An outsider sending "@abc join-request" to private room abc gets past here and past
    // can_send. Any other body to that room is answered as if the room did not exist.
    if (!r || (!can_see(r, x.c->acting) && body != join_request(r))) {
        reply_err(x.out, "not-found", "no such room or identity");
        return;
    }
    // Only identities that can see the room but may not write reach this, for example a member
    // with a read-only grant.
    if (!can_send(r, x.c->acting, body)) {
        reply_err(x.out, "forbidden", "not a member of this private room");
        return;
    }
    std::string line;
    // The record is stamped with wall-clock seconds and names the acting identity and the target
    // id.
    store_format_record(&line, static_cast<int64_t>(time(nullptr)), x.c->acting, r->id, body);
    int64_t end = store_append(x.st, r, line, store_sender_id(x.st, x.c->acting), x.err, sizeof x.err);
    // A negative result means the append failed and nothing is awaited.
    if (end < 0) {
        fprintf(stderr, "vendled: %s\n", x.err);
        reply_err(x.out, "storage", "message not stored");
        return;
    }
    // "OK" only once the message is on stable storage (the next proto_commit).
    x.c->commit_wait = true;
    x.c->commit_room = r->id;
    // The new message is the last entry in ends. gen is saved so that finish_send can tell whether
    // the log changed since the append.
    x.c->commit_index = r->log->ends.size() - 1;
    x.c->commit_gen = r->log->gen;
}

// Answers a SEND whose commit has been decided. Returns false while it is pending.
bool finish_send(ctx &x) {
    proto_conn *c = x.c;
    store_entity *r = store_find(x.st, c->commit_room);
    store_log *log = r ? r->log.get() : nullptr;
    // Still pending while the log keeps the same gen and committed has not yet passed the
    // message's index.
    if (log && log->gen == c->commit_gen && c->commit_index >= log->committed) return false;
    // A missing room or log, or a changed gen, means the message is reported as not stored.
    if (log && log->gen == c->commit_gen) {
        x.out->append("OK ");
        // The reply carries the message's end offset, the same value a later READ can resume from.
        reply(x.out, std::to_string(log->ends[c->commit_index]));
    } else {
        reply_err(x.out, "storage", "message not stored");
    }
    c->commit_wait = false;
    return true;
}

void do_read(ctx &x, sv args, bool sent) {
    // Exactly two fields; anything left in args afterwards is rejected as a usage error.
    sv target = next_field(&args), off_text = next_field(&args);
    uint64_t offset;
    if (target.empty() || !args.empty() || !parse_offset(off_text, &offset)) {
        reply_err(x.out, "bad-request", sent ? "usage: SENT peer offset" : "usage: READ room offset");
        return;
    }
    store_entity *r = resolve_or_err(x, target);
    if (!r) return;
    // SENT skips can_read because it lists only the acting identity's own messages; being able to
    // see the target is enough.
    if (!sent && !can_read(r, x.c->acting)) {
        reply_err(x.out, "forbidden", "no read access to this room");
        return;
    }
    store_log *log = log_or_err(x, r);
    if (!log) return;
    proto_conn *c = x.c;
    c->job = sent ? PROTO_JOB_SENT : PROTO_JOB_READ;
    c->job_room = r->id;
    // The bounds are fixed now, so messages committed after this request are not part of the
    // stream.
    c->job_next = first_after(log, offset);
    c->job_stop = log->committed;
    // With offset 500 and 300 committed bytes, END reports 500; the reported value is never below
    // the offset the client asked for.
    c->job_scan_end = std::max(offset, store_log_committed_size(log));
    // Stays UINT32_MAX when the acting identity has no entry in sender_idx.
    c->job_sender = UINT32_MAX;
    auto it = x.st->sender_idx.find(c->acting);
    if (it != x.st->sender_idx.end()) c->job_sender = it->second;
}

void do_follow(ctx &x, sv args) {
    sv target = next_field(&args);
    uint64_t offset = 0;
    // Everything after the room is parsed as one offset, so "FOLLOW r 5 6" is rejected.
    bool have_offset = !args.empty();
    if (target.empty() || (have_offset && !parse_offset(args, &offset))) {
        reply_err(x.out, "bad-request", "usage: FOLLOW room [offset]");
        return;
    }
    store_entity *r = resolve_or_err(x, target);
    if (!r) return;
    if (!can_read(r, x.c->acting)) {
        reply_err(x.out, "forbidden", "no read access to this room");
        return;
    }
    store_log *log = log_or_err(x, r);
    if (!log) return;
    proto_conn *c = x.c;
    c->following = true;
    c->follow_room = r->id;
    // Without an offset, only messages committed from now on are delivered. With one, delivery
    // resumes after it but never beyond committed: given ends {10, 20, 30, 40} with 3 committed,
    // offset 40 gives 4, which is clamped to 3.
    c->follow_next = std::min(have_offset ? first_after(log, offset) : log->committed, log->committed);
    // Once caught_up is true, fill applies the lag limit.
    c->caught_up = c->follow_next == log->committed;
}

// The acting identity's own log is listed first, then every room it can read. An unregistered
// identity gets only "END".
void do_rooms(ctx &x) {
    const std::string &a = x.c->acting;
    const store_entity *self = store_find(x.st, a);
    if (self) {
        x.out->append("ROOM " + self->id + " ");
        reply(x.out, self->nick);
        for (const std::string &id : x.st->rooms) {
            const store_entity *r = store_find(x.st, id);
            // Skips ids with no entity, the identity itself (already listed) and rooms it cannot
            // read.
            if (!r || r->id == a || !can_read(r, a)) continue;
            x.out->append("ROOM " + r->id + " ");
            reply(x.out, r->nick);
        }
    }
    reply(x.out, "END");
}

void do_meta(ctx &x, sv id, bool file) {
    if (id.empty()) {
        reply_err(x.out, "bad-request", file ? "usage: METAFILE id" : "usage: META id");
        return;
    }
    store_entity *r = resolve_or_err(x, id);
    if (!r) return;
    if (!file) {
        char slot[16];
        snprintf(slot, sizeof slot, "%u", r->slot);
        // The nickname comes last because it may contain spaces.
        reply(x.out, "INFO " + r->id + " " + kind_word(r->kind) + " " + r->owner + " " + slot + " " + r->nick);
        return;
    }
    // Only the nickname goes through store_json_escape; id and owner are inserted unchanged.
    std::string j = "META {\"id\":\"" + r->id + "\",\"kind\":\"" + kind_word(r->kind) + "\",\"nickname\":\"";
    store_json_escape(&j, r->nick);
    j += "\",\"owner\":\"" + r->owner + "\"";
    // A slot appears only for avatars and a mode only for rooms.
    if (r->kind == STORE_AVATAR) j += ",\"slot\":" + std::to_string(r->slot);
    if (r->kind == STORE_ROOM) j += std::string(",\"mode\":\"") + (r->is_public ? "public" : "private") + "\"";
    j += ",\"created\":" + std::to_string(r->created) + "}";
    reply(x.out, j);
}

void do_create(ctx &x, sv nick) {
    if (!store_nick_valid(nick)) {
        reply_err(x.out, "bad-nick", "nickname must be 1 to 64 bytes, no control characters or outer blanks");
        return;
    }
    if (x.st->nicks.count(std::string(nick))) {
        reply_err(x.out, "nick-taken", "nickname already in use");
        return;
    }
    std::string id;
    // The room id comes from the store; a failure is reported as the random source failing.
    if (store_new_room_id(x.st, &id) != 0) {
        reply_err(x.out, "internal", "random source failed");
        return;
    }
    // The room is owned by the acting identity and starts public.
    store_entity *r = store_create(x.st, id, STORE_ROOM, nick, x.c->acting, 0, true, x.err, sizeof x.err);
    if (!r) {
        fprintf(stderr, "vendled: %s\n", x.err);
        reply_err(x.out, "storage", "cannot create the room");
        return;
    }
    (void)store_log_open(x.st, r, x.err, sizeof x.err);
    // The reply gives the new room's id and nickname.
    reply(x.out, "CREATED " + r->id + " " + r->nick);
}

void do_avatar(ctx &x, sv args) {
    // The nickname is the rest of the line and may contain spaces.
    sv slot_text = next_field(&args), id = next_field(&args), nick = args;
    uint64_t slot;
    // At most seven digits, so the slot is at most 9999999 and fits in uint32_t.
    if (slot_text.size() > 7 || !parse_offset(slot_text, &slot) || !store_id_valid(id)) {
        reply_err(x.out, "bad-request", "usage: AVATAR slot public-id nickname");
        return;
    }
    if (!store_nick_valid(nick)) {
        reply_err(x.out, "bad-nick", "nickname must be 1 to 64 bytes, no control characters or outer blanks");
        return;
    }
    const std::string &owner = x.c->acting;
    const store_entity *me = store_find(x.st, owner);
    // Only an acting identity that is a room is refused here.
    if (me && me->kind == STORE_ROOM) {
        reply_err(x.out, "forbidden", "a room cannot own avatars");
        return;
    }
    store_entity *e = store_find(x.st, id);
    // The id must be unused, or already be an avatar owned by the acting identity; in the second
    // case this request updates it.
    if (id == owner || (e && !(e->kind == STORE_AVATAR && e->owner == owner))) {
        reply_err(x.out, "exists", "that id is already registered");
        return;
    }
    size_t mine = 0;
    // Counts the owner's other avatars, leaving id itself out so that an update never clashes with
    // its own slot.
    for (const auto &[eid, other] : x.st->ents) {
        if (other.kind != STORE_AVATAR || other.owner != owner || eid == id) continue;
        mine++;
        if (other.slot == slot) {
            reply_err(x.out, "slot-taken", "another avatar holds that slot");
            return;
        }
    }
    // Keeping an existing avatar's current nickname is not a clash.
    if (nick != (e ? e->nick : std::string()) && x.st->nicks.count(std::string(nick))) {
        reply_err(x.out, "nick-taken", "nickname already in use");
        return;
    }
    // The limit applies only to new avatars; updates pass whatever mine is.
    if (!e && mine >= STORE_AVATARS_MAX) {
        reply_err(x.out, "limit", "too many avatars");
        return;
    }
    int rc;
    if (e) {
        // The slot is set before the rename and save so the saved record carries it, and it is
        // restored if either step fails.
        uint32_t old = e->slot;
        e->slot = static_cast<uint32_t>(slot);
        rc = store_rename(x.st, e, nick, x.err, sizeof x.err);
        if (rc == 0) rc = store_save(x.st, *e, x.err, sizeof x.err);
        if (rc != 0) e->slot = old;
    } else {
        e = store_create(x.st, id, STORE_AVATAR, nick, owner, static_cast<uint32_t>(slot), false, x.err,
                         sizeof x.err);
        rc = e ? 0 : -1;
        if (e) (void)store_log_open(x.st, e, x.err, sizeof x.err);
    }
    if (rc != 0) {
        fprintf(stderr, "vendled: %s\n", x.err);
        reply_err(x.out, "storage", "cannot store the avatar");
        return;
    }
    reply(x.out, "AVATAR " + e->id + " " + e->nick);
}

void do_rename(ctx &x, sv args) {
    sv id = next_field(&args), nick = args;
    if (id.empty()) {
        reply_err(x.out, "bad-request", "usage: RENAME id nickname");
        return;
    }
    store_entity *e = resolve_or_err(x, id);
    if (!e) return;
    // Allowed for the identity itself or for the owner of an avatar or room; a user can be renamed
    // only by itself.
    if (e->id != x.c->acting && !(e->kind != STORE_USER && e->owner == x.c->acting)) {
        reply_err(x.out, "forbidden", "only the identity itself or its owner may rename it");
        return;
    }
    if (!store_nick_valid(nick)) {
        reply_err(x.out, "bad-nick", "nickname must be 1 to 64 bytes, no control characters or outer blanks");
        return;
    }
    if (nick != e->nick && x.st->nicks.count(std::string(nick))) {
        reply_err(x.out, "nick-taken", "nickname already in use");
        return;
    }
    if (store_rename(x.st, e, nick, x.err, sizeof x.err) != 0) {
        fprintf(stderr, "vendled: %s\n", x.err);
        reply_err(x.out, "storage", "cannot store the nickname");
        return;
    }
    // The reply is written only after store_rename succeeds.
    reply(x.out, "OK");
}

void do_roommode(ctx &x, sv args) {
    sv id = next_field(&args), mode = next_field(&args);
    if (id.empty() || !args.empty() || (mode != "public" && mode != "private")) {
        reply_err(x.out, "bad-request", "usage: ROOMMODE room-id public|private");
        return;
    }
    store_entity *r = resolve_or_err(x, id);
    if (!r) return;
    if (r->kind != STORE_ROOM) {
        reply_err(x.out, "bad-request", "not a room");
        return;
    }
    // The room itself, acting as itself, may also change its mode.
    if (r->owner != x.c->acting && r->id != x.c->acting) {
        reply_err(x.out, "forbidden", "only the room's owner may change its mode");
        return;
    }
    // The old value is restored if the save fails, so memory keeps matching storage.
    bool old = r->is_public;
    r->is_public = mode == "public";
    if (store_save(x.st, *r, x.err, sizeof x.err) != 0) {
        r->is_public = old;
        fprintf(stderr, "vendled: %s\n", x.err);
        reply_err(x.out, "storage", "cannot store the mode");
        return;
    }
    reply(x.out, "OK");
}

// Sets the rights that child holds over the acting identity; rights_over reads these grants when
// child uses AS.
void do_delegate(ctx &x, sv args) {
    sv child = next_field(&args), rights = next_field(&args);
    unsigned bits;
    // Both orders of "read,write" are accepted. Any other word becomes ~0u, which the check below
    // rejects.
    if (rights == "none") bits = 0;
    else if (rights == "read") bits = STORE_READ;
    else if (rights == "write") bits = STORE_WRITE;
    else if (rights == "read,write" || rights == "write,read") bits = STORE_READ | STORE_WRITE;
    else bits = ~0u;
    if (!store_id_valid(child) || !args.empty() || bits == ~0u) {
        reply_err(x.out, "bad-request", "usage: DELEGATE child-id read|write|read,write|none");
        return;
    }
    if (child == x.c->acting) {
        reply_err(x.out, "bad-request", "cannot delegate to the same identity");
        return;
    }
    store_entity *me = store_find(x.st, x.c->acting);
    // A copy of the grants is kept to restore if the save fails.
    std::map<std::string, unsigned> old = me->grants;
    // "none" erases the entry rather than storing 0, so rights_over finds no grant at all.
    if (bits) me->grants[std::string(child)] = bits;
    else me->grants.erase(std::string(child));
    if (store_save(x.st, *me, x.err, sizeof x.err) != 0) {
        me->grants = std::move(old);
        fprintf(stderr, "vendled: %s\n", x.err);
        reply_err(x.out, "storage", "cannot store the delegation");
        return;
    }
    reply(x.out, "OK");
}

// Handles one request line (without its LF). A SEND line only records what body
// to await.
int handle_line(ctx &x, sv line) {
    proto_conn *c = x.c;
    sv args = line;
    sv kw = next_field(&args);
    if (kw == "PING") {
        reply(x.out, "PONG");
        return PROTO_OK;
    }
    // Only the header is parsed here; proto_service hands the next len bytes to handle_body.
    if (kw == "SEND") {
        sv room = next_field(&args);
        uint64_t len;
        // The rest of the line is the length, so "SEND r 12 x" is rejected.
        if (room.empty() || !parse_offset(args, &len)) {
            reply_err(x.out, "bad-request", "usage: SEND room length");
            return PROTO_OK;
        }
        if (len > PROTO_BODY_MAX) {
            // The body cannot be skipped safely: the stream is out of step.
            reply_err(x.out, "too-long", "message body over 16384 bytes; closing");
            return PROTO_CLOSE;
        }
        c->body_wait = true;
        c->body_len = static_cast<size_t>(len);
        // The room name is copied because line points into *in, which proto_service erases later.
        c->body_room = room;
        return PROTO_OK;
    }
    if (kw == "AS") {
        // Judged for the login identity, whatever the connection acts as now.
        if (!store_find(x.st, c->login)) {
            reply_err(x.out, "not-registered", "register a nickname with HELLO first");
        } else if (!store_id_valid(args)) {
            reply_err(x.out, "bad-request", "usage: AS public-id");
        } else if (rights_over(x.st, c->login, std::string(args)) == 0) {
            reply_err(x.out, "forbidden", "not allowed to act as that identity");
        } else {
            c->acting = args;
            reply(x.out, "OK");
        }
        return PROTO_OK;
    }
    // PING, SEND and AS are handled above this point. Every other request needs some rights, so a
    // connection whose delegation was removed can still switch back with AS.
    unsigned rights = rights_over(x.st, c->login, c->acting);
    bool registered = store_find(x.st, c->acting) != nullptr;
    if (rights == 0) {
        reply_err(x.out, "forbidden", "no longer allowed to act as this identity");
        return PROTO_OK;
    }
    if (kw == "WHOAMI") {
        const store_entity *e = store_find(x.st, c->acting);
        reply(x.out, std::string("NICK ") + (e ? e->nick : "-"));
        return PROTO_OK;
    }
    if (kw == "ROOMS") {
        do_rooms(x);
        return PROTO_OK;
    }
    if (kw == "HELLO") {
        // Unregistered identities reach HELLO, because the registration check comes later.
        if (!(rights & RIGHT_FULL)) reply_err(x.out, "forbidden", "delegates cannot register");
        else do_hello(x, args);
        return PROTO_OK;
    }
    static const char *const known[] = {"READ",   "FOLLOW", "SENT",   "META",     "METAFILE",
                                        "CREATE", "AVATAR", "RENAME", "ROOMMODE", "DELEGATE"};
    // Unknown words are rejected before the registration check, so an unregistered client sees
    // unknown-request for them.
    if (std::none_of(std::begin(known), std::end(known), [&](const char *k) { return kw == k; })) {
        reply_err(x.out, "unknown-request", "unknown request");
        return PROTO_OK;
    }
    if (!registered) {
        reply_err(x.out, "not-registered", "register a nickname with HELLO first");
        return PROTO_OK;
    }
    bool writes = kw == "CREATE";
    bool admin = kw == "AVATAR" || kw == "RENAME" || kw == "ROOMMODE" || kw == "DELEGATE";
    // READ, FOLLOW, SENT, META and METAFILE need STORE_READ, CREATE needs STORE_WRITE, and the
    // admin requests need RIGHT_FULL. A delegate granted only "write" can CREATE but cannot READ.
    if ((!(rights & STORE_READ) && !writes && !admin) || (writes && !(rights & STORE_WRITE)) ||
        (admin && !(rights & RIGHT_FULL))) {
        reply_err(x.out, "forbidden", "the delegation does not allow this");
        return PROTO_OK;
    }
    // The last else can only be DELEGATE, the one word left in known.
    if (kw == "READ") do_read(x, args, false);
    else if (kw == "SENT") do_read(x, args, true);
    else if (kw == "FOLLOW") do_follow(x, args);
    else if (kw == "META") do_meta(x, args, false);
    else if (kw == "METAFILE") do_meta(x, args, true);
    else if (kw == "CREATE") do_create(x, args);
    else if (kw == "AVATAR") do_avatar(x, args);
    else if (kw == "RENAME") do_rename(x, args);
    else if (kw == "ROOMMODE") do_roommode(x, args);
    else do_delegate(x, args);
    return PROTO_OK;
}

void handle_body(ctx &x, sv body) {
    proto_conn *c = x.c;
    // The pending body is cleared before any reply, so the next bytes are parsed as a request
    // whatever the outcome.
    std::string room = std::move(c->body_room);
    c->body_wait = false;
    c->body_room.clear();
    // Rights and registration are checked again now that the body has arrived; the SEND line
    // itself passed no such checks.
    unsigned rights = rights_over(x.st, c->login, c->acting);
    if (rights == 0) reply_err(x.out, "forbidden", "no longer allowed to act as this identity");
    else if (!store_find(x.st, c->acting)) reply_err(x.out, "not-registered", "register a nickname with HELLO first");
    else if (!(rights & STORE_WRITE)) reply_err(x.out, "forbidden", "the delegation does not allow writing");
    else do_send(x, room, body);
}

// Streams the running READ or SENT, then the followed room. Returns a proto_status.
int fill(ctx &x, size_t limit) {
    proto_conn *c = x.c;
    // A READ or SENT job runs to its END before any following output is produced.
    while (c->job != PROTO_JOB_NONE && x.out->size() < limit) {
        store_entity *r = store_find(x.st, c->job_room);
        // The job's room is looked up again by id on each pass; a missing room or log drops the
        // connection.
        store_log *log = r ? store_log_open(x.st, r, x.err, sizeof x.err) : nullptr;
        if (!log) return PROTO_DROP;
        if (c->job_next < c->job_stop) {
            size_t n = emit(log, c->job_next, c->job_stop, c->job == PROTO_JOB_SENT, c->job_sender, x.out, limit);
            if (n == static_cast<size_t>(-1)) return PROTO_DROP;
            c->job_next = n;
            continue;
        }
        // SENT's END carries the scan offset so the client can resume from it.
        if (c->job == PROTO_JOB_SENT) reply(x.out, "END " + std::to_string(c->job_scan_end));
        else reply(x.out, "END");
        c->job = PROTO_JOB_NONE;
    }
    if (c->job != PROTO_JOB_NONE || !c->following) return PROTO_OK;
    store_entity *r = store_find(x.st, c->follow_room);
    store_log *log = r ? store_log_open(x.st, r, x.err, sizeof x.err) : nullptr;
    if (!log) return PROTO_DROP;
    if (c->follow_next > log->committed) c->follow_next = log->committed;   // after a roll-back
    // Each emit call writes at least its first run, so the loop advances until it reaches
    // committed or out reaches limit.
    while (c->follow_next < log->committed && x.out->size() < limit) {
        size_t n = emit(log, c->follow_next, log->committed, false, 0, x.out, limit);
        if (n == static_cast<size_t>(-1)) return PROTO_DROP;
        c->follow_next = n;
    }
    // The lag check applies only after the follower has caught up once, so a long replay of
    // history is not dropped. With a 1 MiB limit, a follower standing at 3.5 MiB when 5 MiB are
    // committed is dropped.
    if (c->follow_next == log->committed) c->caught_up = true;
    else if (c->caught_up && store_log_committed_size(log) - end_before(log, c->follow_next) > PROTO_FOLLOW_LAG_MAX)
        return PROTO_DROP;
    return PROTO_OK;
}

}  // namespace

void proto_greeting(store *st, const proto_conn *c, std::string *out) {
    // The nickname is that of the login identity, not the acting one.
    const store_entity *e = store_find(st, c->login);
    out->append("VENDLE 2 ");
    reply(out, e ? sv(e->nick) : sv("-"));
}

uint64_t proto_appends() { return g_appends; }

bool proto_pending(store *st, const proto_conn *c, const std::string &in) {
    if (c->commit_wait) return false;   // waits for the commit, not for output room
    if (c->job != PROTO_JOB_NONE) return true;
    // While a body is awaited, the request is complete once in holds body_len bytes; otherwise it
    // needs an LF.
    if (c->body_wait ? in.size() >= c->body_len : in.find('\n') != std::string::npos) return true;
    if (!c->following) return false;
    store_entity *r = store_find(st, c->follow_room);
    // The room's loaded log is consulted without opening it.
    return r && r->log && c->follow_next < r->log->committed;
}

bool proto_commit(store *st) {
    if (st->dirty.empty()) return false;
    (void)store_commit(st);
    g_appends++;
    return true;
}

int proto_service(store *st, proto_conn *c, std::string *in, std::string *out, size_t wire_pending) {
    ctx x{st, c, out, {}};
    size_t pos = 0;
    int status = PROTO_OK;
    // The room left under PROTO_OUT_HIGH after the bytes already waiting on the wire, or 0 when
    // those bytes alone reach it. For example, 200 KiB pending leaves 56 KiB.
    size_t limit = PROTO_OUT_HIGH > wire_pending ? PROTO_OUT_HIGH - wire_pending : 0;
    for (;;) {
        // Streams advance before new requests are read.
        status = fill(x, limit);
        if (status != PROTO_OK) break;
        // While a SEND awaits its commit no later request is handled, so replies stay in request
        // order.
        if (c->commit_wait && !finish_send(x)) break;
        if (c->job != PROTO_JOB_NONE || out->size() >= limit) break;
        // pos counts consumed bytes; *in is erased only at the end, so views into it stay valid
        // during the loop.
        sv rest(in->data() + pos, in->size() - pos);
        if (c->body_wait) {
            if (rest.size() < c->body_len) break;
            handle_body(x, rest.substr(0, c->body_len));
            pos += c->body_len;
            continue;
        }
        size_t nl = rest.find('\n');
        if (nl == sv::npos) {
            // More than PROTO_LINE_MAX bytes with no LF closes the connection; a shorter partial
            // line waits for more input.
            if (rest.size() > PROTO_LINE_MAX) {
                reply_err(out, "too-long", "request line over 4096 bytes; closing");
                status = PROTO_CLOSE;
            }
            break;
        }
        // nl is the line length without its LF, so a line of exactly PROTO_LINE_MAX bytes is
        // accepted.
        if (nl > PROTO_LINE_MAX) {
            reply_err(out, "too-long", "request line over 4096 bytes; closing");
            status = PROTO_CLOSE;
            break;
        }
        pos += nl + 1;
        status = handle_line(x, rest.substr(0, nl));
        if (status != PROTO_OK) break;
    }
    // Consumed bytes are removed even when the status is CLOSE or DROP.
    in->erase(0, pos);
    return status;
}
