// Blocking encrypted connection: TCP, the handshake as initiator, the pin check,
// the greeting, and records and lines over the session.
#include "net.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"

namespace {

int g_timeout_ms = NET_CONNECT_TIMEOUT_MS;
bool g_started = false;

using steady = std::chrono::steady_clock;

// The moment a connect attempt gives up. A null deadline waits for ever.
struct deadline {
    steady::time_point at;
};

deadline deadline_from_now() { return deadline{steady::now() + std::chrono::milliseconds(g_timeout_ms)}; }

void set_err(char *err, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_err(char *err, size_t size, const char *fmt, ...) {
    if (err == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, size, fmt, ap);
    va_end(ap);
}

// Waits until fd is ready for events or the deadline passes. Returns 1 when
// ready (also at once without a deadline), 0 on timeout, -1 on error.
int wait_fd(int fd, short events, const deadline *dl) {
    if (dl == nullptr) return 1;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl->at - steady::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return 1;  // readable, writable, or an error or hang-up the next call reports
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Sends all n bytes. MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE that would end the process. Returns 0, or -1.
int send_all(int fd, const uint8_t *p, size_t n, const deadline *dl) {
    while (n > 0) {
        if (wait_fd(fd, POLLOUT, dl) <= 0) return -1;
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// Receives exactly n bytes. Returns 0, or -1 on a closed or broken stream or when
// the deadline passes.
int recv_exact(int fd, uint8_t *p, size_t n, const deadline *dl) {
    while (n > 0) {
        if (wait_fd(fd, POLLIN, dl) <= 0) return -1;
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// Connects fd to addr, giving up at the deadline. Returns 0, or -1.
int connect_until(int fd, const sockaddr *addr, socklen_t len, const deadline &dl) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int r = connect(fd, addr, len);
    if (r != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return -1;
        if (wait_fd(fd, POLLOUT, &dl) <= 0) return -1;
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) return -1;
    }
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;  // blocking again from here on
}

int tcp_connect_until(const char *host, int port, const deadline &dl, char *err, size_t err_size) {
    net_startup();
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr) {
        if (list != nullptr) freeaddrinfo(list);
        set_err(err, err_size, "cannot resolve %s", host);
        return -1;
    }
    int sock = -1;
    for (addrinfo *a = list; a != nullptr && sock < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect_until(fd, a->ai_addr, a->ai_addrlen, dl) == 0) {
            // A request line and its body go out as two records back to back;
            // without this the second waits for the server's delayed ACK.
            int one = 1;
            (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sock = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(list);
    if (sock < 0) set_err(err, err_size, "cannot connect to %s:%d", host, port);
    return sock;
}

// Receives one record into c->line. The deadline applies to the connect phase.
int recv_record(net_conn *c, const deadline *dl) {
    if (c->sock < 0) return -1;
    uint8_t rec[NOISE_MAX_RECORD];
    if (recv_exact(c->sock, rec, 2, dl) != 0) return -1;
    size_t n = size_t(rec[0]) | size_t(rec[1]) << 8;
    if (n > NOISE_MAX_PLAINTEXT) return -1;
    if (recv_exact(c->sock, rec + 2, n + NOISE_TAGLEN, dl) != 0) return -1;
    int got = noise_session_recv(&c->session, rec, n + NOISE_RECORD_OVERHEAD,
                                 reinterpret_cast<uint8_t *>(c->line) + c->line_len, NET_LINE_CAP - c->line_len);
    if (got < 0) return -1;
    c->line_len += static_cast<size_t>(got);
    c->line[c->line_len] = '\0';
    return 0;
}

int read_line(net_conn *c, char *out, size_t size, const deadline *dl, size_t *full_len = nullptr) {
    if (out == nullptr || size == 0) return -1;
    for (;;) {
        const char *nl = static_cast<const char *>(std::memchr(c->line, '\n', c->line_len));
        if (nl != nullptr) {
            size_t i = static_cast<size_t>(nl - c->line);
            size_t take = i < size ? i : size - 1;
            std::memcpy(out, c->line, take);
            out[take] = '\0';
            if (full_len) *full_len = i;
            size_t rest = c->line_len - (i + 1);
            std::memmove(c->line, nl + 1, rest);
            c->line_len = rest;
            c->line[rest] = '\0';
            return 0;
        }
        // A full buffer without a newline holds a line that can never fit.
        if (c->line_len >= NET_LINE_CAP) return -1;
        if (recv_record(c, dl) != 0) return -1;
    }
}

// Closes the socket after a failed connect and passes the outcome on.
int fail(net_conn *c, int outcome) {
    net_close(c);
    return outcome;
}

// Handshake, pin check and greeting on the connected socket c->sock.
int connect_once(net_conn *c, const char *host, int port, const uint8_t identity[NOISE_DHLEN], int allow_pin,
                 const deadline &dl, char *err, size_t err_size) {
    noise_hs_state hs;
    struct wipe_hs {
        noise_hs_state *st;
        ~wipe_hs() { noise_hs_wipe(st); }
    } wipe{&hs};

    noise_hs_init_initiator(&hs, identity, reinterpret_cast<const uint8_t *>(NET_PROLOGUE),
                            sizeof(NET_PROLOGUE) - 1);
    uint8_t msg[NOISE_MSG2_LEN];
    size_t n = noise_hs_write_msg1(&hs, msg, sizeof msg, nullptr, 0);
    if (n != NOISE_MSG1_LEN) {
        set_err(err, err_size, "handshake init failed (RNG)");
        return fail(c, NET_HANDSHAKE_FAILED);
    }
    if (send_all(c->sock, msg, n, &dl) != 0 || recv_exact(c->sock, msg, NOISE_MSG2_LEN, &dl) != 0) {
        set_err(err, err_size, "handshake failed");
        return fail(c, NET_HANDSHAKE_FAILED);
    }
    // A one-byte payload buffer: message 2 must come without payload, and only
    // its 96 bytes were taken from the stream.
    uint8_t payload[1];
    size_t payload_len = 0;
    if (noise_hs_read_msg2(&hs, msg, NOISE_MSG2_LEN, payload, sizeof payload, &payload_len) != 0) {
        set_err(err, err_size, "handshake failed");
        return fail(c, NET_HANDSHAKE_FAILED);
    }
    noise_fingerprint_hex(c->server_fp, hs.rs);

    // The server's key is judged here, before message 3 reveals our identity.
    char pin_key[CFG_PATH_MAX];
    int kl = std::snprintf(pin_key, sizeof pin_key, "%s:%d", host, port);
    if (kl < 0 || size_t(kl) >= sizeof pin_key) {
        set_err(err, err_size, "handshake failed");  // no resolvable host name is this long
        return fail(c, NET_HANDSHAKE_FAILED);
    }
    char pinned[CFG_FP_LEN + 1] = {};
    if (cfg_known_server_get(pin_key, pinned) != 1) {
        if (!allow_pin) {
            if (err != nullptr && err_size > 0) err[0] = '\0';
            return fail(c, NET_UNTRUSTED);
        }
        if (cfg_known_server_set(pin_key, c->server_fp) != 0) {
            set_err(err, err_size, "cannot write known_servers");
            return fail(c, NET_FAILED);
        }
    } else if (std::strcmp(pinned, c->server_fp) != 0) {
        set_err(err, err_size,
                "SERVER FINGERPRINT CHANGED for %s\n  pinned: %s\n  got:    %s\n  refusing to connect (possible "
                "MITM). Remove the pin in known_servers to re-trust.",
                pin_key, pinned, c->server_fp);
        return fail(c, NET_KEY_CHANGED);
    }

    n = noise_hs_write_msg3(&hs, msg, NOISE_MSG3_LEN, nullptr, 0);
    if (n != NOISE_MSG3_LEN || send_all(c->sock, msg, n, &dl) != 0) {
        set_err(err, err_size, "handshake failed");
        return fail(c, NET_HANDSHAKE_FAILED);
    }
    noise_hs_split(&hs, &c->session);
    noise_hs_wipe(&hs);

    char line[NET_GREETING_CAP];
    if (read_line(c, line, sizeof line, &dl) != 0) {
        set_err(err, err_size, "no greeting from server");
        return fail(c, NET_HANDSHAKE_FAILED);
    }
    int g = net_parse_greeting(line, c->nick);
    if (g == -1) {
        set_err(err, err_size, "bad greeting: %s", line);
        return fail(c, NET_HANDSHAKE_FAILED);
    }
    if (g != 0) {
        set_err(err, err_size, "nickname exceeds protocol limit");
        return fail(c, NET_HANDSHAKE_FAILED);
    }
    return NET_OK;
}

// Zeroes c, connects over TCP and runs connect_once, all within one deadline.
int connect_fresh(net_conn *c, const char *host, int port, const uint8_t identity[NOISE_DHLEN], int allow_pin,
                  char *err, size_t err_size) {
    std::memset(c, 0, sizeof *c);
    c->sock = -1;
    deadline dl = deadline_from_now();
    int sock = tcp_connect_until(host, port, dl, err, err_size);
    if (sock < 0) return NET_FAILED;
    c->sock = sock;
    return connect_once(c, host, port, identity, allow_pin, dl, err, err_size);
}

}  // namespace

void net_startup() {
    // POSIX sockets need no library start-up; every send passes MSG_NOSIGNAL, so
    // the process keeps its own SIGPIPE handling (a closed standard output still
    // stops a piped command). The flag marks the one place a port would start
    // its socket library.
    g_started = true;
}

int tcp_connect(const char *host, int port, char *err, size_t err_size) {
    return tcp_connect_until(host, port, deadline_from_now(), err, err_size);
}

int net_connect(net_conn *c, const char *host, int port, const uint8_t identity[NOISE_DHLEN], int allow_pin,
                char *err, size_t err_size) {
    return connect_fresh(c, host, port, identity, allow_pin, err, err_size);
}

int net_connect_trust(net_conn *c, const char *host, int port, const uint8_t identity[NOISE_DHLEN], char *err,
                      size_t err_size) {
    char pin_key[CFG_PATH_MAX];
    int kl = std::snprintf(pin_key, sizeof pin_key, "%s:%d", host, port);
    // The pin is written before connecting and stays even if the attempt fails.
    if (kl < 0 || size_t(kl) >= sizeof pin_key || cfg_known_server_set(pin_key, c->server_fp) != 0) {
        set_err(err, err_size, "cannot write known_servers");
        return NET_FAILED;
    }
    return connect_fresh(c, host, port, identity, 0, err, err_size);
}

int net_send(net_conn *c, const void *data, size_t len) {
    if (c->sock < 0 || len > NOISE_MAX_PLAINTEXT) return -1;
    uint8_t rec[NOISE_MAX_RECORD];
    size_t n = noise_session_send(&c->session, static_cast<const uint8_t *>(data), len, rec, sizeof rec);
    if (n == 0) return -1;
    return send_all(c->sock, rec, n, nullptr);
}

int net_send_line(net_conn *c, const char *text) { return net_send(c, text, std::strlen(text)); }

int net_recv(net_conn *c) { return recv_record(c, nullptr); }

int net_read_line(net_conn *c, char *out, size_t size) { return read_line(c, out, size, nullptr); }

int net_read_line_len(net_conn *c, char *out, size_t size, size_t *full_len) {
    return read_line(c, out, size, nullptr, full_len);
}

int net_parse_greeting(const char *line, char nick[NET_NICK_MAX + 1]) {
    const size_t plen = sizeof(NET_GREETING_PREFIX) - 1;
    if (std::strncmp(line, NET_GREETING_PREFIX, plen) != 0) return -1;
    const char *name = line + plen;
    size_t len = std::strlen(name);
    if (len > NET_NICK_MAX) return -2;
    if (std::strcmp(name, "-") == 0) len = 0;
    std::memcpy(nick, name, len);
    nick[len] = '\0';
    return 0;
}

void net_close(net_conn *c) {
    if (c->sock >= 0) close(c->sock);
    c->sock = -1;
    noise_session_wipe(&c->session);
}

void net_set_timeout_ms(int ms) { g_timeout_ms = ms > 0 ? ms : NET_CONNECT_TIMEOUT_MS; }
