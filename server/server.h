#pragma once
// The event loop of the reference server: one thread, non-blocking sockets under
// poll, one Noise XX responder per connection, bounded buffers everywhere.
//
// Per connection: raw bytes from the socket (at most two transport records), the
// decrypted request stream (at most SRV_IN_MAX bytes), the plaintext output (kept
// near PROTO_OUT_HIGH by the protocol module) and the sealed records not yet
// written. A peer that stops reading stops being read; a follower that falls too
// far behind is dropped.
#include <cstddef>
#include <cstdint>

#include "store.h"

constexpr size_t SRV_IN_MAX = 64 * 1024;         // decrypted bytes awaiting handling
constexpr size_t SRV_WIRE_LOW = 64 * 1024;       // seal more output below this many unsent bytes
constexpr int SRV_HANDSHAKE_MS = 10000;          // message 1 must arrive within this after the TCP connect
constexpr int SRV_TRUST_MS = 300000;             // message 3 within this after message 2: a window client
                                                 // keeps the connection open while its user decides
                                                 // whether to trust the server's key
constexpr int SRV_CLOSE_MS = 5000;               // time to flush a last error line before closing
constexpr size_t SRV_MAX_CONNS = 1000;
constexpr int SRV_SNDBUF = 256 * 1024;           // caps what the kernel holds for one peer

struct srv_options {
    const char *host = "127.0.0.1";
    int port = 4222;
    const char *data_dir = nullptr;
};

// Opens the listening socket on host and port (port 0 picks a free one). Returns
// the socket, or -1 with a reason in err; *bound_port receives the actual port.
[[nodiscard]] int srv_listen(const char *host, int port, int *bound_port, char *err, size_t err_size);

// Serves connections on the listening socket lfd until *stop becomes non-zero
// (SIGINT and SIGTERM must be blocked by the caller: the loop unblocks them only
// while it waits, so a signal always interrupts the wait). Returns 0 on a clean
// stop, -1 when polling itself fails.
[[nodiscard]] int srv_run(store *st, int lfd, volatile int *stop);
