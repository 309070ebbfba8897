// Window scripts (chat, ui, input, main) in a plain Lua state: the four files from
// src/scripts run in embed order against a small fake `vendle` table that records the
// connections, sends and cache calls the scripts make. Pure script logic only; the
// real host, window and server are exercised by test_window.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdint>
#include <string>

#include "support/lua_eval.h"

namespace {

const std::string kScripts = std::string(VENDLE_SOURCE_DIR) + "/src/scripts/";

// The fake host. Widths: 10 pixels per code point (characters below 32 measure
// nothing); line height 20; screen 960 x 640. Connections take the lowest free id and
// stay until closed; sends succeed up to 16384 bytes; the cache is an in-memory list
// of records per room that accepts only an append at the next end offset.
const char *kFake = R"LUA(
fake = {
  w = 960, h = 640, lh = 20, now = 1000, pub = string.rep("a", 64), self_fp = string.rep("f", 64),
  server_fp = string.rep("5", 64), used = {}, connects = 0, connect_fail = nil,
  sent = {}, closed = {}, trusted = {}, logs = {}, quit = false, clip = "",
  cache = {}, cache_fail = false, meta = {}, config = {}, ime_rect = nil,
}

function fake.sent_on(conn)
  local out = {}
  for _, s in ipairs(fake.sent) do
    if s.conn == conn then out[#out + 1] = s.data end
  end
  return table.concat(out)
end

local function width(s)
  local n = 0
  local ok = pcall(function()
    for _, c in utf8.codes(s) do if c >= 32 then n = n + 1 end end
  end)
  if not ok then n = #s end
  return n * 10
end

vendle = {
  time = function() return fake.now end,
  screen = function() return fake.w, fake.h end,
  text_width = function(s, size) return width(tostring(s)) end,
  line_height = function(size) return fake.lh end,
  set_ime_rect = function(x, y, w, h) fake.ime_rect = { x, y, w, h } end,
  ensure_identity = function() return fake.self_fp end,
  identity_fp = function() return fake.self_fp end,
  public_id = function() return fake.pub end,
  record = function(line)
    local ts, from, to, content =
      line:match('^{"ts":(%d+),"from":"(%x+)","to":"(%x+)","content":"([^"]*)"}$')
    if not ts then return nil end
    return { ts = math.tointeger(tonumber(ts)), from = from, to = to, content = content }
  end,
  cache_offset = function(fp, self, room)
    if fake.cache_fail then return -1 end
    local c = fake.cache[room]
    return c and #c > 0 and c[#c][1] or 0
  end,
  cache_read = function(fp, self, room, fn)
    if fake.cache_fail then return false end
    for _, rec in ipairs(fake.cache[room] or {}) do fn(rec[1], rec[2]) end
    return true
  end,
  cache_append = function(fp, self, room, endoff, line)
    local c = fake.cache[room] or {}
    fake.cache[room] = c
    for _, rec in ipairs(c) do
      if rec[1] == endoff then return rec[2] == line end
    end
    local last = #c > 0 and c[#c][1] or 0
    if endoff ~= last + #line + 1 then return false end
    c[#c + 1] = { endoff, line }
    return true
  end,
  cache_meta = function(fp, self, json) fake.meta[#fake.meta + 1] = json; return true end,
  server = function() return "127.0.0.1", 4222 end,
  quit = function() fake.quit = true end,
  log = function(msg) fake.logs[#fake.logs + 1] = msg end,
  net = {
    connect = function(host, port)
      if fake.connect_fail then return nil, fake.connect_fail end
      for id = 0, 15 do
        if not fake.used[id] then
          fake.used[id] = true
          fake.connects = fake.connects + 1
          return id
        end
      end
      return nil, "too many connections"
    end,
    send = function(conn, data)
      if not fake.used[conn] or #data > 16384 then return false end
      fake.sent[#fake.sent + 1] = { conn = conn, data = data }
      return true
    end,
    close = function(conn)
      if fake.used[conn] then fake.closed[#fake.closed + 1] = conn end
      fake.used[conn] = nil
    end,
    trust = function(conn) fake.trusted[#fake.trusted + 1] = conn; return true end,
    state = function(conn) return fake.used[conn] and "up" or "closed" end,
    fp = function(conn) return fake.used[conn] and fake.server_fp or nil end,
  },
  config = {
    get = function(k) return fake.config[k] end,
    set = function(k, v) fake.config[k] = v; return true end,
  },
  clipboard = { get = function() return fake.clip end, set = function(t) fake.clip = t end },
}

-- One frame with the given events; returns the draw list. As in the host, a
-- connection reported closed has its slot freed before the scripts see the event.
function run_frame(events)
  for _, ev in ipairs(events or {}) do
    if ev.type == "net_closed" then fake.used[ev.conn] = nil end
  end
  return vendle.frame(events or {}, 0.016)
end

-- The first "text" operation of a draw list whose text is s, or nil.
function find_text(list, s)
  for _, o in ipairs(list) do
    if o.op == "text" and o.text == s then return o end
  end
end

-- "x,y,color" of the text s in the draw list, or "none".
function text_at(list, s)
  local o = find_text(list, s)
  if not o then return "none" end
  return string.format("%d,%d,%x", o.x, o.y, o.color)
end

-- Whether the draw list holds the rectangle.
function has_rect(list, x, y, w, h, color)
  for _, o in ipairs(list) do
    if o.op == "rect" and o.x == x and o.y == y and o.w == w and o.h == h and o.color == color then
      return true
    end
  end
  return false
end

-- Texts of the message area's message lines, top to bottom, "|"-joined with their y.
function message_lines(list)
  local out, inside = {}, false
  for _, o in ipairs(list) do
    if o.op == "clip" then inside = o.x == 168 and o.y == 4 end
    if o.op == "unclip" then inside = false end
    if inside and o.op == "text" and o.color == 0xd8d8d8 then out[#out + 1] = o.y .. ":" .. o.text end
  end
  return table.concat(out, "|")
end

-- A record line as the server sends it.
function rec(ts, from, to, content)
  return string.format('{"ts":%d,"from":"%s","to":"%s","content":"%s"}', ts, from, to, content)
end

-- Delivers a message with its header on a room connection, continuing the log at
-- `prev` (the previous end offset); returns the new end offset.
function deliver(conn, prev, line)
  local e = prev + #line + 1
  run_frame({
    { type = "net_line", conn = conn, line = string.format("MSG %d %d", e, #line) },
    { type = "net_line", conn = conn, line = line },
  })
  return e
end
)LUA";

// Brings the engine to a registered user in mode "chat" with one listed room
// ROOM (connection 1, reading done, following) and the control connection 0.
const char *kChatReady = R"LUA(
ROOM = string.rep("b", 64)
PEER = string.rep("c", 64)
run_frame({ { type = "net_ready", conn = 0, nick = "me" } })
run_frame({
  { type = "net_line", conn = 0, line = "ROOM " .. ROOM .. " general" },
  { type = "net_line", conn = 0, line = "END" },
})
run_frame({ { type = "net_ready", conn = 1, nick = "me" } })
run_frame({ { type = "net_line", conn = 1, line = "END" } })
fake.sent = {}
)LUA";

class Scripts : public ::testing::Test {
protected:
    lua_State *L = nullptr;

    void SetUp() override {
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
        run(kFake);
        for (const char *name : {"chat.lua", "ui.lua", "input.lua", "main.lua"}) {
            std::string path = kScripts + name;
            ASSERT_EQ(luaL_dofile(L, path.c_str()), LUA_OK) << lua_tostring(L, -1);
        }
        // The first frame's keepalive pass, before anything is connected.
        run("run_frame({})");
    }

    void TearDown() override {
        if (L) lua_close(L);
    }

    // Runs a chunk; a Lua error fails the test.
    void run(const std::string &code) {
        if (luaL_dostring(L, code.c_str()) != LUA_OK) {
            std::string err = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            lua_settop(L, 0);
            ADD_FAILURE() << "lua: " << err << "\nin: " << code;
            return;
        }
        lua_settop(L, 0);
    }

    // tostring() of a Lua expression, or "<error: ...>".
    std::string eval(const std::string &expr) {
        return lua_eval_in(L, expr);
    }
};

TEST_F(Scripts, BootConnectsTheControlConnectionOnce) {
    EXPECT_EQ(eval("state.booted"), "true");
    EXPECT_EQ(eval("state.fp"), std::string(64, 'f'));
    EXPECT_EQ(eval("chat.host .. ':' .. chat.port"), "127.0.0.1:4222");
    EXPECT_EQ(eval("chat.ctrl"), "0");
    EXPECT_EQ(eval("state.mode"), "connect");
    // A reload keeps every table and does not boot again.
    run("chat.status = 'kept'; input.buf = 'typing'");
    for (const char *name : {"chat.lua", "ui.lua", "input.lua", "main.lua"}) {
        std::string path = kScripts + name;
        ASSERT_EQ(luaL_dofile(L, path.c_str()), LUA_OK) << lua_tostring(L, -1);
    }
    EXPECT_EQ(eval("fake.connects"), "1");
    EXPECT_EQ(eval("chat.status"), "kept");
    EXPECT_EQ(eval("input.buf"), "typing");
    EXPECT_EQ(eval("type(vendle.frame)"), "function");
}

// Wrapping at 10 pixels per character: chunks joined by "|".
TEST_F(Scripts, WrapTable) {
    struct {
        const char *text;
        int first, cont;
        const char *want;
    } cases[] = {
        {"abcdefgh", 50, 50, "abcde|fgh"},                 // a word longer than the line breaks hard
        {"hello world foo", 80, 80, "hello|world|foo"},    // the space at a break belongs to neither line
        {" abcdef", 50, 50, " abcd|ef"},                    // only space first in the chunk: hard break
        {"abcdefghij", 30, 50, "abc|defgh|ij"},            // first line narrower
        {"a\n\n", 100, 100, "a"},                          // two trailing newlines dropped
        {"a\n\n\n", 100, 100, "a|"},                       // a third one gives an empty line
        {"", 100, 100, ""},                                // one empty chunk
        {"a\nb", 100, 100, "a|b"},                         // paragraphs
        {"ab\ncdefg", 20, 40, "ab|cdef|g"},                // later paragraphs use cont
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 20, 20, "\xc3\xa9\xc3\xa9|\xc3\xa9"}, // code points, not bytes
        {"ab cd ef", 50, 50, "ab|cd ef"},                 // the space that overflows breaks at the earlier one
        {"ab c defgh", 50, 50, "ab c|defgh"},
        {"abcdef", 5, 5, "a|b|c|d|e|f"},                  // a character wider than the line
    };
    for (const auto &c : cases) {
        lua_pushstring(L, c.text);
        lua_setglobal(L, "T");
        std::string got = eval("table.concat(ui.wrap({ text = T }, " + std::to_string(c.cont) + ", " +
                               std::to_string(c.first) + "), '|')");
        EXPECT_EQ(got, c.want) << "text '" << c.text << "' first " << c.first << " cont " << c.cont;
    }
    // The wrap is kept per pair of widths and recomputed for another pair.
    run("M = { text = 'abc def' }; ui.wrap(M, 40, 40); M.text = 'zzzzzzzzz'");
    EXPECT_EQ(eval("table.concat(ui.wrap(M, 40, 40), '|')"), "abc|def");
    EXPECT_EQ(eval("table.concat(ui.wrap(M, 50, 40), '|')"), "zzzz|zzzzz");
}

TEST_F(Scripts, NickColours) {
    auto want = [](const std::string &nick) {
        uint32_t h = 0;
        for (unsigned char b : nick) h = (h * 31 + b) & 0x7fffffff;
        const uint32_t palette[] = {0x6cb6ff, 0xff9e64, 0x9ece6a, 0xf7768e, 0xbb9af7, 0x4fd6be, 0xffc777, 0x7aa2f7};
        return palette[h % 8];
    };
    EXPECT_EQ(eval("ui.nick_color('abc')"), std::to_string(0x9ece6a));
    EXPECT_EQ(eval("ui.nick_color('')"), std::to_string(0x6cb6ff));
    for (const char *nick : {"a", "alice", "bob_the-builder", "\xc3\xa9t\xc3\xa9", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
        lua_pushstring(L, nick);
        lua_setglobal(L, "N");
        EXPECT_EQ(eval("ui.nick_color(N)"), std::to_string(want(nick))) << nick;
    }
}

// Editing keys: each case starts from buf/cursor, runs Lua steps, and checks the
// buffer (with "|" marking the cursor) and the result of the last on_key.
TEST_F(Scripts, InputEditing) {
    struct {
        const char *buf;
        int cursor;
        const char *steps;
        const char *want;
    } cases[] = {
        {"a\xc3\xa9", 4, "input.on_key('backspace', 0)", "a|"},
        {"a\xc3\xa9" "b", 2, "input.on_key('delete', 0)", "a|b"},
        {"ab", 1, "input.on_key('left', 0)", "|ab"},
        {"ab", 3, "input.on_key('right', 0)", "ab|"},
        {"ab", 1, "input.on_key('backspace', 0)", "|ab"},
        {"ab", 3, "input.on_key('delete', 0)", "ab|"},
        {"", 1, "fake.clip = 'x\\r\\ny'; input.on_key('v', 1)", "x\ny|"},
        {"", 1, "fake.clip = 'x\\ry'; input.on_key('v', 8)", "x\ny|"},
        {"", 1, "fake.clip = 'x'; input.on_key('v', 0)", "|"},   // plain v is a text event, not a paste
        {"hello world", 7, "input.on_key('u', 1)", "|world"},
        {"l1\nl2", 3, "input.on_key('home', 0)", "|l1\nl2"},
        {"l1\nl2", 2, "input.on_key('end', 0)", "l1\nl2|"},
        {"abc", 2, "input.on_key('e', 1)", "abc|"},
        {"abc", 3, "input.on_key('a', 1 + 4)", "|abc"},
        {"abc", 3, "input.on_key('a', 2)", "ab|c"},               // Alt+A does nothing
        {"ab", 3, "input.on_key('return', 4)", "ab\n|"},
        {"ab", 2, "input.on_key('return', 1)", "a\n|b"},
        {"ab", 2, "input.on_text('\\xc3\\xa9')", "a\xc3\xa9|b"},
        {"ab", 2, "input.on_text('x\\r\\n')", "ax\n|b"},
    };
    for (const auto &c : cases) {
        lua_pushstring(L, c.buf);
        lua_setglobal(L, "B");
        run("input.reset(); input.buf = B; input.cursor = " + std::to_string(c.cursor) + "; " + c.steps);
        EXPECT_EQ(eval("input.buf:sub(1, input.cursor - 1) .. '|' .. input.buf:sub(input.cursor)"), c.want)
            << "steps: " << c.steps;
    }
    // Enter alone submits and leaves the buffer; on an empty buffer too.
    run("input.reset(); input.buf = 'hi'; input.cursor = 3");
    EXPECT_EQ(eval("input.on_key('return', 0)"), "submit");
    EXPECT_EQ(eval("input.buf"), "hi");
    run("input.reset()");
    EXPECT_EQ(eval("input.on_key('return', 0)"), "submit");
    EXPECT_EQ(eval("select('#', input.on_key('escape', 0))"), "0");
    // Composition: an empty update clears it without touching buf; a commit replaces it;
    // reset forgets it and the scroll.
    run("input.reset(); input.buf = 'ab'; input.on_ime('ka', 2)");
    EXPECT_EQ(eval("input.ime.text"), "ka");
    run("input.on_ime('', 0)");
    EXPECT_EQ(eval("input.ime"), "nil");
    EXPECT_EQ(eval("input.buf"), "ab");
    run("input.on_ime('ka', 2); input.on_text('K')");
    EXPECT_EQ(eval("input.ime"), "nil");
    EXPECT_EQ(eval("input.buf"), "Kab");
    run("input.on_ime('x', 1); input.view_x = 40; input.reset()");
    EXPECT_EQ(eval("tostring(input.ime) .. input.view_x .. input.cursor .. '[' .. input.buf .. ']'"), "nil01[]");
}

TEST_F(Scripts, Utf8Steps) {
    // "a", a 2-byte, a 3-byte and a 4-byte character, "b".
    run("input.reset(); input.insert_text('a\\xc3\\xa9\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80b')");
    EXPECT_EQ(eval("input.cursor"), "12");
    std::string left;
    for (int i = 0; i < 7; i++) {
        run("input.move(-1)");
        left += eval("input.cursor") + " ";
    }
    EXPECT_EQ(left, "11 7 4 2 1 1 1 ");
    std::string right;
    for (int i = 0; i < 7; i++) {
        run("input.move(1)");
        right += eval("input.cursor") + " ";
    }
    EXPECT_EQ(right, "2 4 7 11 12 12 12 ");
    // Backspace and Delete remove whole characters.
    run("input.cursor = 11; input.backspace()");
    EXPECT_EQ(eval("#input.buf .. ' ' .. input.cursor"), "7 7");
    run("input.cursor = 2; input.del()");
    EXPECT_EQ(eval("#input.buf .. ' ' .. input.cursor"), "5 2");
}

TEST_F(Scripts, PageSizeFollowsTheMessageArea) {
    run(kChatReady);
    ASSERT_EQ(eval("state.mode"), "chat");
    struct {
        int h;
        const char *want;
    } cases[] = {{640, "27"}, {240, "7"}, {60, "1"}};
    for (const auto &c : cases) {
        run("fake.h = " + std::to_string(c.h) + "; chat.current().scroll = 0");
        run("run_frame({ { type = 'key', key = 'pageup', mod = 0 } })");
        EXPECT_EQ(eval("chat.current().scroll"), c.want) << "height " << c.h;
    }
    run("fake.h = 640; chat.current().scroll = 30; run_frame({ { type = 'key', key = 'pagedown', mod = 0 } })");
    EXPECT_EQ(eval("chat.current().scroll"), "3");
    run("run_frame({ { type = 'key', key = 'pagedown', mod = 0 } })");
    EXPECT_EQ(eval("chat.current().scroll"), "0");
    // The wheel: three lines per notch, away from the user is older.
    run("run_frame({ { type = 'mouse', kind = 'wheel', x = 0, y = 0, button = 0, wx = 0, wy = 2 } })");
    EXPECT_EQ(eval("chat.current().scroll"), "6");
}

TEST_F(Scripts, InboxAndRoomOrdering) {
    run(R"LUA(
      ME = fake.pub
      P1 = string.rep("1", 64)
      P9 = string.rep("9", 64)
      inbox = chat.ensure_room(ME)
      chat.add_received(inbox, 300, 20, "x", "r300", P1)
      chat.add_received(inbox, 100, 10, "x", "r100", P1)
      chat.add_received(inbox, 200, 20, "x", "r200", P9)
      chat.add_received(inbox, 200, 20, "x", "dup", P9)   -- same end offset: ignored
      -- sent-history entries through a query on connection 5
      fake.used[5] = true
      chat.sent_conns[5] = { peer = P1, room = inbox }
      chat.on_line(5, "MSG 50 " .. #rec(20, ME, P1, "s-low"))
      chat.on_line(5, rec(20, ME, P1, "s-low"))
      chat.on_line(5, "MSG 90 " .. #rec(20, ME, P9, "x"))
      chat.on_line(5, rec(20, ME, P9, "x"))              -- wrong correspondent
      function texts(r)
        local t = {}
        for _, m in ipairs(r.buf) do t[#t + 1] = m.text end
        return table.concat(t, " ")
      end
    )LUA");
    // Same time stamp: the sent entry's key (its correspondent "111...") sorts before the
    // inbox name "aaa..."; received entries with equal keys by end offset.
    EXPECT_EQ(eval("texts(inbox)"), "r100 s-low r200 r300");
    EXPECT_EQ(eval("chat.status"), "invalid sent history");
    EXPECT_EQ(eval("chat.sent_conns[5]"), "nil");
    EXPECT_EQ(eval("fake.closed[1]"), "5");
    EXPECT_EQ(eval("inbox.unread"), "3");     // sent history does not count
    // Another room keeps end-offset order.
    run(R"LUA(
      other = chat.ensure_room(string.rep("b", 64))
      chat.add_received(other, 10, 5, "x", "a", P1)
      chat.add_received(other, 30, 1, "x", "c", P1)
      chat.add_received(other, 20, 9, "x", "b", P1)
    )LUA");
    EXPECT_EQ(eval("texts(other)"), "a b c");
    EXPECT_EQ(eval("other.newest_end"), "30");
    // At most 2000 messages: the oldest leaves, with its end offset.
    run("for i = 1, 2001 do chat.add_received(other, 100 + i, i, 'x', 't', P1) end");
    EXPECT_EQ(eval("#other.buf"), "2000");
    EXPECT_EQ(eval("other.buf[1].endoff"), "102");
    EXPECT_EQ(eval("other.ends[10]"), "nil");
}

TEST_F(Scripts, ControlConnectionRoomListAndFollow) {
    run(R"LUA(
      ROOM = string.rep("b", 64)
      SENDER = string.rep("c", 64)
      line = rec(7, SENDER, ROOM, "cached")
      fake.cache[ROOM] = { { #line + 1, line } }
      run_frame({ { type = "net_ready", conn = 0, nick = "me" } })
    )LUA");
    EXPECT_EQ(eval("fake.sent_on(0)"), "ROOMS\n");
    EXPECT_EQ(eval("chat.registered and chat.ctrl_up"), "true");
    EXPECT_EQ(eval("state.server_fp"), std::string(64, '5'));
    run(R"LUA(
      run_frame({
        { type = "net_line", conn = 0, line = "ROOM " .. ROOM .. " general room" },
        { type = "net_line", conn = 0, line = "END" },
      })
    )LUA");
    EXPECT_EQ(eval("state.mode"), "chat");
    EXPECT_EQ(eval("chat.rooms[ROOM].nickname"), "general room");
    EXPECT_EQ(eval("chat.sel == ROOM"), "true");
    EXPECT_EQ(eval("chat.rooms[ROOM].phase"), "connecting");
    EXPECT_EQ(eval("chat.rooms[ROOM].conn"), "1");
    run("run_frame({ { type = 'net_ready', conn = 1, nick = 'me' } })");
    // The cache is loaded and the read resumes after it.
    EXPECT_EQ(eval("fake.sent_on(1)"), "READ " + std::string(64, 'b') + " " + eval("#line + 1") + "\n");
    EXPECT_EQ(eval("#chat.rooms[ROOM].buf .. ' ' .. chat.rooms[ROOM].buf[1].nick"), "1 " + std::string(64, 'c'));
    // The same message again in the read reply is shown once; the END starts following.
    run(R"LUA(
      run_frame({
        { type = "net_line", conn = 1, line = "MSG " .. (#line + 1) .. " " .. #line },
        { type = "net_line", conn = 1, line = line },
        { type = "net_line", conn = 1, line = "END" },
      })
    )LUA");
    EXPECT_EQ(eval("#chat.rooms[ROOM].buf"), "1");
    EXPECT_EQ(eval("chat.rooms[ROOM].phase"), "following");
    // A sender first met in the server's reply gets a name request; one met only in
    // the cache did not.
    EXPECT_EQ(eval("fake.sent_on(0)"), "ROOMS\nMETAFILE " + std::string(64, 'b') + "\nMETA " + std::string(64, 'c') + "\n");
    EXPECT_EQ(eval("fake.sent_on(1):match('FOLLOW %x+ %d+\\n$')"), "FOLLOW " + std::string(64, 'b') + " " + eval("#line + 1") + "\n");
    // A live message is stored after the cache; INFO renames the sender everywhere and
    // drops the wraps made for the old name.
    run("fake.sent = {}; E2 = deliver(1, #line + 1, rec(8, SENDER, ROOM, 'live'))");
    EXPECT_EQ(eval("fake.sent_on(0)"), "");
    EXPECT_EQ(eval("#fake.cache[ROOM] .. ' ' .. #chat.rooms[ROOM].buf"), "2 2");
    run("ui.wrap(chat.rooms[ROOM].buf[1], 100, 100)");
    run("chat.on_line(0, 'INFO ' .. SENDER .. ' user owner 0 carol')");
    EXPECT_EQ(eval("chat.rooms[ROOM].buf[1].nick .. chat.rooms[ROOM].buf[2].nick"), "carolcarol");
    EXPECT_EQ(eval("chat.rooms[ROOM].buf[1].wrap"), "nil");
    // Sending goes on the control connection as one record.
    run("fake.sent = {}; input.buf = 'hi there'; input.cursor = 9; run_frame({ { type = 'key', key = 'return', mod = 0 } })");
    EXPECT_EQ(eval("fake.sent_on(0)"), "SEND " + std::string(64, 'b') + " 8\nhi there");
    EXPECT_EQ(eval("input.buf"), "");
    // Too long for one send: nothing goes out and the text stays.
    run("fake.sent = {}; input.buf = string.rep('x', 16384); input.cursor = 1; run_frame({ { type = 'key', key = 'return', mod = 0 } })");
    EXPECT_EQ(eval("#fake.sent .. ' ' .. #input.buf"), "0 16384");
}

// A bad record on a room connection: the status says so, the room's connection is
// closed at once, the cache is untouched, and the room is retried after the back-off.
TEST_F(Scripts, BadRoomRecordsCloseTheRoomAndRetry) {
    struct {
        const char *name;
        const char *deliver;   // Lua statements run on a following room (connection 1)
    } cases[] = {
        {"malformed", "run_frame({ { type = 'net_line', conn = 1, line = 'MSG 5 4' }, "
                      "{ type = 'net_line', conn = 1, line = 'junk' } })"},
        {"wrong length", "local l = rec(1, PEER, ROOM, 'x'); run_frame({ { type = 'net_line', conn = 1, "
                         "line = 'MSG ' .. (#l + 1) .. ' ' .. (#l + 3) }, { type = 'net_line', conn = 1, line = l } })"},
        {"wrong room", "deliver(1, 0, rec(1, PEER, string.rep('d', 64), 'x'))"},
        {"gap in the cache", "deliver(1, 100, rec(1, PEER, ROOM, 'x'))"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        run(kChatReady);
        ASSERT_EQ(eval("chat.rooms[ROOM].phase"), "following");
        // A reconnect attempt was made a moment ago: the back-off runs until 2001.
        run("fake.now = 2000; state.reconnect_at = 2001");
        run(c.deliver);
        EXPECT_EQ(eval("chat.status"), "invalid message or cache write failure");
        EXPECT_EQ(eval("fake.closed[1]"), "1");
        EXPECT_EQ(eval("chat.rooms[ROOM].conn"), "nil");
        EXPECT_EQ(eval("chat.by_conn[1]"), "nil");
        EXPECT_EQ(eval("chat.rooms[ROOM].phase .. ' ' .. tostring(chat.rooms[ROOM].following)"), "idle false");
        EXPECT_EQ(eval("#chat.rooms[ROOM].buf"), "0");
        EXPECT_EQ(eval("fake.cache[ROOM] and #fake.cache[ROOM] or 0"), "0");
        // The room is reopened once the back-off has passed, and reads from the cache
        // offset again.
        run("run_frame({})");
        EXPECT_EQ(eval("chat.rooms[ROOM].conn"), "nil");
        run("fake.now = 2001; run_frame({})");
        EXPECT_EQ(eval("chat.rooms[ROOM].phase .. ' ' .. chat.rooms[ROOM].conn"), "connecting 1");
        EXPECT_EQ(eval("state.reconnect_at"), "2003");
        run("fake.sent = {}; run_frame({ { type = 'net_ready', conn = 1, nick = 'me' } })");
        EXPECT_EQ(eval("fake.sent_on(1)"), "READ " + std::string(64, 'b') + " 0\n");
    }
}

TEST_F(Scripts, CacheFailureAndRoomErrors) {
    run(R"LUA(
      ROOM = string.rep("b", 64)
      fake.cache_fail = true
      run_frame({ { type = "net_ready", conn = 0, nick = "me" } })
      run_frame({
        { type = "net_line", conn = 0, line = "ROOM " .. ROOM .. " general" },
        { type = "net_line", conn = 0, line = "END" },
      })
      fake.now = 5000
      run_frame({ { type = "net_ready", conn = 1, nick = "me" } })
    )LUA");
    EXPECT_EQ(eval("chat.status"), "cache read failure");
    EXPECT_EQ(eval("fake.sent_on(1)"), "");
    EXPECT_EQ(eval("fake.closed[1]"), "1");
    // An early ERR on the reopened room ends that attempt too; one after FOLLOW does not.
    run("fake.cache_fail = false; run_frame({ { type = 'net_ready', conn = 1, nick = 'me' } })");
    ASSERT_EQ(eval("chat.rooms[ROOM].phase"), "reading");
    run("run_frame({ { type = 'net_line', conn = 1, line = 'ERR no such room' } })");
    EXPECT_EQ(eval("chat.status"), "ERR no such room");
    EXPECT_EQ(eval("chat.rooms[ROOM].conn"), "nil");
    run("fake.now = 5010; run_frame({})");
    ASSERT_EQ(eval("chat.rooms[ROOM].conn"), "1");
    run("run_frame({ { type = 'net_ready', conn = 1, nick = 'me' } }); run_frame({ { type = 'net_line', conn = 1, line = 'END' } })");
    run("run_frame({ { type = 'net_line', conn = 1, line = 'ERR slow down' } })");
    EXPECT_EQ(eval("chat.status"), "ERR slow down");
    EXPECT_EQ(eval("chat.rooms[ROOM].phase"), "following");
    // A lost room connection: status, idle, reconnect two seconds later.
    run("run_frame({ { type = 'net_closed', conn = 1, reason = 'connection lost' } })");
    EXPECT_EQ(eval("chat.status"), "disconnected: connection lost");
    EXPECT_EQ(eval("chat.rooms[ROOM].phase"), "idle");
    EXPECT_EQ(eval("state.reconnect_at"), "5012");
    run("fake.now = 5011; run_frame({})");
    EXPECT_EQ(eval("chat.rooms[ROOM].conn"), "nil");
    run("fake.now = 5012; run_frame({})");
    EXPECT_EQ(eval("chat.rooms[ROOM].conn"), "1");
}

// Events of a connection that the scripts closed earlier in the same frame never reach
// the new connection that took over its id.
TEST_F(Scripts, StaleEventsOfAReusedIdAreDropped) {
    run(kChatReady);
    run(R"LUA(
      run_frame({
        { type = "key", key = "l", mod = 1 },                        -- Ctrl+L: close all, reopen 0 and 1
        { type = "net_line", conn = 1, line = "MSG 5 4" },           -- old room connection
        { type = "net_ready", conn = 0, nick = "" },                 -- old control connection
        { type = "net_closed", conn = 1, reason = "connection lost" },
      })
    )LUA");
    // The host had already freed slot 1 (its net_closed is in the list), so only the
    // control connection was still open to close; both ids are handed out again.
    EXPECT_EQ(eval("#fake.closed .. fake.closed[1]"), "10");
    EXPECT_EQ(eval("chat.ctrl .. ' ' .. chat.rooms[ROOM].conn"), "0 1");
    EXPECT_EQ(eval("chat.rooms[ROOM].pending"), "nil");
    EXPECT_EQ(eval("chat.ctrl_up"), "false");
    EXPECT_EQ(eval("chat.want_register"), "false");
    EXPECT_EQ(eval("chat.rooms[ROOM].phase"), "connecting");
    EXPECT_EQ(eval("chat.status"), "reconnecting...");
    // The next frame's events are the new connections'.
    run("run_frame({ { type = 'net_ready', conn = 1, nick = 'me' } })");
    EXPECT_EQ(eval("chat.rooms[ROOM].phase"), "reading");
}

// The host frees a failed connection's id before the scripts see its "net_closed".
// When an earlier event of the same frame opens a connection (here the room-list
// "END" opening the third room), that connection gets the id: the lost room is
// cleaned up then, and the queued "net_closed" does not hit the new connection.
TEST_F(Scripts, HostFreedIdReusedWithinTheFrame) {
    run(kChatReady);
    run(R"LUA(
      ROOM2, ROOM3 = string.rep("d", 64), string.rep("e", 64)
      run_frame({ { type = "net_line", conn = 0, line = "ROOM " .. ROOM2 .. " second" },
                  { type = "net_line", conn = 0, line = "END" } })
      run_frame({ { type = "net_ready", conn = 2, nick = "me" } })
      run_frame({ { type = "net_line", conn = 2, line = "END" } })
      fake.connect_fail = "busy"             -- the third room is listed but cannot connect
      run_frame({ { type = "net_line", conn = 0, line = "ROOM " .. ROOM3 .. " third" },
                  { type = "net_line", conn = 0, line = "END" } })
      fake.connect_fail = nil
      fake.now = fake.now + 10               -- past the reconnect back-off
    )LUA");
    ASSERT_EQ(eval("chat.rooms[ROOM2].conn .. chat.rooms[ROOM2].phase"), "2following");
    ASSERT_EQ(eval("tostring(chat.rooms[ROOM3].conn)"), "nil");
    run(R"LUA(
      run_frame({ { type = "net_line", conn = 0, line = "END" },
                  { type = "net_closed", conn = 2, reason = "connection lost" } })
    )LUA");
    EXPECT_EQ(eval("chat.rooms[ROOM3].conn .. chat.rooms[ROOM3].phase"), "2connecting");
    EXPECT_EQ(eval("chat.by_conn[2] == chat.rooms[ROOM3]"), "true");
    EXPECT_EQ(eval("chat.status"), "disconnected: connection lost");
    // The lost room was reopened by the reconnect at the end of the frame; no slot is
    // held by a connection the engine has forgotten.
    EXPECT_EQ(eval("chat.rooms[ROOM2].conn .. chat.rooms[ROOM2].phase"), "3connecting");
    EXPECT_EQ(eval("(function() local n = 0 for id in pairs(fake.used) do "
                   "if id ~= chat.ctrl and not chat.by_conn[id] then n = n + 1 end end return n end)()"),
              "0");
}

TEST_F(Scripts, IdentitySwitchAndRefusal) {
    run(kChatReady);
    const std::string other(64, 'e');
    run("OTHER = string.rep('e', 64)");
    EXPECT_EQ(eval("chat.send_text('/as ' .. string.rep('e', 63))"), "false");
    EXPECT_EQ(eval("chat.ctrl"), "0");
    EXPECT_EQ(eval("chat.send_text('/as ' .. OTHER)"), "true");
    EXPECT_EQ(eval("chat.effective == OTHER"), "true");
    EXPECT_EQ(eval("#chat.order .. tostring(chat.sel) .. tostring(chat.rooms_loaded)"), "0nilfalse");
    EXPECT_EQ(eval("chat.ctrl"), "0");
    run("run_frame({ { type = 'net_ready', conn = 0, nick = 'me' } })");
    EXPECT_EQ(eval("fake.sent_on(0)"), "AS " + other + "\n");
    EXPECT_EQ(eval("chat.ctrl_up"), "false");
    // A refusal closes everything and stops reconnecting until the user acts.
    run("run_frame({ { type = 'net_line', conn = 0, line = 'ERR forbidden: no delegation' } })");
    EXPECT_EQ(eval("chat.status"), "ERR forbidden: no delegation");
    EXPECT_EQ(eval("chat.auth_failed"), "true");
    EXPECT_EQ(eval("chat.ctrl"), "nil");
    run("fake.now = fake.now + 100; chat.want_reconnect = true; run_frame({})");
    EXPECT_EQ(eval("chat.ctrl"), "nil");
    // "/as" with the login identity is "/self".
    EXPECT_EQ(eval("chat.send_text('/as ' .. fake.pub)"), "true");
    EXPECT_EQ(eval("chat.effective"), "nil");
    EXPECT_EQ(eval("chat.auth_failed"), "false");
    EXPECT_EQ(eval("chat.ctrl"), "0");
    // An accepted identity goes on to the usual first request.
    run("chat.send_text('/as ' .. OTHER); fake.sent = {}");
    run("run_frame({ { type = 'net_ready', conn = 0, nick = 'me' } }); run_frame({ { type = 'net_line', conn = 0, line = 'OK' } })");
    EXPECT_EQ(eval("fake.sent_on(0)"), "AS " + other + "\nROOMS\n");
    EXPECT_EQ(eval("chat.ctrl_up"), "true");
}

TEST_F(Scripts, SentHistoryQueries) {
    run(R"LUA(
      ME = fake.pub
      P1 = string.rep("1", 64)
      run_frame({ { type = "net_ready", conn = 0, nick = "me" } })
      run_frame({
        { type = "net_line", conn = 0, line = "ROOM " .. ME .. " inbox" },
        { type = "net_line", conn = 0, line = "END" },
      })
      run_frame({ { type = "net_ready", conn = 1, nick = "me" } })
      E = deliver(1, 0, rec(10, P1, ME, "hello"))
      run_frame({ { type = "net_line", conn = 1, line = "END" } })
    )LUA");
    // The END of the inbox read starts one query for the newest correspondent.
    EXPECT_EQ(eval("chat.sent_conns[2].peer == P1"), "true");
    run("run_frame({ { type = 'net_ready', conn = 2, nick = 'me' } })");
    EXPECT_EQ(eval("fake.sent_on(2)"), "SENT " + std::string(64, '1') + " 0\n");
    run(R"LUA(
      local s = rec(11, ME, P1, "mine")
      run_frame({
        { type = "net_line", conn = 2, line = "MSG 77 " .. #s },
        { type = "net_line", conn = 2, line = s },
        { type = "net_line", conn = 2, line = "MSG 77 " .. #s },
        { type = "net_line", conn = 2, line = s },
        { type = "net_line", conn = 2, line = "END 77" },
      })
    )LUA");
    EXPECT_EQ(eval("#chat.rooms[ME].buf"), "2");
    EXPECT_EQ(eval("chat.rooms[ME].buf[2].sent and chat.rooms[ME].buf[2].text"), "mine");
    EXPECT_EQ(eval("next(chat.sent_conns)"), "nil");
    EXPECT_EQ(eval("fake.closed[1]"), "2");
    // The correspondent is not queried again until a reconnect.
    run("deliver(1, E, rec(12, P1, ME, 'again'))");
    EXPECT_EQ(eval("next(chat.sent_conns)"), "nil");
    run("chat.reconnect()");
    EXPECT_EQ(eval("next(chat.sent_seen)"), "nil");
}

TEST_F(Scripts, TrustPromptAndRegistration) {
    run(R"LUA(
      run_frame({ { type = "net_tofu", conn = 0, fp = string.rep("1", 64) } })
      fake.used[1] = true
      run_frame({ { type = "net_tofu", conn = 1, fp = string.rep("2", 64) } })
    )LUA");
    EXPECT_EQ(eval("state.mode"), "tofu");
    EXPECT_EQ(eval("state.tofu.fp"), std::string(64, '2'));
    run("run_frame({ { type = 'key', key = 'q', mod = 1 }, { type = 'key', key = 'f2', mod = 0 } })");
    EXPECT_EQ(eval("fake.quit"), "false");
    EXPECT_EQ(eval("state.info"), "false");
    run("run_frame({ { type = 'key', key = 't', mod = 0 } })");
    EXPECT_EQ(eval("fake.trusted[1] .. fake.trusted[2]"), "01");
    EXPECT_EQ(eval("state.mode"), "connect");
    // Greeting without a nick: registration.
    run("run_frame({ { type = 'net_ready', conn = 0, nick = '' } })");
    EXPECT_EQ(eval("state.mode"), "register");
    struct {
        const char *nick;
        bool ok;
    } cases[] = {
        {"abcdefghijklmnopq", false},   // 17 characters
        {"Alice", false},
        {"al ice", false},
        {"", false},
        {"a1_-b2_-c3_-d4_-", true},     // 16 characters
    };
    for (const auto &c : cases) {
        lua_pushstring(L, c.nick);
        lua_setglobal(L, "N");
        run("fake.sent = {}; input.buf = N; input.cursor = #N + 1; run_frame({ { type = 'key', key = 'return', mod = 0 } })");
        if (c.ok) {
            EXPECT_EQ(eval("fake.sent_on(0)"), std::string("HELLO ") + c.nick + "\n");
            EXPECT_EQ(eval("chat.status"), std::string("registering as ") + c.nick + "...");
        } else {
            EXPECT_EQ(eval("#fake.sent"), "0") << c.nick;
            EXPECT_EQ(eval("chat.status"), "invalid nick ([a-z0-9_-]{1,16})") << c.nick;
        }
        EXPECT_EQ(eval("input.buf"), "");
    }
    // Shift+Enter never submits.
    run("fake.sent = {}; input.buf = 'bob'; input.cursor = 4; run_frame({ { type = 'key', key = 'return', mod = 4 } })");
    EXPECT_EQ(eval("#fake.sent .. input.buf"), "0bob\n");
    // The keepalive's room list while unregistered is empty; the list after the NICK
    // reply holds the inbox, which is then selected.
    run("run_frame({ { type = 'net_line', conn = 0, line = 'END' } })");
    EXPECT_EQ(eval("chat.rooms_loaded and chat.sel"), "nil");
    run("fake.sent = {}; run_frame({ { type = 'net_line', conn = 0, line = 'NICK bob' } })");
    EXPECT_EQ(eval("state.mode .. ' ' .. chat.nick .. ' ' .. fake.config.nick"), "chat bob bob");
    EXPECT_EQ(eval("fake.sent_on(0)"), "ROOMS\n");
    run("run_frame({ { type = 'net_line', conn = 0, line = 'ROOM ' .. fake.pub .. ' bob' }, "
        "{ type = 'net_line', conn = 0, line = 'END' } })");
    EXPECT_EQ(eval("chat.sel == fake.pub and chat.rooms[fake.pub].phase"), "connecting");
    // Escape at a new trust prompt ends the program.
    run("run_frame({ { type = 'net_tofu', conn = 2, fp = 'x' }, { type = 'key', key = 'escape', mod = 0 } })");
    EXPECT_EQ(eval("fake.quit"), "true");
}

TEST_F(Scripts, EventErrorsCostOnlyThatEvent) {
    run("local on_line = chat.on_line; chat.on_line = function() error('boom') end");
    run("run_frame({ { type = 'net_line', conn = 0, line = 'x' }, { type = 'quit' } })");
    EXPECT_EQ(eval("fake.logs[1]:match('^event error: .*boom$') ~= nil"), "true");
    EXPECT_EQ(eval("fake.quit"), "true");
}

TEST_F(Scripts, MouseSelectsRoomRows) {
    run(kChatReady);
    run(R"LUA(
      R2 = string.rep("d", 64)
      run_frame({
        { type = "net_line", conn = 0, line = "ROOM " .. R2 .. " second" },
        { type = "net_line", conn = 0, line = "END" },
      })
    )LUA");
    // Rows start at 8 + 20 + 4 = 32 with a pitch of 26.
    struct {
        int x, y;
        const char *want;
    } cases[] = {{10, 31, "b"}, {10, 60, "d"}, {10, 32, "b"}, {10, 110, "b"}, {160, 60, "b"}};
    for (const auto &c : cases) {
        run("chat.select(ROOM); run_frame({ { type = 'mouse', kind = 'down', x = " + std::to_string(c.x) +
            ", y = " + std::to_string(c.y) + ", button = 1, wx = 0, wy = 0 } })");
        EXPECT_EQ(eval("chat.sel:sub(1, 1)"), c.want) << c.x << "," << c.y;
    }
    // Ctrl+K and Ctrl+J cycle with wrap-around.
    run("chat.select(ROOM); run_frame({ { type = 'key', key = 'k', mod = 1 } })");
    EXPECT_EQ(eval("chat.sel:sub(1, 1)"), "d");
    run("run_frame({ { type = 'key', key = 'j', mod = 1 } })");
    EXPECT_EQ(eval("chat.sel:sub(1, 1)"), "b");
}

TEST_F(Scripts, ControlConnectionBackOff) {
    run(kChatReady);
    run("fake.now = 3000; run_frame({ { type = 'net_closed', conn = 0, reason = 'connection lost' } })");
    EXPECT_EQ(eval("chat.status"), "disconnected: connection lost");
    EXPECT_EQ(eval("chat.ctrl"), "nil");
    EXPECT_EQ(eval("chat.current().phase"), "following");   // rooms keep following
    EXPECT_EQ(eval("state.reconnect_at"), "3002");
    // Not at once: the next attempt comes two seconds later; one that cannot even
    // start is retried every two seconds with the host's reason.
    run("fake.now = 3001; run_frame({})");
    EXPECT_EQ(eval("chat.ctrl"), "nil");
    run("fake.connect_fail = 'cannot connect to 127.0.0.1:4222'; fake.now = 3002; run_frame({})");
    EXPECT_EQ(eval("chat.status"), "connect: cannot connect to 127.0.0.1:4222");
    EXPECT_EQ(eval("chat.want_reconnect and state.reconnect_at"), "3004");
    run("fake.connect_fail = nil; fake.now = 3003; run_frame({})");
    EXPECT_EQ(eval("chat.ctrl"), "nil");
    run("fake.now = 3004; run_frame({})");
    EXPECT_EQ(eval("chat.ctrl"), "0");
    // Ready again: the status clears and the room list is asked for.
    run("fake.sent = {}; run_frame({ { type = 'net_ready', conn = 0, nick = 'me' } })");
    EXPECT_EQ(eval("chat.status"), "");
    EXPECT_EQ(eval("fake.sent_on(0)"), "ROOMS\n");
}

TEST_F(Scripts, LayoutAndStatusBar) {
    run(kChatReady);
    EXPECT_EQ(eval("(function(L) return table.concat({ L.area.x, L.area.y, L.area.w, L.area.h, L.input.x, "
                   "L.input.y, L.input.w, L.input.h, L.status_h }, ' ') end)(ui.layout())"),
              "168 4 784 564 168 572 784 40 28");
    run("L = run_frame({})");
    EXPECT_EQ(eval("L[#L].op"), "present");
    EXPECT_EQ(eval("has_rect(L, 0, 612, 960, 28, 0x121212)"), "true");
    EXPECT_EQ(eval("text_at(L, '1 rooms | online')"), "8,616,777777");
    EXPECT_EQ(eval("text_at(L, 'me@127.0.0.1:4222')"), "782,616,777777");
    // Room list: header, highlighted selected row, name in the foreground colour.
    EXPECT_EQ(eval("text_at(L, 'rooms')"), "10,8,4a4a4a");
    EXPECT_EQ(eval("has_rect(L, 4, 29, 152, 26, 0x2d3a4d)"), "true");
    EXPECT_EQ(eval("text_at(L, '#general')"), "10,32,d8d8d8");
    // A room that is not following yet shows in the summary; unread counts as a badge.
    run(R"LUA(
      R2 = chat.ensure_room(string.rep("d", 64))
      R2.unread = 12
      L = run_frame({})
    )LUA");
    EXPECT_EQ(eval("text_at(L, '2 rooms | online (rooms connecting)')"), "8,616,777777");
    EXPECT_EQ(eval("text_at(L, '#' .. string.rep('d', 64))"), "10,58,777777");
    EXPECT_EQ(eval("text_at(L, '+12')"), "120,58,d8d8d8");
    run("chat.status = 'ERR no-such-room'; L = run_frame({})");
    EXPECT_EQ(eval("text_at(L, 'ERR no-such-room')"), "8,616,d05050");
    run("chat.status = 'disconnected: ERR x'; L = run_frame({})");
    EXPECT_EQ(eval("text_at(L, 'disconnected: ERR x')"), "8,616,777777");
    run("chat.effective = string.rep('e', 64); L = run_frame({})");
    EXPECT_EQ(eval("find_text(L, 'as eeeeeeeeeeee via aaaaaaaaaaaa') ~= nil"), "true");
}

TEST_F(Scripts, MessageAreaScrollsAndClamps) {
    run(kChatReady);
    run(R"LUA(
      R = chat.current()
      for i = 1, 3 do chat.add_received(R, i * 10, 0, "n", "m" .. i, PEER) end
      L = run_frame({})
    )LUA");
    // Bottom-aligned: the area ends at 568.
    EXPECT_EQ(eval("message_lines(L)"), "508:m1|528:m2|548:m3");
    // The header of a message's first line: time, then the nick in its colour.
    EXPECT_EQ(eval("text_at(L, '<n>')"), "232,508," + eval("string.format('%x', ui.nick_color('n'))"));
    // A time stamp that is no representable date still draws.
    run("R.buf[1].ts = math.maxinteger; L = run_frame({})");
    EXPECT_EQ(eval("text_at(L, '--:--')"), "172,508,4a4a4a");
    // Scrolling far past the top leaves the area empty and clamps to the line count.
    run("R.scroll = 100; L = run_frame({})");
    EXPECT_EQ(eval("message_lines(L)"), "");
    EXPECT_EQ(eval("R.scroll"), "3");
    run("chat.scroll(R, -2); L = run_frame({})");
    EXPECT_EQ(eval("message_lines(L)"), "528:m1|548:m2");
    // Long texts wrap under an indent of six spaces.
    run("chat.add_received(R, 40, 0, 'n', string.rep('w', 100), PEER); R.scroll = 0; L = run_frame({})");
    // First line: 784 - 16 - width("HH:MM <n> ") = 668 pixels; the rest at 168 + 4 + 60.
    EXPECT_EQ(eval("text_at(L, string.rep('w', 66))"), "272,528,d8d8d8");
    EXPECT_EQ(eval("text_at(L, string.rep('w', 34))"), "232,548,d8d8d8");
    // A new nick (the engine then clears the message's wrap) re-measures the header:
    // "<nnnnnn> " leaves 618 pixels for the first line. A narrower window re-wraps too.
    run("local m = R.buf[#R.buf]; m.nick = 'nnnnnn'; m.wrap = nil; L = run_frame({})");
    EXPECT_EQ(eval("text_at(L, string.rep('w', 61))"), "322,528,d8d8d8");
    EXPECT_EQ(eval("text_at(L, string.rep('w', 39))"), "232,548,d8d8d8");
    run("fake.w = 860; L = run_frame({}); fake.w = 960");
    EXPECT_EQ(eval("text_at(L, string.rep('w', 51))"), "322,528,d8d8d8");
    EXPECT_EQ(eval("text_at(L, string.rep('w', 49))"), "232,548,d8d8d8");
    // A room holding 2000 messages, scrolled to its oldest line, points to the cache.
    run(R"LUA(
      for i = 1, 2000 do chat.add_received(R, 100 + i, 0, "n", "x", PEER) end
      chat.status = ""
      R.scroll = 1000
      run_frame({})
    )LUA");
    EXPECT_EQ(eval("chat.status"), "");
    run("R.scroll = 5000; run_frame({})");
    EXPECT_EQ(eval("R.scroll"), "2000");
    EXPECT_EQ(eval("chat.status"), "older history is available in local JSONL");
}

TEST_F(Scripts, InputLineFollowsTheCursor) {
    run(kChatReady);
    run("input.buf = string.rep('x', 100); input.cursor = 101; L = run_frame({})");
    // cur_px = 20 + 1000; the box is 768 wide, so the line scrolls by 252.
    EXPECT_EQ(eval("input.view_x"), "252");
    EXPECT_EQ(eval("text_at(L, '> ' .. string.rep('x', 100))"), "-78,577,d8d8d8");
    EXPECT_EQ(eval("has_rect(L, 942, 577, 8, 20, 0xc0c0c0)"), "true");
    // Home: the view only drops to the cursor's offset, which includes the prompt.
    run("L = run_frame({ { type = 'key', key = 'home', mod = 0 } })");
    EXPECT_EQ(eval("input.view_x"), "20");
    EXPECT_EQ(eval("table.concat({ ui.input_cursor_pos() }, ' ')"), "174 576 8 20");
    // The composition window follows one frame later: the periodic work runs before
    // this frame's drawing has moved the view.
    EXPECT_EQ(eval("table.concat(fake.ime_rect, ' ')"), "-58 596 8 20");
    run("run_frame({})");
    EXPECT_EQ(eval("table.concat(fake.ime_rect, ' ')"), "174 596 8 20");
    // A composition is shown at the cursor, underlined, with newlines as spaces.
    run("input.reset(); input.buf = 'a\\nb'; input.cursor = 2; input.on_ime('ka', 1); L = run_frame({})");
    EXPECT_EQ(eval("find_text(L, '> aka b') ~= nil"), "true");
    EXPECT_EQ(eval("has_rect(L, 204, 595, 20, 1, 0xaaaa55)"), "true");
    EXPECT_EQ(eval("has_rect(L, 224, 577, 8, 20, 0xc0c0c0)"), "true");
    // The cursor blinks: shown in the first half of every second.
    run("ui.clock = 0.6; L = vendle.frame({}, 0)");
    EXPECT_EQ(eval("has_rect(L, 224, 577, 8, 20, 0xc0c0c0)"), "false");
}

TEST_F(Scripts, CentredScreensAndOverlay) {
    run("L = run_frame({})");
    // Title at (960 - 60) / 2, (612 / 2) - 2 * 20; the line 2 * 20 lower.
    EXPECT_EQ(eval("text_at(L, 'vendle')"), "450,266,d8d8d8");
    EXPECT_EQ(eval("text_at(L, 'connecting to 127.0.0.1:4222 ...')"), "320,306,777777");
    EXPECT_EQ(eval("text_at(L, '0 rooms | connecting...')"), "8,616,777777");
    run("run_frame({ { type = 'net_tofu', conn = 0, fp = 'abcd' } }); L = run_frame({})");
    EXPECT_EQ(eval("text_at(L, 'TOFU')"), "460,186,d8d8d8");
    EXPECT_EQ(eval("text_at(L, 'abcd')") , "460,274,777777");
    EXPECT_EQ(eval("find_text(L, '[T] trust and pin    [Esc] reject') ~= nil"), "true");
    run("state.mode = 'register'; input.buf = 'bob'; L = run_frame({})");
    EXPECT_EQ(eval("find_text(L, '> bob') ~= nil and find_text(L, 'nick rules: [a-z0-9_-]{1,16}') ~= nil"), "true");
    run(kChatReady);
    run("state.info = true; L = run_frame({})");
    // 7 lines: box 560 x 200, centred.
    EXPECT_EQ(eval("has_rect(L, 200, 220, 560, 200, 0x1f1f1f)"), "true");
    EXPECT_EQ(eval("text_at(L, 'nick:    me')"), "220,236,d8d8d8");
    EXPECT_EQ(eval("text_at(L, '[F2/Esc] close')"), "220,380,4a4a4a");
    EXPECT_EQ(eval("find_text(L, 'srv fp:  ' .. string.rep('5', 64)) ~= nil"), "true");
    run("run_frame({ { type = 'key', key = 'escape', mod = 0 } })");
    EXPECT_EQ(eval("state.info"), "false");
}

}  // namespace
