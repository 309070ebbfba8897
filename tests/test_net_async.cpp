// Non-blocking connection: the state machine against the real server and against
// sockets that misbehave on purpose, and the record and line readers and whole-
// record sender over a socket pair.
#include "config.h"
#include "net_async.h"
#include "support/responder.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The same fixed client identity as in the blocking tests, handed to every start call.
constexpr uint8_t IDENTITY[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Reads the whole file as bytes; a missing file gives the empty string.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh configuration directory for each test, in $VENDLE_CONFIG.
class ConfigDir {
public:
    // Saves any earlier value for the destructor, then points VENDLE_CONFIG at a cfg directory
    // under the new root; cfg itself is not created here.
    ConfigDir() {
        if (const char *v = std::getenv("VENDLE_CONFIG")) old_ = v;
        char tmpl[] = "/tmp/vendle_na_XXXXXX";
        // A constructor cannot use ASSERT, so a failed mkdtemp ends the run instead.
        if (!mkdtemp(tmpl)) std::abort();
        root_ = tmpl;
        setenv("VENDLE_CONFIG", (root_ / "cfg").c_str(), 1);
    }
    ~ConfigDir() {
        // Restores the earlier value, so tests that make a ConfigDir per case leave the
        // environment as they found it.
        if (old_) setenv("VENDLE_CONFIG", old_->c_str(), 1);
        else unsetenv("VENDLE_CONFIG");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // file("") names the cfg directory itself, which one test uses to create it.
    fs::path file(const char *name) const { return root_ / "cfg" / name; }
    fs::path root() const { return root_; }

private:
    fs::path root_;
    std::optional<std::string> old_;
};

// The reference server on a free loopback port with its own data directory.
class Server {
public:
    explicit Server(const fs::path &data) {
        fs::create_directories(data);
        // Its standard output stays open for as long as it runs.
        vendled_child c = vendled_spawn(data.string(), {}, true);
        // The spawn result supplies the pid, the server's output descriptor, its port, its
        // fingerprint and the first line it printed, which the fixture uses to report a failed
        // start.
        pid_ = c.pid;
        out_ = c.out_fd;
        port_ = c.port;
        fp_ = c.fingerprint;
        first_line_ = c.line;
    }
    ~Server() {
        // SIGTERM and then waitpid, so the server has exited and been reaped before the data
        // directory is removed.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    int port() const { return port_; }
    const std::string &fp() const { return fp_; }
    const std::string &first_line() const { return first_line_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string fp_, first_line_;
};

// The record is large (its line buffer alone is 64 KiB): keep it off the stack.
std::unique_ptr<net_async> make_record() {
    // Zeroed and then marked closed with socket -1, because 0 is a valid descriptor and must not
    // be taken for an open socket.
    auto a = std::make_unique<net_async>();
    std::memset(a.get(), 0, sizeof *a);
    a->state = NET_ASYNC_CLOSED;
    a->conn.sock = -1;
    return a;
}

// Pumps until the result is not pending, at most limit times, sleeping a little
// between pumps as a frame would. Returns the last result.
int pump_until_done(net_async *a, int limit = 2000) {
    int r = NET_PUMP_PENDING;
    for (int i = 0; i < limit && r == NET_PUMP_PENDING; ++i) {
        r = net_async_pump(a);
        if (r == NET_PUMP_PENDING) usleep(1000);
    }
    return r;
}

// A loopback listener that accepts TCP but speaks no protocol.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // Port 0 lets the kernel choose; there is no ASSERT outside a test body, so a failure
        // aborts.
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(fd, 4) != 0) std::abort();
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    // Blocks until a client connects, and returns the server's end of that connection.
    int accept_one() { return accept(fd, nullptr, nullptr); }
};

// The host:port key that the pin file lines start with.
std::string pin_key(int port) { return "127.0.0.1:" + std::to_string(port); }

// ---- state machine against the reference server ----

class NetAsyncServer : public ::testing::Test {
protected:
    ConfigDir cfg;
    std::unique_ptr<Server> server;
    void SetUp() override {
        // A new server for each test, with its data directory inside that test's temporary root.
        server = std::make_unique<Server>(cfg.root() / "srv");
        ASSERT_GT(server->port(), 0) << "server said: " << server->first_line();
        // Every fingerprint in these tests is 64 characters; a server that failed to start shows
        // what it printed.
        ASSERT_EQ(server->fp().size(), 64u) << "server said: " << server->first_line();
    }
};

TEST_F(NetAsyncServer, TrustPauseKeepsConnectionThenCompletes) {
    auto a = make_record();
    // Start returns 0 and leaves the record CONNECTING; everything after that happens in pumps.
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", server->port(), IDENTITY), 0);
    EXPECT_EQ(a->state, NET_ASYNC_CONNECTING);
    ASSERT_EQ(pump_until_done(a.get()), NET_PUMP_TRUST) << a->err;
    EXPECT_EQ(std::string(a->conn.server_fp), server->fp());
    // Reaching the trust pause writes no pin.
    EXPECT_FALSE(fs::exists(cfg.file("known_servers")));

    // Paused: every pump reports the same, nothing moves, nothing times out.
    int sock = a->conn.sock;
    // Pumping past the idle limit while paused still reports TRUST, so the pause does not count
    // toward the timeout.
    for (int i = 0; i < NET_ASYNC_IDLE_LIMIT + 10; ++i) ASSERT_EQ(net_async_pump(a.get()), NET_PUMP_TRUST);
    EXPECT_EQ(a->conn.sock, sock);
    EXPECT_EQ(a->state, NET_ASYNC_TRUST_WAIT);

    // Trust writes the pin at once and moves on to sending message 3.
    net_async_trust(a.get());
    EXPECT_EQ(a->state, NET_ASYNC_SEND_MSG3);
    EXPECT_EQ(slurp(cfg.file("known_servers")), pin_key(server->port()) + " " + server->fp() + "\n");
    ASSERT_EQ(pump_until_done(a.get()), NET_PUMP_READY) << a->err;
    // The pause keeps the TCP connection open, and the handshake goes on over the same socket.
    EXPECT_EQ(a->conn.sock, sock) << "the same TCP connection continues";
    EXPECT_STREQ(a->conn.nick, "");
    EXPECT_EQ(net_async_pump(a.get()), NET_PUMP_READY);

    // Lines flow: two requests, and both answers arrive in one receive and are
    // opened by two calls, the second from what the first already received.
    const char ping[] = "PING\n";
    // A return of 1 means the whole record went out; each PING is answered with a PONG line, as
    // shown below.
    ASSERT_EQ(net_async_send(a.get(), reinterpret_cast<const uint8_t *>(ping), 5), 1);
    ASSERT_EQ(net_async_send(a.get(), reinterpret_cast<const uint8_t *>(ping), 5), 1);
    pollfd p = {a->conn.sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    usleep(200 * 1000);  // let the second answer land too
    // One call opens one record even when more bytes have arrived; rec_len counts the received
    // bytes not yet opened.
    ASSERT_EQ(net_try_recv(&a->conn), 1);
    ASSERT_GT(a->conn.rec_len, 0u) << "the second record should already be buffered";
    // Swap in an empty socket: the second record must come from the buffer alone.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    int real = a->conn.sock;
    a->conn.sock = pair[0];
    // The first call opens the buffered second record without reading; the second finds the
    // swapped-in socket empty and returns 0.
    EXPECT_EQ(net_try_recv(&a->conn), 1);
    EXPECT_EQ(net_try_recv(&a->conn), 0);
    a->conn.sock = real;
    close(pair[0]);
    close(pair[1]);
    char line[64];
    ASSERT_EQ(net_try_line(&a->conn, line, sizeof line), 1);
    EXPECT_STREQ(line, "PONG");
    ASSERT_EQ(net_try_line(&a->conn, line, sizeof line), 1);
    EXPECT_STREQ(line, "PONG");
    // Both answers are taken and no partial line is left.
    EXPECT_EQ(net_try_line(&a->conn, line, sizeof line), 0);

    net_async_abort(a.get());
    EXPECT_EQ(a->conn.sock, -1);
    // After an abort, pumping reports failure.
    EXPECT_EQ(net_async_pump(a.get()), NET_PUMP_FAILED);
}

TEST_F(NetAsyncServer, PinnedKeyConnectsWithoutPauseAndRewritesPin) {
    // A blank line in the file shows whether it was rewritten.
    fs::create_directories(cfg.file(""));
    std::string pinned = pin_key(server->port()) + " " + server->fp() + "\n";
    std::ofstream(cfg.file("known_servers")) << "\n" << pinned;
    auto a = make_record();
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", server->port(), IDENTITY), 0);
    int r;
    // Every pump is checked, so even a single TRUST along the way fails the test.
    for (int i = 0; i < 2000; ++i) {
        r = net_async_pump(a.get());
        ASSERT_NE(r, NET_PUMP_TRUST);
        if (r != NET_PUMP_PENDING) break;
        usleep(1000);
    }
    ASSERT_EQ(r, NET_PUMP_READY) << a->err;
    // The file comes back without its blank line, so a connect to a pinned key rewrites the pin
    // file.
    EXPECT_EQ(slurp(cfg.file("known_servers")), pinned);
    net_async_abort(a.get());
}

TEST_F(NetAsyncServer, ChangedKeyFailsWithShortMessage) {
    const std::string other(64, 'e');
    // Pins a fingerprint the server does not have.
    ASSERT_EQ(cfg_known_server_set(pin_key(server->port()).c_str(), other.c_str()), 0);
    auto a = make_record();
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", server->port(), IDENTITY), 0);
    ASSERT_EQ(pump_until_done(a.get()), NET_PUMP_FAILED);
    EXPECT_EQ(std::string(a->err), "SERVER FINGERPRINT CHANGED for " + pin_key(server->port()) + " (pinned " +
                                        other.substr(0, 16) + "..., got " + server->fp().substr(0, 16) + "...)");
    EXPECT_EQ(a->conn.sock, -1);
    EXPECT_EQ(a->state, NET_ASYNC_CLOSED);
    EXPECT_EQ(net_async_pump(a.get()), NET_PUMP_FAILED);
    char fp[CFG_FP_LEN + 1];
    // cfg_known_server_get returns 1 when the key is found and fills fp.
    ASSERT_EQ(cfg_known_server_get(pin_key(server->port()).c_str(), fp), 1);
    EXPECT_EQ(std::string(fp), other) << "a refused key is never pinned";
    net_async_abort(a.get());
}

TEST_F(NetAsyncServer, TrustOutsideThePauseChangesNothing) {
    auto a = make_record();
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", server->port(), IDENTITY), 0);
    // Trust before the pause leaves the state unchanged.
    net_async_trust(a.get());  // connecting
    EXPECT_EQ(a->state, NET_ASYNC_CONNECTING);
    ASSERT_EQ(pump_until_done(a.get()), NET_PUMP_TRUST);
    net_async_trust(a.get());
    ASSERT_EQ(pump_until_done(a.get()), NET_PUMP_READY);
    std::string pins = slurp(cfg.file("known_servers"));
    net_async_trust(a.get());  // ready
    EXPECT_EQ(a->state, NET_ASYNC_READY);
    net_async_abort(a.get());
    net_async_trust(a.get());  // closed
    EXPECT_EQ(a->state, NET_ASYNC_CLOSED);
    // Trust calls made while ready or closed leave the pin file unchanged.
    EXPECT_EQ(slurp(cfg.file("known_servers")), pins);
}

// ---- state machine against sockets that misbehave ----

TEST(NetAsync, SilentServerTimesOutOnThe3600thPump) {
    ConfigDir cfg;
    Listener l;
    auto a = make_record();
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", l.port, IDENTITY), 0);
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    // Message 1 going out is the last progress.
    for (int i = 0; i < 2000 && a->state != NET_ASYNC_RECV_MSG2; ++i) ASSERT_EQ(net_async_pump(a.get()), 0);
    ASSERT_EQ(a->state, NET_ASYNC_RECV_MSG2);
    // Pumps 1 to NET_ASYNC_IDLE_LIMIT − 1 after that progress are pending, and the next pump
    // fails, so the limit counts pumps, not time.
    for (int i = 1; i < NET_ASYNC_IDLE_LIMIT; ++i) ASSERT_EQ(net_async_pump(a.get()), NET_PUMP_PENDING) << i;
    EXPECT_EQ(net_async_pump(a.get()), NET_PUMP_FAILED);
    EXPECT_STREQ(a->err, "connection timed out");
    EXPECT_EQ(a->conn.sock, -1);
    net_async_abort(a.get());
    close(peer);
}

TEST(NetAsync, TricklingServerNeverTimesOut) {
    ConfigDir cfg;
    Listener l;
    auto a = make_record();
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", l.port, IDENTITY), 0);
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // no byte held back
    // One byte of a bogus message 2 every 3000 pumps: slow but never silent for
    // 3600 pumps, so the attempt ends only when message 2 is complete.
    int r = NET_PUMP_PENDING;
    // Each byte is progress and is followed by at most 3000 pumps, fewer than the idle limit, so
    // only a complete, bogus message 2 ends the attempt.
    for (int byte = 0; byte < 96 && r == NET_PUMP_PENDING; ++byte) {
        ASSERT_EQ(write(peer, "x", 1), 1);
        pollfd p = {a->conn.sock, POLLIN, 0};
        // Waiting until the byte is readable keeps the 3000 pumps from being spent before it
        // arrives.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        for (int i = 0; i < 3000 && r == NET_PUMP_PENDING; ++i) r = net_async_pump(a.get());
    }
    EXPECT_EQ(r, NET_PUMP_FAILED);
    EXPECT_STREQ(a->err, "handshake msg2 rejected");
    net_async_abort(a.get());
    close(peer);
}

TEST(NetAsync, ServerClosingDuringHandshake) {
    ConfigDir cfg;
    Listener l;
    auto a = make_record();
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", l.port, IDENTITY), 0);
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    // Three bytes are too few for a message 2, and the close then ends the stream during the
    // handshake.
    ASSERT_EQ(write(peer, "abc", 3), 3);
    close(peer);
    EXPECT_EQ(pump_until_done(a.get()), NET_PUMP_FAILED);
    EXPECT_STREQ(a->err, "handshake closed by server");
}

TEST(NetAsync, StartFailures) {
    ConfigDir cfg;
    auto a = make_record();
    // .invalid names never resolve, so start fails at once, with nothing left for a pump to do.
    EXPECT_EQ(net_async_start(a.get(), "no-such-host.invalid", 4222, IDENTITY), -1);
    EXPECT_STREQ(a->err, "cannot resolve no-such-host.invalid");
    EXPECT_EQ(a->state, NET_ASYNC_CLOSED);
    EXPECT_EQ(net_async_pump(a.get()), NET_PUMP_FAILED);

    // A refused connect is reported at start or by the first pump, with the
    // socket's error code.
    int port;
    {
        // The listener closes at the end of this scope, so nothing accepts on its port afterwards.
        Listener l;
        port = l.port;
    }
    int r = net_async_start(a.get(), "127.0.0.1", port, IDENTITY);
    // A non-blocking connect may be refused at once or only later; the later path reports the
    // socket's error number in its message.
    if (r == 0) {
        EXPECT_EQ(pump_until_done(a.get()), NET_PUMP_FAILED);
        EXPECT_EQ(std::string(a->err), "connect failed (WSA " + std::to_string(ECONNREFUSED) + ")");
    } else {
        EXPECT_EQ(std::string(a->err), "cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    EXPECT_EQ(a->conn.sock, -1);
}

// ---- handshake and greeting against a scripted server ----

TEST(NetAsyncResponder, Greetings) {
    struct {
        const char *name;
        std::string record;  // what the server sends after the handshake, in one record
        int want;
        const char *nick_or_err;
    } cases[] = {
        {"no nickname", "VENDLE 2 -\n", NET_PUMP_READY, ""},
        {"empty nickname", "VENDLE 2 \n", NET_PUMP_READY, ""},
        {"64-byte nickname", "VENDLE 2 " + std::string(64, 'n') + "\n", NET_PUMP_READY,
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {"65-byte nickname", "VENDLE 2 " + std::string(65, 'n') + "\n", NET_PUMP_FAILED,
         "nickname exceeds protocol limit"},
        {"version 3", "VENDLE 3 bob\n", NET_PUMP_FAILED, "bad greeting: VENDLE 3 bob"},
        {"lower case", "vendle 2 bob\n", NET_PUMP_FAILED, "bad greeting: vendle 2 bob"},
        {"long bad greeting is cut", std::string(100, 'g') + "\n", NET_PUMP_FAILED,
         "bad greeting: gggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg"},
    };
    for (auto &c : cases) {
        // A fresh ConfigDir per case, so a pin from one case never applies to the next.
        ConfigDir cfg;
        responder r([&](responder_conn &rc) {
            if (!responder_handshake(rc)) return;
            responder_send_record(rc, c.record);
            responder_wait_closed(rc);
        });
        // The responder's own key is pinned, so start goes straight to the greeting without a
        // trust pause.
        ASSERT_EQ(cfg_known_server_set(pin_key(r.port()).c_str(), r.fingerprint().c_str()), 0);
        auto a = make_record();
        ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", r.port(), IDENTITY), 0);
        int got = pump_until_done(a.get());
        EXPECT_EQ(got, c.want) << c.name << ": " << a->err;
        // Compares the nickname on success and the error text on failure.
        EXPECT_STREQ(got == NET_PUMP_READY ? a->conn.nick : a->err, c.nick_or_err) << c.name;
        net_async_abort(a.get());
    }
}

TEST(NetAsyncResponder, LinesAfterTheGreetingStayForTheReader) {
    ConfigDir cfg;
    responder r([](responder_conn &rc) {
        if (!responder_handshake(rc)) return;
        // The greeting record also carries a full line and the start of a second one, "EN".
        responder_send_record(rc, "VENDLE 2 bob\nROOM abc x\nEN");
        responder_send_record(rc, "D\n");
        responder_wait_closed(rc);
    });
    ASSERT_EQ(cfg_known_server_set(pin_key(r.port()).c_str(), r.fingerprint().c_str()), 0);
    auto a = make_record();
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", r.port(), IDENTITY), 0);
    ASSERT_EQ(pump_until_done(a.get()), NET_PUMP_READY) << a->err;
    EXPECT_STREQ(a->conn.nick, "bob");
    char line[128];
    ASSERT_EQ(net_try_line(&a->conn, line, sizeof line), 1);
    EXPECT_STREQ(line, "ROOM abc x");
    // "EN" has no newline yet, so it is not handed out as a line.
    EXPECT_EQ(net_try_line(&a->conn, line, sizeof line), 0);
    int got = 0;
    // The record carrying "D\n" may come later, so receiving is retried for up to about two
    // seconds.
    for (int i = 0; i < 2000 && got == 0; ++i) {
        got = net_try_recv(&a->conn);
        if (got == 0) usleep(1000);
    }
    ASSERT_EQ(got, 1);
    ASSERT_EQ(net_try_line(&a->conn, line, sizeof line), 1);
    EXPECT_STREQ(line, "END");
    net_async_abort(a.get());
}

TEST(NetAsyncResponder, HandshakeFailures) {
    struct {
        const char *name;
        responder_hs_options opt;
        bool greet;
        const char *err;
    } cases[] = {
        {"payload in message 2", {"x", false}, true, "handshake msg2 rejected"},
        {"tampered message 2", {"", true}, true, "handshake msg2 rejected"},
        {"closed before the greeting", {}, false, "no greeting from server"},
    };
    for (auto &c : cases) {
        ConfigDir cfg;
        responder r([&](responder_conn &rc) {
            // A broken handshake ends the script; greet only decides whether the greeting follows.
            if (!responder_handshake(rc, c.opt)) return;
            if (c.greet) responder_greet(rc);
        });
        ASSERT_EQ(cfg_known_server_set(pin_key(r.port()).c_str(), r.fingerprint().c_str()), 0);
        auto a = make_record();
        ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", r.port(), IDENTITY), 0);
        EXPECT_EQ(pump_until_done(a.get()), NET_PUMP_FAILED) << c.name;
        EXPECT_STREQ(a->err, c.err) << c.name;
        // completed() is expected to be 1 only in the case whose message 2 was good, so message 3
        // goes out only after the client has accepted message 2.
        EXPECT_EQ(r.completed(), c.greet ? 0 : 1) << c.name << ": key revealed only after a trusted message 2";
        net_async_abort(a.get());
    }
}

TEST(NetAsyncResponder, ChangedKeyNeverSeesTheClientKey) {
    ConfigDir cfg;
    responder r(responder_echo("bob"));
    ASSERT_EQ(cfg_known_server_set(pin_key(r.port()).c_str(), r.fingerprint().c_str()), 0);
    uint8_t other[32];
    std::memset(other, 0x5a, sizeof other);
    // The pin names the old key, and the server now presents another.
    r.set_key(other);
    auto a = make_record();
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", r.port(), IDENTITY), 0);
    ASSERT_EQ(pump_until_done(a.get()), NET_PUMP_FAILED);
    // rfind at position 0 tests only that the message starts with this text.
    EXPECT_EQ(std::string(a->err).rfind("SERVER FINGERPRINT CHANGED for " + pin_key(r.port()) + " (pinned ", 0), 0u)
        << a->err;
    // The client refused before sending message 3.
    EXPECT_EQ(r.completed(), 0);
    net_async_abort(a.get());
}

// ---- readers and sender over a socket pair with matching sessions ----

class NetAsyncPair : public ::testing::Test {
public:
    // Replaced again in SetUp, so every SetUp, including those called inside tests, starts from a
    // new closed record.
    std::unique_ptr<net_async> a = make_record();
    noise_session peer{};  // the other side: sends with our receive key and back
    int sp[2] = {-1, -1};

    void SetUp() override {
        // The handshake is skipped: the record is given a socket and matching keys directly and is
        // marked READY.
        a = make_record();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        // Only the client end is non-blocking; drain_records polls the peer end with no timeout.
        fcntl(sp[0], F_SETFL, fcntl(sp[0], F_GETFL) | O_NONBLOCK);
        // Distinct fixed key patterns for each direction, so a record sealed for one direction
        // does not open in the other.
        for (int i = 0; i < 32; ++i) {
            a->conn.session.send_key[i] = uint8_t(i);
            a->conn.session.recv_key[i] = uint8_t(100 + i);
        }
        std::memcpy(peer.send_key, a->conn.session.recv_key, 32);
        std::memcpy(peer.recv_key, a->conn.session.send_key, 32);
        a->conn.sock = sp[0];
        a->state = NET_ASYNC_READY;
    }
    void TearDown() override {
        if (a->conn.sock >= 0) close(a->conn.sock);
        if (sp[1] >= 0) close(sp[1]);
    }
    // The peer seals text into one record for the client; the two sessions have to stay in step,
    // so records are put in the order they were sealed.
    std::string seal(const std::string &text) {
        uint8_t rec[NOISE_MAX_RECORD];
        size_t n = noise_session_send(&peer, reinterpret_cast<const uint8_t *>(text.data()), text.size(), rec,
                                      sizeof rec);
        return std::string(reinterpret_cast<char *>(rec), n);
    }
    void put(const std::string &bytes) {
        ASSERT_EQ(write(sp[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Reads what the peer received and opens it as records.
    std::vector<std::string> drain_records() {
        std::string got;
        char buf[65536];
        pollfd p = {sp[1], POLLIN, 0};
        // Takes only what is already waiting; poll with a 0 timeout never blocks.
        while (poll(&p, 1, 0) == 1) {
            ssize_t r = read(sp[1], buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, size_t(r));
        }
        std::vector<std::string> out;
        size_t at = 0;
        while (got.size() - at >= 2) {
            // The first two bytes give the plaintext length n in little-endian order, and the
            // whole record is n + 18 bytes; 100 bytes of plaintext make 118.
            size_t n = uint8_t(got[at]) | uint8_t(got[at + 1]) << 8;
            uint8_t pt[NOISE_MAX_PLAINTEXT];
            int r = noise_session_recv(&peer, reinterpret_cast<const uint8_t *>(got.data() + at), n + 18, pt,
                                       sizeof pt);
            // A record that does not open ends the list, since the bytes after it cannot be framed
            // reliably.
            if (r < 0) {
                out.push_back("<bad record>");
                break;
            }
            out.emplace_back(reinterpret_cast<char *>(pt), size_t(r));
            at += n + 18;
        }
        return out;
    }
};

TEST_F(NetAsyncPair, RecordsAndLines) {
    char line[512];
    // An empty non-blocking socket gives 0, not an error.
    EXPECT_EQ(net_try_recv(&a->conn), 0) << "nothing yet";

    // Two records in one write: two calls, one record each.
    std::string first = seal("one\ntw");
    put(first + seal("o\nthree"));
    // Both records arrived in one write, but each call opens only one.
    ASSERT_EQ(net_try_recv(&a->conn), 1);
    ASSERT_EQ(net_try_line(&a->conn, line, sizeof line), 1);
    EXPECT_STREQ(line, "one");
    // "tw" waits for the next record.
    EXPECT_EQ(net_try_line(&a->conn, line, sizeof line), 0) << "\"tw\" is not a line yet";
    ASSERT_EQ(net_try_recv(&a->conn), 1);
    ASSERT_EQ(net_try_line(&a->conn, line, sizeof line), 1);
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(net_try_line(&a->conn, line, sizeof line), 0);
    EXPECT_EQ(net_try_recv(&a->conn), 0);

    // A record arriving in pieces is opened once complete.
    std::string rec = seal("\r\n" + std::string(1000, 'x') + "\nlast\n");
    put(rec.substr(0, 1));
    // A record is opened only when all of its bytes have arrived; until then the call returns 0.
    EXPECT_EQ(net_try_recv(&a->conn), 0);
    put(rec.substr(1, 500));
    EXPECT_EQ(net_try_recv(&a->conn), 0);
    put(rec.substr(501));
    ASSERT_EQ(net_try_recv(&a->conn), 1);
    ASSERT_EQ(net_try_line(&a->conn, line, sizeof line), 1);
    // "three" came in the earlier record and "\r\n" begins this one; the carriage return stays on
    // the line.
    EXPECT_STREQ(line, "three\r") << "a carriage return belongs to the line";
    ASSERT_EQ(net_try_line(&a->conn, line, sizeof line), 1);
    EXPECT_EQ(std::string(line), std::string(511, 'x')) << "cut to the buffer, rest dropped";
    ASSERT_EQ(net_try_line(&a->conn, line, sizeof line), 1);
    EXPECT_STREQ(line, "last");

    char one[1];
    put(seal("abc\n"));
    ASSERT_EQ(net_try_recv(&a->conn), 1);
    // A one-byte buffer receives only the terminator, and the line is still taken.
    ASSERT_EQ(net_try_line(&a->conn, one, sizeof one), 1);
    EXPECT_STREQ(one, "");
}

TEST_F(NetAsyncPair, BrokenStreams) {
    struct {
        const char *name;
        std::function<std::string(NetAsyncPair *)> bytes;
        bool close_after;
    } cases[] = {
        {"length over 16384", [](NetAsyncPair *) { return std::string("\x01\x40", 2); }, false},
        {"tampered record",
         [](NetAsyncPair *t) {
             std::string r = t->seal("hello\n");
             r[3] ^= 1;
             return r;
         },
         false},
        {"peer closed", [](NetAsyncPair *) { return std::string(); }, true},
        {"peer closed inside a record", [](NetAsyncPair *t) { return t->seal("partial").substr(0, 5); }, true},
    };
    for (auto &c : cases) {
        // Each case rebuilds the fixture so it starts with a new record and socket pair.
        TearDown();
        SetUp();
        put(c.bytes(this));
        if (c.close_after) {
            close(sp[1]);
            sp[1] = -1;
        }
        // A bad length, a failed open, end of stream and end of stream inside a record all give
        // -1.
        EXPECT_EQ(net_try_recv(&a->conn), -1) << c.name;
    }
}

TEST_F(NetAsyncPair, LineBufferFull) {
    // 64 KiB without a newline fills the line buffer; one more byte cannot fit.
    std::string chunk(NOISE_MAX_PLAINTEXT, 'z');
    for (int i = 0; i < 4; ++i) {
        put(seal(chunk));
        ASSERT_EQ(net_try_recv(&a->conn), 1) << i;
    }
    // Four full records fill the line buffer exactly to NET_LINE_CAP.
    EXPECT_EQ(a->conn.line_len, NET_LINE_CAP);
    put(seal("\n"));
    // The newline cannot be stored, so the receive fails rather than dropping it.
    EXPECT_EQ(net_try_recv(&a->conn), -1);
}

TEST_F(NetAsyncPair, SendsWholeRecordsOrNothing) {
    const std::string msg = "SEND room 5\nhello";
    ASSERT_EQ(net_async_send(a.get(), reinterpret_cast<const uint8_t *>(msg.data()), msg.size()), 1);
    std::string big(NOISE_MAX_PLAINTEXT + 1, 'b');
    // An oversized send returns 0 and writes nothing; the peer later sees only two records.
    EXPECT_EQ(net_async_send(a.get(), reinterpret_cast<const uint8_t *>(big.data()), big.size()), 0);
    EXPECT_EQ(net_async_send(a.get(), nullptr, 0), 1) << "an empty record is a record";
    auto got = drain_records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], msg);
    EXPECT_EQ(got[1], "");

    // Fill the socket until it takes nothing more: sends that would block write
    // nothing and keep the stream in step, so after draining the peer opens
    // every record that was reported sent, in order.
    std::string small(100, 's');
    int sent = 0, refused = 0;
    while (refused < 3) {
        int r = net_async_send(a.get(), reinterpret_cast<const uint8_t *>(small.data()), small.size());
        // Over this socket pair a small record is taken whole or not at all, so a send returns 1
        // or 0 and never -1.
        ASSERT_GE(r, 0) << "a 118-byte record should fit whole or not at all here";
        if (r == 1) ++sent;
        else ++refused;
    }
    got = drain_records();
    ASSERT_EQ(int(got.size()), sent);
    EXPECT_EQ(got.back(), small);
    // This record opens with the peer's next state, which it could not do if the refused sends had
    // used up their nonces.
    ASSERT_EQ(net_async_send(a.get(), reinterpret_cast<const uint8_t *>(small.data()), small.size()), 1);
    got = drain_records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], small) << "the nonce was taken back for the refused sends";

    // Not ready: nothing is sent.
    a->state = NET_ASYNC_GREETING;
    // Outside READY a send returns 0 even though the socket can be written.
    EXPECT_EQ(net_async_send(a.get(), reinterpret_cast<const uint8_t *>(small.data()), small.size()), 0);
}

TEST_F(NetAsyncPair, PartlyWrittenRecordLosesTheConnection) {
    // Over TCP a full send buffer takes part of a large record and then blocks;
    // the rest of that record could never follow, so the stream is lost.
    Listener l;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(l.port));
    // The connect is done blocking; the socket is made non-blocking only after it succeeds.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    int peer_fd = l.accept_one();
    ASSERT_GE(peer_fd, 0);
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    // The socket pair end is closed and the TCP socket takes its place in the record.
    close(a->conn.sock);
    a->conn.sock = c;

    std::string large(NOISE_MAX_PLAINTEXT, 'L');
    int r = 1, sent = 0;
    // The peer never reads, so the buffers fill; the loop stops at the first send that does not
    // return 1.
    for (; sent < 10000 && r == 1; ++sent)
        r = net_async_send(a.get(), reinterpret_cast<const uint8_t *>(large.data()), large.size());
    close(peer_fd);
    // If the socket only ever refused whole records, there is no partly written record to test.
    if (r == 0) GTEST_SKIP() << "the socket never took a record in part";
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(a->err, "connection lost");
    EXPECT_EQ(a->state, NET_ASYNC_CLOSED);
    EXPECT_EQ(a->conn.sock, -1);
    // The record is closed, so a further send returns 0 without writing.
    EXPECT_EQ(net_async_send(a.get(), reinterpret_cast<const uint8_t *>(large.data()), 1), 0);
}

}  // namespace

namespace {

bool session_wiped(const net_async &a) {
    // Value-initialised, so every byte is zero.
    static const noise_session zero{};
    return std::memcmp(&a.conn.session, &zero, sizeof zero) == 0;
}

// A closed record holds no transport keys, whichever way it was closed: aborted
// by the caller, failed on a bad greeting record, or lost in a send.
TEST_F(NetAsyncPair, ClosingWipesTheTransportKeys) {
    net_async_abort(a.get());
    EXPECT_EQ(a->conn.sock, -1);
    EXPECT_TRUE(session_wiped(*a)) << "abort";

    TearDown();
    SetUp();
    a->state = NET_ASYNC_GREETING;
    std::string r = seal("VENDLE 2 -\n");
    // The byte flip means the greeting record fails to open, and that failure is reported as no
    // greeting.
    r[3] ^= 1;
    put(r);
    EXPECT_EQ(net_async_pump(a.get()), NET_PUMP_FAILED);
    EXPECT_STREQ(a->err, "no greeting from server");
    EXPECT_TRUE(session_wiped(*a)) << "failed greeting";

    TearDown();
    SetUp();
    // With the peer closed, the send loses the connection and returns -1.
    close(sp[1]);
    sp[1] = -1;
    std::string text = "x";
    EXPECT_EQ(net_async_send(a.get(), reinterpret_cast<const uint8_t *>(text.data()), text.size()), -1);
    EXPECT_TRUE(session_wiped(*a)) << "lost in a send";
}

}  // namespace
