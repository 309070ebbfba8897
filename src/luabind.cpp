// Script host: engine state, the scripts (embedded or from the development folder),
// the frame's event list, vendle.frame and the execution of its draw list, and the
// general functions of the `vendle` table. The connection slots live in
// luabind_net.cpp.
//
// Lua is built as C here, so an error raised inside the engine longjmps: no function
// below keeps an object with a destructor alive across a call that can raise, and
// everything the host does from outside the engine (building events, reading the
// draw list, running scripts) runs under lua_pcall.
#include "luabind.h"

#include <lua.hpp>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config.h"
#include "embedded.h"
#include "font.h"
#include "gui.h"
#include "luabind_int.h"
#include "record.h"

lua_State *luabind_L = nullptr;

namespace {

constexpr int MAX_SCRIPTS = 64;       // room in the modification snapshot
constexpr int EVENT_LIST_ROOM = 64;   // array room of a new event list
constexpr int EVENT_FIELD_ROOM = 8;   // field room of a new event table
constexpr int DEV_PATH_MAX = 600;     // "<dir>/<name>" of a development file, NUL included
constexpr int CONFIG_VALUE_BUF = 128; // vendle.config.get reads at most 127 bytes
constexpr int DEFAULT_TEXT_SIZE = 15;

int g_events_ref = LUA_NOREF;
int g_event_count = 0;
char g_dev_dir[LUABIND_DEV_DIR_MAX + 1];
// Modification time of each development file in nanoseconds (low 64 bits), 0 when
// the file cannot be queried. Nanoseconds rather than seconds, so that two saves
// within one second are both picked up.
uint64_t g_snapshot[MAX_SCRIPTS];
time_t g_last_check = 0;
int g_presented = 0;
int g_quitting = 0;
bool g_sink_on = false;
luabind_draw_sink g_sink;

// Rooms whose cache file is locked by a cache_read in progress (its callback is
// running). A cache call on one of them from inside the callback would wait for a
// lock its own caller holds, forever; it fails instead. Nodes live on the C stack of
// the vendle.cache_read call that holds the lock.
struct read_guard {
    const char *fp, *self, *room;
    read_guard *prev;
};
read_guard *g_reading = nullptr;

const char *or_null(const char *s) { return s ? s : "(null)"; }

// ---- drawing: the window's canvas, or the test sink ----

void draw_rect(int x, int y, int w, int h, uint32_t color) {
    if (g_sink_on) {
        if (g_sink.rect) g_sink.rect(g_sink.user, x, y, w, h, color);
    } else {
        gui_draw_rect(x, y, w, h, color);
    }
}

void draw_text(int x, int y, const char *text, uint32_t color, int size) {
    if (g_sink_on) {
        if (g_sink.text) g_sink.text(g_sink.user, x, y, text, color, size);
    } else {
        gui_draw_text(x, y, text, color, size);
    }
}

void draw_clip(int x, int y, int w, int h) {
    if (g_sink_on) {
        if (g_sink.clip) g_sink.clip(g_sink.user, x, y, w, h);
    } else {
        gui_set_clip(x, y, w, h);
    }
}

void draw_unclip() {
    if (g_sink_on) {
        if (g_sink.unclip) g_sink.unclip(g_sink.user);
    } else {
        gui_clear_clip();
    }
}

void draw_present() {
    g_presented = 1;
    if (g_sink_on) {
        if (g_sink.present) g_sink.present(g_sink.user);
    } else {
        gui_present();
    }
}

// ---- scripts ----

// "chat" -> "chat.lua": the script's file name, its chunk name and its name in
// messages.
void script_name(int i, char *out, size_t size) {
    const char *name = vendle_embedded_lua[i].name;
    size_t n = std::strlen(name);
    if (n >= 4 && std::strcmp(name + n - 4, ".lua") == 0) {
        std::snprintf(out, size, "%s", name);
    } else {
        std::snprintf(out, size, "%s.lua", name);
    }
}

int script_count() {
    int n = vendle_embedded_lua_count;
    return n < 0 ? 0 : (n > MAX_SCRIPTS ? MAX_SCRIPTS : n);
}

// Compiles text (up to its first NUL) as chunk `name` and runs it with no arguments
// and no results. A failure is printed and its message removed. Returns 0 or -1.
int run_source(const char *name, const char *text) {
    lua_State *L = luabind_L;
    char chunk[96];
    std::snprintf(chunk, sizeof chunk, "=%s", name);
    int st = luaL_loadbufferx(L, text, std::strlen(text), chunk, nullptr);
    if (st == LUA_OK) st = lua_pcall(L, 0, 0, 0);
    if (st != LUA_OK) {
        std::fprintf(stderr, "vendle gui: %s: %s\n", name, or_null(lua_tostring(L, -1)));
        lua_pop(L, 1);  /* the error message */
        return -1;
    }
    return 0;
}

// Reads a whole file into a new NUL-terminated buffer (free with std::free), or null.
char *read_file(FILE *f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return nullptr;
    long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return nullptr;
    char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!buf) return nullptr;
    if (std::fread(buf, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
        std::free(buf);
        return nullptr;
    }
    buf[size] = '\0';
    return buf;
}

// Runs every script in embed order: the development file when there is one (the
// embedded text when it is missing, unreadable or fails), else the embedded text.
void run_scripts() {
    int n = script_count();
    for (int i = 0; i < n; i++) {
        char name[64];
        script_name(i, name, sizeof name);
        const char *embedded = vendle_embedded_lua[i].source;
        if (!g_dev_dir[0]) {
            run_source(name, embedded);
            continue;
        }
        char path[DEV_PATH_MAX];
        int len = std::snprintf(path, sizeof path, "%s/%s", g_dev_dir, name);
        FILE *f = (len > 0 && len < DEV_PATH_MAX) ? std::fopen(path, "rb") : nullptr;
        if (!f) {
            std::fprintf(stderr, "vendle gui: lua-dev: %s missing, embedded used\n", path);
            run_source(name, embedded);
            continue;
        }
        char *text = read_file(f);
        std::fclose(f);
        if (!text) {
            run_source(name, embedded);
            continue;
        }
        int st = run_source(name, text);
        std::free(text);
        if (st != 0) run_source(name, embedded);
    }
}

void take_snapshot(uint64_t out[MAX_SCRIPTS]) {
    int n = script_count();
    for (int i = 0; i < MAX_SCRIPTS; i++) out[i] = 0;
    for (int i = 0; i < n; i++) {
        char name[64], path[DEV_PATH_MAX];
        script_name(i, name, sizeof name);
        int len = std::snprintf(path, sizeof path, "%s/%s", g_dev_dir, name);
        struct stat st;
        if (len > 0 && len < DEV_PATH_MAX && stat(path, &st) == 0) {
            out[i] = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                     static_cast<uint64_t>(st.st_mtim.tv_nsec);
        }
    }
}

// Once a second: rerun all scripts when a development file changed (or vanished).
void dev_reload_check() {
    if (!g_dev_dir[0]) return;
    time_t now = std::time(nullptr);
    if (now == g_last_check) return;
    g_last_check = now;
    uint64_t snap[MAX_SCRIPTS];
    take_snapshot(snap);
    if (std::memcmp(snap, g_snapshot, sizeof snap) == 0) return;
    std::memcpy(g_snapshot, snap, sizeof snap);
    std::fprintf(stderr, "vendle gui: lua-dev reload\n");
    run_scripts();
}

// ---- protected helpers ----

// Runs f with one light userdata argument under lua_pcall on L. Returns the status,
// leaving nresults results, or the error message on failure, on the stack.
int protect(lua_State *L, lua_CFunction f, void *arg, int nresults) {
    lua_pushcfunction(L, f);
    lua_pushlightuserdata(L, arg);
    return lua_pcall(L, 1, nresults, 0);
}

int events_begin_k(lua_State *L) {
    if (g_events_ref != LUA_NOREF) {
        luaL_unref(L, LUA_REGISTRYINDEX, g_events_ref);
        g_events_ref = LUA_NOREF;
    }
    g_event_count = 0;
    lua_createtable(L, EVENT_LIST_ROOM, 0);
    g_events_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

struct ev_args {
    const char *type;
    const luabind_ev_field *fields;
    int n;
};

int ev_append_k(lua_State *L) {
    const ev_args *a = static_cast<const ev_args *>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, g_events_ref);  /* the list */
    lua_createtable(L, 0, EVENT_FIELD_ROOM);
    lua_pushstring(L, a->type);
    lua_setfield(L, -2, "type");
    for (int i = 0; i < a->n; i++) {
        const luabind_ev_field &f = a->fields[i];
        if (f.s) {
            if (f.len)
                lua_pushlstring(L, f.s, f.len);
            else
                lua_pushstring(L, f.s);
        } else {
            lua_pushinteger(L, static_cast<lua_Integer>(f.i));
        }
        lua_setfield(L, -2, f.name);
    }
    lua_rawseti(L, -2, static_cast<lua_Integer>(g_event_count) + 1);
    g_event_count++;
    return 0;
}

// ---- reading the draw list ----

// Integer field k of the table at index t, as a 32-bit value; 0 unless it converts.
int32_t int_field(lua_State *L, int t, const char *k) {
    lua_getfield(L, t, k);
    int isnum = 0;
    lua_Integer v = lua_tointegerx(L, -1, &isnum);
    lua_pop(L, 1);
    return isnum ? static_cast<int32_t>(static_cast<uint32_t>(v)) : 0;
}

void exec_op(lua_State *L, int el, const char *op) {
    if (std::strcmp(op, "rect") == 0) {
        int32_t x = int_field(L, el, "x"), y = int_field(L, el, "y");
        int32_t w = int_field(L, el, "w"), h = int_field(L, el, "h");
        int32_t color = int_field(L, el, "color");
        draw_rect(x, y, w, h, static_cast<uint32_t>(color));
    } else if (std::strcmp(op, "text") == 0) {
        int32_t x = int_field(L, el, "x"), y = int_field(L, el, "y");
        int32_t color = int_field(L, el, "color");
        int32_t size = DEFAULT_TEXT_SIZE;
        lua_getfield(L, el, "size");
        if (lua_isnumber(L, -1)) {
            int isnum = 0;
            lua_Integer v = lua_tointegerx(L, -1, &isnum);
            size = isnum ? static_cast<int32_t>(static_cast<uint32_t>(v)) : 0;
        }
        lua_pop(L, 1);
        lua_getfield(L, el, "text");
        int tt = lua_type(L, -1);
        if (tt == LUA_TSTRING || tt == LUA_TNUMBER) {
            draw_text(x, y, lua_tostring(L, -1), static_cast<uint32_t>(color), size);
        }
        lua_pop(L, 1);
    } else if (std::strcmp(op, "clip") == 0) {
        int32_t x = int_field(L, el, "x"), y = int_field(L, el, "y");
        int32_t w = int_field(L, el, "w"), h = int_field(L, el, "h");
        draw_clip(x, y, w, h);
    } else if (std::strcmp(op, "unclip") == 0) {
        draw_unclip();
    } else if (std::strcmp(op, "present") == 0) {
        draw_present();
    } else {
        std::fprintf(stderr, "vendle gui: unknown draw op '%s', skip\n", op);
    }
}

// Executes the draw list at index list. Metamethods of the list and its elements
// may raise; the caller runs this in protected mode.
void exec_draw_list(lua_State *L, int list) {
    int t = lua_type(L, list);
    if (t == LUA_TNIL || t == LUA_TNONE) return;
    if (t != LUA_TTABLE) {
        std::fprintf(stderr, "vendle gui: draw list is %s, want table\n", lua_typename(L, t));
        return;
    }
    lua_Integer n = luaL_len(L, list);
    if (n > LUABIND_MAX_DRAW_OPS) n = LUABIND_MAX_DRAW_OPS;
    for (lua_Integer i = 1; i <= n; i++) {
        lua_geti(L, list, i);
        if (lua_type(L, -1) != LUA_TTABLE) {
            std::fprintf(stderr, "vendle gui: draw op #%lld not a table, skip\n",
                         static_cast<long long>(i));
            lua_pop(L, 1);
            continue;
        }
        int el = lua_gettop(L);
        lua_getfield(L, el, "op");
        int ot = lua_type(L, -1);
        if (ot != LUA_TSTRING && ot != LUA_TNUMBER) {
            std::fprintf(stderr, "vendle gui: draw op #%lld missing op, skip\n",
                         static_cast<long long>(i));
        } else {
            exec_op(L, el, lua_tostring(L, -1));
        }
        lua_settop(L, el - 1);  /* drop the element and its op */
    }
}

// The frame under protection: look up vendle.frame, call it, execute its result.
// Returns (as its one result) 1 when vendle.frame is not a function, else 0.
int frame_k(lua_State *L) {
    double dt = *static_cast<const double *>(lua_touserdata(L, 1));
    lua_getglobal(L, "vendle");
    lua_getfield(L, -1, "frame");  /* raises when vendle cannot be indexed */
    if (lua_type(L, -1) != LUA_TFUNCTION) {
        lua_pushinteger(L, 1);
        return 1;
    }
    if (g_events_ref != LUA_NOREF) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, g_events_ref);
    } else {
        lua_newtable(L);
    }
    lua_pushnumber(L, dt);
    lua_call(L, 2, 1);
    exec_draw_list(L, lua_gettop(L));
    lua_pushinteger(L, 0);
    return 1;
}

// True (as its one result) when vendle.frame is a function.
int frame_defined_k(lua_State *L) {
    lua_getglobal(L, "vendle");
    lua_getfield(L, -1, "frame");
    lua_pushboolean(L, lua_type(L, -1) == LUA_TFUNCTION);
    return 1;
}

// ---- the vendle functions ----

int l_time(lua_State *L) {
    lua_pushnumber(L, static_cast<lua_Number>(std::time(nullptr)));
    return 1;
}

int l_screen(lua_State *L) {
    lua_pushinteger(L, gui_screen_w());
    lua_pushinteger(L, gui_screen_h());
    return 2;
}

int l_text_width(lua_State *L) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    int size = static_cast<int>(luaL_optinteger(L, 2, DEFAULT_TEXT_SIZE));
    lua_pushinteger(L, font_text_width_n(s, std::strlen(s), size));
    return 1;
}

int l_line_height(lua_State *L) {
    int size = static_cast<int>(luaL_optinteger(L, 1, DEFAULT_TEXT_SIZE));
    lua_pushinteger(L, font_line_height(size));
    return 1;
}

int l_set_ime_rect(lua_State *L) {
    int x = static_cast<int>(luaL_checkinteger(L, 1));
    int y = static_cast<int>(luaL_checkinteger(L, 2));
    int w = static_cast<int>(luaL_checkinteger(L, 3));
    int h = static_cast<int>(luaL_checkinteger(L, 4));
    gui_set_ime_rect(x, y, w, h);
    return 0;
}

int l_record(lua_State *L) {
    size_t len = 0;
    const char *line = luaL_checklstring(L, 1, &len);
    record rec;  // plain data: nothing to unwind if a push below raises
    // A NUL inside would hide the rest of the line from the parser.
    if (std::strlen(line) != len || record_parse(line, &rec) != 0) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, rec.ts);
    lua_setfield(L, -2, "ts");
    lua_pushstring(L, rec.from);
    lua_setfield(L, -2, "from");
    lua_pushstring(L, rec.to);
    lua_setfield(L, -2, "to");
    lua_pushlstring(L, rec.content, rec.content_len);
    lua_setfield(L, -2, "content");
    return 1;
}

bool room_reading(const char *fp, const char *self, const char *room) {
    for (const read_guard *g = g_reading; g; g = g->prev) {
        if (std::strcmp(g->fp, fp) == 0 && std::strcmp(g->self, self) == 0 &&
            std::strcmp(g->room, room) == 0) {
            return true;
        }
    }
    return false;
}

int l_cache_offset(lua_State *L) {
    const char *fp = luaL_checkstring(L, 1);
    const char *self = luaL_checkstring(L, 2);
    const char *room = luaL_checkstring(L, 3);
    int64_t off = room_reading(fp, self, room) ? -1 : cache_offset(fp, self, room);
    lua_pushinteger(L, off);
    return 1;
}

struct read_ctx {
    lua_State *L;  // the state running vendle.cache_read (maybe a coroutine)
    int64_t end_offset;
    const char *line;
};

// fn(end_offset, line) with fn as argument 1 and the context as argument 2.
int read_call_k(lua_State *L) {
    const read_ctx *c = static_cast<const read_ctx *>(lua_touserdata(L, 2));
    lua_pushvalue(L, 1);
    lua_pushinteger(L, c->end_offset);
    lua_pushstring(L, c->line);
    lua_call(L, 2, 0);
    return 0;
}

// Runs inside cache_read, with the room locked and the cache's own frames on the C
// stack: nothing here may raise, so the script function runs under lua_pcall.
int read_record(void *user, int64_t end_offset, const char *line) {
    read_ctx *ctx = static_cast<read_ctx *>(user);
    lua_State *L = ctx->L;
    ctx->end_offset = end_offset;
    ctx->line = line;
    lua_pushcfunction(L, read_call_k);
    lua_pushvalue(L, 4);  /* fn: argument 4 of the running vendle.cache_read */
    lua_pushlightuserdata(L, ctx);
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
        lua_pop(L, 1);  /* the error is discarded */
        return 1;
    }
    return 0;
}

int l_cache_read(lua_State *L) {
    const char *fp = luaL_checkstring(L, 1);
    const char *self = luaL_checkstring(L, 2);
    const char *room = luaL_checkstring(L, 3);
    luaL_checktype(L, 4, LUA_TFUNCTION);
    lua_settop(L, 4);
    if (room_reading(fp, self, room)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    read_guard guard{fp, self, room, g_reading};
    read_ctx ctx{L, 0, nullptr};
    g_reading = &guard;
    int r = cache_read(fp, self, room, read_record, &ctx);
    g_reading = guard.prev;
    lua_pushboolean(L, r == 0);
    return 1;
}

int l_cache_meta(lua_State *L) {
    const char *fp = luaL_checkstring(L, 1);
    const char *self = luaL_checkstring(L, 2);
    const char *json = luaL_checkstring(L, 3);
    lua_pushboolean(L, cache_meta(fp, self, json) == 0);
    return 1;
}

int l_cache_append(lua_State *L) {
    const char *fp = luaL_checkstring(L, 1);
    const char *self = luaL_checkstring(L, 2);
    const char *room = luaL_checkstring(L, 3);
    lua_Integer end_offset = luaL_checkinteger(L, 4);
    size_t len = 0;
    const char *line = luaL_checklstring(L, 5, &len);
    bool ok = std::strlen(line) == len && !room_reading(fp, self, room) &&
              cache_append(fp, self, room, static_cast<int64_t>(end_offset), line) == 0;
    lua_pushboolean(L, ok);
    return 1;
}

int l_server(lua_State *L) {
    char host[CFG_HOST_MAX];
    int port = 0;
    cfg_server(host, sizeof host, &port);
    lua_pushstring(L, host);
    lua_pushinteger(L, port);
    return 2;
}

int l_quit(lua_State *) {
    g_quitting = 1;
    return 0;
}

int l_log(lua_State *L) {
    const char *msg = luaL_optstring(L, 1, "");
    std::fprintf(stderr, "lua: %s\n", msg);
    return 0;
}

int l_config_get(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    char value[CONFIG_VALUE_BUF];
    if (cfg_get(key, value, sizeof value) != 0) {
        lua_pushnil(L);
    } else {
        lua_pushstring(L, value);
    }
    return 1;
}

int l_config_set(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    const char *value = luaL_checkstring(L, 2);
    lua_pushboolean(L, cfg_set(key, value) == 0);
    return 1;
}

int l_clipboard_get(lua_State *L) {
    const char *text = gui_clipboard_get();
    lua_pushstring(L, text ? text : "");
    return 1;
}

int l_clipboard_set(lua_State *L) {
    const char *text = luaL_checkstring(L, 1);
    gui_clipboard_set(text);
    return 0;
}

const luaL_Reg vendle_funcs[] = {
    {"time", l_time},
    {"screen", l_screen},
    {"text_width", l_text_width},
    {"line_height", l_line_height},
    {"set_ime_rect", l_set_ime_rect},
    {"record", l_record},
    {"cache_offset", l_cache_offset},
    {"cache_read", l_cache_read},
    {"cache_meta", l_cache_meta},
    {"cache_append", l_cache_append},
    {"server", l_server},
    {"quit", l_quit},
    {"log", l_log},
    {nullptr, nullptr},
};

const luaL_Reg config_funcs[] = {
    {"get", l_config_get},
    {"set", l_config_set},
    {nullptr, nullptr},
};

const luaL_Reg clipboard_funcs[] = {
    {"get", l_clipboard_get},
    {"set", l_clipboard_set},
    {nullptr, nullptr},
};

// Opens the standard libraries and publishes the global `vendle`.
int setup_k(lua_State *L) {
    luaL_checkversion(L);
    luaL_openlibs(L);
    lua_createtable(L, 0, 20);
    luaL_setfuncs(L, vendle_funcs, 0);
    luaL_setfuncs(L, luabind_identity_funcs, 0);
    lua_createtable(L, 0, 6);
    luaL_setfuncs(L, luabind_net_funcs, 0);
    lua_setfield(L, -2, "net");
    lua_createtable(L, 0, 2);
    luaL_setfuncs(L, config_funcs, 0);
    lua_setfield(L, -2, "config");
    lua_createtable(L, 0, 2);
    luaL_setfuncs(L, clipboard_funcs, 0);
    lua_setfield(L, -2, "clipboard");
    lua_setglobal(L, "vendle");
    return 0;
}

void reset_state() {
    g_events_ref = LUA_NOREF;
    g_event_count = 0;
    g_dev_dir[0] = '\0';
    std::memset(g_snapshot, 0, sizeof g_snapshot);
    g_last_check = 0;
    g_presented = 0;
    g_quitting = 0;
    g_reading = nullptr;
}

}  // namespace

void luabind_ev_append(const char *type, const luabind_ev_field *fields, int n) {
    if (!luabind_L || g_events_ref == LUA_NOREF) return;
    ev_args a{type, fields, n};
    if (protect(luabind_L, ev_append_k, &a, 0) != LUA_OK) lua_pop(luabind_L, 1);
}

int luabind_init(const char *dev_dir) {
    if (luabind_L) luabind_shutdown();
    reset_state();
    lua_State *L = luaL_newstate();
    if (!L) {
        std::fprintf(stderr, "vendle gui: lua alloc failed\n");
        return -1;
    }
    luabind_L = L;
    if (protect(L, setup_k, nullptr, 0) != LUA_OK) {
        std::fprintf(stderr, "vendle gui: lua alloc failed\n");
        luabind_shutdown();
        return -1;
    }
    if (dev_dir && dev_dir[0]) {
        std::snprintf(g_dev_dir, sizeof g_dev_dir, "%s", dev_dir);
        take_snapshot(g_snapshot);
    }
    luabind_test_input_open();
    run_scripts();
    int defined = 0;
    if (protect(L, frame_defined_k, nullptr, 1) == LUA_OK) defined = lua_toboolean(L, -1);
    lua_settop(L, 0);
    if (!defined) {
        std::fprintf(stderr, "vendle gui: lua: vendle.frame not defined\n");
        luabind_shutdown();
        return -1;
    }
    return 0;
}

void luabind_events_begin() {
    if (!luabind_L) return;
    if (protect(luabind_L, events_begin_k, nullptr, 0) != LUA_OK) lua_pop(luabind_L, 1);
    luabind_test_input_poll();
}

void luabind_ev_key(const char *name, int mod) {
    luabind_ev_field f[] = {{"key", name ? name : "", 0}, {"mod", nullptr, mod}};
    luabind_ev_append("key", f, 2);
}

void luabind_ev_text(const char *text) {
    luabind_ev_field f[] = {{"text", text ? text : "", 0}};
    luabind_ev_append("text", f, 1);
}

void luabind_ev_ime(const char *text, int cursor) {
    luabind_ev_field f[] = {{"text", text ? text : "", 0}, {"cursor", nullptr, cursor}};
    luabind_ev_append("ime_edit", f, 2);
}

void luabind_ev_mouse(const char *kind, int x, int y, int button, int wx, int wy) {
    luabind_ev_field f[] = {{"kind", kind ? kind : "", 0}, {"x", nullptr, x},
                            {"y", nullptr, y},           {"button", nullptr, button},
                            {"wx", nullptr, wx},         {"wy", nullptr, wy}};
    luabind_ev_append("mouse", f, 6);
}

void luabind_ev_resize(int w, int h) {
    luabind_ev_field f[] = {{"w", nullptr, w}, {"h", nullptr, h}};
    luabind_ev_append("resize", f, 2);
}

void luabind_ev_quit() { luabind_ev_append("quit", nullptr, 0); }

int luabind_frame(double dt) {
    lua_State *L = luabind_L;
    if (!L) return g_quitting;
    dev_reload_check();
    g_presented = 0;
    lua_settop(L, 0);
    int st = protect(L, frame_k, &dt, 1);
    if (st != LUA_OK) {
        std::fprintf(stderr, "vendle gui: lua error: %s\n", or_null(lua_tostring(L, -1)));
    } else if (lua_tointeger(L, -1) == 1) {
        std::fprintf(stderr, "vendle gui: vendle.frame missing\n");
    }
    lua_settop(L, 0);
    if (!g_presented) draw_present();
    return g_quitting;
}

void luabind_shutdown() {
    luabind_test_input_close();
    luabind_net_shutdown();
    if (luabind_L) {
        lua_close(luabind_L);
        luabind_L = nullptr;
    }
    reset_state();
}

void luabind_test_set_draw_sink(const luabind_draw_sink *sink) {
    if (sink) {
        g_sink = *sink;
        g_sink_on = true;
    } else {
        g_sink = luabind_draw_sink{};
        g_sink_on = false;
    }
}

lua_State *luabind_test_state() { return luabind_L; }
