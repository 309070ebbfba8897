// Cost of one script-host frame: building the event list, calling vendle.frame and
// reading the draw list it returns. Drawing itself is left out (the operations go to
// a draw sink that only counts them), so the figures show the host's own share of
// a frame: about the cost of reading a few table fields per operation.
//
// The test scripts of tests/fixtures/host_basic run as a development folder; the
// draw list is built once and returned unchanged every frame, as a script that
// caches its layout would.
#include "luabind.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstdlib>
#include <string>

namespace {

long g_ops = 0;

void count_rect(void *, int, int, int, int, uint32_t) { g_ops++; }
void count_text(void *, int, int, const char *, uint32_t, int) { g_ops++; }
void count_present(void *) {}

// Starts the host with a frame handler whose draw list holds n operations (three
// rects to one text), or aborts.
void start(long n) {
    static const luabind_draw_sink sink{nullptr, count_rect, count_text, nullptr, nullptr, count_present};
    luabind_test_set_draw_sink(&sink);
    std::string dir = std::string(VENDLE_SOURCE_DIR) + "/tests/fixtures/host_basic";
    if (luabind_init(dir.c_str()) != 0) std::abort();
    std::string code = "local list = {} for i = 1, " + std::to_string(n) +
                       " do if i % 4 == 0 then list[i] = {op='text', x=i, y=10, text='hello', color=0xffffff, size=15}"
                       " else list[i] = {op='rect', x=i, y=10, w=20, h=20, color=0x202020} end end "
                       "state.handler = function() return list end";
    if (luaL_dostring(luabind_test_state(), code.c_str()) != LUA_OK) std::abort();
}

void BM_FrameDrawList(benchmark::State &state) {
    start(state.range(0));
    g_ops = 0;
    for (auto _ : state) {
        luabind_events_begin();
        luabind_net_pump();
        benchmark::DoNotOptimize(luabind_frame(0.016));
    }
    state.SetItemsProcessed(g_ops);
    luabind_shutdown();
    luabind_test_set_draw_sink(nullptr);
}
BENCHMARK(BM_FrameDrawList)->Arg(0)->Arg(1000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMicrosecond);

// A busy input frame: 64 events (the list's initial room) and an empty draw list.
void BM_FrameEvents(benchmark::State &state) {
    start(0);
    for (auto _ : state) {
        luabind_events_begin();
        for (int i = 0; i < 16; i++) {
            luabind_ev_key("a", 0);
            luabind_ev_text("a");
            luabind_ev_mouse("down", i, i, 1, 0, 0);
            luabind_ev_resize(800, 600);
        }
        luabind_net_pump();
        benchmark::DoNotOptimize(luabind_frame(0.016));
    }
    state.SetItemsProcessed(state.iterations() * 64);
    luabind_shutdown();
    luabind_test_set_draw_sink(nullptr);
}
BENCHMARK(BM_FrameEvents)->Unit(benchmark::kMicrosecond);

}  // namespace
