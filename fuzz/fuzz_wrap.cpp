// Runs the window's paragraph wrapper (ui.wrap of the embedded ui script) on
// arbitrary message texts and widths, in a Lua state of its own with a small
// `vendle` table whose text width is the real font's. The wrapper must finish
// without a script error and keep the text: its lines, joined, are the text
// without the newlines that separate paragraphs (and up to two at its end) and
// without some of the spaces at which lines were broken; no line holds a newline,
// every paragraph gives at least one line, no line is wider than the wider
// limit plus one character (broken UTF-8 included), and a second call with the
// same widths returns the kept result.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "embedded.h"
#include "font.h"
#include "fuzz_util.h"

namespace {

constexpr int SIZE = 15;   // the window's one text size

int l_text_width(lua_State *L) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    lua_Integer px = luaL_optinteger(L, 2, SIZE);
    lua_pushinteger(L, font_text_width_n(s, len, static_cast<int>(px)));
    return 1;
}

int l_line_height(lua_State *L) {
    lua_pushinteger(L, font_line_height(static_cast<int>(luaL_optinteger(L, 1, SIZE))));
    return 1;
}

int l_screen(lua_State *L) {
    lua_pushinteger(L, 900);
    lua_pushinteger(L, 600);
    return 2;
}

int l_public_id(lua_State *L) {
    lua_pushstring(L, std::string(64, 'a').c_str());
    return 1;
}

const luaL_Reg stub[] = {
    {"text_width", l_text_width},
    {"line_height", l_line_height},
    {"screen", l_screen},
    {"public_id", l_public_id},
    {nullptr, nullptr},
};

lua_State *make_state() {
    fuzz::check(font_init(vendle_embedded_font, vendle_embedded_font_len) == 0, "the embedded font does not load");
    font_set_fallbacks(nullptr, 0);
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_newlib(L, stub);
    lua_setglobal(L, "vendle");
    for (int32_t i = 0; i < vendle_embedded_lua_count; i++) {
        if (std::strcmp(vendle_embedded_lua[i].name, "ui") != 0) continue;
        if (luaL_loadbuffer(L, vendle_embedded_lua[i].source, std::strlen(vendle_embedded_lua[i].source), "=ui") !=
                LUA_OK ||
            lua_pcall(L, 0, 0, 0) != LUA_OK) {
            std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
            fuzz::fail("the ui script does not load");
        }
        return L;
    }
    fuzz::fail("no embedded ui script");
}

// The widest single character the font measures: one advance at this size.
int char_width() { return font_text_width_n("M", 1, SIZE); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static lua_State *L = make_state();
    if (size < 4) return 0;
    // Widths from -100 to 1099 pixels: narrow and negative areas happen when the
    // window is small.
    const int cont = int((data[0] | data[1] << 8) % 1200) - 100;
    const int first = int((data[2] | data[3] << 8) % 1200) - 100;
    const std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
    if (text.size() > 4096) return 0;   // the longest content a record holds

    lua_settop(L, 0);
    lua_getglobal(L, "ui");
    lua_getfield(L, -1, "wrap");
    lua_newtable(L);                   // the message record
    lua_pushlstring(L, text.data(), text.size());
    lua_setfield(L, -2, "text");
    lua_pushvalue(L, -1);
    lua_insert(L, 1);                  // keep the record at index 1
    lua_pushinteger(L, cont);
    lua_pushinteger(L, first);
    if (lua_pcall(L, 3, 1, 0) != LUA_OK) {
        std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
        fuzz::fail("ui.wrap raised an error");
    }
    fuzz::check(lua_istable(L, -1), "ui.wrap did not return a table");
    const void *chunks_table = lua_topointer(L, -1);
    std::vector<std::string> lines;
    lua_Integer n = luaL_len(L, -1);
    for (lua_Integer i = 1; i <= n; i++) {
        lua_geti(L, -1, i);
        size_t len = 0;
        const char *s = lua_tolstring(L, -1, &len);
        fuzz::check(s != nullptr, "a wrapped line is not a string");
        lines.emplace_back(s, len);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    // The text as the wrapper sees it: up to two newlines off its end, then split.
    std::string t = text;
    for (int k = 0; k < 2 && !t.empty() && t.back() == '\n'; k++) t.pop_back();
    size_t paragraphs = 1;
    std::string joined_text;
    for (char c : t) {
        if (c == '\n') paragraphs++;
        else joined_text += c;
    }
    fuzz::check(lines.size() >= paragraphs, "a paragraph gave no line");

    std::string joined;
    const int widest = std::max(cont, first) + char_width();
    for (const std::string &l : lines) {
        fuzz::check(l.find('\n') == std::string::npos, "a wrapped line holds a newline");
        joined += l;
        int w = font_text_width_n(l.data(), l.size(), SIZE);
        // A single character may be wider than any limit; nothing else may.
        fuzz::check(w <= widest || l.size() <= 4, "a wrapped line is wider than its limit");
    }
    // joined is joined_text with some spaces left out, never anything else.
    size_t i = 0, j = 0, dropped = 0;
    while (i < joined_text.size()) {
        if (j < joined.size() && joined[j] == joined_text[i]) {
            i++;
            j++;
        } else if (joined_text[i] == ' ') {
            i++;
            dropped++;
        } else {
            fuzz::fail("the wrapped lines lost or changed text");
        }
    }
    fuzz::check(j == joined.size(), "the wrapped lines added text");
    fuzz::check(dropped + paragraphs <= lines.size(), "more spaces left out than lines broken");

    // The same widths again: the kept result.
    lua_getglobal(L, "ui");
    lua_getfield(L, -1, "wrap");
    lua_pushvalue(L, 1);
    lua_pushinteger(L, cont);
    lua_pushinteger(L, first);
    fuzz::check(lua_pcall(L, 3, 1, 0) == LUA_OK && lua_topointer(L, -1) == chunks_table,
                "a second call did not return the kept lines");
    lua_settop(L, 0);
    return 0;
}
