#pragma once
// Blocking encrypted connection to the server, and the wire format every
// connection shares.
//
// Wire format over one TCP stream: handshake message 1 (32 bytes, raw) from the
// client, message 2 (96 bytes, raw) from the server, message 3 (64 bytes, raw)
// from the client once the server's key is trusted; then only transport records
// (2-byte little-endian plaintext length, ciphertext, 16-byte tag) both ways.
// The server's first line inside the transport is the greeting "VENDLE 2 " plus
// the nickname registered for the client's identity, or "-" when there is none.
// Lines end with a single newline; a carriage return before it belongs to the line.
//
// Connecting gives up after 30 seconds without success (TCP connect, handshake and
// greeting together); after the greeting, reads wait as long as the server keeps
// the connection. Nothing here prints: failures are written into the caller's
// error buffer (callers pass NET_ERR_SIZE bytes; texts are cut to fit).
#include <cstddef>
#include <cstdint>

#include "noise_xx.h"

constexpr size_t NET_ERR_SIZE = 512;
constexpr size_t NET_NICK_MAX = 64;
constexpr size_t NET_LINE_CAP = 65536;          // line buffer of a connection
constexpr size_t NET_GREETING_CAP = 128;        // at most 127 greeting bytes are examined
inline constexpr const char NET_PROLOGUE[] = "vendle-v2";
inline constexpr const char NET_GREETING_PREFIX[] = "VENDLE 2 ";
constexpr int NET_CONNECT_TIMEOUT_MS = 30000;

// Outcomes of net_connect and net_connect_trust.
enum net_outcome : int {
    NET_OK = 0,                 // session up, greeting accepted, socket open
    NET_FAILED = 1,             // no TCP connection, or the pin could not be written
    NET_HANDSHAKE_FAILED = 2,   // random source, handshake, greeting or nickname check
    NET_KEY_CHANGED = 3,        // the server's key differs from its pin
    NET_UNTRUSTED = 4,          // no pin and pinning not allowed; server_fp holds the key's fingerprint
};

// One encrypted connection. Owned by the caller (it is large: keep one per
// command, not per call).
struct net_conn {
    int sock;                               // -1 when closed
    noise_session session;
    char server_fp[NOISE_FINGERPRINT_SIZE]; // from the last handshake, kept after a failure
    char nick[NET_NICK_MAX + 1];            // greeting nickname, empty for "-"
    char line[NET_LINE_CAP + 1];            // decrypted bytes not yet returned as lines, NUL after them
    size_t line_len;
    uint8_t rec[NOISE_MAX_RECORD];          // partial record of the non-blocking reader
    size_t rec_len;
};

// Makes the process ready for sockets (where the platform's socket library must
// be started once). Called by every connect; safe to call again. It leaves the
// SIGPIPE disposition alone: every send on a connection socket passes
// MSG_NOSIGNAL, so a closed peer is a send error, not a dead process.
void net_startup();

// Resolves host and connects to port over TCP, trying each address in turn.
// Returns the connected socket, or -1 with "cannot resolve %s" or "cannot connect
// to %s:%d" in err.
[[nodiscard]] int tcp_connect(const char *host, int port, char *err, size_t err_size);

// Connects, runs the handshake as initiator with the identity key, checks the
// server's key against the pin for "host:port" before sending message 3 (pins it
// on first use when allow_pin is non-zero) and reads the greeting. Returns a
// net_outcome; on anything but NET_OK the socket is closed and err holds the
// reason (nothing for NET_UNTRUSTED). c is zeroed first. The identity key is only
// read; the caller wipes it.
[[nodiscard]] int net_connect(net_conn *c, const char *host, int port, const uint8_t identity[NOISE_DHLEN],
                              int allow_pin, char *err, size_t err_size);

// After NET_UNTRUSTED and the user's consent: pins c->server_fp for "host:port"
// ("cannot write known_servers", NET_FAILED, when that fails) and connects again,
// now requiring the pinned key (NET_KEY_CHANGED otherwise).
[[nodiscard]] int net_connect_trust(net_conn *c, const char *host, int port, const uint8_t identity[NOISE_DHLEN],
                                    char *err, size_t err_size);

// Sends len bytes (at most NOISE_MAX_PLAINTEXT) as exactly one record. Returns 0,
// or -1 (too long: nothing sent; a failed send leaves the stream unusable).
[[nodiscard]] int net_send(net_conn *c, const void *data, size_t len);

// net_send of a NUL-terminated text; the caller includes the newline.
[[nodiscard]] int net_send_line(net_conn *c, const char *text);

// Receives exactly one record and appends its plaintext to c->line. Returns 0, or
// -1 when the peer closed, the record is malformed, tampered, over 16384 bytes or
// does not fit into the free part of the line buffer.
[[nodiscard]] int net_recv(net_conn *c);

// Takes the next line (without its newline) into out, NUL-terminated, receiving
// records as needed. A line longer than size - 1 bytes is cut and the rest of it
// discarded. Returns 0, or -1 when a receive fails.
[[nodiscard]] int net_read_line(net_conn *c, char *out, size_t size);

// As net_read_line, and also stores in *full_len the line's length on the wire
// before any cut, so a caller that expects an exact byte count can tell a cut line,
// or one holding a NUL byte, from a shorter one.
[[nodiscard]] int net_read_line_len(net_conn *c, char *out, size_t size, size_t *full_len);

// Checks a greeting line: on success copies its nickname into nick (empty for
// "-") and returns 0; returns -1 when the line lacks the "VENDLE 2 " prefix and
// -2 when the nickname is longer than NET_NICK_MAX bytes (nick untouched).
[[nodiscard]] int net_parse_greeting(const char *line, char nick[NET_NICK_MAX + 1]);

// Closes the socket if open and wipes the session; other fields stay.
void net_close(net_conn *c);

// Test hook: replaces the 30-second connect limit (milliseconds; 0 or less
// restores the default). Not for use by the program.
void net_set_timeout_ms(int ms);
