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
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "embedded.h"
#include "font.h"
#include "luabind.h"
#include "support/lua_eval.h"
#include "support/responder.h"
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
        return lua_eval_in(L, expr);
    }

    bool shown(const std::string &s) { return count_shown(s) > 0; }

    // Texts of the last frame that contain s.
    int count_shown(const std::string &s) {
        int n = 0;
        for (const auto &t : g_texts)
            if (t.find(s) != std::string::npos) n++;
        return n;
    }

    // Runs Lua code in the host's state; false (with the error printed) on failure.
    bool lua(const std::string &code) {
        lua_State *L = luabind_test_state();
        if (!L) return false;
        if (luaL_dostring(L, code.c_str()) != LUA_OK) {
            ADD_FAILURE() << (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
            lua_settop(L, 0);
            return false;
        }
        lua_settop(L, 0);
        return true;
    }

    // Records what the scripts send (rec.sent) and every line the engine is handed
    // (rec.lines, "<conn> <line>"), passing both on unchanged.
    bool record_traffic() {
        return lua(R"LUA(
            rec = { sent = {}, lines = {} }
            local send, on_line = vendle.net.send, chat.on_line
            vendle.net.send = function(c, d) rec.sent[#rec.sent + 1] = d; return send(c, d) end
            chat.on_line = function(c, l) rec.lines[#rec.lines + 1] = c .. " " .. l; return on_line(c, l) end
        )LUA");
    }

    // Runs frames for about ms milliseconds.
    void frames_for(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            frame();
            usleep(10000);
        }
    }

    std::string cache_file(const std::string &server_fp, const std::string &self, const std::string &room) {
        return cfg_.path() + "/cache/" + server_fp + "/" + self + "/rooms/" + room + "/messages.jsonl";
    }

    // A new command-line identity registered as nick; returns its public id.
    std::string cli_user(const temp_dir &cfg, const std::string &nick) {
        run_result r = cli(cfg, {"keygen"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string id = r.out.substr(0, r.out.find_first_of("\r\n"));
        EXPECT_EQ(id.size(), 64u) << r.out;
        r = cli(cfg, {"whoami", "--register", nick});
        EXPECT_EQ(r.status, 0) << r.err;
        return id;
    }

    // Registers the window's own identity (made at boot) from the command line.
    std::string cli_register_self(const std::string &nick) {
        std::string id = eval("vendle.public_id()");
        run_result r = cli(cfg_, {"whoami", "--register", nick});
        EXPECT_EQ(r.status, 0) << r.err;
        return id;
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

// A room whose cache already holds messages: the window shows each once and asks the
// server only for what comes after the cache ("READ" at the cache's size), and the
// cache grows to the server's log.
TEST_F(Window, CachedRoomIsShownOnceAndOnlyTheRestIsRead) {
    const std::string alice = cli_register_self("alice");
    luabind_shutdown();
    temp_dir bob_cfg;
    cli_user(bob_cfg, "bob");
    ASSERT_EQ(cli(bob_cfg, {"send", alice, "old one"}).status, 0);
    ASSERT_EQ(cli(bob_cfg, {"send", alice, "old two"}).status, 0);
    run_result r = cli(cfg_, {"read", alice, "0"});  // human mode fills the cache
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cache = cache_file(srv_.fingerprint(), alice, alice);
    const std::string before = read_file(cache);
    ASSERT_NE(before.find("old two"), std::string::npos);
    ASSERT_EQ(cli(bob_cfg, {"send", alice, "new three"}).status, 0);

    ASSERT_EQ(luabind_init(nullptr), 0);
    ASSERT_TRUE(record_traffic());
    ASSERT_TRUE(until([&] {
        return eval("state.mode") == "chat" && eval("chat.current() and chat.current().phase") == "following";
    })) << eval("chat.status");
    ASSERT_TRUE(until([&] { return shown("new three"); }));
    for (const char *text : {"old one", "old two", "new three"}) EXPECT_EQ(count_shown(text), 1) << text;

    const std::string read_req = "READ " + alice + " " + std::to_string(before.size()) + "\n";
    EXPECT_EQ(eval("(function() local n = 0 for _, d in ipairs(rec.sent) do if d == '" +
                   read_req.substr(0, read_req.size() - 1) + "\\n' then n = n + 1 end end return n end)()"),
              "1");
    EXPECT_EQ(eval("(function() local n = 0 for _, d in ipairs(rec.sent) do if d:match('^READ ') then n = n + 1 "
                   "end end return n end)()"),
              "1");
    // One message came over the wire: the one the cache did not hold.
    EXPECT_EQ(eval("(function() local n = 0 for _, l in ipairs(rec.lines) do if l:match('^%d+ MSG ') then n = n "
                   "+ 1 end end return n end)()"),
              "1");
    const std::string after = read_file(cache);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after, read_file(srv_.data_dir() + "/logs/" + alice + ".log"));
    EXPECT_EQ(eval("#chat.current().buf"), "3");
}

// "/as" with an identity that delegated to the window's user: every connection acts as
// it. One that did not: the refusal is shown and nothing reconnects until the user acts
// (Ctrl+L, "/as" or "/self").
TEST_F(Window, ActingAsADelegatedIdentity) {
    boot_to_chat("alice");
    const std::string alice = eval("vendle.public_id()");
    temp_dir bob_cfg;
    const std::string bob = cli_user(bob_cfg, "bob");
    ASSERT_EQ(cli(bob_cfg, {"delegate", alice, "read,write"}).status, 0);
    ASSERT_EQ(cli(bob_cfg, {"send", bob, "note for bob"}).status, 0);

    type_and_enter("/as " + bob);
    EXPECT_EQ(eval("input.buf"), "");
    ASSERT_TRUE(until([&] {
        return eval("chat.effective") == bob && eval("chat.sel") == bob &&
               eval("chat.current() and chat.current().phase") == "following" && shown("note for bob");
    })) << eval("chat.status");
    EXPECT_TRUE(shown("as " + bob.substr(0, 12) + " via " + alice.substr(0, 12)));
    type_and_enter("typed as bob");
    ASSERT_TRUE(until([&] { return shown("typed as bob"); })) << eval("chat.status");
    const std::string bob_cache = read_file(cache_file(srv_.fingerprint(), bob, bob));
    EXPECT_NE(bob_cache.find("\"from\":\"" + bob + "\",\"to\":\"" + bob + "\",\"content\":\"typed as bob\""),
              std::string::npos)
        << bob_cache;

    // carol has not delegated anything to alice.
    temp_dir carol_cfg;
    const std::string carol = cli_user(carol_cfg, "carol");
    type_and_enter("/as " + carol);
    ASSERT_TRUE(until([&] { return eval("chat.status").rfind("ERR forbidden", 0) == 0; })) << eval("chat.status");
    frames_for(2600);  // longer than the reconnect back-off
    EXPECT_EQ(eval("chat.auth_failed"), "true");
    EXPECT_EQ(eval("chat.ctrl"), "nil");
    for (int i = 0; i < 16; i++) EXPECT_EQ(eval("vendle.net.state(" + std::to_string(i) + ")"), "closed") << i;
    EXPECT_TRUE(shown("ERR forbidden"));
    EXPECT_EQ(eval("chat.effective"), carol);

    // Once carol delegates, Ctrl+L tries again and is accepted.
    ASSERT_EQ(cli(carol_cfg, {"delegate", alice, "read"}).status, 0);
    frame([] { luabind_ev_key("l", 1); });
    ASSERT_TRUE(until([&] {
        return eval("chat.sel") == carol && eval("chat.current() and chat.current().phase") == "following";
    })) << eval("chat.status");
    EXPECT_EQ(eval("chat.auth_failed"), "false");

    // "/self" goes back to the login identity and its inbox.
    type_and_enter("/self");
    ASSERT_TRUE(until([&] {
        return eval("chat.effective") == "nil" && eval("chat.sel") == alice &&
               eval("chat.current() and chat.current().phase") == "following";
    })) << eval("chat.status");
    frame();
    EXPECT_TRUE(shown("alice@" + srv_.address()));
}

// A server that misbehaves on a room's read: a record that is not one, a record for
// another room, a record that does not continue the cache, and lines that mean
// nothing. The window keeps running, says what happened, stores nothing of it and
// retries the room, which the server then serves properly.
TEST_F(Window, MisbehavingServerNeverBreaksTheWindow) {
    const std::string sender(64, 'e');
    const std::string r_bad(64, '1'), r_other(64, '2'), r_gap(64, '3'), r_noise(64, '4');
    auto record = [&](const std::string &to, const std::string &text) {
        return "{\"ts\":1700000000,\"from\":\"" + sender + "\",\"to\":\"" + to + "\",\"content\":\"" + text +
               "\"}";
    };
    std::mutex mu;
    std::map<std::string, int> reads;
    responder srv([&](responder_conn &c) {
        if (!responder_handshake(c) || !responder_greet(c, "alice")) return;
        std::string line;
        while (responder_read_line(c, &line)) {
            if (line == "ROOMS") {
                for (const auto *r : {&r_bad, &r_other, &r_gap, &r_noise})
                    responder_send_line(c, "ROOM " + *r + " room" + r->substr(0, 1));
                responder_send_line(c, "END");
            } else if (line == "PING") {
                responder_send_line(c, "PONG");
            } else if (line.rfind("READ ", 0) == 0) {
                const std::string room = line.substr(5, 64);
                const bool from_zero = line.substr(70) == "0";
                int n;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    n = ++reads[room];
                }
                const std::string good = record(room, "fine-" + room.substr(0, 1));
                auto msg = [&](size_t end, const std::string &rec) {
                    responder_send_line(c, "MSG " + std::to_string(end) + " " + std::to_string(rec.size()));
                    responder_send_line(c, rec);
                };
                if (n == 1 && room == r_bad) {
                    msg(16, "not a record {]");
                } else if (n == 1 && room == r_other) {
                    const std::string rec = record(r_bad, "meant for another room");
                    msg(rec.size() + 1, rec);
                } else if (n == 1 && room == r_gap) {
                    msg(good.size() + 1 + 100, good);
                } else {
                    if (room == r_noise)
                        for (const char *noise : {"MSG x 5", "}{", "", "GARBAGE \x01 line", "MSG 1 2 3"})
                            responder_send_line(c, noise);
                    if (from_zero) msg(good.size() + 1, good);
                    responder_send_line(c, "END");
                }
            }
        }
    });

    luabind_shutdown();
    const std::string addr = "127.0.0.1:" + std::to_string(srv.port());
    setenv("VENDLE_HOST", addr.c_str(), 1);
    ASSERT_EQ(luabind_init(nullptr), 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(until([&] { return eval("state.mode") == "tofu"; }));
    frame([] { luabind_ev_key("t", 0); });
    ASSERT_TRUE(until([&] { return eval("chat.status") == "invalid message or cache write failure"; }))
        << eval("chat.status");
    frame();
    EXPECT_TRUE(shown("invalid message or cache write failure"));
    EXPECT_EQ(eval("state.mode"), "chat");

    auto room_ok = [&](const std::string &room) {
        return eval("chat.rooms['" + room + "'].phase") == "following" &&
               eval("#chat.rooms['" + room + "'].buf") == "1" &&
               eval("chat.rooms['" + room + "'].buf[1].text") == "fine-" + room.substr(0, 1);
    };
    ASSERT_TRUE(until([&] { return room_ok(r_bad) && room_ok(r_other) && room_ok(r_gap) && room_ok(r_noise); }))
        << eval("chat.status");
    const std::string me = eval("vendle.public_id()");
    for (const auto *room : {&r_bad, &r_other, &r_gap, &r_noise}) {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(reads[*room], *room == r_noise ? 1 : 2) << *room;
        EXPECT_EQ(read_file(cache_file(srv.fingerprint(), me, *room)),
                  record(*room, "fine-" + room->substr(0, 1)) + "\n");
    }
    // The first room is selected and drawn; the window still takes input.
    frame();
    EXPECT_TRUE(shown("fine-1"));
    frame([] { luabind_ev_key("j", 1); });
    frame();
    EXPECT_TRUE(shown("fine-2"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("error"), std::string::npos) << err;
}

// Events already queued for a connection the scripts close are not handed to the new
// connection that gets the same id in the same frame: here an "END" the old inbox
// connection received, which would otherwise mark the new one as following before it
// ever read (and it would then never send "FOLLOW").
TEST_F(Window, StaleEventsOfAClosedConnectionAreDropped) {
    boot_to_chat("frank");
    const std::string alice = eval("vendle.public_id()");
    const std::string room_conn = eval("chat.current().conn");
    ASSERT_TRUE(lua("vendle.net.send(chat.current().conn, 'READ ' .. chat.sel .. ' 0\\n')"));
    usleep(300000);  // the "END" is waiting on the socket; the next pump delivers it
    frame([] { luabind_ev_key("l", 1); });
    ASSERT_EQ(eval("chat.current().conn"), room_conn);  // the id was reused at once
    EXPECT_EQ(eval("chat.current().following"), "false");
    EXPECT_EQ(eval("chat.current().phase"), "connecting");

    ASSERT_TRUE(until([&] {
        return eval("chat.current().phase") == "following" && eval("vendle.net.state(chat.current().conn)") == "up";
    })) << eval("chat.status");
    temp_dir gil_cfg;
    cli_user(gil_cfg, "gil");
    ASSERT_EQ(cli(gil_cfg, {"send", alice, "live after the reconnect"}).status, 0);
    ASSERT_TRUE(until([&] { return shown("live after the reconnect"); })) << eval("chat.status");
}

// Input lines appended to the VENDLE_TEST_INPUT file while the window runs become
// input events of the next frame (what scripts/screenshots.sh drives the window with).
TEST_F(Window, ScriptedInputFileDrivesTheWindow) {
    luabind_shutdown();
    temp_dir in_dir;
    const std::string path = in_dir.file("input");
    setenv("VENDLE_TEST_INPUT", path.c_str(), 1);
    ASSERT_EQ(luabind_init(nullptr), 0);
    unsetenv("VENDLE_TEST_INPUT");
    auto append = [&](const std::string &lines) {
        std::ofstream f(path, std::ios::app);
        f << lines;
    };
    ASSERT_TRUE(until([&] { return eval("state.mode") == "tofu"; }));
    append("# trust\nkey t 0\n");
    ASSERT_TRUE(until([&] { return eval("state.mode") == "register"; }));
    // A line too long for the reader is dropped whole; the lines after it still count.
    append("text " + std::string(5000, 'x') + "\nbogus event\ntext hal\ntext -9\n\nkey return");
    frame();
    frame();
    EXPECT_EQ(eval("input.buf"), "hal-9");  // Enter not complete yet
    append(" 0\n");
    ASSERT_TRUE(until([&] { return eval("state.mode") == "chat"; })) << eval("chat.status");
    EXPECT_EQ(eval("chat.nick"), "hal-9");
    append("key q 1\n");
    frame();
    EXPECT_EQ(luabind_frame(0.016), 1);
}

}  // namespace
