// Faults from outside: a process killed in the middle of a cache append, a torn
// last line at every possible length, a server killed under a running `vendle
// follow`, and a server whose key does not match its pin (the client must stop
// before message 3, as a byte count on a TCP proxy shows).
#include "config.h"
#include "net.h"
#include "net_async.h"
#include "record.h"
#include "support/vendled_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace vtest;

namespace {

const std::string FP(64, 'f'), SELF(64, 'e'), ROOM(64, 'd'), PEER(64, 'c');

std::string rec(int i) {
    return "{\"ts\":" + std::to_string(1700000000 + i) + ",\"from\":\"" + PEER + "\",\"to\":\"" + ROOM +
           "\",\"content\":\"message " + std::to_string(i) + " \\u00e9\\n" + std::string(size_t(i % 7), 'x') + "\"}";
}

fs::path room_file(const Scratch &dir) {
    return dir.cfg() / "cache" / FP / SELF / "rooms" / ROOM / "messages.jsonl";
}

// ---------------------------------------------------------------------------
// Cache appends cut short

// A torn last line of every length: the next operation of any kind cuts it off,
// keeps every whole record before it, and the record can then be stored again at
// its own end offset.
TEST(TornCache, EveryLengthOfTheLastLineIsCutAndNothingBeforeItIsLost) {
    Scratch dir;
    int64_t end = 0;
    for (int i = 0; i < 3; i++) {
        end += int64_t(rec(i).size()) + 1;
        ASSERT_EQ(cache_append(FP.c_str(), SELF.c_str(), ROOM.c_str(), end, rec(i).c_str()), 0);
    }
    const std::string kept = slurp(room_file(dir));
    const std::string last = rec(3);
    const int64_t last_end = end + int64_t(last.size()) + 1;

    struct op {
        const char *name;
        std::function<bool()> run;   // true when it did what it should on the cut file
    };
    std::vector<std::string> read_lines;
    std::vector<op> ops = {
        {"offset", [&] { return cache_offset(FP.c_str(), SELF.c_str(), ROOM.c_str()) == end; }},
        {"read",
         [&] {
             read_lines.clear();
             auto cb = [](void *u, int64_t, const char *line) {
                 static_cast<std::vector<std::string> *>(u)->push_back(line);
                 return 0;
             };
             return cache_read(FP.c_str(), SELF.c_str(), ROOM.c_str(), cb, &read_lines) == 0 && read_lines.size() == 3;
         }},
        {"append of the torn record",
         [&] { return cache_append(FP.c_str(), SELF.c_str(), ROOM.c_str(), last_end, last.c_str()) == 0; }},
        {"verify of an earlier record",
         [&] { return cache_append(FP.c_str(), SELF.c_str(), ROOM.c_str(), end, rec(2).c_str()) == 0; }},
    };
    for (const op &o : ops) {
        // Every cut inside the last line and its LF: from its first byte to its
        // last, LF missing.
        for (size_t cut = 1; cut <= last.size(); cut++) {
            spit(room_file(dir), kept + last.substr(0, cut));
            ASSERT_TRUE(o.run()) << o.name << " after a cut at " << cut;
            std::string now = slurp(room_file(dir));
            if (std::string(o.name) == "append of the torn record") {
                ASSERT_EQ(now, kept + last + "\n") << o.name << " after a cut at " << cut;
            } else {
                ASSERT_EQ(now, kept) << o.name << " after a cut at " << cut;
            }
        }
    }
    // The whole line with its LF is a stored record, not a torn one.
    spit(room_file(dir), kept + last + "\n");
    EXPECT_EQ(cache_offset(FP.c_str(), SELF.c_str(), ROOM.c_str()), last_end);
}

// Appending processes killed at random moments: every append that returned 0
// before the kill is still there, the file is always a valid prefix, and the next
// append continues it.
TEST(TornCache, AppendersKilledAtRandomLoseNothingAcknowledged) {
    Scratch dir;
    ASSERT_EQ(cache_offset(FP.c_str(), SELF.c_str(), ROOM.c_str()), 0);
    int next = 0;   // first record not yet known to be stored
    int64_t end = 0;
    std::vector<int64_t> ends = {0};
    for (int i = 0; i < 4000; i++) ends.push_back(ends.back() + int64_t(rec(i).size()) + 1);
    unsigned seed = 12345;
    for (int round = 0; round < 25; round++) {
        int ack[2];
        ASSERT_EQ(pipe(ack), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ack[0]);
            int64_t stored = cache_offset(FP.c_str(), SELF.c_str(), ROOM.c_str());
            int i = 0;
            while (i < 4000 && ends[i] != stored) i++;
            for (; i < 4000; i++) {
                if (cache_append(FP.c_str(), SELF.c_str(), ROOM.c_str(), ends[i + 1], rec(i).c_str()) != 0) _exit(3);
                if (write(ack[1], &i, sizeof i) != sizeof i) _exit(4);
            }
            _exit(0);
        }
        close(ack[1]);
        seed = seed * 1103515245 + 12345;
        usleep(2000 + (seed >> 8) % 20000);
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << "appender failed: " << st;
        int got, acked = next - 1;
        while (read(ack[0], &got, sizeof got) == sizeof got) acked = got;
        close(ack[0]);

        int64_t stored = cache_offset(FP.c_str(), SELF.c_str(), ROOM.c_str());
        ASSERT_GE(stored, ends[acked + 1]) << "round " << round << ": an acknowledged record is gone";
        size_t n = 0;
        while (n < ends.size() && ends[n] < stored) n++;
        ASSERT_EQ(ends[n], stored) << "round " << round << ": the stored size is not a record boundary";
        next = int(n);
        end = stored;
    }
    // The survivor continues it.
    ASSERT_EQ(cache_append(FP.c_str(), SELF.c_str(), ROOM.c_str(), ends[next + 1], rec(next).c_str()), 0);
    std::vector<std::string> lines;
    auto cb = [](void *u, int64_t, const char *line) {
        static_cast<std::vector<std::string> *>(u)->push_back(line);
        return 0;
    };
    ASSERT_EQ(cache_read(FP.c_str(), SELF.c_str(), ROOM.c_str(), cb, &lines), 0);
    ASSERT_EQ(lines.size(), size_t(next + 1));
    for (int i = 0; i <= next; i++) ASSERT_EQ(lines[size_t(i)], rec(i));
    std::printf("[ faults ] %d records stored across 25 killed appenders (last size %lld)\n", next + 1,
                static_cast<long long>(end));
}

// ---------------------------------------------------------------------------
// A TCP proxy that counts what the client sends

class Proxy {
public:
    explicit Proxy(int target) : target_(target) {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(lfd_, 16) != 0) std::abort();
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Proxy() {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    // Bytes each finished connection carried from the client to the server.
    std::vector<size_t> client_bytes() {
        std::lock_guard<std::mutex> g(mu_);
        return counts_;
    }
    // Waits until n connections have finished.
    bool wait_finished(size_t n, int ms = 10000) {
        for (int w = 0; w < ms; w += 10) {
            if (client_bytes().size() >= n) return true;
            usleep(10000);
        }
        return false;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p = {lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(lfd_, nullptr, nullptr);
            if (c < 0) continue;
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(uint16_t(target_));
            if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
                close(c);
                close(s);
                continue;
            }
            relay(c, s);   // one connection at a time is all these tests need
        }
    }
    void relay(int c, int s) {
        size_t up = 0;
        char buf[65536];
        bool open_c = true, open_s = true;
        while (!stop_ && (open_c || open_s)) {
            pollfd p[2] = {{open_c ? c : -1, POLLIN, 0}, {open_s ? s : -1, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) {
                    open_c = false;
                    shutdown(s, SHUT_WR);
                } else {
                    up += size_t(n);
                    (void)!write(s, buf, size_t(n));
                }
            }
            if (p[1].revents) {
                ssize_t n = read(s, buf, sizeof buf);
                if (n <= 0) {
                    open_s = false;
                    shutdown(c, SHUT_WR);
                } else {
                    (void)!write(c, buf, size_t(n));
                }
            }
        }
        close(c);
        close(s);
        std::lock_guard<std::mutex> g(mu_);
        counts_.push_back(up);
    }

    int target_, lfd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<size_t> counts_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// A key that does not match its pin

class PinFaults : public ::testing::Test {
protected:
    Scratch dir;
    std::unique_ptr<Vendled> server = std::make_unique<Vendled>(dir.data());
    Proxy proxy{server->port()};
    identity me{42};
    std::string pin_key = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string wrong = std::string(64, '0');

    void pin_wrong() {
        fs::create_directories(dir.cfg());
        spit(dir.cfg() / "known_servers", pin_key + " " + wrong + "\n");
    }
};

TEST_F(PinFaults, BlockingClientSendsOnlyMessageOne) {
    pin_wrong();
    auto c = std::make_unique<net_conn>();
    char err[NET_ERR_SIZE];
    EXPECT_EQ(net_connect(c.get(), "127.0.0.1", proxy.port(), me.key, 1, err, sizeof err), NET_KEY_CHANGED);
    EXPECT_EQ(c->server_fp, server->fp());
    EXPECT_NE(std::string(err).find("SERVER FINGERPRINT CHANGED"), std::string::npos) << err;

    // Not pinned and pinning not allowed: the same stop before message 3.
    fs::remove(dir.cfg() / "known_servers");
    EXPECT_EQ(net_connect(c.get(), "127.0.0.1", proxy.port(), me.key, 0, err, sizeof err), NET_UNTRUSTED);
    ASSERT_TRUE(proxy.wait_finished(2));
    EXPECT_EQ(proxy.client_bytes(), (std::vector<size_t>{32, 32}));
    EXPECT_FALSE(fs::exists(dir.cfg() / "known_servers")) << "nothing pinned";
}

TEST_F(PinFaults, WindowConnectionSendsOnlyMessageOne) {
    pin_wrong();
    auto a = std::make_unique<net_async>();
    ASSERT_EQ(net_async_start(a.get(), "127.0.0.1", proxy.port(), me.key), 0);
    int r = NET_PUMP_PENDING;
    for (int i = 0; i < 3000 && r == NET_PUMP_PENDING; i++) {
        r = net_async_pump(a.get());
        if (r == NET_PUMP_PENDING) usleep(1000);
    }
    EXPECT_EQ(r, NET_PUMP_FAILED);
    EXPECT_NE(std::string(a->err).find("SERVER FINGERPRINT CHANGED"), std::string::npos) << a->err;
    net_async_abort(a.get());
    ASSERT_TRUE(proxy.wait_finished(1));
    EXPECT_EQ(proxy.client_bytes(), (std::vector<size_t>{32}));
}

TEST_F(PinFaults, CommandLineToolSendsOnlyMessageOne) {
    ASSERT_EQ(run({VENDLE_BIN, "keygen"}).status, 0);
    pin_wrong();
    const std::vector<std::string> env = {"VENDLE_HOST=" + pin_key};
    // Trust on first use never overrides a pin; neither does machine mode.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {VENDLE_BIN, "whoami"},
             {VENDLE_BIN, "-y", "send", "anyroom", "hello"},
             {VENDLE_BIN, "--json", "rooms"},
         }) {
        run_result r = run(args, "y\n", env);
        EXPECT_EQ(r.status, 1) << args.back() << ": " << r.err;
        EXPECT_NE((r.out + r.err).find("SERVER FINGERPRINT CHANGED for " + pin_key), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("got:    " + server->fp()), std::string::npos);
    }
    ASSERT_TRUE(proxy.wait_finished(3));
    EXPECT_EQ(proxy.client_bytes(), (std::vector<size_t>{32, 32, 32}));
    EXPECT_EQ(slurp(dir.cfg() / "known_servers"), pin_key + " " + wrong + "\n") << "the pin is never replaced";
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// A server killed under `vendle follow`

// The contents of the human lines "<ts> <from> <content>" of a follow run.
std::vector<std::string> followed(const std::string &out) {
    std::vector<std::string> got;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = out.substr(at, nl - at);
        size_t sp = line.find("> ");
        if (sp != std::string::npos) got.push_back(line.substr(sp + 2));
    }
    return got;
}

TEST(FollowFaults, ServerKilledMidFollowLeavesAnExactPrefixAndTheNextFollowResumes) {
    Scratch dir;
    auto server = std::make_unique<Vendled>(dir.data());
    const std::string host = "VENDLE_HOST=" + server->addr();
    run_result kg = run({VENDLE_BIN, "keygen"});
    ASSERT_EQ(kg.status, 0) << kg.err;
    const std::string me = kg.out.substr(0, 64);
    ASSERT_EQ(run({VENDLE_BIN, "-y", "whoami", "--register", "alice"}, "", {host}).status, 0);

    identity bob(7);
    std::atomic<int> sent{0};
    auto say = [&](Client &c, int i) { return c.say(me, "m" + std::to_string(i)).rfind("OK ", 0) == 0; };
    {
        Client c(server->port(), bob);
        ASSERT_EQ(c.req("HELLO bob"), "NICK bob");
        for (int i = 0; i < 20; i++) ASSERT_TRUE(say(c, sent++));
    }

    // Run 1: follow while bob keeps sending; the server dies under it.
    auto follow = std::make_unique<Child>(std::vector<std::string>{VENDLE_BIN, "follow", me},
                                          std::vector<std::string>{host});
    ASSERT_TRUE(follow->wait_for_output("> m19\n", 20000)) << follow->so_far().err;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        Client c(server->port(), bob);
        while (!stop && c.ok() && say(c, sent)) {
            sent++;
            usleep(2000);
        }
    });
    ASSERT_TRUE(follow->wait_for_output("> m40\n", 20000)) << follow->so_far().err;
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    sender.join();
    run_result r1 = follow->finish(20000);
    EXPECT_EQ(r1.status, 1) << r1.err;

    const fs::path log = dir.data() / "logs" / (me + ".log");
    const fs::path cache = dir.cfg() / "cache" / server->fp() / me / "rooms" / me / "messages.jsonl";
    std::string log_bytes = slurp(log), cached = slurp(cache);
    ASSERT_FALSE(cached.empty());
    ASSERT_LE(cached.size(), log_bytes.size());
    EXPECT_EQ(log_bytes.substr(0, cached.size()), cached) << "the cache is not a prefix of the room's log";
    std::vector<std::string> seen1 = followed(r1.out);
    ASSERT_GE(seen1.size(), 41u);
    for (size_t i = 0; i < seen1.size(); i++) ASSERT_EQ(seen1[i], "m" + std::to_string(i)) << "run 1";

    // Run 2, after a restart and more messages: exactly what the cache lacks.
    server = std::make_unique<Vendled>(dir.data());
    const std::string host2 = "VENDLE_HOST=" + server->addr();
    // A message stored just before the kill may never have been acknowledged, so
    // count what the log holds rather than what bob was told.
    int total = 0;
    for (char ch : log_bytes) total += ch == '\n';
    ASSERT_GE(total, int(sent));
    {
        Client c(server->port(), bob);
        for (int i = 0; i < 10; i++) ASSERT_TRUE(say(c, total++));
    }
    follow = std::make_unique<Child>(std::vector<std::string>{VENDLE_BIN, "-y", "follow", me},
                                     std::vector<std::string>{host2});
    const std::string last = "> m" + std::to_string(total - 1) + "\n";
    ASSERT_TRUE(follow->wait_for_output(last, 20000)) << follow->so_far().err;
    kill(follow->pid(), SIGTERM);
    run_result r2 = follow->finish(20000);
    std::vector<std::string> seen2 = followed(r2.out);
    ASSERT_FALSE(seen2.empty());
    // The first message of run 2 is the one after the last stored, and nothing is
    // missing or repeated up to the newest.
    size_t stored = 0;
    for (size_t at = 0; (at = cached.find('\n', at)) != std::string::npos; at++) stored++;
    ASSERT_EQ(seen2.size(), size_t(total) - stored) << r2.err;
    for (size_t i = 0; i < seen2.size(); i++) EXPECT_EQ(seen2[i], "m" + std::to_string(stored + i));
    EXPECT_EQ(slurp(cache), slurp(log)) << "after run 2 the cache holds the whole log";
}

}  // namespace
