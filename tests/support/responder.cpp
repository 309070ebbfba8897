// The scripted test server: see responder.h.
#include "support/responder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends feed these bytes into the handshake as the Noise prologue, so a client with a
// different prologue fails to authenticate.
const uint8_t PROLOGUE[] = {'v', 'e', 'n', 'd', 'l', 'e', '-', 'v', '2'};

// Loops recv until all n bytes arrive, retrying on EINTR; end of stream or an error gives false.
bool read_exact(int fd, void *data, size_t n) {
    auto *p = static_cast<uint8_t *>(data);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

responder::responder(responder_script script, const uint8_t *key) : script_(std::move(script)) {
    for (int i = 0; i < 32; i++) key_[i] = key ? key[i] : uint8_t(0xa0 + i);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("responder: listen");
        std::abort();
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { serve(); });
}

responder::~responder() {
    // stop_ ends serve within one 50 ms poll, and joining the acceptor first means no new fds or
    // threads are added while they are walked below.
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);  // wakes scripts blocked in a read
    }
    for (auto &t : threads_) t.join();
    close(listen_fd_);
}

void responder::set_key(const uint8_t key[32]) {
    // run_one copies key_ under this lock, so each connection uses the key that was current when
    // its thread started.
    std::lock_guard<std::mutex> lock(mu_);
    std::memcpy(key_, key, 32);
}

void responder::public_key(uint8_t out[32]) const {
    std::lock_guard<std::mutex> lock(mu_);
    noise_public_key(out, key_);
}

std::string responder::fingerprint() const {
    uint8_t pub[32];
    public_key(pub);
    char fp[NOISE_FINGERPRINT_SIZE];
    noise_fingerprint_hex(fp, pub);
    return fp;
}

void responder::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepted_++;
        // The fd is registered before its thread exists, so run_one always finds it in open_fds_
        // to remove.
        std::lock_guard<std::mutex> lock(mu_);
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { run_one(fd); });
    }
}

void responder::run_one(int fd) {
    responder_conn c;
    c.fd = fd;
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::memcpy(c.static_key, key_, 32);
    }
    // A thread that starts after stopping began has its socket shut down at once, so the script's
    // reads fail instead of blocking.
    if (stop_) {
        shutdown(fd, SHUT_RDWR);
    }
    script_(c);
    if (c.got_msg3) completed_++;
    // The fd leaves open_fds_ before close, so the destructor never shuts down a closed and
    // possibly reused descriptor number.
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < open_fds_.size(); i++) {
        if (open_fds_[i] == fd) {
            open_fds_.erase(open_fds_.begin() + static_cast<long>(i));
            break;
        }
    }
    close(fd);
}

bool responder_handshake(responder_conn &c, const responder_hs_options &opt) {
    noise_hs_state hs;
    noise_hs_init_responder(&hs, c.static_key, PROLOGUE, sizeof PROLOGUE);
    uint8_t msg[NOISE_MAX_HS_MSG], pl[NOISE_MAX_HS_MSG];
    size_t pl_len = 0;
    bool ok = read_exact(c.fd, msg, NOISE_MSG1_LEN) &&
              noise_hs_read_msg1(&hs, msg, NOISE_MSG1_LEN, pl, sizeof pl, &pl_len) == 0;
    size_t n = 0;
    if (ok) {
        n = noise_hs_write_msg2(&hs, msg, sizeof msg, reinterpret_cast<const uint8_t *>(opt.msg2_payload.data()),
                                opt.msg2_payload.size());
        ok = n != 0;
    }
    // Byte 40 lies inside the encrypted static key, past the 32-byte ephemeral key at the start of
    // message 2.
    if (ok && opt.flip_msg2_bit) msg[40] ^= 0x01;
    ok = ok && responder_send_raw(c, msg, n);
    ok = ok && read_exact(c.fd, msg, NOISE_MSG3_LEN);
    // Set before authentication: got_msg3, and so completed(), means message 3 arrived, not that
    // it was valid.
    if (ok) c.got_msg3 = true;
    ok = ok && noise_hs_read_msg3(&hs, msg, NOISE_MSG3_LEN, pl, sizeof pl, &pl_len) == 0;
    if (ok) {
        std::memcpy(c.client_key, hs.rs, 32);
        noise_hs_split(&hs, &c.session);
    }
    noise_hs_wipe(&hs);
    return ok;
}

bool responder_send_raw(responder_conn &c, const void *data, size_t n) {
    auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed client into an error rather than SIGPIPE; partial
        // sends resume where they stopped.
        ssize_t r = send(c.fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool responder_read_raw(responder_conn &c, void *data, size_t n, size_t *got) {
    for (;;) {
        // One recv: it returns whatever has arrived, so *got may be less than n.
        ssize_t r = recv(c.fd, data, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        *got = static_cast<size_t>(r);
        return true;
    }
}

void responder_wait_closed(responder_conn &c) {
    char buf[4096];
    size_t got = 0;
    while (responder_read_raw(c, buf, sizeof buf, &got)) {
    }
}

std::string responder_seal(responder_conn &c, std::string_view plaintext) {
    // Room for plaintext plus prefix and tag; the string is cut to the length the session reports,
    // and responder_send_record treats an empty result as failure.
    std::string rec(plaintext.size() + NOISE_RECORD_OVERHEAD, '\0');
    size_t n = noise_session_send(&c.session, reinterpret_cast<const uint8_t *>(plaintext.data()), plaintext.size(),
                                  reinterpret_cast<uint8_t *>(rec.data()), rec.size());
    rec.resize(n);
    return rec;
}

bool responder_send_record(responder_conn &c, std::string_view plaintext) {
    std::string rec = responder_seal(c, plaintext);
    return !rec.empty() && responder_send_raw(c, rec.data(), rec.size());
}

bool responder_send_line(responder_conn &c, std::string_view text) {
    std::string line(text);
    line += '\n';
    return responder_send_record(c, line);
}

bool responder_greet(responder_conn &c, std::string_view nick) {
    return responder_send_line(c, "VENDLE 2 " + std::string(nick));
}

bool responder_read_record(responder_conn &c, std::string *plaintext) {
    uint8_t rec[NOISE_MAX_RECORD];
    if (!read_exact(c.fd, rec, 2)) return false;
    // Little-endian length prefix: bytes 0x05 0x00 give a 5-byte plaintext.
    size_t n = size_t(rec[0]) | size_t(rec[1]) << 8;
    // Checking n first keeps the body, n bytes of ciphertext plus the tag, within rec.
    if (n > NOISE_MAX_PLAINTEXT || !read_exact(c.fd, rec + 2, n + NOISE_TAGLEN)) return false;
    plaintext->assign(n, '\0');
    // The whole record, prefix included, goes to the session, and only exactly n bytes of
    // plaintext count as success.
    return noise_session_recv(&c.session, rec, n + NOISE_RECORD_OVERHEAD, reinterpret_cast<uint8_t *>(plaintext->data()),
                              n) == int(n);
}

bool responder_read_line(responder_conn &c, std::string *line) {
    for (;;) {
        // c.pending carries bytes across calls, since a record may hold several lines or part of
        // one; text after the first newline waits for the next call.
        size_t nl = c.pending.find('\n');
        if (nl != std::string::npos) {
            *line = c.pending.substr(0, nl);
            c.pending.erase(0, nl + 1);
            return true;
        }
        std::string more;
        if (!responder_read_record(c, &more)) return false;
        c.pending += more;
    }
}

responder_script responder_echo(std::string nick) {
    return [nick](responder_conn &c) {
        if (!responder_handshake(c) || !responder_greet(c, nick)) return;
        std::string line;
        // Ends when the client closes, a record fails to read, or a send fails.
        while (responder_read_line(c, &line))
            if (!responder_send_line(c, "ECHO " + line)) return;
    };
}
