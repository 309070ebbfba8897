// `history` over a large conversation, against the reference server:
//   - the whole command as a user runs it (a child process: connect, "READ" of the
//     inbox, one "SENT" per correspondent, sort, print to /dev/null), wall time and
//     the child's peak resident memory from its own rusage;
//   - the same fetch, collection and sort in this process, without process start
//     and handshake, to see how the cost grows with the number of messages (the
//     duplicate search is linear per message, so quadratic per run).
//
// Each size n is an inbox of n messages from 100 correspondents (n / 100 each) and
// n own messages in all in the correspondents' inboxes, each of those interleaved
// with a message from someone else that "SENT" must skip. The logs are written into
// the server's data directory in its own storage format before it starts, so the
// set-up does not take thousands of disk commits.
#include "cli_history.h"
#include "config.h"
#include "net.h"
#include "noise_xx.h"
#include "support/hex.h"
#include "support/run.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int PEERS = 100;

std::string peer_id(int i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%08x%056x", 0xbeef0000u + static_cast<unsigned>(i), 0u);
    return buf;
}

void write_user(const fs::path &data, const std::string &id, const std::string &nick, int seq) {
    std::ofstream(data / "ids" / id) << "kind user\nnick " << nick << "\nowner " << id
                                     << "\nslot 0\nmode private\ncreated 0\nseq " << seq << "\n";
}

std::string record_line(int64_t ts, const std::string &from, const std::string &to, int n) {
    return "{\"ts\":" + std::to_string(ts) + ",\"from\":\"" + from + "\",\"to\":\"" + to +
           "\",\"content\":\"a message of an ordinary length in a long conversation, number " +
           std::to_string(n) + "\"}\n";
}

// vendled with a seeded data directory, and a configuration directory holding the
// acting identity's key and the server's pin.
struct history_server {
    fs::path root;
    pid_t pid = -1;
    int port = 0;
    uint8_t key[32];
    std::string me;

    explicit history_server(int n) {
        char tmpl[] = "/tmp/vendle-history-bench-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root = tmpl;
        for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(11 * i + 5);
        uint8_t pub[32];
        noise_public_key(pub, key);
        me = hex(pub, 32);
        seed(n);
        start();
        use_config();
        // The identity file and the pin, written as the client itself writes them.
        if (cfg_identity_create(key) != 0) std::abort();
        auto c = std::make_unique<net_conn>();
        char err[NET_ERR_SIZE];
        if (net_connect(c.get(), "127.0.0.1", port, key, 1, err, sizeof err) != NET_OK) std::abort();
        net_close(c.get());
    }
    ~history_server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void use_config() const { setenv("VENDLE_CONFIG", (root / "cfg").c_str(), 1); }

    void seed(int n) {
        fs::path data = root / "data";
        fs::create_directories(data / "ids");
        fs::create_directories(data / "logs");
        fs::create_directories(root / "cfg");
        write_user(data, me, "me", 1);
        std::ofstream inbox(data / "logs" / (me + ".log"), std::ios::binary);
        for (int i = 0; i < n; i++) inbox << record_line(1700000000 + i / 10, peer_id(i % PEERS), me, i);
        for (int p = 0; p < PEERS; p++) {
            std::string id = peer_id(p);
            write_user(data, id, "peer" + std::to_string(p), 2 + p);
            std::ofstream log(data / "logs" / (id + ".log"), std::ios::binary);
            for (int k = 0; k < n / PEERS; k++) {
                log << record_line(1700000000 + k, peer_id((p + 1) % PEERS), id, k);
                log << record_line(1700000000 + k, me, id, k);
            }
        }
    }

    void start() {
        vendled_child c = vendled_spawn((root / "data").string());
        if (c.port <= 0) std::abort();
        pid = c.pid;
        port = c.port;
    }
};

history_server &server_for(int n) {
    static std::map<int, std::unique_ptr<history_server>> servers;
    auto &s = servers[n];
    if (!s) s = std::make_unique<history_server>(n);
    s->use_config();
    return *s;
}

// The command as a user runs it. Wall time per run, the child's peak resident
// set (KiB), its processor time per run (user and system) and the messages printed.
void BM_HistoryCommand(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    history_server &srv = server_for(n);
    std::string host = "127.0.0.1:" + std::to_string(srv.port);
    std::string cfg = (srv.root / "cfg").string();
    long peak_kib = 0;
    double child_cpu = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            setenv("VENDLE_CONFIG", cfg.c_str(), 1);
            setenv("VENDLE_HOST", host.c_str(), 1);
            execl(VENDLE_BIN, VENDLE_BIN, "history", (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        rusage ru{};
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("history failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        peak_kib = std::max(peak_kib, ru.ru_maxrss);
        child_cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    }
    state.counters["peak_rss_KiB"] = static_cast<double>(peak_kib);
    state.counters["child_cpu_ms"] = state.iterations() ? child_cpu / static_cast<double>(state.iterations()) : 0;
    state.counters["messages"] = 2.0 * n;
}
BENCHMARK(BM_HistoryCommand)->Arg(1000)->Arg(2500)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Fetch, collect and sort in this process over one open connection.
void BM_HistoryCollect(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    history_server &srv = server_for(n);
    auto c = std::make_unique<net_conn>();
    char err[NET_ERR_SIZE];
    if (net_connect(c.get(), "127.0.0.1", srv.port, srv.key, 1, err, sizeof err) != NET_OK) {
        state.SkipWithError(err);
        return;
    }
    const char *me = srv.me.c_str();
    size_t stored = 0;
    for (auto _ : state) {
        auto coll = std::make_unique<history_collection>();
        int rc = history_fetch(c.get(), me, me, "0", false, coll.get());
        for (size_t i = 0; rc == 0 && i < coll->peer_count; i++)
            rc = history_fetch(c.get(), me, coll->peers[i], "0", true, coll.get());
        if (rc != 0) {
            state.SkipWithError("fetch failed");
            break;
        }
        std::sort(coll->entries.begin(), coll->entries.end(),
                  [](const history_entry &a, const history_entry &b) { return history_order(a, b) < 0; });
        stored = coll->entries.size();
        benchmark::DoNotOptimize(coll->entries.data());
    }
    net_close(c.get());
    state.counters["messages"] = static_cast<double>(stored);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stored));
}
BENCHMARK(BM_HistoryCollect)->Arg(1000)->Arg(2500)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
