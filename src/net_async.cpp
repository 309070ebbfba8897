// Non-blocking connection state machine and non-blocking record and line readers.
#include "net_async.h"

#include "config.h"
#include "crypto.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Drives one connection through TCP connect, the three handshake messages, the pin check and the
// greeting without ever waiting. net_async_pump dispatches on state to the pump_ helpers, which
// read or write as far as the socket allows and report PENDING when it would block. Handshake
// bytes pass through the fixed out and in buffers: out holds message 1 and later message 3, and in
// holds exactly message 2, as the asserts check. Transport bytes pass through conn.rec and
// conn.line, the buffers net_try_recv and net_try_line use. fail and net_async_abort both end in
// NET_ASYNC_CLOSED with the socket, handshake state and identity copy wiped, and net_async_trust
// is the only way out of NET_ASYNC_TRUST_WAIT.
static_assert(sizeof(net_async{}.out) >= NOISE_MSG3_LEN && sizeof(net_async{}.out) >= NOISE_MSG1_LEN);
static_assert(sizeof(net_async{}.in) == NOISE_MSG2_LEN);

// POSIX allows EAGAIN and EWOULDBLOCK to be distinct values, so both are tested.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Closes the socket and wipes the transport keys: a closed record never holds
// them, whichever way it was closed.
void close_sock(net_conn *c) {
    if (c->sock >= 0) close(c->sock);
    c->sock = -1;
    noise_session_wipe(&c->session);
}

// Ends the attempt: the reason goes into err (cut to fit), the socket is closed
// and every key the record still holds for the handshake is wiped.
int fail(net_async *a, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(a->err, sizeof a->err, fmt, ap);
    va_end(ap);
    a->state = NET_ASYNC_CLOSED;
    close_sock(&a->conn);
    noise_hs_wipe(&a->hs);
    crypto_wipe(a->identity, sizeof a->identity);
    return NET_PUMP_FAILED;
}

// Sends the rest of the handshake message in out. Returns 1 when all of it is
// sent, 0 when the socket would block, -1 after fail() with what as the text.
int send_out(net_async *a, const char *what) {
    while (a->out_sent < a->out_len) {
        ssize_t r = send(a->conn.sock, a->out + a->out_sent, a->out_len - a->out_sent, MSG_NOSIGNAL);
        if (r > 0) {
            a->out_sent += size_t(r);
            a->idle = 0;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && would_block(errno)) return 0;
        return fail(a, "%s (WSA %d)", what, r == 0 ? 0 : errno);
    }
    return 1;
}

int pump_connecting(net_async *a) {
    pollfd p = {a->conn.sock, POLLOUT, 0};
    // A zero-timeout poll: any revents, POLLERR and POLLHUP included, means the connect has
    // finished; SO_ERROR then tells success from failure, with -1 standing for an unreadable
    // option.
    if (poll(&p, 1, 0) <= 0 || p.revents == 0) return NET_PUMP_PENDING;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(a->conn.sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = -1;
    if (soerr != 0) return fail(a, "%s (WSA %d)", "connect failed", soerr);

    noise_hs_init_initiator(&a->hs, a->identity, reinterpret_cast<const uint8_t *>(NET_PROLOGUE),
                            sizeof NET_PROLOGUE - 1);
    crypto_wipe(a->identity, sizeof a->identity);  // the handshake state holds its own copy now
    // Message 1 carries no payload, only the ephemeral public key; a zero length right after init
    // can only come from the random source failing.
    size_t n = noise_hs_write_msg1(&a->hs, a->out, sizeof a->out, nullptr, 0);
    if (n == 0) return fail(a, "handshake init failed (RNG)");
    a->out_len = n;
    a->out_sent = 0;
    a->state = NET_ASYNC_SEND_MSG1;
    // -2 is an internal marker, not a net_pump_result: net_async_pump loops and starts sending
    // message 1 in the same call.
    return -2;  // go on with the next state
}

int pump_recv_msg2(net_async *a) {
    // Collects exactly sizeof in bytes, the length of a message 2 with an empty payload, so the
    // one-byte payload buffer below receives nothing.
    while (a->in_len < sizeof a->in) {
        ssize_t r = recv(a->conn.sock, a->in + a->in_len, sizeof a->in - a->in_len, 0);
        if (r > 0) {
            a->in_len += size_t(r);
            a->idle = 0;
            continue;
        }
        if (r == 0) return fail(a, "handshake closed by server");
        if (errno == EINTR) continue;
        if (would_block(errno)) return NET_PUMP_PENDING;
        return fail(a, "%s (WSA %d)", "handshake msg2 recv", errno);
    }
    uint8_t payload[1];
    size_t payload_len = 0;
    if (noise_hs_read_msg2(&a->hs, a->in, a->in_len, payload, sizeof payload, &payload_len) != 0)
        return fail(a, "handshake msg2 rejected");
    // The fingerprint comes from the server key that message 2 has just authenticated and is
    // stored before the pin lookup, so both the TRUST result and the mismatch text have it.
    noise_fingerprint_hex(a->conn.server_fp, a->hs.rs);

    char pinned[CFG_FP_LEN + 1];
    // Any result other than 1 counts as not pinned and pauses the handshake with the socket still
    // open.
    if (cfg_known_server_get(a->pin_key, pinned) != 1) {
        a->state = NET_ASYNC_TRUST_WAIT;
        return NET_PUMP_TRUST;
    }
    if (std::strcmp(pinned, a->conn.server_fp) != 0)
        return fail(a, "SERVER FINGERPRINT CHANGED for %.64s (pinned %.16s..., got %.16s...)", a->pin_key, pinned,
                    a->conn.server_fp);
    // A matching pin is written again, which also moves a carried-over legacy pin
    // to the default server's own key.
    net_async_trust(a);
    // net_async_trust runs while the state is still RECV_MSG2; this recursive pump then sends
    // message 3 at once, or returns FAILED when message 3 could not be built.
    return net_async_pump(a);
}

int pump_greeting(net_async *a) {
    // At most one record is opened per pump, so a greeting spread over several records takes
    // several pumps; net_parse_greeting sees at most 127 bytes of the line.
    int r = net_try_recv(&a->conn);
    if (r < 0) return fail(a, "no greeting from server");
    if (r == 1) a->idle = 0;
    char line[NET_GREETING_CAP];
    if (net_try_line(&a->conn, line, sizeof line) != 1) return NET_PUMP_PENDING;
    switch (net_parse_greeting(line, a->conn.nick)) {
    case 0:
        break;
    case -2:
        return fail(a, "nickname exceeds protocol limit");
    default:
        return fail(a, "bad greeting: %.64s", line);
    }
    a->state = NET_ASYNC_READY;
    return NET_PUMP_READY;
}

}  // namespace

int net_async_start(net_async *a, const char *host, int port, const uint8_t identity[32]) {
    net_startup();
    // Zeroing the whole record starts out, in, the counters, hs and idle at zero; sock is then set
    // to -1 explicitly because zero is a valid descriptor. A host over 255 bytes is cut in both
    // host and pin_key.
    std::memset(a, 0, sizeof *a);
    a->state = NET_ASYNC_CLOSED;
    a->conn.sock = -1;
    std::snprintf(a->host, sizeof a->host, "%s", host);
    a->port = port;
    std::memcpy(a->identity, identity, sizeof a->identity);
    std::snprintf(a->pin_key, sizeof a->pin_key, "%s:%d", host, port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        crypto_wipe(a->identity, sizeof a->identity);
        std::snprintf(a->err, sizeof a->err, "cannot resolve %s", host);
        return -1;
    }
    // The first address whose connect starts or completes is kept; if that connect later fails,
    // pump_connecting ends the attempt without going back to the other addresses.
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) continue;
        // An interrupted non-blocking connect goes on in the background, like one in progress.
        if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS || errno == EINTR ||
            would_block(errno)) {
            freeaddrinfo(list);
            a->conn.sock = s;
            a->state = NET_ASYNC_CONNECTING;
            return 0;
        }
        close(s);
    }
    freeaddrinfo(list);
    crypto_wipe(a->identity, sizeof a->identity);
    std::snprintf(a->err, sizeof a->err, "cannot connect to %s:%d", host, port);
    return -1;
}

int net_async_pump(net_async *a) {
    // Idle counts pumps in states 0 to 4, and each helper resets it on progress. Example: after
    // 3599 fruitless pumps idle is 3599, and the 3600th makes it 3600 > 3599 and fails. READY and
    // TRUST_WAIT never time out.
    if (a->state >= NET_ASYNC_CONNECTING && a->state <= NET_ASYNC_GREETING) {
        if (++a->idle > NET_ASYNC_IDLE_LIMIT - 1) return fail(a, "connection timed out");
    }
    for (;;) {
        int r;
        switch (a->state) {
        case NET_ASYNC_READY:
            return NET_PUMP_READY;
        case NET_ASYNC_TRUST_WAIT:
            return NET_PUMP_TRUST;
        case NET_ASYNC_CONNECTING:
            r = pump_connecting(a);
            break;
        case NET_ASYNC_SEND_MSG1:
            r = send_out(a, "handshake msg1 send");
            if (r != 1) return r;
            a->state = NET_ASYNC_RECV_MSG2;
            a->in_len = 0;
            r = -2;
            break;
        case NET_ASYNC_RECV_MSG2:
            return pump_recv_msg2(a);
        case NET_ASYNC_SEND_MSG3:
            r = send_out(a, "handshake msg3 send");
            if (r != 1) return r;
            noise_hs_split(&a->hs, &a->conn.session);
            noise_hs_wipe(&a->hs);
            a->state = NET_ASYNC_GREETING;
            r = -2;
            break;
        case NET_ASYNC_GREETING:
            return pump_greeting(a);
        default:  // NET_ASYNC_CLOSED or a state that does not exist
            return NET_PUMP_FAILED;
        }
        // Only -2 continues the loop; any other value is already a net_pump_result for the caller.
        if (r != -2) return r;
    }
}

void net_async_trust(net_async *a) {
    // RECV_MSG2 is accepted because pump_recv_msg2 calls this for a matching pin before it changes
    // the state.
    if (a->state != NET_ASYNC_TRUST_WAIT && a->state != NET_ASYNC_RECV_MSG2) return;
    // A failed write only means the next connection asks again.
    (void)cfg_known_server_set(a->pin_key, a->conn.server_fp);
    size_t n = noise_hs_write_msg3(&a->hs, a->out, sizeof a->out, nullptr, 0);
    if (n == 0) {
        (void)fail(a, "handshake msg3 build failed");
        return;
    }
    a->out_len = n;
    a->out_sent = 0;
    // Resetting idle gives the sending of message 3 a fresh budget of pumps after the pause for
    // consent.
    a->idle = 0;
    a->state = NET_ASYNC_SEND_MSG3;
}

void net_async_abort(net_async *a) {
    // close_sock leaves sock at -1 and the wipes only zero memory, so repeated calls change
    // nothing more.
    close_sock(&a->conn);
    noise_hs_wipe(&a->hs);
    crypto_wipe(a->identity, sizeof a->identity);
    a->state = NET_ASYNC_CLOSED;
}

int net_async_send(net_async *a, const uint8_t *data, size_t len) {
    // Not ready or too long returns 0 before anything is encrypted, so the caller may simply
    // retry.
    if (a->state != NET_ASYNC_READY || a->conn.sock < 0 || len > NOISE_MAX_PLAINTEXT) return 0;
    uint8_t rec[NOISE_MAX_RECORD];
    // The counter is saved because noise_session_send advances it as soon as the record is sealed.
    const uint64_t counter = a->conn.session.send_n;
    size_t total = noise_session_send(&a->conn.session, data, len, rec, sizeof rec);
    // A zero size means the session refused, for example because its send counter reached the
    // limit; nothing is on the wire.
    if (total == 0) return 0;
    size_t sent = 0;
    while (sent < total) {
        ssize_t r = send(a->conn.sock, rec + sent, total - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && would_block(errno) && sent == 0) {
            // Nothing left the process: the record never existed for the server,
            // so its nonce is taken back and the stream stays in step.
            a->conn.session.send_n = counter;
            return 0;
        }
        // Part of a record on the wire, or a broken socket: the stream is lost.
        std::snprintf(a->err, sizeof a->err, "connection lost");
        a->state = NET_ASYNC_CLOSED;
        close_sock(&a->conn);
        return -1;
    }
    return 1;
}

int net_try_recv(net_conn *c) {
    if (c->sock < 0) return -1;
    for (;;) {
        // Bytes already buffered are decoded before reading more, so a second record left over
        // from an earlier recv is opened without touching the socket.
        if (c->rec_len >= 2) {
            size_t n = size_t(c->rec[0]) | size_t(c->rec[1]) << 8;
            // A length over the maximum can never form a valid record, so the stream ends here
            // instead of waiting for bytes that would not fit into rec.
            if (n > NOISE_MAX_PLAINTEXT) return -1;
            size_t whole = n + NOISE_RECORD_OVERHEAD;
            if (c->rec_len >= whole) {
                // Plaintext lands right after the bytes line already holds; the cap NET_LINE_CAP -
                // line_len leaves the extra byte of line for the NUL written next.
                int got = noise_session_recv(&c->session, c->rec, whole, reinterpret_cast<uint8_t *>(c->line) + c->line_len,
                                             NET_LINE_CAP - c->line_len);
                if (got < 0) return -1;
                c->line_len += size_t(got);
                c->line[c->line_len] = '\0';
                std::memmove(c->rec, c->rec + whole, c->rec_len - whole);
                c->rec_len -= whole;
                return 1;
            }
        }
        // Reads at most the free part of rec; since rec holds NOISE_MAX_RECORD bytes, any record
        // with an accepted length fits in it whole.
        ssize_t r = recv(c->sock, c->rec + c->rec_len, sizeof c->rec - c->rec_len, 0);
        if (r > 0) {
            c->rec_len += size_t(r);
            continue;
        }
        if (r == 0) return -1;
        if (errno == EINTR) continue;
        return would_block(errno) ? 0 : -1;
    }
}

// Example: size 128 and a 200-byte line put 127 bytes into out, set *full_len to 200, and remove
// all 201 bytes, newline included, from line. A NUL inside the line ends out early, while full_len
// still counts the whole line.
int net_try_line(net_conn *c, char *out, size_t size, size_t *full_len) {
    const char *nl = static_cast<const char *>(std::memchr(c->line, '\n', c->line_len));
    if (!nl) return 0;
    size_t i = size_t(nl - c->line);
    if (full_len) *full_len = i;
    size_t n = i < size ? i : size - 1;
    std::memcpy(out, c->line, n);
    out[n] = '\0';
    // Whatever follows the newline, possibly the start of the next line, moves to the front and
    // stays NUL-terminated for the next memchr.
    std::memmove(c->line, nl + 1, c->line_len - i - 1);
    c->line_len -= i + 1;
    c->line[c->line_len] = '\0';
    return 1;
}
