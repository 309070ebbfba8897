// Event loop of the reference server.
#include "server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net.h"
#include "protocol.h"

namespace {

constexpr size_t RX_MAX = 2 * NOISE_MAX_RECORD;
constexpr int ACCEPT_PAUSE_MS = 100;
constexpr int SERVE_ROUNDS = 8;   // stream steps per connection and loop pass

enum conn_phase : int {
    PHASE_MSG1 = 0,   // waiting for handshake message 1
    PHASE_MSG3 = 1,   // message 2 sent, waiting for message 3
    PHASE_OPEN = 2,   // transport up, greeting sent
};

struct conn {
    int fd = -1;
    conn_phase phase = PHASE_MSG1;
    noise_hs_state hs{};
    noise_session sess{};
    std::vector<uint8_t> rx;   // raw bytes not yet consumed
    std::string in;            // decrypted request stream
    std::string out;           // plaintext not yet sealed
    std::string wire;          // sealed bytes; [wire_off, size) not yet written
    size_t wire_off = 0;
    proto_conn pc;
    int64_t deadline = 0;      // monotonic ms; 0 = none
    bool closing = false;      // flush what is queued, then close
    bool dead = false;
    bool reset = false;        // close with a reset: drop what the kernel still holds
    bool half_closed = false;  // closing: our side is shut, the peer's bytes are drained

    conn() = default;
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;
    ~conn() {
        noise_hs_wipe(&hs);
        noise_session_wipe(&sess);
        if (fd < 0) return;
        if (reset) {
            linger l{1, 0};
            (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
    }
    size_t wire_pending() const { return wire.size() - wire_off; }
};

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void hex_id(std::string *out, const uint8_t key[NOISE_DHLEN]) {
    char id[NOISE_FINGERPRINT_SIZE];
    noise_public_id_hex(id, key);
    out->assign(id);
}

void consume_rx(conn *c, size_t n) { c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<long>(n)); }

void append_wire(conn *c, const uint8_t *p, size_t n) {
    if (c->wire_off > 0 && c->wire_off == c->wire.size()) {
        c->wire.clear();
        c->wire_off = 0;
    }
    c->wire.append(reinterpret_cast<const char *>(p), n);
}

// Runs the responder's side of the handshake on what has arrived. Returns false
// when the connection must go.
bool handshake_step(store *st, conn *c) {
    uint8_t payload[NOISE_MAX_PAYLOAD];
    size_t plen = 0;
    if (c->phase == PHASE_MSG1 && c->rx.size() >= NOISE_MSG1_LEN) {
        if (noise_hs_read_msg1(&c->hs, c->rx.data(), NOISE_MSG1_LEN, payload, sizeof payload, &plen) != 0)
            return false;
        consume_rx(c, NOISE_MSG1_LEN);
        uint8_t msg2[NOISE_MSG2_LEN];
        if (noise_hs_write_msg2(&c->hs, msg2, sizeof msg2, nullptr, 0) != NOISE_MSG2_LEN) return false;
        append_wire(c, msg2, sizeof msg2);
        c->phase = PHASE_MSG3;
        c->deadline = now_ms() + SRV_TRUST_MS;
    }
    if (c->phase == PHASE_MSG3 && c->rx.size() >= NOISE_MSG3_LEN) {
        if (noise_hs_read_msg3(&c->hs, c->rx.data(), NOISE_MSG3_LEN, payload, sizeof payload, &plen) != 0 ||
            !c->hs.rs_known)
            return false;
        consume_rx(c, NOISE_MSG3_LEN);
        hex_id(&c->pc.login, c->hs.rs);
        c->pc.acting = c->pc.login;
        noise_hs_split(&c->hs, &c->sess);
        noise_hs_wipe(&c->hs);
        c->phase = PHASE_OPEN;
        c->deadline = 0;
        proto_greeting(st, &c->pc, &c->out);
    }
    return true;
}

// Opens the complete records held in rx while the request stream has room.
// Returns -1 on a bad record, else the number of records opened.
int open_records(conn *c) {
    int opened = 0;
    while (c->rx.size() >= 2) {
        size_t n = c->rx[0] | static_cast<size_t>(c->rx[1]) << 8;
        if (n > NOISE_MAX_PLAINTEXT) return -1;
        if (c->rx.size() < n + NOISE_RECORD_OVERHEAD) break;
        if (c->in.size() + n > SRV_IN_MAX) break;
        size_t old = c->in.size();
        c->in.resize(old + n);
        int r = noise_session_recv(&c->sess, c->rx.data(), n + NOISE_RECORD_OVERHEAD,
                                   reinterpret_cast<uint8_t *>(c->in.data()) + old, n);
        if (r < 0) return -1;
        c->in.resize(old + static_cast<size_t>(r));
        consume_rx(c, n + NOISE_RECORD_OVERHEAD);
        opened++;
    }
    return opened;
}

bool wants_read(const conn *c) { return !c->dead && (c->half_closed || (!c->closing && c->rx.size() < RX_MAX)); }

// After the last line went out, the peer's remaining bytes are read and dropped until
// it closes too, so that unread input does not turn the close into a reset that could
// destroy that line before the peer reads it.
void drain_socket(conn *c) {
    char buf[4096];
    ssize_t r;
    do r = recv(c->fd, buf, sizeof buf, 0);
    while (r < 0 && errno == EINTR);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) c->dead = true;
}

void read_socket(store *st, conn *c) {
    if (c->half_closed) {
        drain_socket(c);
        return;
    }
    size_t room = RX_MAX - c->rx.size();
    if (room == 0) return;
    size_t old = c->rx.size();
    c->rx.resize(old + room);
    ssize_t r;
    do r = recv(c->fd, c->rx.data() + old, room, 0);
    while (r < 0 && errno == EINTR);
    if (r <= 0) {
        c->rx.resize(old);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c->dead = true;   // closed by the peer, or broken
        return;
    }
    c->rx.resize(old + static_cast<size_t>(r));
    if (c->phase != PHASE_OPEN && !handshake_step(st, c)) c->dead = true;
}

// Seals queued plaintext into records while few sealed bytes wait, then writes.
void flush(conn *c) {
    if (c->phase == PHASE_OPEN) {
        size_t pos = 0;
        while (pos < c->out.size() && c->wire_pending() < SRV_WIRE_LOW) {
            size_t n = std::min(c->out.size() - pos, NOISE_MAX_PLAINTEXT);
            if (c->wire_off > 0 && c->wire_off == c->wire.size()) {
                c->wire.clear();
                c->wire_off = 0;
            }
            size_t at = c->wire.size();
            c->wire.resize(at + n + NOISE_RECORD_OVERHEAD);
            size_t w = noise_session_send(&c->sess, reinterpret_cast<const uint8_t *>(c->out.data()) + pos, n,
                                          reinterpret_cast<uint8_t *>(c->wire.data()) + at,
                                          n + NOISE_RECORD_OVERHEAD);
            if (w != n + NOISE_RECORD_OVERHEAD) {
                c->dead = true;
                return;
            }
            pos += n;
        }
        c->out.erase(0, pos);
    }
    while (c->wire_pending() > 0) {
        ssize_t r = send(c->fd, c->wire.data() + c->wire_off, c->wire_pending(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) {
            c->dead = true;
            return;
        }
        c->wire_off += static_cast<size_t>(r);
    }
    if (c->wire_off == c->wire.size()) {
        c->wire.clear();
        c->wire_off = 0;
    } else if (c->wire_off > SRV_WIRE_LOW) {
        c->wire.erase(0, c->wire_off);
        c->wire_off = 0;
    }
}

// Handles requests and streams of an open connection.
void service(store *st, conn *c) {
    if (c->phase != PHASE_OPEN || c->closing || c->dead) return;
    int opened = open_records(c);
    for (;;) {
        if (opened < 0) {
            c->dead = true;   // a forged or broken record: nothing more can be trusted
            return;
        }
        int status = proto_service(st, &c->pc, &c->in, &c->out, c->wire_pending());
        if (status == PROTO_DROP) {
            c->dead = true;
            c->reset = true;   // a stalled reader would otherwise keep the kernel's copy for minutes
            return;
        }
        if (status == PROTO_CLOSE) {
            c->closing = true;
            c->deadline = now_ms() + SRV_CLOSE_MS;
            return;
        }
        // Handling may have made room for records that were already received.
        opened = open_records(c);
        if (opened == 0) return;
    }
}

void accept_all(store *st, int lfd, std::vector<std::unique_ptr<conn>> *conns, int64_t *accept_pause_until) {
    while (conns->size() < SRV_MAX_CONNS) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                fprintf(stderr, "vendled: accept: %s\n", strerror(errno));
                *accept_pause_until = now_ms() + ACCEPT_PAUSE_MS;
            }
            return;
        }
        int one = 1, sndbuf = SRV_SNDBUF;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        auto c = std::make_unique<conn>();
        c->fd = fd;
        c->deadline = now_ms() + SRV_HANDSHAKE_MS;
        c->rx.reserve(NOISE_MSG1_LEN + NOISE_MSG3_LEN);
        noise_hs_init_responder(&c->hs, st->key, reinterpret_cast<const uint8_t *>(NET_PROLOGUE),
                                sizeof NET_PROLOGUE - 1);
        conns->push_back(std::move(c));
    }
}

}  // namespace

int srv_listen(const char *host, int port, int *bound_port, char *err, size_t err_size) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) {
        snprintf(err, err_size, "cannot resolve %s: %s", host, gai_strerror(rc));
        return -1;
    }
    int fd = -1, last = 0;
    for (addrinfo *a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) break;
        last = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        snprintf(err, err_size, "cannot listen on %s:%d: %s", host, port, strerror(last));
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    *bound_port = port;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET) *bound_port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        else if (ss.ss_family == AF_INET6) *bound_port = ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    }
    return fd;
}

int srv_run(store *st, int lfd, volatile int *stop) {
    std::vector<std::unique_ptr<conn>> conns;
    std::vector<pollfd> pfds;
    int64_t accept_pause_until = 0;
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    int rc = 0;
    bool busy = false;
    while (!*stop) {
        int64_t now = now_ms();
        bool listen_on = conns.size() < SRV_MAX_CONNS && now >= accept_pause_until;
        pfds.clear();
        pfds.push_back({lfd, static_cast<short>(listen_on ? POLLIN : 0), 0});
        int64_t wake = -1;
        if (!listen_on && conns.size() < SRV_MAX_CONNS) wake = accept_pause_until;
        for (const auto &c : conns) {
            short ev = 0;
            if (wants_read(c.get())) ev |= POLLIN;
            if (c->wire_pending() > 0 || !c->out.empty()) ev |= POLLOUT;
            pfds.push_back({c->fd, ev, 0});
            if (c->deadline && (wake < 0 || c->deadline < wake)) wake = c->deadline;
        }
        timespec ts{}, *tsp = nullptr;
        if (busy) wake = now;
        if (wake >= 0) {
            int64_t d = std::max<int64_t>(0, wake - now);
            ts.tv_sec = d / 1000;
            ts.tv_nsec = (d % 1000) * 1000000;
            tsp = &ts;
        }
        int n = ppoll(pfds.data(), pfds.size(), tsp, &wait_mask);
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "vendled: poll: %s\n", strerror(errno));
            rc = -1;
            break;
        }
        size_t existing = conns.size();
        if (pfds[0].revents & POLLIN) accept_all(st, lfd, &conns, &accept_pause_until);
        for (size_t i = 0; i < existing; i++) {
            conn *c = conns[i].get();
            short re = pfds[i + 1].revents;
            if (re & (POLLNVAL | POLLERR | POLLHUP)) c->dead = true;   // reset or gone both ways
            if (!c->dead && (re & POLLIN) && wants_read(c)) read_socket(st, c);
            if (!c->dead && (re & POLLOUT)) flush(c);
        }
        // Serve every open connection; followers again whenever a message was stored,
        // so that delivery never waits for the follower's own next event.
        uint64_t seen;
        do {
            seen = proto_appends();
            for (auto &c : conns) service(st, c.get());
            (void)proto_commit(st);   // one disk commit per room for this round's messages
        } while (seen != proto_appends());
        now = now_ms();
        busy = false;
        seen = proto_appends();
        for (auto &c : conns) {
            // Write, and keep streaming while the socket takes it, a bounded number of
            // rounds so that one long READ does not starve the others.
            for (int round = 0; !c->dead; round++) {
                flush(c.get());
                if (c->dead || c->wire_pending() > 0 || c->phase != PHASE_OPEN || c->closing) break;
                if (!proto_pending(st, &c->pc, c->in)) break;
                if (round == SERVE_ROUNDS) {
                    busy = true;   // more to do: poll without waiting
                    break;
                }
                service(st, c.get());
            }
            if (c->closing && !c->half_closed && !c->dead && c->out.empty() && c->wire_pending() == 0) {
                c->half_closed = true;
                if (shutdown(c->fd, SHUT_WR) != 0) c->dead = true;
            }
            if (c->deadline && now >= c->deadline) c->dead = true;
        }
        if (proto_commit(st) || seen != proto_appends()) busy = true;   // replies and followers have news
        conns.erase(std::remove_if(conns.begin(), conns.end(), [](const auto &c) { return c->dead; }), conns.end());
    }
    conns.clear();   // closes and wipes every connection
    return rc;
}
