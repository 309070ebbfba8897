// Frame cost of the window client's chat screen: the real script host running the
// embedded scripts (main, chat, ui, input) and drawing every frame's list on a
// 960 x 640 software canvas, as the window's loop does (event list, network pump,
// vendle.frame, draw list). There is no window, so presenting copies nothing to a
// screen: the figures are the scripts' layout and wrapping plus the canvas drawing.
//
// The chat engine's tables are filled directly (rooms, messages, selection) instead
// of over a server: a frame does no network work in the steady state, and the engine
// is kept from reconnecting. Messages are 20 to 300 bytes of words, so about half of
// them wrap onto two to four lines.
//
// Counters: lua_KiB is the engine's heap after the run, rss_MiB and hwm_MiB the
// process's VmRSS and VmHWM (the benchmark process: host, font, canvas, glyph cache).
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "embedded.h"
#include "font.h"
#include "gui.h"
#include "luabind.h"
#include "support/run.h"

namespace {

// Seeds nrooms rooms of nmsg messages each, selects the first and shows the chat
// screen. Aborts when the host cannot start.
void start(const temp_dir &cfg, int nrooms, int nmsg) {
    setenv("VENDLE_CONFIG", cfg.path().c_str(), 1);
    setenv("VENDLE_HOST", "127.0.0.1:1", 1);  // nothing listens: the boot connect fails
    if (font_init(vendle_embedded_font, vendle_embedded_font_len) != 0) std::abort();
    if (gui_test_canvas(GUI_DEFAULT_W, GUI_DEFAULT_H) != 0) std::abort();
    if (luabind_init(nullptr) != 0) std::abort();
    std::string code = "local nrooms, nmsg = " + std::to_string(nrooms) + ", " + std::to_string(nmsg) + R"LUA(
        chat.close_all()
        chat.auth_failed = true          -- no reconnects while measuring
        chat.want_reconnect = false
        chat.nick, chat.registered, chat.status = "alice", true, ""
        state.mode = "chat"
        local words = { "the", "window", "client", "keeps", "its", "own", "cache", "and", "reads",
                        "only", "what", "is", "new", "since", "last", "time", "room", "message" }
        local seed = 12345
        local function rnd(n) seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n end
        local senders = {}
        for i = 1, 8 do
          senders[i] = string.format("%064x", i)
          chat.names[senders[i]] = ({ "bob", "carol", "dave", "erin", "frank", "gil", "hana", "ivan" })[i]
        end
        for i = 1, nrooms do
          local name = string.format("%064x", 1000 + i)
          local r = chat.ensure_room(name)
          r.nickname, r.phase, r.following = "room-" .. i, "following", true
          local endoff = 0
          for j = 1, nmsg do
            local len, parts = 20 + rnd(281), {}
            local n = 0
            while n < len do
              local w = words[rnd(#words) + 1]
              parts[#parts + 1] = w
              n = n + #w + 1
            end
            local from = senders[rnd(8) + 1]
            endoff = endoff + 100 + n
            chat.add_received(r, endoff, 1700000000 + j * 60, chat.names[from], table.concat(parts, " "), from)
          end
        end
        chat.sel = chat.order[1]
        chat.rooms[chat.sel].unread = 0
    )LUA";
    if (luaL_dostring(luabind_test_state(), code.c_str()) != LUA_OK) {
        std::fprintf(stderr, "%s\n", lua_tostring(luabind_test_state(), -1));
        std::abort();
    }
}

void one_frame() {
    luabind_events_begin();
    luabind_net_pump();
    (void)luabind_frame(0.016);
}

long proc_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
    std::fclose(f);
    return v;
}

void finish(benchmark::State &state) {
    lua_State *L = luabind_test_state();
    state.counters["lua_KiB"] = double(lua_gc(L, LUA_GCCOUNT, 0));
    state.counters["rss_MiB"] = double(proc_kib("VmRSS")) / 1024.0;
    state.counters["hwm_MiB"] = double(proc_kib("VmHWM")) / 1024.0;
    luabind_shutdown();
    gui_test_release();
    unsetenv("VENDLE_CONFIG");
    unsetenv("VENDLE_HOST");
}

// A room of 2,000 messages, the newest at the bottom of the message area.
void BM_ChatFrameNewest(benchmark::State &state) {
    temp_dir cfg;
    start(cfg, 1, int(state.range(0)));
    one_frame();  // wraps what is visible
    for (auto _ : state) one_frame();
    finish(state);
}
BENCHMARK(BM_ChatFrameNewest)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The same room scrolled up to its oldest line: every frame walks all 2,000
// messages (their wrapping is cached after the first frame).
void BM_ChatFrameOldest(benchmark::State &state) {
    temp_dir cfg;
    start(cfg, 1, int(state.range(0)));
    lua_State *L = luabind_test_state();
    (void)luaL_dostring(L, "chat.current().scroll = 1e9");
    one_frame();  // clamps scroll to the room's wrapped lines
    (void)luaL_dostring(L, "local lh = vendle.line_height(15) "
                           "local _, h = vendle.screen() "
                           "local need = (h - (lh + 8) - ((3 * lh) // 2 + 10) - 8) // lh "
                           "chat.current().scroll = chat.current().scroll - need");
    one_frame();
    for (auto _ : state) one_frame();
    finish(state);
}
BENCHMARK(BM_ChatFrameOldest)->Arg(2000)->Unit(benchmark::kMicrosecond);

// 50 rooms of 200 messages each in the list; the first one shown.
void BM_ChatFrameRooms(benchmark::State &state) {
    temp_dir cfg;
    start(cfg, int(state.range(0)), 200);
    one_frame();
    for (auto _ : state) one_frame();
    finish(state);
}
BENCHMARK(BM_ChatFrameRooms)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
