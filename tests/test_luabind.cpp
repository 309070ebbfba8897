// Script host: the real luabind_init / events / net pump / frame path with the test
// scripts in tests/fixtures/host_*/ loaded as a development folder, and the draw list
// captured through the host's draw sink.
#include <gtest/gtest.h>
#include <SDL2/SDL.h>
#include <lua.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "embedded.h"
#include "font.h"
#include "gui.h"
#include "luabind.h"
#include "support/lua_eval.h"
#include "support/responder.h"
#include "support/run.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(VENDLE_SOURCE_DIR) + "/tests/fixtures";

// ---- draw sink ----

struct recorder {
    // Each sink call that is kept is appended as one formatted string; tests compare them joined
    // with "|" against an expected text such as "unclip|present".
    std::vector<std::string> ops;
    // Counted on every rect call, even when keep_rects is false, so AtMost200000DrawOperations can
    // count 200000 rects without storing 200000 strings.
    long rects = 0;
    long presents = 0;
    // The x of the most recent rect, or -1 before any arrives; with x=i per element it shows which
    // list position was executed last.
    int last_rect_x = -1;
    bool keep_rects = true;
};
// A single global because the sink callbacks ignore their void* argument and write here directly;
// SetUp and the tests reset it with recorder{} before the frames they check.
recorder g_rec;

// The count and last x are updated before the keep_rects check, so they stay right when formatting
// is switched off. The color is printed with %x as an unsigned 32-bit value, so a script color of
// -1 shows as ffffffff.
void rec_rect(void *, int x, int y, int w, int h, uint32_t color) {
    g_rec.rects++;
    g_rec.last_rect_x = x;
    if (!g_rec.keep_rects) return;
    char b[96];
    std::snprintf(b, sizeof b, "rect %d %d %d %d %x", x, y, w, h, color);
    g_rec.ops.push_back(b);
}
// Unlike rect, the color is printed in decimal, with the size last, so a default text reads "text
// 10 10 hi 0 15".
void rec_text(void *, int x, int y, const char *text, uint32_t color, int size) {
    g_rec.ops.push_back("text " + std::to_string(x) + " " + std::to_string(y) + " " + text + " " +
                        std::to_string(color) + " " + std::to_string(size));
}
void rec_clip(void *, int x, int y, int w, int h) {
    char b[64];
    std::snprintf(b, sizeof b, "clip %d %d %d %d", x, y, w, h);
    g_rec.ops.push_back(b);
}
void rec_unclip(void *) { g_rec.ops.push_back("unclip"); }
// Each present is both counted and listed; every frame ends with one, even when the draw list is
// empty or fails.
void rec_present(void *) {
    g_rec.presents++;
    g_rec.ops.push_back("present");
}

// The separator goes only between items, so an empty vector gives "" and one item gives it
// unchanged.
std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += (s.empty() ? "" : "|") + x;
    return s;
}

// ---- engine access ----

// Runs Lua code in the host's state; fails the test on an error.
void lua_run(const std::string &code) {
    // The host's Lua state; it is null when luabind_init failed, which FailsWithoutFrameFunction
    // checks.
    lua_State *L = luabind_test_state();
    ASSERT_NE(L, nullptr);
    if (luaL_dostring(L, code.c_str()) != LUA_OK) {
        // lua_tostring gives null when the error value is neither a string nor a number, e.g.
        // error({}), so "?" stands in.
        std::string err = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        // The stack is cleared before FAIL(), because FAIL returns from this function and the
        // error message would otherwise stay on the stack.
        lua_settop(L, 0);
        FAIL() << "lua: " << err << "\n in: " << code;
    }
    // Drops any values the chunk returned so repeated calls do not grow the stack.
    lua_settop(L, 0);
}

// Evaluates a Lua expression and returns tostring() of its value.
std::string lua_eval(const std::string &expr) {
    lua_State *L = luabind_test_state();
    // Returns a marker string instead of asserting, so the result can sit inside an EXPECT_EQ
    // comparison.
    if (!L) return "<no state>";
    return lua_eval_in(L, expr);
}

// One frame as the window runs it, with no input events.
int frame() {
    // Same order as the window loop: start a new event list, then let the network pump add its
    // events, then run the frame with dt 0.016. The return value is the quit flag: 0 normally, 1
    // once vendle.quit() has been called.
    luabind_events_begin();
    luabind_net_pump();
    return luabind_frame(0.016);
}

void write_file(const std::string &path, const std::string &text) {
    // trunc replaces any earlier content; binary writes the bytes unchanged.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Sets a file's modification time to `sec` seconds since the epoch, so a test can
// tell the reload check apart from the clock's granularity.
void set_mtime(const std::string &path, time_t sec) {
    // Access and modification times are both set to whole seconds with zero nanoseconds; flag 0
    // follows symbolic links.
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    // ASSERT in a void helper only returns from the helper; the calling test keeps running unless
    // it checks for the failure.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Fixture giving each test a fresh temporary folder whose config subfolder is passed through
// VENDLE_CONFIG, the recording draw sink, and an initialised font; TearDown shuts the host down
// after every test.
class Host : public ::testing::Test {
protected:
    std::string tmp_;

    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/vendle_luabind_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        fs::create_directory(tmp_ + "/config");
        // The host's per-user files land in the temporary folder: IdentityFunctions finds
        // config/identity there and the server tests read config/known_servers from it.
        setenv("VENDLE_CONFIG", (tmp_ + "/config").c_str(), 1);
        unsetenv("VENDLE_HOST");
        g_rec = recorder{};
        // Static, so the sink outlives SetUp while the host keeps its address; the leading nullptr
        // is a value the callbacks never read.
        static const luabind_draw_sink sink{nullptr, rec_rect, rec_text, rec_clip, rec_unclip, rec_present};
        luabind_test_set_draw_sink(&sink);
        // text_width, line_height and text drawing measure with this font, so a failed load stops
        // the test here.
        ASSERT_EQ(font_init(vendle_embedded_font, vendle_embedded_font_len), 0);
    }

    void TearDown() override {
        // Runs after every test, including those that already called luabind_shutdown themselves,
        // such as DrawListCases and the connection tests.
        luabind_shutdown();
        // Cleared so no test starts with a sink left set; DrawsOnTheWindowCanvasWithoutASink
        // relies on a null sink meaning the window canvas.
        luabind_test_set_draw_sink(nullptr);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        fs::remove_all(tmp_, ec);
    }

    // Starts the host on the basic fixture scripts.
    void start_basic() {
        // Standard error is captured across init: the basic fixture must load with status 0 and
        // print nothing at all, and the captured text is shown if the status is wrong.
        testing::internal::CaptureStderr();
        int st = luabind_init((kFixtures + "/host_basic").c_str());
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(st, 0) << err;
        ASSERT_EQ(err, "");
    }

    // Installs state.handler = function(events, dt) <body> end.
    void handler(const std::string &body) {
        // The draw cases show that the value this handler returns becomes the frame's draw list;
        // events and dt are its arguments.
        lua_run("state.handler = function(events, dt) " + body + " end");
    }

    // Copies the basic fixture into a folder of its own, for tests that edit it.
    std::string copy_basic() {
        // Tests that edit scripts work on this copy so the shared fixture files stay unchanged.
        std::string dir = tmp_ + "/scripts";
        fs::create_directory(dir);
        for (const char *n : {"chat.lua", "ui.lua", "input.lua", "main.lua"}) {
            fs::copy_file(kFixtures + "/host_basic/" + n, dir + "/" + n);
            // All copies get the fixed time 1000000000 s, so a later time of 1000000005 s, or the
            // same second with 500000000 ns, is a definite change for the reload check.
            set_mtime(dir + "/" + n, 1000000000);
        }
        return dir;
    }
};

// ---- start-up and scripts ----

TEST_F(Host, RunsScriptsInEmbedOrderAndExposesTheInterface) {
    start_basic();
    // The fixture scripts append their names to load_order, so this string is the order in which
    // the host ran them.
    EXPECT_EQ(lua_eval("load_order"), "chat,ui,input,main,");
    // 16 functions in vendle, 6 in net, 2 in config, 2 in clipboard (plus frame).
    lua_run(R"(
        local function count(t) local n = 0 for _, v in pairs(t) do if type(v) == "function" then n = n + 1 end end return n end
        counts = count(vendle) .. "," .. count(vendle.net) .. "," .. count(vendle.config) .. "," .. count(vendle.clipboard))");
    // 17 in vendle is the 16 host functions named above plus frame, which the fixture defines.
    EXPECT_EQ(lua_eval("counts"), "17,6,2,2");
    // The standard utf8, os, debug and io libraries are all opened in the host state.
    EXPECT_EQ(lua_eval("type(utf8) .. type(os.date) .. type(debug) .. type(io)"), "tablefunctiontabletable");
}

TEST_F(Host, FailsWithoutFrameFunction) {
    std::string dir = tmp_ + "/noframe";
    fs::create_directory(dir);
    // The first three scripts are trivial; main.lua removes vendle.frame, so init must fail with
    // -1, print the reason and leave no Lua state.
    for (const char *n : {"chat.lua", "ui.lua", "input.lua"}) write_file(dir + "/" + n, "x = 1\n");
    write_file(dir + "/main.lua", "vendle.frame = nil\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(luabind_init(dir.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vendle gui: lua: vendle.frame not defined\n"), std::string::npos) << err;
    EXPECT_EQ(luabind_test_state(), nullptr);
}

TEST_F(Host, MissingAndFailingDevFilesFallBackToEmbedded) {
    std::string dir = tmp_ + "/partial";
    fs::create_directory(dir);
    fs::copy_file(kFixtures + "/host_basic/main.lua", dir + "/main.lua");
    // ui.lua sets a global, then raises, to show that work done before an error is kept.
    write_file(dir + "/ui.lua", "ui_ran = true\nerror('ui broke')\n");
    testing::internal::CaptureStderr();
    // chat.lua and input.lua do not exist here, so their embedded sources run; init still returns
    // 0 despite the failing ui.lua.
    ASSERT_EQ(luabind_init(dir.c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vendle gui: lua-dev: " + dir + "/chat.lua missing, embedded used\n"), std::string::npos) << err;
    EXPECT_NE(err.find("vendle gui: lua-dev: " + dir + "/input.lua missing, embedded used\n"), std::string::npos) << err;
    // ui.lua exists, so it must not be reported as missing even though it failed.
    EXPECT_EQ(err.find("ui.lua missing"), std::string::npos) << err;
    // The failing file's error names the script; what ran before the error stays done.
    EXPECT_NE(err.find("vendle gui: ui.lua: ui.lua:2: ui broke\n"), std::string::npos) << err;
    EXPECT_EQ(lua_eval("ui_ran"), "true");
    // The directory's main.lua ran after the embedded chat, ui and input.
    EXPECT_EQ(lua_eval("load_order"), "main,");
    EXPECT_EQ(lua_eval("type(vendle.frame)"), "function");
}

TEST_F(Host, CompileErrorIsReportedAndLaterScriptsStillRun) {
    std::string dir = copy_basic();
    write_file(dir + "/chat.lua", "this is not lua\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(luabind_init(dir.c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vendle gui: chat.lua: chat.lua:1:"), std::string::npos) << err;
    EXPECT_EQ(lua_eval("load_order"), "ui,input,main,");
}

// ---- draw list ----

struct draw_case {
    // Shown through SCOPED_TRACE so a failing case can be told apart within the one test.
    const char *name;
    const char *body;  // body of the frame handler
    const char *ops;   // executed operations, joined by "|"
    const char *err;   // expected standard error ("" for none)
};

const draw_case kDrawCases[] = {
    {"text defaults", R"(return {{op="text", x=10, y=10, text="hi"}})", "text 10 10 hi 0 15|present", ""},
    {"rect odd fields",
     R"(return {{op="rect", x=1.5, y="12", w=3.0, h="4.0", color=0xff0000},
                {op="rect", x={}, y=true, w="abc", color=-1}})",
     "rect 0 12 3 4 ff0000|rect 0 0 0 0 ffffffff|present", ""},
    {"32-bit wrap", R"(return {{op="rect", x=0x100000005, y=-0x80000001, w=1, h=1, color=0x1ff0000}})",
     "rect 5 2147483647 1 1 1ff0000|present", ""},
    {"text size forms",
     R"(return {{op="text", x=0, y=0, text="a", size=20.0}, {op="text", x=0, y=0, text="b", size="21"},
                {op="text", x=0, y=0, text="c", size=7.5}, {op="text", x=0, y=0, text="d", size="big"},
                {op="text", x=0, y=0, text=42, color="255"}, {op="text", x=1, y=1, text={}},
                {op="text", x=1, y=1}})",
     "text 0 0 a 0 20|text 0 0 b 0 21|text 0 0 c 0 0|text 0 0 d 0 15|text 0 0 42 255 15|present", ""},
    {"clip and unclip", R"(return {{op="clip", x=1, y=2, w=3, h=4}, {op="unclip"}})",
     "clip 1 2 3 4|unclip|present", ""},
    {"op as number", R"(return {{op=5}, {op=1.5}})", "present",
     "vendle gui: unknown draw op '5', skip\nvendle gui: unknown draw op '1.5', skip\n"},
    {"unknown and missing op", R"(return {{op="circle"}, {x=1}, {op=true}})", "present",
     "vendle gui: unknown draw op 'circle', skip\nvendle gui: draw op #2 missing op, skip\n"
     "vendle gui: draw op #3 missing op, skip\n"},
    {"non-table element then present then rect",
     R"(return {1, {op="present"}, {op="rect", x=1, y=1, w=1, h=1, color=0}})", "present|rect 1 1 1 1 0",
     "vendle gui: draw op #1 not a table, skip\n"},
    {"list is a string", R"(return "hello")", "present", "vendle gui: draw list is string, want table\n"},
    {"list is a function", R"(return print)", "present", "vendle gui: draw list is function, want table\n"},
    {"list is nil", R"(return nil)", "present", ""},
    {"nothing returned", R"(return)", "present", ""},
    {"op names with a NUL count up to it", "return {{op=\"unclip\\0junk\"}}", "unclip|present", ""},
    // Errors raised while the host reads the list are caught like errors in vendle.frame.
    {"__len raises", R"(return setmetatable({}, {__len = function() error("no len", 0) end}))", "present",
     "vendle gui: lua error: no len\n"},
    {"__index of an element raises, after an executed op",
     R"(local bad = setmetatable({}, {__index = function(t, k) if k == "op" then error("no op", 0) end end})
        return {{op="unclip"}, bad, {op="unclip"}})",
     "unclip|present", "vendle gui: lua error: no op\n"},
    {"__index of the list supplies elements",
     R"(return setmetatable({}, {__len = function() return 2 end,
                                 __index = function(t, i) return {op="clip", x=i, y=0, w=1, h=1} end}))",
     "clip 1 0 1 1|clip 2 0 1 1|present", ""},
    {"error in frame with a table value", R"(error({}))", "present", "vendle gui: lua error: (null)\n"},
    {"error in frame with a number", R"(error(42))", "present", "vendle gui: lua error: 42\n"},
    {"quit does not stop the draw", R"(vendle.quit() return {{op="unclip"}})", "unclip|present", ""},
};

TEST_F(Host, DrawListCases) {
    for (const draw_case &c : kDrawCases) {
        SCOPED_TRACE(c.name);
        // Starting and shutting down the host for every case keeps one case's handler and globals
        // from reaching the next.
        start_basic();
        // Reset after start-up, so only the single frame below is recorded.
        g_rec = recorder{};
        handler(c.body);
        // Only the frame's own standard error is compared with the case's expected text.
        testing::internal::CaptureStderr();
        frame();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(joined(g_rec.ops), c.ops);
        EXPECT_EQ(err, c.err);
        luabind_shutdown();
    }
}

TEST_F(Host, AtMost200000DrawOperations) {
    start_basic();
    g_rec.keep_rects = false;
    // 250000 elements with a present at 200001: only the first 200000 are executed, so rects stops
    // at 200000 and the last executed rect has x=200000.
    handler(R"(local t = {} for i = 1, 250000 do t[i] = {op="rect", x=i, y=0, w=1, h=1, color=0} end
               t[200001] = {op="present"} return t)");
    testing::internal::CaptureStderr();
    frame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_rec.rects, 200000);
    EXPECT_EQ(g_rec.last_rect_x, 200000);
    // The single present is the frame's own closing present; the one in the list lies past the
    // limit and never runs.
    EXPECT_EQ(g_rec.presents, 1);  // the present at #200001 is beyond the limit
}

TEST_F(Host, ErrorsEveryFrameKeepTheLoopAlive) {
    start_basic();
    handler(R"(error("boom", 0))");
    testing::internal::CaptureStderr();
    // A handler that raises every frame still returns 0 each time: the error is printed once per
    // frame and the loop goes on.
    for (int i = 0; i < 5; i++) EXPECT_EQ(frame(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string one = "vendle gui: lua error: boom\n";
    EXPECT_EQ(err, one + one + one + one + one) << err;
    // The present happens even on frames whose script failed.
    EXPECT_EQ(g_rec.presents, 5);
    // The next frame after a fix runs normally.
    handler(R"(return {{op="unclip"}})");
    // Reset after installing the new handler so only the repaired frame's operations are compared.
    g_rec = recorder{};
    frame();
    EXPECT_EQ(joined(g_rec.ops), "unclip|present");
}

TEST_F(Host, MissingOrUnreachableFrameFunction) {
    start_basic();
    // The table is saved first so vendle can be restored later in this test.
    lua_run("saved_vendle = vendle; vendle.frame = nil");
    testing::internal::CaptureStderr();
    frame();
    frame();
    // A missing vendle.frame prints one line per frame instead of raising, and the frame is still
    // presented.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vendle gui: vendle.frame missing\nvendle gui: vendle.frame missing\n");
    EXPECT_EQ(g_rec.presents, 2);

    // A `vendle` replaced by a value that cannot be indexed is a caught error.
    lua_run("vendle = 5");
    testing::internal::CaptureStderr();
    frame();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vendle gui: lua error: "), std::string::npos) << err;
    EXPECT_EQ(g_rec.presents, 3);

    // Redefining vendle.frame takes effect at the next frame.
    lua_run("vendle = saved_vendle; vendle.frame = function() return {{op='unclip'}} end");
    g_rec = recorder{};
    frame();
    EXPECT_EQ(joined(g_rec.ops), "unclip|present");
}

TEST_F(Host, QuitFlagStaysSet) {
    start_basic();
    EXPECT_EQ(frame(), 0);
    handler("vendle.quit()");
    // vendle.quit() makes the frame return 1.
    EXPECT_EQ(frame(), 1);
    handler("");
    // A later handler that does not call quit still gets 1: the flag is never cleared.
    EXPECT_EQ(frame(), 1);
}

// ---- events ----

TEST_F(Host, EventsReachTheFrameInOrderWithTheirFields) {
    start_basic();
    // The handler writes each event as its type followed by its other fields in sorted key order,
    // so the expected string does not depend on table traversal order.
    lua_run(R"(state.handler = function(events, dt)
        local out = {}
        for i, e in ipairs(events) do
            local keys = {}
            for k in pairs(e) do if k ~= "type" then keys[#keys + 1] = k end end
            table.sort(keys)
            local parts = { e.type }
            for _, k in ipairs(keys) do parts[#parts + 1] = k .. "=" .. tostring(e[k]) end
            out[#out + 1] = table.concat(parts, " ")
        end
        seen = table.concat(out, ";")
        seen_dt = dt
        seen_list = events
    end)");
    luabind_events_begin();
    // Seven events of seven kinds in one frame; the expected string shows they keep this order and
    // shows each kind's field names, e.g. wheel input arrives as wy=-1 with x, y and button 0.
    luabind_ev_key("left shift", 4);
    luabind_ev_text("é");
    luabind_ev_ime("ka", 2);
    luabind_ev_mouse("down", 10, 20, 1, 0, 0);
    luabind_ev_mouse("wheel", 0, 0, 0, 0, -1);
    luabind_ev_resize(800, 500);
    luabind_ev_quit();
    luabind_net_pump();
    // dt is passed through unchanged and arrives as a Lua float, not an integer.
    EXPECT_EQ(luabind_frame(0.25), 0);
    EXPECT_EQ(lua_eval("seen"),
              "key key=left shift mod=4;text text=é;ime_edit cursor=2 text=ka;"
              "mouse button=1 kind=down wx=0 wy=0 x=10 y=20;mouse button=0 kind=wheel wx=0 wy=-1 x=0 y=0;"
              "resize h=500 w=800;quit");
    EXPECT_EQ(lua_eval("seen_dt"), "0.25");
    EXPECT_EQ(lua_eval("math.type(seen_dt)"), "float");
    // A new frame gets a new, empty list; a script may keep the old one.
    lua_run("old_list = seen_list");
    frame();
    EXPECT_EQ(lua_eval("seen"), "");
    EXPECT_EQ(lua_eval("#old_list"), "7");
}

// ---- the vendle functions ----

TEST_F(Host, GeneralFunctions) {
    start_basic();
    // record
    const std::string id(64, 'a');
    // The content field holds the JSON escape \n, which vendle.record decodes into a real newline.
    const std::string line = R"({"ts":1700000000,"from":")" + id + R"(","to":")" + id + R"(","content":"hi\n"})";
    lua_run("rec = vendle.record('" + line + "')");
    // ts arrives as a Lua integer, not a float.
    EXPECT_EQ(lua_eval("math.type(rec.ts) .. ' ' .. rec.ts"), "integer 1700000000");
    EXPECT_EQ(lua_eval("rec.from == string.rep('a', 64) and rec.to == rec.from"), "true");
    EXPECT_EQ(lua_eval("rec.content"), "hi\n");
    // A JSON object without the record fields gives nil.
    EXPECT_EQ(lua_eval("vendle.record('{}')"), "nil");
    // config
    EXPECT_EQ(lua_eval("vendle.config.get('nick')"), "nil");
    EXPECT_EQ(lua_eval("vendle.config.set('nick', 'alice')"), "true");
    EXPECT_EQ(lua_eval("vendle.config.get('nick')"), "alice");
    // A value containing a space is refused with false and the stored value stays "alice".
    EXPECT_EQ(lua_eval("vendle.config.set('nick', 'has space')"), "false");
    EXPECT_EQ(lua_eval("vendle.config.set('n', 12)"), "true");  // numbers are strings
    EXPECT_EQ(lua_eval("vendle.config.get('n')"), "12");
    // server
    EXPECT_EQ(lua_eval("select(1, vendle.server()) .. ':' .. select(2, vendle.server())"), "127.0.0.1:4222");
    // time
    EXPECT_EQ(lua_eval("math.type(vendle.time())"), "float");
    // vendle.time() is a float that holds a whole number.
    EXPECT_EQ(lua_eval("vendle.time() == math.floor(vendle.time())"), "true");
    // text measurement uses the font module
    EXPECT_EQ(lua_eval("vendle.text_width('abcd')"), std::to_string(font_text_width("abcd", 15)));
    EXPECT_EQ(lua_eval("vendle.text_width(1234, 30)"), std::to_string(font_text_width("1234", 30)));
    EXPECT_EQ(lua_eval("vendle.line_height()"), std::to_string(font_line_height(15)));
    EXPECT_EQ(lua_eval("vendle.line_height('20')"), std::to_string(font_line_height(20)));
    EXPECT_EQ(lua_eval("math.type(select(1, vendle.screen()))"), "integer");
    // log
    testing::internal::CaptureStderr();
    // With no argument the log line is just the prefix; a number is printed as its text.
    lua_run("vendle.log() vendle.log('x y') vendle.log(7)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lua: \nlua: x y\nlua: 7\n");
}

TEST_F(Host, ArgumentChecksRaiseToTheScript) {
    start_basic();
    struct {
        const char *call;
        const char *want;  // part of the error message
    } cases[] = {
        {"vendle.record()", "bad argument #1 to 'record'"},
        {"vendle.text_width('a', 1.5)", "bad argument #2 to 'text_width'"},
        {"vendle.set_ime_rect(1, 2, 3)", "bad argument #4 to 'set_ime_rect'"},
        {"vendle.cache_read('a', 'b', 'c', 5)", "bad argument #4 to 'cache_read'"},
        {"vendle.cache_append('a', 'b', 'c', 'x', 'l')", "bad argument #4 to 'cache_append'"},
        {"vendle.net.connect('127.0.0.1')", "bad argument #2 to 'connect'"},
        {"vendle.net.send(0)", "bad argument #2 to 'send'"},
        {"vendle.net.state('zero')", "bad argument #1 to 'state'"},
        {"vendle.config.set('k')", "bad argument #2 to 'set'"},
        {"vendle.log({})", "bad argument #1 to 'log'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        // Each call is wrapped in pcall, so an argument error comes back as false plus its message
        // instead of failing lua_run; the message must contain the "bad argument #n to 'name'"
        // fragment.
        lua_run(std::string("ok, msg = pcall(function() return ") + c.call + " end)");
        EXPECT_EQ(lua_eval("ok"), "false");
        EXPECT_NE(lua_eval("msg").find(c.want), std::string::npos) << lua_eval("msg");
    }
}

TEST_F(Host, IdentityFunctions) {
    start_basic();
    // Both queries give nil before any identity exists in the temporary config folder.
    EXPECT_EQ(lua_eval("vendle.identity_fp()"), "nil");
    EXPECT_EQ(lua_eval("vendle.public_id()"), "nil");
    lua_run("fp = vendle.ensure_identity()");
    std::string fp = lua_eval("fp");
    EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{64}"))) << fp;
    // A second ensure_identity loads the stored identity and returns the same fingerprint.
    EXPECT_EQ(lua_eval("vendle.ensure_identity()"), fp);  // loads, does not replace
    EXPECT_EQ(lua_eval("vendle.identity_fp()"), fp);
    std::string id = lua_eval("vendle.public_id()");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
    EXPECT_NE(id, fp);
    // The stored identity file is exactly 32 bytes.
    EXPECT_EQ(fs::file_size(tmp_ + "/config/identity"), 32u);

    // An identity that cannot be stored.
    fs::remove(tmp_ + "/config/identity");
    // A directory in place of the identity file makes storing fail; ensure_identity then returns
    // nil and a reason.
    fs::create_directory(tmp_ + "/config/identity");
    lua_run("r1, r2 = vendle.ensure_identity()");
    EXPECT_EQ(lua_eval("r1"), "nil");
    EXPECT_EQ(lua_eval("r2"), "cannot create identity");
}

TEST_F(Host, CacheFunctions) {
    start_basic();
    const std::string fp(64, 'f'), self(64, '5'), room(64, 'e');
    auto rec = [&](const char *content) {
        return std::string(R"({"ts":1,"from":")") + self + R"(","to":")" + room + R"(","content":")" + content + "\"}";
    };
    std::string r1 = rec("one"), r2 = rec("two"), r3 = rec("three");
    // End offsets count each record plus its newline: e1 = len(r1) + 1, e2 = e1 + len(r2) + 1, e3
    // = e2 + len(r3) + 1.
    long e1 = static_cast<long>(r1.size()) + 1, e2 = e1 + static_cast<long>(r2.size()) + 1,
         e3 = e2 + static_cast<long>(r3.size()) + 1;
    lua_run("FP, SELF, ROOM = '" + fp + "', '" + self + "', '" + room + "'");
    // An empty cache reports offset 0 for the room.
    EXPECT_EQ(lua_eval("vendle.cache_offset(FP, SELF, ROOM)"), "0");
    EXPECT_EQ(lua_eval("vendle.cache_append(FP, SELF, ROOM, " + std::to_string(e1) + ", '" + r1 + "')"), "true");
    // The end offset may be a numeric string; it is accepted like the numbers in the calls around
    // it.
    EXPECT_EQ(lua_eval("vendle.cache_append(FP, SELF, ROOM, '" + std::to_string(e2) + "', '" + r2 + "')"), "true");
    EXPECT_EQ(lua_eval("vendle.cache_append(FP, SELF, ROOM, " + std::to_string(e3) + ", '" + r3 + "')"), "true");
    // Offset 5 does not follow the cached end e3, so the append is refused.
    EXPECT_EQ(lua_eval("vendle.cache_append(FP, SELF, ROOM, 5, 'nope')"), "false");
    // A line with a NUL is no record: its parse must not stop at the NUL.
    EXPECT_EQ(lua_eval("tostring(vendle.record('" + r1 + "\\0x'))"), "nil");
    EXPECT_EQ(lua_eval("vendle.cache_append(FP, SELF, ROOM, " + std::to_string(e1 + 2) + ", '" + r1 + "\\0x')"),
              "false");
    EXPECT_EQ(lua_eval("vendle.cache_offset(FP, SELF, ROOM)"), std::to_string(e3));
    // A malformed fingerprint gives -1 rather than 0.
    EXPECT_EQ(lua_eval("vendle.cache_offset('BAD', SELF, ROOM)"), "-1");
    EXPECT_EQ(lua_eval(R"(vendle.cache_meta(FP, SELF, '{"id":"' .. ROOM .. '","name":"x"}'))"), "true");
    // Metadata without an id field is refused.
    EXPECT_EQ(lua_eval("vendle.cache_meta(FP, SELF, '{}')"), "false");

    // Every record, in order, with integer end offsets; results of fn are ignored.
    lua_run("got = {} ok = vendle.cache_read(FP, SELF, ROOM, function(off, line) "
            "got[#got + 1] = math.type(off) .. ':' .. off .. ':' .. vendle.record(line).content return false end)");
    EXPECT_EQ(lua_eval("ok"), "true");
    EXPECT_EQ(lua_eval("table.concat(got, ' ')"),
              "integer:" + std::to_string(e1) + ":one integer:" + std::to_string(e2) + ":two integer:" +
                  std::to_string(e3) + ":three");

    // A raising fn stops at that record: false, nothing printed.
    testing::internal::CaptureStderr();
    // An error raised by the callback ends the read at the second record; cache_read returns false
    // without printing anything.
    lua_run("got = {} ok = vendle.cache_read(FP, SELF, ROOM, function(off, line) "
            "got[#got + 1] = off if #got == 2 then error('stop here') end end)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lua_eval("ok"), "false");
    EXPECT_EQ(lua_eval("#got"), "2");

    // Inside fn the room is locked: cache calls on the same room fail instead of
    // waiting for ever; another room works.
    const std::string other(64, 'd');
    lua_run("OTHER = '" + other + "'");
    // Within the callback the same room's offset, append and read all fail at once; another room,
    // still empty, reports 0. The callback runs once per record, three times.
    lua_run("inner = {} ok = vendle.cache_read(FP, SELF, ROOM, function(off, line) "
            "inner[#inner + 1] = tostring(vendle.cache_offset(FP, SELF, ROOM)) .. ' ' .. "
            "tostring(vendle.cache_append(FP, SELF, ROOM, off, line)) .. ' ' .. "
            "tostring(vendle.cache_read(FP, SELF, ROOM, print)) .. ' ' .. "
            "tostring(vendle.cache_offset(FP, SELF, OTHER)) end)");
    EXPECT_EQ(lua_eval("ok"), "true");
    EXPECT_EQ(lua_eval("inner[1]"), "-1 false false 0");
    EXPECT_EQ(lua_eval("#inner"), "3");
    // The guard ends with the read.
    EXPECT_EQ(lua_eval("vendle.cache_offset(FP, SELF, ROOM)"), std::to_string(e3));

    // The callback may run in a coroutine's vendle.cache_read too.
    lua_run("co_n = 0 co = coroutine.wrap(function() return vendle.cache_read(FP, SELF, ROOM, "
            "function() co_n = co_n + 1 end) end) co_ok = co()");
    EXPECT_EQ(lua_eval("co_ok"), "true");
    EXPECT_EQ(lua_eval("co_n"), "3");
}


// ---- development reload ----

// Runs frames until standard error shows `needle` or about three seconds pass.
std::string frames_until_stderr(const std::string &needle, int max_ms = 3000) {
    std::string all;
    // max_ms / 50 frames with 50 ms pauses; standard error is captured around each frame and the
    // loop stops once the needle appears.
    for (int i = 0; i < max_ms / 50; i++) {
        testing::internal::CaptureStderr();
        frame();
        all += testing::internal::GetCapturedStderr();
        if (all.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // All captured text is returned, not just the needle, so callers can check that nothing else
    // was printed.
    return all;
}

TEST_F(Host, DevFolderReloadsWithinAboutASecond) {
    std::string dir = copy_basic();
    ASSERT_EQ(luabind_init(dir.c_str()), 0);
    lua_run("state.keep = 'kept'");
    // Frames run before the edit so state.frames, checked after the reload, must have kept
    // counting in the same state.
    for (int i = 0; i < 3; i++) frame();
    EXPECT_EQ(lua_eval("chat.loads"), "1");

    // An edit (a new modification time) reruns all four scripts in the same state.
    std::ifstream in(dir + "/main.lua");
    std::string text(std::istreambuf_iterator<char>(in), {});
    write_file(dir + "/main.lua", text + "main_version = 2\n");
    // The time moves from 1000000000 s to 1000000005 s, which the reload check must see as a
    // change.
    set_mtime(dir + "/main.lua", 1000000005);
    std::string err = frames_until_stderr("vendle gui: lua-dev reload\n");
    EXPECT_EQ(err, "vendle gui: lua-dev reload\n");
    EXPECT_EQ(lua_eval("main_version"), "2");
    EXPECT_EQ(lua_eval("load_order"), "chat,ui,input,main,chat,ui,input,main,");
    EXPECT_EQ(lua_eval("chat.loads"), "2");
    // A value set before the reload survives it: the scripts rerun in the same state, not a new
    // one.
    EXPECT_EQ(lua_eval("state.keep"), "kept");
    EXPECT_GE(std::stoi(lua_eval("state.frames")), 3);

    // Nothing changes: no further reload.
    err = frames_until_stderr("reload", 1500);
    EXPECT_EQ(err, "");

    // A second save within the same second as the first is still picked up.
    write_file(dir + "/ui.lua", "ui = ui or {}\nui_edit = 1\n");
    // Same second as the copies' 1000000000 s but 500000000 ns later, so the change is only
    // visible if nanoseconds are compared.
    struct timespec ts[2] = {{1000000000, 500000000}, {1000000000, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/ui.lua").c_str(), ts, 0), 0);
    err = frames_until_stderr("reload");
    EXPECT_EQ(err, "vendle gui: lua-dev reload\n");
    EXPECT_EQ(lua_eval("ui_edit"), "1");

    // A removed file counts as a change; its embedded source runs in its place.
    fs::remove(dir + "/chat.lua");
    err = frames_until_stderr("reload");
    EXPECT_EQ(err, "vendle gui: lua-dev reload\nvendle gui: lua-dev: " + dir +
                       "/chat.lua missing, embedded used\n");
    EXPECT_EQ(lua_eval("chat.loads"), "3");  // kept from before: the embedded chat ran
}

// ---- connections without a server of our own ----

// A loopback listener that accepts TCP connections and never answers.
struct silent_listener {
    int fd = -1;
    int port = 0;
    silent_listener() {
        // Bound to loopback port 0, so the kernel picks a free port; getsockname reads it back.
        // port stays 0 if any step fails, and tests assert on that.
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The backlog of 64 lets clients finish their TCP connect without accept ever being
        // called, so they connect but never get an answer.
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 64) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~silent_listener() { close(fd); }
};

// A loopback port with nothing listening.
int free_port() {
    // The port is read while the listener is open; the socket closes as l goes out of scope,
    // leaving that port with nothing listening.
    silent_listener l;
    return l.port;
}

TEST_F(Host, SlotsAreReusedAfterClose) {
    start_basic();
    silent_listener srv;
    ASSERT_GT(srv.port, 0);
    const std::string P = std::to_string(srv.port);
    // Connecting before an identity exists is refused with nil and a reason.
    lua_run("r1, r2 = vendle.net.connect('127.0.0.1', " + P + ")");
    EXPECT_EQ(lua_eval("r1"), "nil");
    EXPECT_EQ(lua_eval("r2"), "no identity (call ensure_identity first)");

    // 16 connections take slots 0 to 15 in order; a 17th is refused with "too many connections".
    lua_run("vendle.ensure_identity() ids = {} for i = 1, 16 do ids[i] = vendle.net.connect('127.0.0.1', " + P +
            ") end");
    EXPECT_EQ(lua_eval("table.concat(ids, ',')"), "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15");
    lua_run("r1, r2 = vendle.net.connect('127.0.0.1', " + P + ")");
    EXPECT_EQ(lua_eval("r1"), "nil");
    EXPECT_EQ(lua_eval("r2"), "too many connections");

    // The silent server never completes the handshake, so the slot stays connecting: send and
    // trust both give false.
    EXPECT_EQ(lua_eval("vendle.net.state(3)"), "connecting");
    EXPECT_EQ(lua_eval("vendle.net.send(3, 'PING\\n')"), "false");
    EXPECT_EQ(lua_eval("vendle.net.trust(3)"), "false");
    // Slot numbers outside 0..15, including a float like 1e3, act as closed slots: queries give
    // closed, nil or false and close does nothing.
    for (const char *n : {"-1", "16", "1e3"}) {
        EXPECT_EQ(lua_eval(std::string("vendle.net.state(") + n + ")"), "closed");
        EXPECT_EQ(lua_eval(std::string("vendle.net.fp(") + n + ")"), "nil");
        EXPECT_EQ(lua_eval(std::string("vendle.net.send(") + n + ", 'x')"), "false");
        EXPECT_EQ(lua_eval(std::string("vendle.net.trust(") + n + ")"), "false");
        lua_run(std::string("vendle.net.close(") + n + ")");
    }

    // The slot freed by close is the lowest free one, so the next connect gets 3 again.
    lua_run("vendle.net.close(3) st3 = vendle.net.state(3) again = vendle.net.connect('127.0.0.1', " + P + ")");
    EXPECT_EQ(lua_eval("st3"), "closed");
    EXPECT_EQ(lua_eval("again"), "3");
    // A second close of the same slot changes nothing, and slot 5 is handed out next.
    lua_run("vendle.net.close(5) vendle.net.close(5)");
    EXPECT_EQ(lua_eval("vendle.net.connect('127.0.0.1', " + P + ")"), "5");

    // Closing produces no event; the silent server keeps them connecting.
    handler("for _, e in ipairs(events) do if e.type:sub(1, 4) == 'net_' then net_seen = true end end");
    lua_run("vendle.net.close(7)");
    // Frames run after close must produce no net_ event; slot 0 is still connecting and slot 7
    // stays closed.
    for (int i = 0; i < 5; i++) frame();
    EXPECT_EQ(lua_eval("net_seen"), "nil");
    EXPECT_EQ(lua_eval("vendle.net.state(0) .. vendle.net.state(7)"), "connectingclosed");
    luabind_shutdown();  // aborts the 15 connections in use
}

TEST_F(Host, ConnectionsThatCannotStartOrFail) {
    start_basic();
    lua_run("vendle.ensure_identity()");
    // Port 70000 is outside the TCP port range, so the connect is refused at once with this
    // message.
    lua_run("r1, r2 = vendle.net.connect('127.0.0.1', 70000)");
    EXPECT_EQ(lua_eval("r1"), "nil");
    EXPECT_EQ(lua_eval("r2"), "cannot connect to 127.0.0.1:70000");

    // Nothing listens: either the start fails at once or the pump reports the refusal.
    const std::string P = std::to_string(free_port());
    lua_run("c, why = vendle.net.connect('127.0.0.1', " + P + ")");
    handler("for _, e in ipairs(events) do if e.type == 'net_closed' then "
            "closed = e.conn .. ' ' .. e.reason .. ' ' .. vendle.net.state(e.conn) end end");
    // Whether the refusal comes at once or later depends on the platform's connect, so both
    // outcomes are accepted; the later one must arrive as a net_closed event that leaves the slot
    // closed.
    if (lua_eval("c") == "nil") {
        EXPECT_EQ(lua_eval("why"), "cannot connect to 127.0.0.1:" + P);
    } else {
        for (int i = 0; i < 100 && lua_eval("closed") == "nil"; i++) frame();
        EXPECT_EQ(lua_eval("closed"), "0 connect failed (WSA 111) closed");
    }
}

// ---- connections to real servers ----

// Logs every network event into netlog (and its frame number into netframe); with
// auto_trust set, trusts every server key it is shown.
const char *kNetHandler = R"(
    netlog, netframe, frame_no = {}, {}, 0
    state.handler = function(events)
        frame_no = frame_no + 1
        for _, e in ipairs(events) do
            local s
            if e.type == "net_ready" then s = "ready " .. e.conn .. " " .. e.nick
            elseif e.type == "net_tofu" then
                s = "tofu " .. e.conn .. " " .. e.fp
                if auto_trust then vendle.net.trust(e.conn) end
            elseif e.type == "net_line" then s = "line " .. e.conn .. " " .. e.line
            elseif e.type == "net_closed" then
                s = "closed " .. e.conn .. " " .. e.reason .. " " .. vendle.net.state(e.conn)
            else s = e.type end
            netlog[#netlog + 1] = s
            netframe[#netlog] = frame_no
        end
    end)";

// Runs frames until the Lua condition holds (about five seconds at most).
bool frames_until(const std::string &cond) {
    // Checks the condition before each of up to 500 frames, 10 ms apart, and once more at the end.
    for (int i = 0; i < 500; i++) {
        if (lua_eval(cond) == "true") return true;
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lua_eval(cond) == "true";
}

// build/vendled on port 0 with its own data folder; the port and the fingerprint
// come from its first line ("vendled listening on 127.0.0.1:PORT fingerprint FP").
struct vendled_proc {
    pid_t pid = -1;
    int port = 0;
    std::string fp;
    explicit vendled_proc(const std::string &data) {
        // vendled_spawn starts the server and reports its pid, port and fingerprint.
        vendled_child c = vendled_spawn(data);
        pid = c.pid;
        port = c.port;
        fp = c.fingerprint;
    }
    void stop() {
        // pid is set to -1 after waiting, so a later stop, including the destructor's, sends no
        // further signal.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~vendled_proc() { stop(); }
};

TEST_F(Host, RealServerConnectingTofuTrustUpLinesClosed) {
    // The test is skipped rather than failed when the server binary has not been built.
    if (!fs::exists(VENDLED_BIN)) GTEST_SKIP() << "no " << VENDLED_BIN;
    start_basic();
    lua_run(kNetHandler);
    vendled_proc srv(tmp_ + "/data");
    ASSERT_GT(srv.port, 0);
    const std::string P = std::to_string(srv.port);

    lua_run("vendle.ensure_identity() c = vendle.net.connect('127.0.0.1', " + P + ")");
    EXPECT_EQ(lua_eval("c"), "0");
    EXPECT_EQ(lua_eval("vendle.net.state(0)"), "connecting");

    ASSERT_TRUE(frames_until("#netlog >= 1"));
    // The unpinned server's key first arrives as a tofu event carrying its fingerprint; the slot
    // waits in the tofu state.
    EXPECT_EQ(lua_eval("netlog[1]"), "tofu 0 " + srv.fp);
    EXPECT_EQ(lua_eval("vendle.net.state(0)"), "tofu");
    EXPECT_EQ(lua_eval("vendle.net.fp(0)"), srv.fp);
    // Without a trust call nothing more happens, so netlog stays at one entry.
    for (int i = 0; i < 3; i++) frame();  // waits for the scripts, no more events
    EXPECT_EQ(lua_eval("#netlog"), "1");
    EXPECT_EQ(lua_eval("vendle.net.trust(0)"), "true");
    // trust succeeds once; a second call finds the slot no longer waiting and gives false.
    EXPECT_EQ(lua_eval("vendle.net.trust(0)"), "false");
    EXPECT_EQ(lua_eval("vendle.net.state(0)"), "connecting");

    ASSERT_TRUE(frames_until("#netlog >= 2"));
    // ready arrives with an empty nickname because no HELLO has been sent on this connection yet.
    EXPECT_EQ(lua_eval("netlog[2]"), "ready 0 ");
    EXPECT_EQ(lua_eval("vendle.net.state(0)"), "up");
    std::ifstream pins(tmp_ + "/config/known_servers");
    std::string pinned(std::istreambuf_iterator<char>(pins), {});
    // Trusting pinned the server: known_servers now lists host:port with the fingerprint.
    EXPECT_NE(pinned.find("127.0.0.1:" + P + " " + srv.fp), std::string::npos) << pinned;

    // Lines: the scripts add the LF; replies arrive as net_line events.
    EXPECT_EQ(lua_eval("vendle.net.send(0, 'HELLO alice\\n')"), "true");
    EXPECT_EQ(lua_eval("vendle.net.send(0, 'PING\\n')"), "true");
    ASSERT_TRUE(frames_until("#netlog >= 4"));
    EXPECT_EQ(lua_eval("netlog[3] .. '|' .. netlog[4]"), "line 0 NICK alice|line 0 PONG");
    // 16385 bytes is refused while the connection stays up.
    EXPECT_EQ(lua_eval("vendle.net.send(0, string.rep('x', 16385))"), "false");
    EXPECT_EQ(lua_eval("vendle.net.send(0, '')"), "true");  // an empty record is harmless
    EXPECT_EQ(lua_eval("vendle.net.state(0)"), "up");

    // A pinned server: straight to ready, with the nickname from the greeting.
    lua_run("c2 = vendle.net.connect('127.0.0.1', " + P + ")");
    EXPECT_EQ(lua_eval("c2"), "1");
    ASSERT_TRUE(frames_until("#netlog >= 5"));
    // Pinned by the first connection, the server skips the tofu step here.
    EXPECT_EQ(lua_eval("netlog[5]"), "ready 1 alice");

    // The server goes away: one net_closed per connection, slots already free.
    srv.stop();
    ASSERT_TRUE(frames_until("#netlog >= 7"));
    // Sorted because the two net_closed events may arrive in either order and in different frames.
    lua_run("closed = {netlog[6], netlog[7]} table.sort(closed)");  // may come in two frames
    EXPECT_EQ(lua_eval("closed[1] .. '|' .. closed[2]"),
              "closed 0 connection lost closed|closed 1 connection lost closed");
    for (int i = 0; i < 3; i++) frame();
    // After those two events no further events arrive for the closed slots.
    EXPECT_EQ(lua_eval("#netlog"), "7");
    EXPECT_EQ(lua_eval("vendle.net.connect('127.0.0.1', " + P + ") ~= nil"), "true");  // slot 0 again
}

TEST_F(Host, ChangedServerKeyClosesWithTheReason) {
    if (!fs::exists(VENDLED_BIN)) GTEST_SKIP() << "no " << VENDLED_BIN;
    start_basic();
    lua_run(kNetHandler);
    vendled_proc srv(tmp_ + "/data");
    ASSERT_GT(srv.port, 0);
    const std::string P = std::to_string(srv.port);
    // A pinned fingerprint of 64 'a' characters that cannot match the server's key.
    write_file(tmp_ + "/config/known_servers", "127.0.0.1:" + P + " " + std::string(64, 'a') + "\n");
    lua_run("vendle.ensure_identity() c = vendle.net.connect('127.0.0.1', " + P + ")");
    ASSERT_TRUE(frames_until("#netlog >= 1"));
    // The mismatch closes the connection at once; the reason shows the first 16 characters of both
    // fingerprints.
    EXPECT_EQ(lua_eval("netlog[1]"), "closed 0 SERVER FINGERPRINT CHANGED for 127.0.0.1:" + P +
                                         " (pinned aaaaaaaaaaaaaaaa..., got " + srv.fp.substr(0, 16) +
                                         "...) closed");
}

TEST_F(Host, NetworkEventsFollowInputEventsSlotBySlot) {
    start_basic();
    lua_run(kNetHandler);
    lua_run("auto_trust = true vendle.ensure_identity()");
    // Each connection is told its slot number; slot 2 then gets two lines in one
    // record and slot 0 one line.
    std::atomic<int> replied{0};
    // The responder sends slot 2 one record holding two lines and slot 0 a single line, each after
    // reading the SLOT line the script sends.
    responder r([&](responder_conn &c) {
        if (!responder_handshake(c) || !responder_greet(c, "bob")) return;
        std::string line;
        if (!responder_read_line(c, &line)) return;
        if (line == "SLOT 2") responder_send_record(c, "a\nb\n");
        if (line == "SLOT 0") responder_send_line(c, "x");
        replied++;
        responder_wait_closed(c);
    });
    const std::string P = std::to_string(r.port());
    lua_run("for i = 0, 2 do vendle.net.connect('127.0.0.1', " + P + ") end");
    ASSERT_TRUE(frames_until("vendle.net.state(0) == 'up' and vendle.net.state(1) == 'up' and "
                             "vendle.net.state(2) == 'up'"));
    // netlog is cleared so only this frame's events remain; slot 2 is asked first.
    lua_run("netlog = {} vendle.net.send(2, 'SLOT 2\\n') vendle.net.send(0, 'SLOT 0\\n')");
    // Waits up to about 5 s for both replies, then 20 ms more for the bytes to reach the client
    // sockets before the single frame below.
    for (int i = 0; i < 500 && replied < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    luabind_events_begin();
    luabind_ev_key("a", 0);
    luabind_ev_quit();
    luabind_net_pump();
    EXPECT_EQ(luabind_frame(0.0), 0);
    // Input events come first, then network events by slot number, so slot 0's line precedes slot
    // 2's although slot 2 was asked first; the two lines of one record become two events.
    EXPECT_EQ(lua_eval("table.concat(netlog, '|')"), "key|quit|line 0 x|line 2 a|line 2 b");
    luabind_shutdown();  // aborts the connections; the scripts wake up closed
}

TEST_F(Host, GreetingRecordLinesLongLinesAndBadGreetings) {
    start_basic();
    lua_run(kNetHandler);
    lua_run("auto_trust = true vendle.ensure_identity()");
    std::string longline(30000, 'y');
    responder good([&](responder_conn &c) {
        if (!responder_handshake(c)) return;
        // The greeting record also carries a WELCOME line.
        responder_send_record(c, "VENDLE 2 -\nWELCOME\n");
        std::string line;
        if (!responder_read_line(c, &line)) return;
        responder_send_record(c, longline.substr(0, 16000));
        // The string(ptr, 4) constructor keeps the NUL inside "a\0b\n"; a plain literal would stop
        // at it.
        responder_send_record(c, longline.substr(16000) + "\nafter\n" + std::string("a\0b\n", 4));
        responder_wait_closed(c);
    });
    lua_run("vendle.net.connect('127.0.0.1', " + std::to_string(good.port()) + ")");
    ASSERT_TRUE(frames_until("#netlog >= 3"));
    // The line that came with the greeting follows in the next frame, with no new record.
    EXPECT_EQ(lua_eval("netlog[2] .. '|' .. netlog[3]"), "ready 0 |line 0 WELCOME");
    // The line sent with the greeting arrives one frame after ready.
    EXPECT_EQ(lua_eval("netframe[3] - netframe[2]"), "1");
    lua_run("vendle.net.send(0, 'GO\\n')");
    ASSERT_TRUE(frames_until("#netlog >= 5"));
    // The 30000-byte line spread over two records reaches the script cut to its first 25087 bytes.
    EXPECT_EQ(lua_eval("netlog[4] == 'line 0 ' .. string.rep('y', 25087)"), "true");
    EXPECT_EQ(lua_eval("netlog[5]"), "line 0 after");
    // A NUL inside a line reaches the script with the bytes after it.
    ASSERT_TRUE(frames_until("#netlog >= 6"));
    EXPECT_EQ(lua_eval("tostring(netlog[6] == 'line 0 a\\0b')"), "true");
    lua_run("vendle.net.close(0)");

    responder bad([](responder_conn &c) {
        if (!responder_handshake(c)) return;
        responder_send_line(c, "HELLO there");
        responder_wait_closed(c);
    });
    lua_run("netlog = {} vendle.net.connect('127.0.0.1', " + std::to_string(bad.port()) + ")");
    ASSERT_TRUE(frames_until("#netlog >= 2"));
    // A first line that is not a valid greeting closes the connection with that line in the
    // reason.
    EXPECT_EQ(lua_eval("netlog[2]"), "closed 0 bad greeting: HELLO there closed");
}

TEST_F(Host, SendThatWouldLeaveAHalfRecordLosesTheConnection) {
    start_basic();
    lua_run(kNetHandler);
    lua_run("auto_trust = true vendle.ensure_identity()");
    std::atomic<bool> done{false};
    responder r([&](responder_conn &c) {  // never reads after the greeting
        if (!responder_handshake(c) || !responder_greet(c)) return;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    lua_run("vendle.net.connect('127.0.0.1', " + std::to_string(r.port()) + ")");
    ASSERT_TRUE(frames_until("vendle.net.state(0) == 'up'"));
    // 16384-byte sends continue while send succeeds, since the responder never reads, or until
    // 100000 of them.
    lua_run("netlog = {} sent = 0 big = string.rep('z', 16384) "
            "while sent < 100000 and vendle.net.send(0, big) do sent = sent + 1 end");
    EXPECT_GT(std::stoi(lua_eval("sent")), 0);
    // Once sending has been refused, even a one-byte send is refused.
    EXPECT_EQ(lua_eval("vendle.net.send(0, 'x')"), "false");
    for (int i = 0; i < 3; i++) frame();
    // Usually the last record went out in part: one "connection lost", slot free.
    // If the socket filled exactly at a record's end, the stream is intact and up.
    std::string log = lua_eval("table.concat(netlog, '|')");
    std::string st = lua_eval("vendle.net.state(0)");
    if (log.empty()) {
        EXPECT_EQ(st, "up");
    } else {
        EXPECT_EQ(log, "closed 0 connection lost closed");
        EXPECT_EQ(st, "closed");
    }
    // Lets the responder's connection handler leave its wait loop.
    done = true;
}

// Without a sink the draw list lands on the window module's canvas.
TEST_F(Host, DrawsOnTheWindowCanvasWithoutASink) {
    start_basic();
    luabind_test_set_draw_sink(nullptr);
    // A 64 by 64 test canvas takes the draws once the sink is removed.
    ASSERT_EQ(gui_test_canvas(64, 64), 0);
    handler(R"(return {{op="rect", x=0, y=0, w=64, h=64, color=0x000000},
                       {op="clip", x=0, y=0, w=8, h=8},
                       {op="rect", x=0, y=0, w=20, h=20, color=0xff0000},
                       {op="unclip"},
                       {op="rect", x="30", y=30.0, w=2, h=2, color=0x00ff00},
                       {op="text", x=40, y=0, text="W", color=0x0000ff}, {op="present"}})");
    frame();
    // Inside the 8 by 8 clip the clipped rectangle's color shows; at (12,12), outside the clip,
    // the full background rectangle's color remains.
    EXPECT_EQ(gui_test_pixel(4, 4), 0xffff0000u);
    EXPECT_EQ(gui_test_pixel(12, 12), 0xff000000u);  // outside the clip
    // x="30" and y=30.0 convert like integers, so the 2 by 2 rectangle covers pixel (31,31).
    EXPECT_EQ(gui_test_pixel(31, 31), 0xff00ff00u);
    bool blue = false;
    for (int y = 0; y < 20; y++)
        for (int x = 40; x < 52; x++) blue = blue || (gui_test_pixel(x, y) & 0xff) != 0;
    EXPECT_TRUE(blue);
    gui_test_release();
}

TEST_F(Host, ClipboardGoesThroughTheWindowModule) {
    // The dummy video driver lets SDL start its video subsystem, which the clipboard calls go
    // through, without a display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    start_basic();
    lua_run("vendle.clipboard.set('copied text')");
    EXPECT_EQ(lua_eval("vendle.clipboard.get()"), "copied text");
    lua_run("vendle.clipboard.set(5)");
    // A number passed to clipboard.set is stored as its text.
    EXPECT_EQ(lua_eval("vendle.clipboard.get()"), "5");
    // The host is shut down before SDL_Quit ends the video subsystem.
    luabind_shutdown();
    gui_test_release();
    SDL_Quit();
}

}  // namespace
