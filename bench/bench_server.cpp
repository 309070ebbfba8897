// The reference server on loopback, measured through the real client code:
//   - whole connections per second: TCP connect, Noise handshake, greeting, close;
//   - SEND round trips per second on one connection (each one committed to disk
//     before its "OK"), and from 8 connections at once (group commit);
//   - messages per second delivered by one READ of a 10,000-message room;
//   - the floor for comparison: the X25519 operations one handshake needs (four on
//     each side; client and server share this machine).
//
// The server runs as a child process with a data directory of its own; the
// 10,000-message room is written into that directory before the server starts, in
// the server's own storage format, so that setting it up does not take 10,000 disk
// commits.
#include "crypto.h"
#include "net.h"
#include "noise_xx.h"
#include "support/hex.h"
#include "support/run.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int ROOM_MESSAGES = 10000;

struct bench_server {
    fs::path root;
    pid_t pid = -1;
    int port = 0;
    uint8_t key[32];
    std::string id;

    bench_server() {
        char tmpl[] = "/tmp/vendled-bench-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root = tmpl;
        for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(7 * i + 3);
        uint8_t pub[32];
        noise_public_key(pub, key);
        id = hex(pub, 32);
        seed_room();
        start();
    }
    ~bench_server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // A registered user whose inbox holds ROOM_MESSAGES records of about 200 bytes.
    void seed_room() {
        fs::create_directories(root / "data" / "ids");
        fs::create_directories(root / "data" / "logs");
        std::ofstream(root / "data" / "ids" / id) << "kind user\nnick bench\nowner " << id
                                                   << "\nslot 0\nmode private\ncreated 0\nseq 1\n";
        std::ofstream log(root / "data" / "logs" / (id + ".log"), std::ios::binary);
        for (int i = 0; i < ROOM_MESSAGES; i++)
            log << "{\"ts\":1700000000,\"from\":\"" << id << "\",\"to\":\"" << id
                << "\",\"content\":\"benchmark message number " << 1000000 + i << "\"}\n";
    }

    void start() {
        setenv("VENDLE_CONFIG", (root / "cfg").c_str(), 1);
        vendled_child c = vendled_spawn((root / "data").string());
        if (c.port <= 0) std::abort();
        pid = c.pid;
        port = c.port;
    }
};

bench_server &server() {
    static bench_server s;   // thread-safe start: the threaded benchmark's threads meet here
    return s;
}

std::unique_ptr<net_conn> open_conn(benchmark::State &state) {
    auto c = std::make_unique<net_conn>();
    char err[NET_ERR_SIZE];
    if (net_connect(c.get(), "127.0.0.1", server().port, server().key, 1, err, sizeof err) != NET_OK) {
        state.SkipWithError(err);
        return nullptr;
    }
    return c;
}

void BM_ServerConnect(benchmark::State &state) {
    auto c = std::make_unique<net_conn>();
    char err[NET_ERR_SIZE];
    for (auto _ : state) {
        if (net_connect(c.get(), "127.0.0.1", server().port, server().key, 1, err, sizeof err) != NET_OK) {
            state.SkipWithError(err);
            break;
        }
        net_close(c.get());
    }
    state.counters["conn/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerConnect)->UseRealTime();

void BM_ServerSendRoundTrip(benchmark::State &state) {
    auto c = open_conn(state);
    if (!c) return;
    char line[512];
    const std::string room = server().id;
    const std::string body = "a short chat message of a realistic length";
    std::string header = "SEND " + room + " " + std::to_string(body.size()) + "\n";
    for (auto _ : state) {
        if (net_send_line(c.get(), header.c_str()) != 0 || net_send(c.get(), body.data(), body.size()) != 0 ||
            net_read_line(c.get(), line, sizeof line) != 0 || strncmp(line, "OK ", 3) != 0) {
            state.SkipWithError("SEND failed");
            break;
        }
    }
    state.counters["sends/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    net_close(c.get());
}
BENCHMARK(BM_ServerSendRoundTrip)->UseRealTime()->MinTime(2.0);
// The same from 8 connections at once: messages that arrive together share a commit.
BENCHMARK(BM_ServerSendRoundTrip)->UseRealTime()->MinTime(2.0)->Threads(8);

void BM_ServerRead10k(benchmark::State &state) {
    auto c = open_conn(state);
    if (!c) return;
    std::vector<char> line(25088);
    const std::string req = "READ " + server().id + " 0\n";
    int64_t delivered = 0;
    for (auto _ : state) {
        if (net_send_line(c.get(), req.c_str()) != 0) {
            state.SkipWithError("READ failed");
            break;
        }
        for (;;) {
            if (net_read_line(c.get(), line.data(), line.size()) != 0) {
                state.SkipWithError("connection lost");
                return;
            }
            if (strcmp(line.data(), "END") == 0) break;
            if (net_read_line(c.get(), line.data(), line.size()) != 0) {
                state.SkipWithError("connection lost");
                return;
            }
            delivered++;
        }
    }
    // The SEND benchmark may have added messages; count what was delivered.
    state.SetItemsProcessed(delivered);
    net_close(c.get());
}
BENCHMARK(BM_ServerRead10k)->UseRealTime()->Unit(benchmark::kMillisecond);

// The X25519 work of one handshake on both sides: each side derives its ephemeral
// public key and computes three shared secrets (ee, es, se).
void BM_HandshakeX25519Floor(benchmark::State &state) {
    uint8_t a[32], b[32], out[32], pa[32], pb[32];
    for (int i = 0; i < 32; i++) {
        a[i] = static_cast<uint8_t>(i + 1);
        b[i] = static_cast<uint8_t>(2 * i + 5);
    }
    crypto_x25519_public_key(pa, a);
    crypto_x25519_public_key(pb, b);
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            crypto_x25519_public_key(out, side ? a : b);
            crypto_x25519(out, a, pb);
            crypto_x25519(out, b, pa);
            crypto_x25519(out, a, pa);
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeX25519Floor);

}  // namespace
