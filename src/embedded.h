#pragma once
// Data compiled into the program at build time (see cmake/embed.cmake).
#include <cstddef>
#include <cstdint>

struct vendle_embedded_script {
    const char *name;    // "chat", "ui", "input" or "main"
    const char *source;  // NUL-terminated script text
};

// The four window scripts in embed order: chat, ui, input, main.
extern const vendle_embedded_script vendle_embedded_lua[];
extern const int32_t vendle_embedded_lua_count;

// The TrueType font used for all window text.
extern const unsigned char vendle_embedded_font[];
extern const size_t vendle_embedded_font_len;
