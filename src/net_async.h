#pragma once
// Non-blocking server connection for the window client: the same TCP connect,
// handshake, pin check and greeting as the blocking connection in net.h, driven by
// one pump call per frame so that the frame loop never waits on the network.
//
// Differences from the blocking connection: an unknown server key pauses the
// handshake after message 2 with the TCP connection kept open until the caller
// trusts or aborts; a matching pin is written again on every connection; failure
// texts are short single lines. Nothing here prints.
#include "net.h"
#include "noise_xx.h"

#include <cstddef>
#include <cstdint>

enum net_async_state : int {
    NET_ASYNC_CONNECTING = 0,  // TCP connect in progress
    NET_ASYNC_SEND_MSG1 = 1,   // sending handshake message 1
    NET_ASYNC_RECV_MSG2 = 2,   // receiving handshake message 2
    NET_ASYNC_SEND_MSG3 = 3,   // sending handshake message 3
    NET_ASYNC_GREETING = 4,    // transport up, waiting for the greeting line
    NET_ASYNC_READY = 5,       // greeting accepted; lines can flow
    NET_ASYNC_TRUST_WAIT = 6,  // server key unknown; paused until trusted or aborted
    NET_ASYNC_CLOSED = 7,      // failed or aborted
};

enum net_pump_result : int {
    NET_PUMP_PENDING = 0,  // nothing to report; pump again next frame
    NET_PUMP_READY = 1,    // ready; conn.nick holds the nickname
    NET_PUMP_TRUST = 2,    // server not pinned; conn.server_fp holds its fingerprint
    NET_PUMP_FAILED = -1,  // failed; err holds the reason; socket closed
};

constexpr int NET_ASYNC_IDLE_LIMIT = 3600;  // pumps without progress before "connection timed out"
constexpr size_t NET_ASYNC_ERR_MAX = 160;
constexpr size_t NET_ASYNC_HOST_MAX = 256;
constexpr size_t NET_ASYNC_PIN_KEY_MAX = 300;

// One non-blocking connection. Owned by the caller (the script host keeps 16 in
// static storage); plain record, zeroed by net_async_start.
struct net_async {
    int state;
    net_conn conn;
    noise_hs_state hs;
    char host[NET_ASYNC_HOST_MAX];
    int port;
    uint8_t identity[32];
    uint8_t out[64];
    size_t out_len;
    size_t out_sent;
    uint8_t in[96];
    size_t in_len;
    int idle;
    char err[NET_ASYNC_ERR_MAX];
    char pin_key[NET_ASYNC_PIN_KEY_MAX];
};

// Resolves host and starts a non-blocking TCP connect to the first address that
// accepts one. Returns 0 (state NET_ASYNC_CONNECTING), or -1 with err set ("cannot
// resolve %s", "cannot connect to %s:%d") and state NET_ASYNC_CLOSED. The identity
// key is copied; the caller wipes its own copy.
[[nodiscard]] int net_async_start(net_async *a, const char *host, int port, const uint8_t identity[32]);

// Advances the connection as far as the socket allows without waiting. Returns a
// net_pump_result; READY, TRUST and FAILED repeat on every later call until the
// state changes. In states 0 to 4, the 3600th call in a row without progress
// fails with "connection timed out".
[[nodiscard]] int net_async_pump(net_async *a);

// Accepts the server key of a record waiting for trust: pins conn.server_fp under
// pin_key (a failed write does not stop the connection) and prepares message 3
// for the next pump. Does nothing in any other state.
void net_async_trust(net_async *a);

// Closes the socket, wipes the handshake state and the identity copy, and leaves
// the record in NET_ASYNC_CLOSED. Safe on any record, any number of times.
void net_async_abort(net_async *a);

// Sends data (at most 16384 bytes) as one record on a ready connection without
// waiting. Returns 1 when the whole record was written; 0 when nothing was written
// (the socket would block, data too long, or not ready): the stream is intact and
// the caller may try again later; -1 when the connection is lost, including a
// record that was written in part and would then block (the rest of it can never
// follow, so the stream is unusable): the record is then closed with err
// "connection lost".
[[nodiscard]] int net_async_send(net_async *a, const uint8_t *data, size_t len);

// Opens at most one complete record from the non-blocking socket into c->line.
// Returns 1 when a record was appended, 0 when no complete record is available
// yet, -1 when the connection is closed or broken (peer closed, bad record, record
// over 16384 bytes, no room in the line buffer).
[[nodiscard]] int net_try_recv(net_conn *c);

// Takes the first complete line from c->line into out (without its newline,
// NUL-terminated, cut to size - 1 bytes with the rest of that line dropped).
// Returns 1, or 0 when no complete line is held. Never touches the network.
// When full_len is given, it receives the line's length before any cut.
[[nodiscard]] int net_try_line(net_conn *c, char *out, size_t size, size_t *full_len = nullptr);
