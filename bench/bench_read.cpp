// `read <room> 0` end to end, the real vendle against the real vendled: human mode,
// which stores every record in the message cache, against machine mode, which
// touches no cache. Rooms of 1,000 and 10,000 messages of 190 bytes each.
//
// Human mode runs both with an empty cache (every record appended and committed)
// and with a cache already holding the room (every record verified). Each cache
// operation rescans the whole room file, so the cost per message grows with the
// room's size; machine mode shows the cost of the connection and the output alone.
#include "support/run.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// Options for a child: the environment, standard input and a time limit.
run_options with_env(env_list env, std::string input = "", int timeout_ms = 30000) {
    run_options o;
    o.env = std::move(env);
    o.input = std::move(input);
    o.timeout_ms = timeout_ms;
    return o;
}

// One server with one registered identity per room size; each identity's inbox
// holds the room's messages.
struct bench_room {
    temp_dir cfg;
    std::string id;
    env_list env;
    std::string cache_file;
};

struct bench_world {
    server_process srv;
    std::map<int64_t, std::unique_ptr<bench_room>> rooms;
    bool ready = false;
};

bool run_ok(const std::vector<std::string> &argv, const run_options &opt, std::string *out = nullptr) {
    run_result r = run_command(argv, opt);
    if (out) *out = r.out;
    return r.status == 0;
}

// Registers identities, then writes their inbox logs directly while the server is
// stopped (sending 10,000 messages one process at a time would take minutes).
// The world lives until the process exits, which stops the server and removes the
// folders.
bench_world *world() {
    static std::unique_ptr<bench_world> w = [] {
        auto nw = std::make_unique<bench_world>();
        if (!nw->srv.start()) return nw;
        const int port = nw->srv.port();
        for (int64_t n : {1000, 10000}) {
            auto room = std::make_unique<bench_room>();
            std::string out;
            if (!run_ok({VENDLE_BIN, "keygen"}, with_env({{"VENDLE_CONFIG", room->cfg.path()}}), &out)) return nw;
            room->id = out.substr(0, 64);
            room->env = nw->srv.client_env(room->cfg);
            if (!run_ok({VENDLE_BIN, "-y", "whoami", "--register", "bench" + std::to_string(n)}, with_env(room->env)))
                return nw;
            nw->rooms[n] = std::move(room);
        }
        nw->srv.stop();
        for (auto &[n, room] : nw->rooms) {
            std::string log;
            for (int64_t i = 0; i < n; i++)
                log += "{\"ts\":1700000000,\"from\":\"" + room->id + "\",\"to\":\"" + room->id +
                       "\",\"content\":\"message " + std::to_string(1000000 + i) + "\"}\n";
            FILE *f = std::fopen((nw->srv.data_dir() + "/logs/" + room->id + ".log").c_str(), "ab");
            if (!f || std::fwrite(log.data(), 1, log.size(), f) != log.size() || std::fclose(f) != 0) return nw;
        }
        if (!nw->srv.start(port)) return nw;
        for (auto &[n, room] : nw->rooms)
            room->cache_file = room->cfg.path() + "/cache/" + nw->srv.fingerprint() + "/" + room->id + "/rooms/" +
                               room->id + "/messages.jsonl";
        nw->ready = true;
        return nw;
    }();
    return w.get();
}

bench_room *room_for(benchmark::State &state) {
    bench_world *w = world();
    if (!w->ready) {
        state.SkipWithError("could not set up the server and its rooms");
        return nullptr;
    }
    return w->rooms.at(state.range(0)).get();
}

void read_room(benchmark::State &state, bench_room *room, bool machine) {
    std::vector<std::string> argv = {VENDLE_BIN};
    if (machine) argv.push_back("--json");
    argv.insert(argv.end(), {"read", room->id, "0"});
    run_result r = run_command(argv, with_env(room->env, "", 600000));
    if (r.status != 0) state.SkipWithError(("read failed: " + r.err).c_str());
}

void BM_read_machine(benchmark::State &state) {
    bench_room *room = room_for(state);
    if (!room) return;
    for (auto _ : state) read_room(state, room, true);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every record appended to an empty cache.
void BM_read_human_empty_cache(benchmark::State &state) {
    bench_room *room = room_for(state);
    if (!room) return;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(room->cache_file);
        state.ResumeTiming();
        read_room(state, room, false);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every record already stored and verified.
void BM_read_human_full_cache(benchmark::State &state) {
    bench_room *room = room_for(state);
    if (!room) return;
    read_room(state, room, false);  // fill the cache first
    for (auto _ : state) read_room(state, room, false);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The work happens in child processes, so only wall-clock time means anything.
BENCHMARK(BM_read_machine)->Arg(1000)->Arg(10000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_human_empty_cache)->Arg(1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_human_empty_cache)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_human_full_cache)->Arg(1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_human_full_cache)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
