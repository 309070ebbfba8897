// The window client end to end: the real script host running the embedded scripts,
// frames driven as the window's loop drives them (input events, network pump,
// vendle.frame), the draw list captured through the host's draw sink, against the
// real vendled and the real command-line tool.
#include <gtest/gtest.h>
#include <lua.hpp>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "embedded.h"
#include "font.h"
#include "luabind.h"
#include "support/run.h"

namespace {

// Texts drawn by the last frame.
std::vector<std::string> g_texts;

void sink_rect(void *, int, int, int, int, uint32_t) {}
void sink_text(void *, int, int, const char *text, uint32_t, int) { g_texts.emplace_back(text); }
void sink_clip(void *, int, int, int, int) {}
void sink_unclip(void *) {}
void sink_present(void *) {}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Window : public ::testing::Test {
protected:
    temp_dir cfg_;
    server_process srv_;

    void SetUp() override {
        ASSERT_TRUE(srv_.start());
        setenv("VENDLE_CONFIG", cfg_.path().c_str(), 1);
        setenv("VENDLE_HOST", srv_.address().c_str(), 1);
        static const luabind_draw_sink sink{nullptr, sink_rect, sink_text, sink_clip, sink_unclip, sink_present};
        luabind_test_set_draw_sink(&sink);
        ASSERT_EQ(font_init(vendle_embedded_font, vendle_embedded_font_len), 0);
        ASSERT_EQ(luabind_init(nullptr), 0);
    }

    void TearDown() override {
        luabind_shutdown();
        luabind_test_set_draw_sink(nullptr);
        unsetenv("VENDLE_CONFIG");
        unsetenv("VENDLE_HOST");
    }

    // One frame as the window's loop runs it, with the given input events.
    void frame(const std::function<void()> &input = {}) {
        g_texts.clear();
        luabind_events_begin();
        if (input) input();
        luabind_net_pump();
        (void)luabind_frame(0.016);
    }

    // Runs frames until pred holds (checked after each frame), at most 15 seconds.
    bool until(const std::function<bool()> &pred) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            frame();
            if (pred()) return true;
            usleep(2000);
        }
        return false;
    }

    // tostring() of a Lua expression in the host's state.
    std::string eval(const std::string &expr) {
        lua_State *L = luabind_test_state();
        if (!L) return "<no state>";
        std::string code = "return tostring(" + expr + ")";
        if (luaL_dostring(L, code.c_str()) != LUA_OK) {
            std::string err = std::string("<error: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?") + ">";
            lua_settop(L, 0);
            return err;
        }
        std::string r = lua_tostring(L, -1) ? lua_tostring(L, -1) : "<nil>";
        lua_settop(L, 0);
        return r;
    }

    bool shown(const std::string &s) {
        for (const auto &t : g_texts)
            if (t.find(s) != std::string::npos) return true;
        return false;
    }

    // Types text and presses Enter in one frame.
    void type_and_enter(const std::string &text) {
        frame([&] {
            luabind_ev_text(text.c_str());
            luabind_ev_key("return", 0);
        });
    }

    // From a fresh configuration: trust prompt, registration as nick, chat screen with
    // the inbox selected and followed.
    void boot_to_chat(const std::string &nick) {
        ASSERT_TRUE(until([&] { return eval("state.mode") == "tofu"; }));
        frame();
        EXPECT_TRUE(shown("TOFU"));
        EXPECT_TRUE(shown(srv_.fingerprint()));
        EXPECT_TRUE(shown("[T] trust and pin    [Esc] reject"));

        frame([] { luabind_ev_key("t", 0); });
        ASSERT_TRUE(until([&] { return eval("state.mode") == "register"; }));
        frame();
        EXPECT_TRUE(shown("this key is not registered yet."));
        EXPECT_NE(read_file(cfg_.file("known_servers")).find(srv_.fingerprint()), std::string::npos);

        type_and_enter(nick);
        ASSERT_TRUE(until([&] { return eval("state.mode") == "chat"; })) << eval("chat.status");
        ASSERT_TRUE(until([&] {
            return eval("chat.current() and chat.current().phase") == "following";
        })) << eval("chat.status");
        EXPECT_EQ(eval("chat.sel == vendle.public_id()"), "true");
        EXPECT_EQ(eval("vendle.config.get('nick')"), nick);
    }

    run_result cli(const temp_dir &cfg, const std::vector<std::string> &args) {
        std::vector<std::string> argv{VENDLE_BIN, "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        run_options opt;
        opt.env = srv_.client_env(cfg);
        return run_command(argv, opt);
    }
};

TEST_F(Window, BootsThroughTrustAndRegistrationToChat) {
    boot_to_chat("alice");
    frame();
    EXPECT_TRUE(shown("alice@" + srv_.address()));
    EXPECT_TRUE(shown("(no messages)"));
    // The information overlay shows both fingerprints.
    frame([] { luabind_ev_key("f2", 0); });
    frame();
    EXPECT_TRUE(shown("srv fp:  " + srv_.fingerprint()));
    EXPECT_TRUE(shown("self fp: " + eval("state.fp")));
    // Ctrl+Q ends the program.
    frame([] { luabind_ev_key("q", 1); });
    EXPECT_EQ(luabind_frame(0.016), 1);
}

TEST_F(Window, MessagesBetweenWindowAndCommandLine) {
    boot_to_chat("alice");
    const std::string alice = eval("vendle.public_id()");
    ASSERT_EQ(alice.size(), 64u);

    temp_dir bob_cfg;
    run_result r = cli(bob_cfg, {"keygen"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = cli(bob_cfg, {"whoami", "--register", "bob"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = cli(bob_cfg, {"send", alice, "hello from bob"});
    ASSERT_EQ(r.status, 0) << r.err;

    // The message arrives on the inbox connection, is stored in the cache and drawn;
    // the sender's name replaces its id once the server answered the name request.
    ASSERT_TRUE(until([&] { return shown("hello from bob") && shown("<bob>"); })) << eval("chat.status");
    const std::string cache = cfg_.path() + "/cache/" + srv_.fingerprint() + "/" + alice + "/rooms/" + alice +
                              "/messages.jsonl";
    EXPECT_NE(read_file(cache).find("\"content\":\"hello from bob\""), std::string::npos);

    // A message typed in the window reaches the room and the command-line reader.
    type_and_enter("hi from the window");
    ASSERT_TRUE(until([&] { return shown("hi from the window"); })) << eval("chat.status");
    EXPECT_EQ(eval("input.buf"), "");
    r = cli(cfg_, {"read", alice, "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("hello from bob"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hi from the window"), std::string::npos) << r.out;
}

// A lost server: the status bar says so, and the window reconnects on its own once the
// server is back (same key, same port), then follows the inbox again.
TEST_F(Window, ReconnectsAfterTheServerComesBack) {
    boot_to_chat("carol");
    const std::string alice = eval("vendle.public_id()");
    const int port = srv_.port();
    srv_.stop();
    ASSERT_TRUE(until([&] { return eval("chat.status") == "disconnected: connection lost"; }));
    frame();
    EXPECT_TRUE(shown("disconnected: connection lost"));
    EXPECT_EQ(eval("chat.ctrl_up"), "false");
    ASSERT_TRUE(srv_.start(port));
    ASSERT_TRUE(until([&] {
        return eval("chat.ctrl_up and chat.current().phase") == "following";
    })) << eval("chat.status");

    temp_dir dan_cfg;
    ASSERT_EQ(cli(dan_cfg, {"keygen"}).status, 0);
    ASSERT_EQ(cli(dan_cfg, {"whoami", "--register", "dan"}).status, 0);
    ASSERT_EQ(cli(dan_cfg, {"send", alice, "after the restart"}).status, 0);
    ASSERT_TRUE(until([&] { return shown("after the restart"); })) << eval("chat.status");
}

// Script development mode: a changed script file is run again in the same engine, and
// the application keeps its state and its connections.
TEST_F(Window, DevReloadKeepsTheSession) {
    luabind_shutdown();
    temp_dir dev;
    namespace fs = std::filesystem;
    for (const char *n : {"chat.lua", "ui.lua", "input.lua", "main.lua"})
        fs::copy_file(std::string(VENDLE_SOURCE_DIR) + "/src/scripts/" + n, dev.file(n));
    ASSERT_EQ(luabind_init(dev.path().c_str()), 0);
    boot_to_chat("erin");
    const std::string ctrl = eval("chat.ctrl");
    const std::string room_conn = eval("chat.current().conn");

    // A new modification time on ui.lua; the check runs once a second.
    struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dev.file("ui.lua").c_str(), ts, 0), 0);
    testing::internal::CaptureStderr();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end) {
        frame();
        usleep(20000);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vendle gui: lua-dev reload"), std::string::npos) << err;
    EXPECT_EQ(eval("state.mode"), "chat");
    EXPECT_EQ(eval("chat.ctrl"), ctrl);
    EXPECT_EQ(eval("chat.current().conn"), room_conn);
    EXPECT_EQ(eval("chat.current().phase"), "following");
    EXPECT_EQ(eval("vendle.net.state(chat.ctrl)"), "up");
    frame();
    EXPECT_TRUE(shown("erin@"));
}

}  // namespace
