// Message commands: send, read, follow and chat, and the receive loop that read and
// follow share.
//
// In human mode `read` from offset "0" and `follow` keep the local message cache in
// step with the server: every record received is appended (or verified) at its end
// offset, and the room's metadata reply is stored first. In machine mode no cache
// is touched and the caller supplies every offset.
#include "cli.h"
#include "cli_common.h"
#include "machine.h"
#include "net.h"
#include "record.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t BODY_MAX = 4096;

// Settings of one run of the receive loop.
struct receive_opts {
    bool raw;      // print record lines as received
    bool cache;    // store every record in the message cache
    bool follow;   // a FOLLOW stream: no END expected
    int64_t last;  // the request's offset, then the last end offset delivered
    // The room whose log this reply is. With the cache on, every record must name
    // it in "to", so one room's log never enters another room's cache. Empty for a
    // room given by name: the first record's "to" then fixes it.
    char room[RECORD_ID_LEN + 1];
};

// Reports a record that does not match its (well-formed) header.
int invalid_payload(const char *header) {
    if (vendle_machine) return machine_error("protocol-error", "invalid message payload");
    int64_t end_offset = 0, length = 0;
    (void)cli_parse_msg_header(header, &end_offset, &length);
    std::fprintf(stderr, "invalid message payload (expected %zu bytes)\n", static_cast<size_t>(length));
    return 1;
}

// Reads MSG pairs until the reply ends. Returns 0 when a READ reply ended with
// "END", 1 for everything else (lost connection, protocol error, cache failure),
// each already reported.
int receive(net_conn *c, const char *self_id, receive_opts *o) {
    static char line[CLI_STREAM_BUF];
    static char rec_line[CLI_STREAM_BUF];
    record rec;
    for (;;) {
        if (net_read_line(c, line, sizeof line) != 0) return 1;
        if (std::strcmp(line, "END") == 0) {
            if (o->follow) {
                if (vendle_machine) machine_error("protocol-error", "unexpected FOLLOW end");
                return 1;
            }
            if (vendle_machine) machine_offset("end", "next_offset", o->last);
            return 0;
        }
        int64_t end_offset = 0;
        switch (cli_read_msg(c, line, o->last, &end_offset, rec_line, &rec)) {
        case CLI_MSG_OK: break;
        case CLI_MSG_BAD_LINE: return cli_report_line(line);
        case CLI_MSG_LOST:
        case CLI_MSG_BAD_PAYLOAD: return invalid_payload(line);
        }
        if (o->cache) {
            if (o->room[0] == '\0') std::memcpy(o->room, rec.to, sizeof o->room);
            if (std::strcmp(rec.to, o->room) != 0) return invalid_payload(line);
            if (cache_append(c->server_fp, self_id, rec.to, end_offset, rec_line) != 0) {
                std::fprintf(stderr, "cache failure (gap, conflict or I/O error)\n");
                return 1;
            }
        }
        o->last = end_offset;
        if (vendle_machine) {
            machine_message(end_offset, rec_line);
            continue;
        }
        if (o->raw) {
            std::fputs(rec_line, stdout);
            std::fputc('\n', stdout);
        } else {
            std::printf("%lld <%s> ", static_cast<long long>(rec.ts), rec.from);
            std::fwrite(rec.content, 1, rec.content_len, stdout);
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }
}

// Fetches the room's metadata with METAFILE and stores it in the cache. Returns 0,
// or -1 after reporting the failure on standard error.
int sync_meta(net_conn *c, const char *self_id, const char *room) {
    char request[16 + CLI_ROOM_MAX + RECORD_ID_LEN];
    std::snprintf(request, sizeof request, "METAFILE %s\n", room);
    static char reply[CLI_METAFILE_BUF];
    if (net_send_line(c, request) != 0 || net_read_line(c, reply, sizeof reply) != 0) {
        std::fprintf(stderr, "metadata request failed: METAFILE %s\n", room);
        return -1;
    }
    if (std::strncmp(reply, "META ", 5) != 0) {
        std::fprintf(stderr, "metadata request failed: %s\n", reply);
        return -1;
    }
    if (cache_meta(c->server_fp, self_id, reply + 5) != 0) {
        std::fprintf(stderr, "metadata cache I/O failed\n");
        return -1;
    }
    return 0;
}

// Holds the connection of one command and closes it on every return path.
struct conn_owner {
    net_conn c;
    bool open = false;
    ~conn_owner() {
        if (open) net_close(&c);
    }
};

// Reads standard input to its end, keeping at most BODY_MAX + 1 bytes so that one
// byte too many shows. Returns the count, or -1 on a read error.
long read_body_stdin(char *body) {
    size_t n = 0;
    while (n < BODY_MAX + 1) {
        size_t got = std::fread(body + n, 1, BODY_MAX + 1 - n, stdin);
        n += got;
        if (got == 0) break;
    }
    if (std::ferror(stdin)) return -1;
    return static_cast<long>(n);
}

// The sending steps of send: checks the room (argv[2]), builds the body from the
// words after it or from standard input, sends it and reports the reply.
int send_message(int argc, char **argv) {
    if (argc < 3 || !cli_room_valid(argv[2])) return 2;
    const char *room = argv[2];
    static char body[BODY_MAX + 1];
    size_t len = 0;
    if (argc > 3) {
        for (int i = 3; i < argc; i++) {
            size_t w = std::strlen(argv[i]);
            size_t need = len + (i > 3 ? 1 : 0) + w;
            if (need > BODY_MAX) return 2;
            if (i > 3) body[len++] = ' ';
            std::memcpy(body + len, argv[i], w);
            len += w;
        }
    } else {
        long got = read_body_stdin(body);
        if (got < 0) return 1;
        len = static_cast<size_t>(got);
    }
    if (len == 0 || len > BODY_MAX || std::memchr(body, '\0', len)) return 2;

    conn_owner conn;
    char self_id[CLI_ID_BUF];
    if (connect_client(&conn.c, self_id) != 0) return 1;
    conn.open = true;

    char request[32 + CLI_ROOM_MAX];
    std::snprintf(request, sizeof request, "SEND %s %zu\n", room, len);
    char reply[CLI_REPLY_BUF];
    if (net_send_line(&conn.c, request) != 0 || net_send(&conn.c, body, len) != 0 ||
        net_read_line(&conn.c, reply, sizeof reply) != 0) {
        if (vendle_machine) machine_error("send-outcome-unknown", "connection lost before send acknowledgement");
        return 1;
    }
    if (vendle_machine) return machine_response("SEND", reply);
    std::printf("%s\n", reply);
    return std::strncmp(reply, "OK ", 3) == 0 ? 0 : 1;
}

}  // namespace

int vendle_cli_send(int argc, char **argv) { return send_message(argc, argv); }

int vendle_cli_read(int argc, char **argv) {
    bool raw = argc == 5 && std::strcmp(argv[2], "--raw") == 0;
    if (argc != 4 && !raw) return 2;
    const char *room = argv[raw ? 3 : 2];
    const char *offset = argv[raw ? 4 : 3];
    receive_opts o{};
    if (!cli_room_valid(room) || cli_parse_offset(offset, &o.last) != 0) return 2;

    conn_owner conn;
    char self_id[CLI_ID_BUF];
    if (connect_client(&conn.c, self_id) != 0) return 1;
    conn.open = true;
    if (!vendle_machine && sync_meta(&conn.c, self_id, room) != 0) return 1;

    char request[32 + CLI_ROOM_MAX + 24];
    std::snprintf(request, sizeof request, "READ %s %s\n", room, offset);
    if (net_send_line(&conn.c, request) != 0) return 1;

    // Reading from 0 delivers the room from its start, so every record either
    // extends the cache or repeats bytes already stored.
    o.raw = raw;
    o.cache = !vendle_machine && std::strcmp(offset, "0") == 0;
    o.follow = false;
    if (cache_id_valid(room)) std::memcpy(o.room, room, sizeof o.room);
    return receive(&conn.c, self_id, &o);
}

int vendle_cli_follow(int argc, char **argv) {
    if (argc != (vendle_machine ? 4 : 3) || !cli_room_valid(argv[2])) return 2;
    const char *room = argv[2];
    receive_opts o{};
    if (vendle_machine && cli_parse_offset(argv[3], &o.last) != 0) return 2;

    conn_owner conn;
    char self_id[CLI_ID_BUF];
    if (connect_client(&conn.c, self_id) != 0) return 1;
    conn.open = true;

    char request[48 + CLI_ROOM_MAX + RECORD_ID_LEN];
    if (vendle_machine) {
        std::snprintf(request, sizeof request, "FOLLOW %s %lld\n", room, static_cast<long long>(o.last));
        if (net_send_line(&conn.c, request) != 0) return 1;
        o.raw = true;
        o.follow = true;
        return receive(&conn.c, self_id, &o);  // a stream never ends with 0
    }

    // Resolve the room to its id: the cache is kept per room id.
    std::snprintf(request, sizeof request, "META %s\n", room);
    char reply[CLI_REPLY_BUF];
    if (net_send_line(&conn.c, request) != 0 || net_read_line(&conn.c, reply, sizeof reply) != 0 ||
        std::strncmp(reply, "INFO ", 5) != 0)
        return 1;
    size_t id_len = std::strcspn(reply + 5, " ");
    if (id_len == 0 || id_len > RECORD_ID_LEN) return 1;
    char id[RECORD_ID_LEN + 1];
    std::memcpy(id, reply + 5, id_len);
    id[id_len] = '\0';

    if (sync_meta(&conn.c, self_id, id) != 0) return 1;
    int64_t stored = cache_offset(conn.c.server_fp, self_id, id);
    if (stored < 0) return 1;
    std::snprintf(request, sizeof request, "FOLLOW %s %lld\n", id, static_cast<long long>(stored));
    if (net_send_line(&conn.c, request) != 0) return 1;
    o.raw = false;
    o.cache = true;
    o.follow = true;
    o.last = stored;
    std::memcpy(o.room, id, sizeof o.room);
    return receive(&conn.c, self_id, &o);
}

int vendle_cli_chat(int, char **) {
    std::fprintf(stderr, "protocol 2: use GUI for interactive chat, or send/follow in separate terminals\n");
    return 2;
}
