// Room and account requests of the command-line tool: create, avatar, meta,
// rename, room-mode, delegate and join, each one request on its own connection,
// and the room list.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli.h"
#include "cli_common.h"
#include "machine.h"
#include "net.h"
#include "record.h"

namespace {

constexpr size_t REQUEST_BUF = 2048;                 // a request line, its LF and NUL
constexpr size_t REQUEST_LINE_MAX = REQUEST_BUF - 2; // longest line before its LF
constexpr size_t JOIN_BODY_LEN = 78;                 // "@" + room id + " join-request"

// One single-request command: its word, the request keyword and how many words
// follow the command.
struct request_kind {
    const char *word;
    const char *keyword;
    int words;
};

constexpr request_kind REQUESTS[] = {
    {"create", "CREATE", 1},   {"avatar", "AVATAR", 3},        {"meta", "META", 1},
    {"rename", "RENAME", 2},   {"room-mode", "ROOMMODE", 2},   {"delegate", "DELEGATE", 2},
};

// Joins keyword and words with single spaces and a final LF into line. Returns 0,
// or -1 when a word holds a CR or LF or the line would pass REQUEST_LINE_MAX bytes.
int build_request(const char *keyword, char **words, int count, char line[REQUEST_BUF]) {
    size_t len = std::strlen(keyword);
    std::memcpy(line, keyword, len);
    for (int i = 0; i < count; i++) {
        const char *w = words[i];
        if (std::strpbrk(w, "\r\n")) return -1;
        size_t wlen = std::strlen(w);
        if (len + 1 + wlen > REQUEST_LINE_MAX) return -1;
        line[len++] = ' ';
        std::memcpy(line + len, w, wlen);
        len += wlen;
    }
    line[len++] = '\n';
    line[len] = '\0';
    return 0;
}

// join: the message "@<room id> join-request" posted into the room by the steps
// of `send`, with that text as the one word of the body; output and status are
// those of `send`.
int join_room(int argc, char **argv) {
    if (argc != 3 || !cache_id_valid(argv[2])) return 2;
    char body[JOIN_BODY_LEN + 1];
    std::snprintf(body, sizeof body, "@%s join-request", argv[2]);
    char send_word[] = "send";
    char *words[] = {argv[0], send_word, argv[2], body, nullptr};
    return vendle_cli_send(4, words);
}

}  // namespace

int vendle_cli_request(int argc, char **argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "join") == 0) return join_room(argc, argv);
    const request_kind *kind = nullptr;
    for (const request_kind &k : REQUESTS)
        if (std::strcmp(argv[1], k.word) == 0) kind = &k;
    if (!kind || argc - 2 != kind->words) return 2;
    if (std::strcmp(kind->word, "room-mode") == 0) {
        if (std::strcmp(argv[3], "public") == 0)
            std::fputs("Warning: this makes ALL room history public to registered users.\n", stderr);
        else if (std::strcmp(argv[3], "private") != 0)
            return 2;
    }
    char request[REQUEST_BUF];
    if (build_request(kind->keyword, argv + 2, kind->words, request) != 0) return 2;

    std::unique_ptr<net_conn> c(new (std::nothrow) net_conn);
    if (!c) return 1;
    char acting[CLI_ID_BUF];
    if (connect_client(c.get(), acting) != 0) return 1;
    char reply[CLI_REQUEST_REPLY_BUF];
    if (net_send_line(c.get(), request) != 0 || net_read_line(c.get(), reply, sizeof reply) != 0) {
        net_close(c.get());
        return 1;
    }
    int status;
    if (vendle_machine) {
        status = machine_response(kind->keyword, reply);
    } else {
        std::printf("%s\n", reply);
        status = std::strncmp(reply, "ERR ", 4) == 0 ? 1 : 0;
    }
    net_close(c.get());
    return status;
}

int vendle_cli_rooms(int argc, char **) {
    if (argc != 2) return 2;
    std::unique_ptr<net_conn> c(new (std::nothrow) net_conn);
    if (!c) return 1;
    char acting[CLI_ID_BUF];
    if (connect_client(c.get(), acting) != 0) return 1;
    int status = 1;
    if (net_send_line(c.get(), "ROOMS\n") == 0) {
        char line[CLI_REPLY_BUF];
        while (net_read_line(c.get(), line, sizeof line) == 0) {
            if (std::strcmp(line, "END") == 0) {
                if (vendle_machine) machine_end();
                status = 0;
                break;
            }
            if (vendle_machine) {
                if (machine_response("ROOM", line) != 0) break;
            } else {
                std::printf("%s\n", line);
                if (std::strncmp(line, "ERR ", 4) == 0) break;
            }
        }
    }
    net_close(c.get());
    return status;
}
