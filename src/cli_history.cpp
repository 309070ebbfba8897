// History commands: `sent` (own messages in one correspondent's inbox, resumable by
// scan offset) and `history` (the inbox merged with every correspondent's sent
// messages, in time order).
#include "cli_history.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli.h"
#include "cli_common.h"
#include "machine.h"
#include "record.h"

namespace {

bool only_blanks(const char *p) {
    while (cli_is_blank(*p)) p++;
    return *p == '\0';
}

// "END " + scan offset, nothing after it but blanks.
bool parse_sent_end(const char *line, int64_t *scan) {
    if (std::strncmp(line, "END ", 4) != 0) return false;
    const char *p = line + 4;
    return cli_take_number(&p, scan) && only_blanks(p);
}

bool has_entry(const history_collection &coll, int64_t end_offset, const char *room) {
    // Linear, as the entry limit allows; the packed end offsets keep the scan to
    // 80 KB at the limit, and a room is compared only when the offset matches.
    const int64_t *ends = coll.end_offsets.data();
    for (size_t i = 0, n = coll.end_offsets.size(); i < n; i++)
        if (ends[i] == end_offset && std::strcmp(coll.entries[i].room, room) == 0) return true;
    return false;
}

bool has_peer(const history_collection &coll, const char *id) {
    for (size_t i = 0; i < coll.peer_count; i++)
        if (std::strcmp(coll.peers[i], id) == 0) return true;
    return false;
}

// Stores one checked message. Returns 0, or -1 after a limit message or a failed
// allocation.
int collect(history_collection *coll, const record &rec, int64_t end_offset, const char *line, bool sent,
            const char *acting) {
    if (!has_entry(*coll, end_offset, rec.to)) {
        if (coll->entries.size() >= HISTORY_MAX_ENTRIES) {
            std::fputs("history limit 10000 messages; use read/sent with offsets\n", stderr);
            return -1;
        }
        try {
            size_t cap = coll->entries.capacity();
            if (coll->entries.size() == cap) {
                cap = cap == 0 ? HISTORY_FIRST_CAPACITY : cap * 2;
                coll->entries.reserve(cap);
                coll->end_offsets.reserve(cap);
            }
            history_entry e;
            e.record = line;
            e.ts = rec.ts;
            e.end_offset = end_offset;
            std::memcpy(e.room, rec.to, sizeof e.room);
            // Neither push can throw now: both vectors have room for one more.
            coll->entries.push_back(std::move(e));
            coll->end_offsets.push_back(end_offset);
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    if (!sent && std::strcmp(rec.from, acting) != 0 && !has_peer(*coll, rec.from)) {
        if (coll->peer_count >= HISTORY_MAX_PEERS) {
            std::fputs("history peer limit 256; use sent explicitly\n", stderr);
            return -1;
        }
        std::memcpy(coll->peers[coll->peer_count++], rec.from, 65);
    }
    return 0;
}

}  // namespace

int history_fetch(net_conn *c, const char *acting, const char *target, const char *offset, bool sent,
                  history_collection *coll) {
    int64_t last = 0;
    if (cli_parse_offset(offset, &last) != 0) return -1;
    // A READ or SENT line is a keyword, a room of at most 68 bytes and an offset of
    // at most 19 digits: it always fits a record.
    char request[128];
    int n = std::snprintf(request, sizeof request, "%s %s %s\n", sent ? "SENT" : "READ", target, offset);
    if (n < 0 || static_cast<size_t>(n) >= sizeof request) return -1;
    if (net_send_line(c, request) != 0) return -1;

    // Both lines live on the heap: 50 KiB is a lot of stack for one call, and a
    // record must stay whole while it is parsed.
    std::unique_ptr<char[]> line(new (std::nothrow) char[CLI_STREAM_BUF]);
    std::unique_ptr<char[]> rec_line(new (std::nothrow) char[CLI_STREAM_BUF]);
    std::unique_ptr<record> rec(new (std::nothrow) record);
    if (!line || !rec_line || !rec) return -1;

    for (;;) {
        if (net_read_line(c, line.get(), CLI_STREAM_BUF) != 0) return -1;
        if (sent) {
            int64_t scan = 0;
            if (parse_sent_end(line.get(), &scan) && scan >= last) {
                if (coll) return 0;
                if (vendle_machine) machine_offset("end", "scan_offset", scan);
                else std::fprintf(stderr, "scan-offset: %lld\n", static_cast<long long>(scan));
                return 0;
            }
        } else if (std::strcmp(line.get(), "END") == 0) {
            return 0;
        }
        int64_t end_offset = 0;
        cli_msg_result got = cli_read_msg(c, line.get(), last, &end_offset, rec_line.get(), rec.get());
        if (got == CLI_MSG_BAD_LINE) (void)cli_report_line(line.get());
        if (got != CLI_MSG_OK) return -1;
        if (std::strcmp(rec->to, target) != 0) return -1;
        if (sent && std::strcmp(rec->from, acting) != 0) return -1;
        last = end_offset;
        if (coll) {
            if (collect(coll, *rec, end_offset, rec_line.get(), sent, acting) != 0) return -1;
        } else if (vendle_machine) {
            machine_message(end_offset, rec_line.get());
        } else {
            std::printf("%s\n", rec_line.get());
            std::fflush(stdout);
        }
    }
}

int history_order(const history_entry &a, const history_entry &b) {
    if (a.ts != b.ts) return a.ts < b.ts ? -1 : 1;
    int r = std::strcmp(a.room, b.room);
    if (r != 0) return r < 0 ? -1 : 1;
    if (a.end_offset != b.end_offset) return a.end_offset < b.end_offset ? -1 : 1;
    return 0;
}

int vendle_cli_sent(int argc, char **argv) {
    int64_t scan = 0;
    if (argc != 4 || !cache_id_valid(argv[2]) || cli_parse_offset(argv[3], &scan) != 0) return 2;
    std::unique_ptr<net_conn> c(new (std::nothrow) net_conn);
    if (!c) return 1;
    char acting[CLI_ID_BUF];
    if (connect_client(c.get(), acting) != 0) return 1;
    int rc = history_fetch(c.get(), acting, argv[2], argv[3], true, nullptr);
    net_close(c.get());
    return rc == 0 ? 0 : 1;
}

int vendle_cli_history(int argc, char **argv) {
    (void)argv;
    if (argc != 2 || vendle_machine) return 2;
    std::unique_ptr<net_conn> c(new (std::nothrow) net_conn);
    std::unique_ptr<history_collection> coll(new (std::nothrow) history_collection);
    if (!c || !coll) return 1;
    char acting[CLI_ID_BUF];
    if (connect_client(c.get(), acting) != 0) return 1;
    int rc = history_fetch(c.get(), acting, acting, "0", false, coll.get());
    for (size_t i = 0; rc == 0 && i < coll->peer_count; i++)
        rc = history_fetch(c.get(), acting, coll->peers[i], "0", true, coll.get());
    net_close(c.get());
    if (rc != 0) return 1;
    std::sort(coll->entries.begin(), coll->entries.end(),
              [](const history_entry &a, const history_entry &b) { return history_order(a, b) < 0; });
    for (const history_entry &e : coll->entries) std::printf("%s\n", e.record.c_str());
    std::fflush(stdout);
    return 0;
}
