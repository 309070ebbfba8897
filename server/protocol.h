#pragma once
// The line protocol of the reference server: requests in, replies and message
// streams out, for one connection at a time. The event loop (server.cpp) owns the
// sockets and the encryption; this module sees only the decrypted byte stream of a
// connection and appends plaintext to its output.
//
// A connection acts as its login identity (the key of its handshake) until "AS"
// selects another one it may act for. Every request is checked against the rights
// the login identity holds over the acting identity at that moment, so a revoked
// delegation takes effect on the next request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "store.h"

constexpr size_t PROTO_LINE_MAX = 4096;        // longest request line, LF excluded
constexpr size_t PROTO_BODY_MAX = 16384;       // longest SEND body accepted off the wire
constexpr size_t PROTO_OUT_HIGH = 256 * 1024;  // output held back before requests pause
constexpr size_t PROTO_FILL_CHUNK = 64 * 1024; // log bytes read per step of a stream
constexpr uint64_t PROTO_FOLLOW_LAG_MAX = 1024 * 1024;  // a follower this far behind is dropped

enum proto_job : int {
    PROTO_JOB_NONE = 0,
    PROTO_JOB_READ = 1,    // "MSG" pairs, then "END"
    PROTO_JOB_SENT = 2,    // the acting identity's messages only, then "END " + scan offset
};

// Protocol state of one connection.
struct proto_conn {
    std::string login;               // public id of the handshake key
    std::string acting;              // the identity requests act as

    bool body_wait = false;          // a SEND line was read; its body is awaited
    size_t body_len = 0;
    std::string body_room;

    proto_job job = PROTO_JOB_NONE;  // a READ or SENT being streamed
    std::string job_room;
    size_t job_next = 0;             // index of the next message to consider
    size_t job_stop = 0;             // messages at the time of the request
    uint32_t job_sender = 0;         // SENT: interned acting identity
    uint64_t job_scan_end = 0;       // SENT: the scan offset sent with "END"

    bool commit_wait = false;        // a SEND was appended; its reply waits for the commit
    std::string commit_room;
    size_t commit_index = 0;         // the message's index in its log
    uint64_t commit_gen = 0;         // the log's gen when it was appended

    bool following = false;          // FOLLOW was accepted
    std::string follow_room;
    size_t follow_next = 0;          // index of the next message to deliver
    bool caught_up = false;          // the follower reached the end at least once
};

enum proto_status : int {
    PROTO_OK = 0,
    PROTO_CLOSE = -1,   // send what is in the output, then close
    PROTO_DROP = -2,    // close at once (a follower too far behind)
};

// Appends the greeting line: "VENDLE 2 " and the login identity's nickname, or "-".
void proto_greeting(store *st, const proto_conn *c, std::string *out);

// Handles the complete requests at the front of *in (they are removed) and moves
// stream data into *out while out->size() + wire_pending stays below
// PROTO_OUT_HIGH. Requests wait while a READ or SENT is streamed or the output is
// full. Returns a proto_status.
[[nodiscard]] int proto_service(store *st, proto_conn *c, std::string *in, std::string *out, size_t wire_pending);

// True when the connection has work that waits only for output room: a stream to
// continue, a follower behind its room, or a complete request in *in.
[[nodiscard]] bool proto_pending(store *st, const proto_conn *c, const std::string &in);

// Commits the messages appended since the last call (one disk commit per room log)
// and returns true when there were any: their senders' replies and their followers
// are then served by the next proto_service calls. The event loop calls this after
// every round of proto_service calls, so no reply waits for more than one round.
bool proto_commit(store *st);

// Counts commits since start; the event loop serves every connection again whenever
// it changes.
[[nodiscard]] uint64_t proto_appends();
