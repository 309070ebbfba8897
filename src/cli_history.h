#pragma once
// History of the command-line tool: the acting identity's inbox and its own
// messages in correspondents' inboxes ("SENT"), fetched over one connection and
// merged into one time order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net.h"

constexpr size_t HISTORY_MAX_ENTRIES = 10000;
constexpr size_t HISTORY_MAX_PEERS = 256;
constexpr size_t HISTORY_FIRST_CAPACITY = 128;

// One stored message: its record line as received, its time stamp, its end offset
// in the log that holds it and that log's room id (the record's "to").
struct history_entry {
    std::string record;
    int64_t ts;
    int64_t end_offset;
    char room[65];
};

// Messages of one history run, and the correspondents found in the inbox in the
// order they were first seen. An entry is identified by (end offset, room).
struct history_collection {
    std::vector<history_entry> entries;   // capacity 128 at the first store, then doubled
    std::vector<int64_t> end_offsets;     // entries[i].end_offset, packed for the duplicate search
    char peers[HISTORY_MAX_PEERS][65];
    size_t peer_count = 0;
};

// Sends "READ target offset" (sent false) or "SENT target offset" (sent true) and
// takes the whole reply. Every "MSG" pair is checked: header form, end offsets
// rising above offset, record length and form, "to" equal to target and, for
// "SENT", "from" equal to acting. Without a collection each message is printed
// (machine mode: message objects, then the end object of "SENT"; human mode: the
// record lines on standard output, then "scan-offset: N" on standard error). With
// one, messages are stored there (duplicates skipped) and, for "READ", every
// sender other than acting joins the correspondents. Returns 0 when the reply
// ended normally ("END", or "END " + a scan offset not below the last end offset),
// -1 otherwise; a line of the wrong form and the collection limits are reported
// here, a lost connection or a bad record is not.
[[nodiscard]] int history_fetch(net_conn *c, const char *acting, const char *target, const char *offset,
                                bool sent, history_collection *coll);

// Sort order of history entries: time stamp, then room id byte-wise, then end
// offset. Negative, zero or positive.
[[nodiscard]] int history_order(const history_entry &a, const history_entry &b);
