// The blocking connection against a scripted server on 127.0.0.1: handshake,
// pin check, greeting, records and lines, and a server that misbehaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "net.h"
#include "support/responder.h"

namespace {

namespace fs = std::filesystem;

// A fixed 32-byte client identity handed to every connect call in this file; the tests only need
// the same value each time and never inspect its bytes.
const uint8_t IDENTITY[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Each test gets its own configuration directory through VENDLE_CONFIG, one heap net_conn reused
// by every connect in the test, and an error buffer that the connect calls fill.
struct net_test : ::testing::Test {
    fs::path dir;
    std::unique_ptr<net_conn> conn = std::make_unique<net_conn>();  // large: keep it off the stack
    // Starts empty, so a test can check that a call which fails without a message leaves it empty.
    char err[NET_ERR_SIZE] = {};

    void SetUp() override {
        char tmpl[] = "/tmp/vendle-net-XXXXXX";
        // mkdtemp replaces the XXXXXX in place with a unique name and creates the directory; a
        // failed ASSERT here stops the test before any connect runs.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Every pin the connection reads or writes then lives in this directory, as known_servers,
        // which is the file the helpers below read and write.
        setenv("VENDLE_CONFIG", dir.c_str(), 1);
        std::memset(conn.get(), 0x5a, sizeof *conn);  // connect must not rely on a clean record
    }
    void TearDown() override {
        // net_close runs again here even when the test already closed the connection, so closing
        // an already closed net_conn has to be accepted.
        net_close(conn.get());
        // Sets the connect limit back to 0 so a short limit set by one test does not carry into
        // the next.
        net_set_timeout_ms(0);
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing when the directory is already gone.
        fs::remove_all(dir, ec);
        unsetenv("VENDLE_CONFIG");
    }
    // Returns the pin file as text; when the file does not exist the stream has nothing to give
    // and the result is the empty string, which some tests compare against.
    std::string known_servers() const {
        std::ifstream f(dir / "known_servers");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Replaces the pin file with one line in the same "host:port fingerprint" form that a
    // first-use connect writes, because the ofstream truncates the file.
    void pin(int port, const std::string &fp) {
        std::ofstream(dir / "known_servers") << "127.0.0.1:" << port << " " << fp << "\n";
    }
    // allow_pin 1 lets a server that is not yet pinned be pinned and used; with 0 such a server
    // ends the attempt with NET_UNTRUSTED, while an already pinned server connects either way.
    int connect(const responder &r, int allow_pin) {
        return net_connect(conn.get(), "127.0.0.1", r.port(), IDENTITY, allow_pin, err, sizeof err);
    }
    // For ports where no responder runs; pinning is allowed, so any failure comes from the TCP
    // step.
    int connect_port(int port) { return net_connect(conn.get(), "127.0.0.1", port, IDENTITY, 1, err, sizeof err); }
};

TEST_F(net_test, ConnectsPinsOnFirstUseAndTalksLines) {
    // As the expectations below show, this script greets with the nickname alice and answers each
    // line with ECHO followed by that line.
    responder r(responder_echo("alice"));
    ASSERT_EQ(connect(r, 1), NET_OK) << err;
    EXPECT_GE(conn->sock, 0);
    EXPECT_STREQ(conn->nick, "alice");
    EXPECT_EQ(conn->server_fp, r.fingerprint());
    // A first-use pin writes exactly one line and nothing else.
    EXPECT_EQ(known_servers(), "127.0.0.1:" + std::to_string(r.port()) + " " + r.fingerprint() + "\n");

    // The line passed in carries its own newline; the line read back has its newline removed.
    ASSERT_EQ(net_send_line(conn.get(), "hello there\n"), 0);
    char line[256];
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    EXPECT_STREQ(line, "ECHO hello there");
    net_close(conn.get());
    EXPECT_EQ(conn->sock, -1);
    // Value-initialised, so every byte is zero; closing must leave the session keys equal to it.
    const noise_session zero{};
    EXPECT_EQ(std::memcmp(&conn->session, &zero, sizeof zero), 0) << "keys wiped on close";
    // After close, both the send and the read fail at once instead of touching the closed socket.
    EXPECT_EQ(net_send_line(conn.get(), "late\n"), -1);
    EXPECT_EQ(net_read_line(conn.get(), line, sizeof line), -1);
}

TEST_F(net_test, PinnedServerConnectsWithoutRewritingPins) {
    responder r(responder_echo());
    // The file is pinned before the connects, so both allow_pin values meet a matching key.
    pin(r.port(), r.fingerprint());
    struct stat before {}, after{};
    ASSERT_EQ(stat((dir / "known_servers").c_str(), &before), 0);
    for (int allow : {0, 1}) {
        ASSERT_EQ(connect(r, allow), NET_OK) << err;
        // The nickname is expected empty; the greeting cases below show that a "-" or empty
        // nickname field gives an empty nick.
        EXPECT_STREQ(conn->nick, "");
        net_close(conn.get());
    }
    ASSERT_EQ(stat((dir / "known_servers").c_str(), &after), 0);
    // A rewrite through known_servers.tmp and a rename would give the file a new inode, and a
    // rewrite in place would change its modification time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Only the nanosecond part is compared, which still differs for a rewrite made within the same
    // second.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(dir / "known_servers.tmp"));
}

TEST_F(net_test, GreetingChecks) {
    // 64 bytes is the largest nickname accepted and 65 the smallest refused.
    const std::string nick64(64, 'n'), nick65(65, 'n');
    struct {
        bool greet;  // false: the server closes instead of greeting
        std::string greeting;
        int want;
        std::string nick_or_message;
    } cases[] = {
        {true, "VENDLE 2 -", NET_OK, ""},
        {true, "VENDLE 2 ", NET_OK, ""},
        {true, "VENDLE 2 " + nick64, NET_OK, nick64},
        {true, "VENDLE 2 bob smith\r", NET_OK, "bob smith\r"},
        {false, "", NET_HANDSHAKE_FAILED, "no greeting from server"},
        {true, "VENDLE 3 bob", NET_HANDSHAKE_FAILED, "bad greeting: VENDLE 3 bob"},
        {true, "vendle 2 bob", NET_HANDSHAKE_FAILED, "bad greeting: vendle 2 bob"},
        {true, "VENDLE 2", NET_HANDSHAKE_FAILED, "bad greeting: VENDLE 2"},
        {true, "", NET_HANDSHAKE_FAILED, "bad greeting: "},
        {true, "VENDLE 2 " + nick65, NET_HANDSHAKE_FAILED, "nickname exceeds protocol limit"},
        {true, "VENDLE 2 " + std::string(300, 'x'), NET_HANDSHAKE_FAILED, "nickname exceeds protocol limit"},
    };
    // Each case gets a new responder, pinned first, so that connecting with allow_pin 0 still
    // reaches the greeting.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.greeting);
        responder r([&](responder_conn &sc) {
            // When greet is false the script returns after the handshake without sending anything,
            // and the client sees no greeting.
            if (responder_handshake(sc) && c.greet) (void)responder_send_line(sc, c.greeting);
        });
        pin(r.port(), r.fingerprint());
        // The error text is printed only when the result differs, to show why.
        ASSERT_EQ(connect(r, 0), c.want) << err;
        if (c.want == NET_OK) {
            EXPECT_EQ(conn->nick, c.nick_or_message);
        } else {
            // Every failed case also leaves the socket closed, so a failing greeting cannot leave
            // a half-open connection behind.
            EXPECT_EQ(err, c.nick_or_message);
            EXPECT_EQ(conn->sock, -1);
        }
        // The same net_conn is reused by the next case, which connects over whatever this close
        // left.
        net_close(conn.get());
    }
}

TEST_F(net_test, GreetingMayShareItsRecordWithLaterLines) {
    responder r([](responder_conn &sc) {
        // A single record carries the greeting and two more lines, so connect has to keep the
        // bytes after the greeting's newline for later reads.
        if (responder_handshake(sc)) (void)responder_send_record(sc, "VENDLE 2 -\nFIRST\nSECOND\n");
        // Holds the server end open until the client closes, so the reads below find data and not
        // end of stream.
        responder_wait_closed(sc);
    });
    ASSERT_EQ(connect(r, 1), NET_OK) << err;
    char line[64];
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    EXPECT_STREQ(line, "FIRST");
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    EXPECT_STREQ(line, "SECOND");
}

// Counts the connections whose client sent message 3, that is revealed its
// identity. Read it after the responder is gone (its threads are joined).
struct msg3_watch {
    // Atomic because each script runs on a responder thread while the test thread owns the watch.
    std::atomic<int> count{0};
    // Runs the given script unchanged, then counts the connection if the client's message 3
    // arrived during it; the lambda captures this, so the watch must outlive the responder.
    responder_script wrap(responder_script inner) {
        return [this, inner](responder_conn &c) {
            inner(c);
            if (c.got_msg3) count++;
        };
    }
};

TEST_F(net_test, BrokenMessage2FailsBeforeMessage3) {
    // Going by the names used for the same options in the non-blocking tests, the first sends a
    // payload in message 2 and the second tampers with message 2.
    const responder_hs_options opts[] = {{"x", false}, {"", true}};
    for (const auto &opt : opts) {
        msg3_watch w;
        {
            responder r(w.wrap([&](responder_conn &sc) { (void)responder_handshake(sc, opt); }));
            EXPECT_EQ(connect(r, 1), NET_HANDSHAKE_FAILED);
            EXPECT_STREQ(err, "handshake failed");
            EXPECT_EQ(conn->sock, -1);
            // allow_pin is 1, yet a handshake that fails leaves nothing pinned.
            EXPECT_EQ(known_servers(), "") << "nothing pinned for a failed handshake";
        }
        EXPECT_EQ(w.count, 0);
    }
}

TEST_F(net_test, UnpinnedServerIsUntrustedUntilTheUserAgrees) {
    msg3_watch w;
    {
        responder r(w.wrap(responder_echo("carol")));
        // With allow_pin 0 an unpinned server ends the attempt as NET_UNTRUSTED, with no message,
        // a closed socket, and its fingerprint kept in server_fp so the caller can show it to the
        // user.
        ASSERT_EQ(connect(r, 0), NET_UNTRUSTED);
        EXPECT_STREQ(err, "");
        EXPECT_EQ(conn->sock, -1);
        EXPECT_EQ(conn->server_fp, r.fingerprint());
        EXPECT_FALSE(fs::exists(dir / "known_servers")) << "known_servers untouched";

        // net_connect_trust opens a new connection and pins the server; the two accepted
        // connections counted below are this one and the one that was closed as untrusted.
        ASSERT_EQ(net_connect_trust(conn.get(), "127.0.0.1", r.port(), IDENTITY, err, sizeof err), NET_OK) << err;
        EXPECT_STREQ(conn->nick, "carol");
        EXPECT_EQ(known_servers(), "127.0.0.1:" + std::to_string(r.port()) + " " + r.fingerprint() + "\n");
        net_close(conn.get());
        EXPECT_EQ(r.accepted(), 2);
    }
    // The untrusted attempt stopped before message 3, so only the trusted one counts.
    EXPECT_EQ(w.count, 1) << "only the trusted attempt revealed the client's key";
}

TEST_F(net_test, TrustAgainstAnotherKeyIsAKeyChange) {
    responder r(responder_echo());
    ASSERT_EQ(connect(r, 0), NET_UNTRUSTED);
    // The fingerprint the user agreed to; net_connect_trust reads it back from conn->server_fp.
    std::string first = conn->server_fp;
    uint8_t other[32];
    // Any key other than the responder's own will do; from here on, new connections meet a server
    // whose fingerprint differs from first.
    std::memset(other, 0x42, sizeof other);
    r.set_key(other);
    ASSERT_EQ(net_connect_trust(conn.get(), "127.0.0.1", r.port(), IDENTITY, err, sizeof err), NET_KEY_CHANGED);
    // The pin file ends up holding the fingerprint from the first attempt, not the key the server
    // now presents.
    EXPECT_EQ(known_servers(), "127.0.0.1:" + std::to_string(r.port()) + " " + first + "\n")
        << "the agreed pin stays";
    EXPECT_EQ(conn->sock, -1);
}

TEST_F(net_test, ChangedKeyIsRefusedWithTheFullWarning) {
    msg3_watch w;
    {
        responder r(w.wrap(responder_echo()));
        // A well-formed 64-character fingerprint that cannot match the responder's key.
        const std::string pinned(64, 'a');
        pin(r.port(), pinned);
        // allow_pin 1 does not override a pin that differs.
        ASSERT_EQ(connect(r, 1), NET_KEY_CHANGED);
        std::string key = "127.0.0.1:" + std::to_string(r.port());
        // The blocking connection reports both full fingerprints across several lines, while the
        // non-blocking connection shortens both of them.
        EXPECT_EQ(std::string(err), "SERVER FINGERPRINT CHANGED for " + key + "\n  pinned: " + pinned +
                                        "\n  got:    " + r.fingerprint() +
                                        "\n  refusing to connect (possible MITM). Remove the pin in known_servers "
                                        "to re-trust.");
        EXPECT_EQ(conn->sock, -1);
        EXPECT_EQ(conn->server_fp, r.fingerprint());
        EXPECT_EQ(known_servers(), key + " " + pinned + "\n");
    }
    EXPECT_EQ(w.count, 0) << "message 3 must not reach a server with a changed key";
}

TEST_F(net_test, PinThatCannotBeWrittenFailsTheConnection) {
    responder r(responder_echo());
    // The config directory now points two levels below a directory that does not exist, so writing
    // the pin fails.
    setenv("VENDLE_CONFIG", (dir / "missing" / "deeper").c_str(), 1);
    EXPECT_EQ(connect(r, 1), NET_FAILED);
    EXPECT_STREQ(err, "cannot write known_servers");
    EXPECT_EQ(conn->sock, -1);
    // Gives net_connect_trust the fingerprint to pin, as an untrusted attempt would have left it.
    std::strcpy(conn->server_fp, r.fingerprint().c_str());
    // The trusted path fails with the same message when the pin cannot be stored.
    EXPECT_EQ(net_connect_trust(conn.get(), "127.0.0.1", r.port(), IDENTITY, err, sizeof err), NET_FAILED);
    EXPECT_STREQ(err, "cannot write known_servers");
}

TEST_F(net_test, ClosedPortCannotConnect) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding port 0 makes the kernel pick a free port, and getsockname then reads it back.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    int port = ntohs(a.sin_port);
    close(fd);  // bound, never listened: nothing accepts there
    EXPECT_EQ(net_connect(conn.get(), "127.0.0.1", port, IDENTITY, 1, err, sizeof err), NET_FAILED);
    EXPECT_EQ(std::string(err), "cannot connect to 127.0.0.1:" + std::to_string(port));
    // The lower-level tcp_connect returns -1 for the same refused port.
    EXPECT_EQ(tcp_connect("127.0.0.1", port, err, sizeof err), -1);
}

TEST_F(net_test, SilentServerTimesOut) {
    // The 300 ms limit covers the handshake and the greeting as well as the TCP connect, since
    // each stage below stalls after the TCP connect has succeeded.
    net_set_timeout_ms(300);
    struct stage {
        const char *what;
        responder_script script;
        const char *message;
    } stages[] = {
        {"never answers message 1", [](responder_conn &sc) { responder_wait_closed(sc); }, "handshake failed"},
        {"never greets",
         [](responder_conn &sc) {
             if (responder_handshake(sc)) responder_wait_closed(sc);
         },
         "no greeting from server"},
        {"greets in pieces, never ends the line",
         [](responder_conn &sc) {
             // The greeting starts but never reaches a newline, so the wait ends at the limit
             // rather than as a bad greeting.
             if (responder_handshake(sc)) (void)responder_send_record(sc, "VENDLE 2 ");
             responder_wait_closed(sc);
         },
         "no greeting from server"},
    };
    for (auto &s : stages) {
        SCOPED_TRACE(s.what);
        responder r(s.script);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(connect(r, 1), NET_HANDSHAKE_FAILED);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_STREQ(err, s.message);
        EXPECT_EQ(conn->sock, -1);
        // Only an upper bound, loose enough for slow machines; it shows the limit ended the wait
        // rather than the server closing.
        EXPECT_LT(ms, 10000) << "gave up long after the limit";
    }
}

TEST_F(net_test, TcpConnectGivesUpAtTheLimit) {
    // A listener whose accept queue is full drops further connection requests,
    // so a connect to it hangs until the client gives up.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // A backlog of 0 lets the queue fill after very few connections; eight non-blocking connects,
    // given 100 ms, fill it.
    ASSERT_EQ(listen(l, 0), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; i++) {
        // Non-blocking, so each filler returns at once even when the listener drops its request.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    usleep(100 * 1000);
    net_set_timeout_ms(300);
    int port = ntohs(a.sin_port);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_port(port), NET_FAILED);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(std::string(err), "cannot connect to 127.0.0.1:" + std::to_string(port));
    // At least 250 ms shows the client waited out about the 300 ms limit instead of failing at
    // once.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 10000);
    for (int f : fillers) close(f);
    close(l);
}

TEST_F(net_test, ReadsWaitPastTheConnectLimitAfterTheGreeting) {
    // The 200 ms limit is shorter than the 600 ms the server waits before its line.
    net_set_timeout_ms(200);
    responder r([](responder_conn &sc) {
        if (!responder_handshake(sc) || !responder_greet(sc)) return;
        usleep(600 * 1000);
        (void)responder_send_line(sc, "LATE");
        responder_wait_closed(sc);
    });
    ASSERT_EQ(connect(r, 1), NET_OK) << err;
    char line[16];
    // The read still succeeds, so the connect limit does not apply to reads once the greeting is
    // in.
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    EXPECT_STREQ(line, "LATE");
}

// A server that greets and then sends the records a test gives it.
responder_script greet_then(std::function<void(responder_conn &)> more) {
    // Returns early when the handshake or greeting fails; otherwise it sends the test's records
    // and keeps its end open so the client sees no end of stream.
    return [more](responder_conn &sc) {
        if (!responder_handshake(sc) || !responder_greet(sc)) return;
        more(sc);
        responder_wait_closed(sc);
    };
}

TEST_F(net_test, LinesAcrossAndWithinRecords) {
    std::string thousand(1000, 'k');
    responder r(greet_then([&](responder_conn &sc) {
        (void)responder_send_record(sc, "one\ntwo\n");
        (void)responder_send_record(sc, "spl");
        (void)responder_send_record(sc, "it li");
        (void)responder_send_record(sc, "ne\n");
        (void)responder_send_record(sc, thousand + "\nafter\n");
        (void)responder_send_record(sc, "crlf\r\n\n");
    }));
    ASSERT_EQ(connect(r, 1), NET_OK) << err;
    char line[512];
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    EXPECT_STREQ(line, "one");
    // After "one\n" is taken, the four bytes of "two\n" remain buffered.
    EXPECT_EQ(conn->line_len, 4u) << "the second line waits in the buffer";
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    EXPECT_STREQ(line, "two");
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    // The three records "spl", "it li" and "ne\n" join into one line.
    EXPECT_STREQ(line, "split line");
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    // A 512-byte buffer holds 511 characters and the terminator; the other 489 bytes of that line
    // are not returned.
    EXPECT_EQ(std::string(line), thousand.substr(0, 511)) << "cut to the buffer";
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    EXPECT_STREQ(line, "after") << "the rest of the long line is dropped";
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    // Only the newline ends a line, so a carriage return stays in it.
    EXPECT_STREQ(line, "crlf\r");
    // The second newline of "crlf\r\n\n" is an empty line; a one-byte buffer holds just its
    // terminator, and nothing is left buffered afterwards.
    ASSERT_EQ(net_read_line(conn.get(), line, 1), 0);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(conn->line_len, 0u);
}

TEST_F(net_test, BrokenStreamsFailTheRead) {
    struct bad_case {
        const char *what;
        std::function<void(responder_conn &)> send;
    } cases[] = {
        {"tampered record",
         [](responder_conn &sc) {
             std::string rec = responder_seal(sc, "hello\n");
             // Byte 4 lies after the two-byte length prefix, so the flip changes the sealed
             // contents and opening the record fails.
             rec[4] ^= 1;
             (void)responder_send_raw(sc, rec.data(), rec.size());
         }},
        {"altered length prefix",
         [](responder_conn &sc) {
             std::string rec = responder_seal(sc, "hello\n");
             // The length prefix no longer matches the record, so the framing is broken.
             rec[0] = 5;
             (void)responder_send_raw(sc, rec.data(), rec.size());
         }},
        {"record over 16384 bytes",
         [](responder_conn &sc) {
             // A prefix of 16385, one over the largest plaintext, followed by that many bytes plus
             // 18, which is how the non-blocking tests' drain_records frames a record.
             std::string rec(16385 + 18, 'r');
             rec[0] = char(16385 & 0xff);
             rec[1] = char(16385 >> 8);
             (void)responder_send_raw(sc, rec.data(), rec.size());
         }},
        {"line of 64 KiB without a newline",
         [](responder_conn &sc) {
             // Four full records give 4 × 16384 = 65536 bytes with no newline, which fills the
             // line buffer before the newline record arrives.
             for (int i = 0; i < 4; i++) (void)responder_send_record(sc, std::string(16384, 'a'));
             (void)responder_send_record(sc, "\n");
         }},
        {"line overflowing the buffer in its last record",
         [](responder_conn &sc) {
             // 3 × 16384 + 16000 = 65152 bytes fit in the buffer, but the 1001 bytes of the last
             // record would take it past 64 KiB before its newline.
             for (int i = 0; i < 3; i++) (void)responder_send_record(sc, std::string(16384, 'a'));
             (void)responder_send_record(sc, std::string(16000, 'a'));
             (void)responder_send_record(sc, std::string(1000, 'b') + "\n");
         }},
        {"closed mid-record",
         [](responder_conn &sc) {
             std::string rec = responder_seal(sc, "hello\n");
             (void)responder_send_raw(sc, rec.data(), rec.size() - 3);
             shutdown(sc.fd, SHUT_WR);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        responder r(greet_then(c.send));
        ASSERT_EQ(connect(r, 1), NET_OK) << err;
        // Static to keep it off the stack, and one byte larger than the connection's line limit,
        // so the caller's buffer never cuts the line and any failure comes from the connection
        // itself.
        static char line[NET_LINE_CAP + 1];
        EXPECT_EQ(net_read_line(conn.get(), line, sizeof line), -1);
        net_close(conn.get());
    }
    // After a tampered record the connection is not trusted again, but a good
    // record before it is still delivered.
    responder r(greet_then([](responder_conn &sc) {
        (void)responder_send_record(sc, "good\n");
        std::string rec = responder_seal(sc, "evil\n");
        // The second record's last byte is altered; the first record, which came earlier, is still
        // delivered before the read fails.
        rec.back() ^= 1;
        (void)responder_send_raw(sc, rec.data(), rec.size());
    }));
    ASSERT_EQ(connect(r, 1), NET_OK) << err;
    char line[16];
    ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
    EXPECT_STREQ(line, "good");
    EXPECT_EQ(net_read_line(conn.get(), line, sizeof line), -1);
}

TEST_F(net_test, SendMakesExactlyOneRecordPerCall) {
    // The server reports the plaintext length of every record it receives.
    responder r([](responder_conn &sc) {
        if (!responder_handshake(sc) || !responder_greet(sc)) return;
        std::string pt;
        while (responder_read_record(sc, &pt))
            if (!responder_send_line(sc, "LEN " + std::to_string(pt.size()))) return;
    });
    ASSERT_EQ(connect(r, 1), NET_OK) << err;
    std::string big(16385, 'b');
    // The oversized send fails and nothing reaches the server, which is why the first reply below
    // is LEN 0.
    EXPECT_EQ(net_send(conn.get(), big.data(), big.size()), -1);
    ASSERT_EQ(net_send(conn.get(), big.data(), 0), 0);
    // 16384 bytes is the largest plaintext that still goes out as one record.
    ASSERT_EQ(net_send(conn.get(), big.data(), 16384), 0);
    ASSERT_EQ(net_send_line(conn.get(), "SEND room 5\n"), 0);
    char line[32];
    // "SEND room 5\n" is 12 bytes, sent as a single record of its own.
    for (const char *want : {"LEN 0", "LEN 16384", "LEN 12"}) {
        ASSERT_EQ(net_read_line(conn.get(), line, sizeof line), 0);
        EXPECT_STREQ(line, want);
    }
}

}  // namespace
