// Cost of the message cache's operations as a room grows. Every operation rescans
// and revalidates the whole room file under its lock, and an append commits to
// stable storage, so the cost of one operation is expected to grow linearly with
// the stored size on top of a fixed commit cost.
//
// Records are the smallest realistic lines: two 64-digit ids, a time stamp and a
// short content, 190 bytes each.
#include "record.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string FP(64, '1');
const std::string SELF(64, '2');
const std::string FROM(64, '3');

std::string room_id(int64_t n) {
    std::string id = std::to_string(n);
    return std::string(64 - id.size(), 'e') + id;
}

std::string record_line(const std::string &room, int64_t i) {
    std::string content = "message " + std::to_string(1000000 + i);  // 15 bytes
    return "{\"ts\":1700000000,\"from\":\"" + FROM + "\",\"to\":\"" + room + "\",\"content\":\"" + content + "\"}";
}

// A fresh configuration directory for the whole benchmark run, removed at exit.
char bench_tmpl[] = "/tmp/vendle-bench-cache-XXXXXX";

const fs::path &bench_dir() {
    static fs::path dir = [] {
        if (!mkdtemp(bench_tmpl)) std::abort();
        setenv("VENDLE_CONFIG", bench_tmpl, 1);
        std::atexit([] { fs::remove_all(bench_tmpl); });
        return fs::path(bench_tmpl);
    }();
    return dir;
}

fs::path room_file(const std::string &room) {
    return bench_dir() / "cache" / FP / SELF / "rooms" / room / "messages.jsonl";
}

// Fills a room with n records (once per size) and returns its stored size.
int64_t filled_room(const std::string &room, int64_t n) {
    bench_dir();
    int64_t size = cache_offset(FP.c_str(), SELF.c_str(), room.c_str());
    if (size > 0) return size;
    // Written directly: appending 10,000 records one by one would commit 10,000 times.
    std::string all;
    for (int64_t i = 0; i < n; i++) all += record_line(room, i) + "\n";
    FILE *f = std::fopen(room_file(room).c_str(), "wb");
    if (!f || std::fwrite(all.data(), 1, all.size(), f) != all.size() || std::fclose(f) != 0) std::abort();
    return cache_offset(FP.c_str(), SELF.c_str(), room.c_str());
}

void BM_cache_append(benchmark::State &state) {
    const int64_t n = state.range(0);
    const std::string room = room_id(n);
    const int64_t size = filled_room(room, n);
    const std::string line = record_line(room, n);
    const int64_t end = size + static_cast<int64_t>(line.size()) + 1;
    for (auto _ : state) {
        if (cache_append(FP.c_str(), SELF.c_str(), room.c_str(), end, line.c_str()) != 0) {
            state.SkipWithError("append failed");
            break;
        }
        state.PauseTiming();
        fs::resize_file(room_file(room), static_cast<uintmax_t>(size));  // back to n records
        state.ResumeTiming();
    }
    state.counters["stored_bytes"] = static_cast<double>(size);
    state.counters["record_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_cache_append)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The already-stored path of an append: scan plus one comparison, no commit.
void BM_cache_append_verify(benchmark::State &state) {
    const int64_t n = state.range(0);
    const std::string room = room_id(n);
    const int64_t size = filled_room(room, n);
    const std::string line = record_line(room, n - 1);
    for (auto _ : state) {
        if (cache_append(FP.c_str(), SELF.c_str(), room.c_str(), size, line.c_str()) != 0) {
            state.SkipWithError("verify failed");
            break;
        }
    }
}
BENCHMARK(BM_cache_append_verify)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

int count_record(void *user, int64_t, const char *) {
    ++*static_cast<int64_t *>(user);
    return 0;
}

void BM_cache_read(benchmark::State &state) {
    const int64_t n = state.range(0);
    const std::string room = room_id(n);
    const int64_t size = filled_room(room, n);
    for (auto _ : state) {
        int64_t count = 0;
        if (cache_read(FP.c_str(), SELF.c_str(), room.c_str(), count_record, &count) != 0 || count != n) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_cache_read)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
