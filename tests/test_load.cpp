// The reference server under load: 200 followers of one room on real encrypted
// connections while 5 senders store 1,000 messages each. Every follower must get
// every message exactly once, in log order, with the bytes and end offsets the
// senders were acknowledged, and the server's memory must stay within what its
// per-connection buffers allow. Throughput and peak memory are printed, never
// asserted.
#include "net.h"
#include "net_async.h"
#include "record.h"
#include "support/vendled_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <thread>

using namespace vtest;

namespace {

constexpr int FOLLOWERS = 200;
constexpr int SENDERS = 5;
constexpr int PER_SENDER = 1000;
constexpr int TOTAL = SENDERS * PER_SENDER;
constexpr auto DEADLINE = std::chrono::seconds(50);

// What a follower has seen so far.
struct follower {
    std::unique_ptr<Client> client;
    uint64_t last_end = 0;            // end offset of the last message taken
    int count = 0;
    int next_of[SENDERS] = {};        // next message number expected from each sender
    bool want_record = false;         // a "MSG" header was read; its record comes next
    uint64_t header_end = 0;
    size_t header_len = 0;
    std::string error;                // the first fault seen, if any
    uint64_t digest = 1469598103934665603ull;   // FNV-1a over every end offset and record
    std::vector<std::pair<uint64_t, std::pair<int, int>>> seen;   // kept by the first follower only
};

void mix(uint64_t *h, const void *p, size_t n) {
    for (size_t i = 0; i < n; i++) *h = (*h ^ static_cast<const uint8_t *>(p)[i]) * 1099511628211ull;
}

std::string body(int sender, int i) {
    char b[32];
    std::snprintf(b, sizeof b, "s%d m%04d", sender, i);
    return b;
}

// Takes one line of a follower's stream; records the first fault.
void take_line(follower &f, const std::string &room, const char *line, bool keep) {
    if (!f.error.empty()) return;
    if (!f.want_record) {
        unsigned long long end = 0, len = 0;
        char extra;
        if (std::sscanf(line, "MSG %llu %llu%c", &end, &len, &extra) != 2) {
            f.error = std::string("not a MSG header: ") + line;
            return;
        }
        f.header_end = end;
        f.header_len = len;
        f.want_record = true;
        return;
    }
    f.want_record = false;
    record r;
    size_t len = std::strlen(line);
    if (len != f.header_len || record_parse(line, &r) != 0 || r.to != room) {
        f.error = std::string("bad record: ") + line;
        return;
    }
    if (f.count > 0 && f.header_end != f.last_end + len + 1) {
        f.error = "end offset " + std::to_string(f.header_end) + " does not follow " + std::to_string(f.last_end);
        return;
    }
    int s = -1, i = -1;
    if (std::sscanf(r.content, "s%d m%d", &s, &i) != 2 || s < 0 || s >= SENDERS || i != f.next_of[s]) {
        f.error = std::string("duplicate, missing or reordered message: ") + r.content;
        return;
    }
    mix(&f.digest, &f.header_end, sizeof f.header_end);
    mix(&f.digest, line, len);
    if (keep) f.seen.push_back({f.header_end, {s, i}});
    f.next_of[s]++;
    f.last_end = f.header_end;
    f.count++;
}

TEST(Load, TwoHundredFollowersGetEveryMessageOnceAndInOrder) {
    // 200 connections plus the senders' and the server's own: stay clear of the
    // usual limit of 1024 descriptors.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_GE(rl.rlim_cur, rlim_t(FOLLOWERS + 64));

    Scratch dir(/*on_memory=*/true);
    Vendled server(dir.data());
    ASSERT_GT(server.port(), 0);

    std::vector<identity> senders;
    for (int s = 0; s < SENDERS; s++) senders.emplace_back(uint8_t(10 + s));
    identity reader(9);

    std::vector<std::unique_ptr<Client>> out;
    for (int s = 0; s < SENDERS; s++) {
        out.push_back(std::make_unique<Client>(server.port(), senders[s]));
        ASSERT_TRUE(out.back()->ok()) << out.back()->err();
        ASSERT_EQ(out.back()->req("HELLO sender" + std::to_string(s)), "NICK sender" + std::to_string(s));
    }
    {
        Client c(server.port(), reader);
        ASSERT_EQ(c.req("HELLO reader"), "NICK reader");
    }
    std::string created = out[0]->req("CREATE loadroom");
    std::vector<std::string> words;
    for (size_t at = 0; at != std::string::npos;) {
        size_t sp = created.find(' ', at);
        words.push_back(created.substr(at, sp == std::string::npos ? sp : sp - at));
        at = sp == std::string::npos ? sp : sp + 1;
    }
    ASSERT_GE(words.size(), 2u) << created;
    const std::string room = words[1];
    ASSERT_EQ(room.size(), 64u) << created;

    // The followers: FOLLOW from the start, then a PING whose PONG shows the
    // follow is in place before anything is sent.
    std::vector<follower> fs(FOLLOWERS);
    for (follower &f : fs) {
        f.client = std::make_unique<Client>(server.port(), reader);
        ASSERT_TRUE(f.client->ok()) << f.client->err();
        ASSERT_TRUE(f.client->send("FOLLOW " + room + " 0\nPING\n"));
        ASSERT_EQ(f.client->line(), "PONG");
        int fd = f.client->conn()->sock;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    const long rss_before = server.status_kib("VmRSS");

    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::mutex acked_mu;
    std::map<uint64_t, std::pair<int, int>> acked;   // end offset -> (sender, message)
    std::vector<std::string> send_errors(SENDERS);
    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; s++) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < PER_SENDER && !stop; i++) {
                std::string reply = out[s]->say(room, body(s, i));
                if (reply.rfind("OK ", 0) != 0) {
                    send_errors[s] = reply;
                    return;
                }
                std::lock_guard<std::mutex> g(acked_mu);
                acked[std::strtoull(reply.c_str() + 3, nullptr, 10)] = {s, i};
            }
        });
    }

    // One thread reads every follower through the non-blocking reader.
    std::vector<pollfd> pfds(FOLLOWERS);
    std::vector<char> line(25088);
    int done = 0;
    long peak_rss = rss_before;
    while (done < FOLLOWERS && std::chrono::steady_clock::now() - start < DEADLINE) {
        for (int k = 0; k < FOLLOWERS; k++) pfds[k] = {fs[k].client->conn()->sock, POLLIN, 0};
        if (poll(pfds.data(), pfds.size(), 100) < 0) break;
        for (int k = 0; k < FOLLOWERS; k++) {
            follower &f = fs[k];
            if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR)) || f.count == TOTAL || !f.error.empty()) continue;
            net_conn *c = f.client->conn();
            for (;;) {
                while (net_try_line(c, line.data(), line.size()) == 1) {
                    take_line(f, room, line.data(), k == 0);
                    if (f.count == TOTAL) done++;
                }
                int r = net_try_recv(c);
                if (r == 1) continue;
                if (r < 0) f.error = "connection lost after " + std::to_string(f.count) + " messages";
                break;
            }
        }
        peak_rss = std::max(peak_rss, server.status_kib("VmRSS"));
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (std::thread &t : threads) t.join();

    for (int s = 0; s < SENDERS; s++) EXPECT_EQ(send_errors[s], "") << "sender " << s;
    ASSERT_EQ(acked.size(), size_t(TOTAL));
    for (int k = 0; k < FOLLOWERS; k++) {
        ASSERT_EQ(fs[k].error, "") << "follower " << k;
        ASSERT_EQ(fs[k].count, TOTAL) << "follower " << k;
        EXPECT_EQ(fs[k].digest, fs[0].digest) << "follower " << k << " saw other bytes than follower 0";
    }
    // What the followers saw is exactly what the senders were acknowledged.
    ASSERT_EQ(fs[0].seen.size(), acked.size());
    size_t at = 0;
    for (const auto &[end, who] : acked) {
        EXPECT_EQ(fs[0].seen[at].first, end);
        EXPECT_EQ(fs[0].seen[at].second, who) << "at end offset " << end;
        at++;
    }

    // Every follower saw the log in order with nothing missing (checked above per
    // sender and by consecutive end offsets); the acknowledged offsets are that
    // same log: consecutive, each a message of its sender in sending order.
    int next_of[SENDERS] = {};
    for (const auto &[end, who] : acked) {
        EXPECT_EQ(who.second, next_of[who.first]++) << "acknowledged out of order at " << end;
    }

    const long hwm = server.status_kib("VmHWM");
    // Per connection the server holds at most its request buffer, two raw records,
    // the output it lets queue and the sealed bytes not yet sent; nothing grows
    // with the number of messages. 64 MiB covers the process itself and the log
    // index.
    const long per_conn_kib = long(64 + 2 * 16 + 256 + 64 + 16 + 32);
    long bound_kib = 64 * 1024 + (FOLLOWERS + SENDERS) * per_conn_kib;
#if defined(__SANITIZE_ADDRESS__)
    bound_kib += 512 * 1024;   // the sanitizer's shadow memory and its quarantine of freed blocks
#endif
    EXPECT_LT(hwm, bound_kib) << "server peak memory " << hwm << " KiB";
    std::printf("[ load ] %d followers x %d messages: %.0f deliveries/s (%.2f s), %.0f stored/s; "
                "server VmRSS %ld KiB before, peak seen %ld KiB, VmHWM %ld KiB\n",
                FOLLOWERS, TOTAL, double(FOLLOWERS) * TOTAL / elapsed, elapsed, TOTAL / elapsed, rss_before,
                peak_rss, hwm);
}

}  // namespace
