#pragma once
// Window, software canvas, input events and the frame loop of the windowed client.
//
// One window per process. All drawing goes into a 32-bit ARGB8888 canvas of the window's
// size (in memory each pixel is the bytes blue, green, red, alpha); gui_present copies it
// to the window. Colours are 0xRRGGBB (higher bits ignored) and every drawn pixel is
// opaque. The canvas is never cleared between frames. Every call into the platform's
// window layer lives in this module.
#include <cstdint>

union SDL_Event;

constexpr int GUI_DEFAULT_W = 960;
constexpr int GUI_DEFAULT_H = 640;
constexpr int GUI_MIN_W = 320;
constexpr int GUI_MIN_H = 240;
constexpr int GUI_FRAME_WAIT_MS = 16;  // longest wait for input before a frame runs
constexpr int GUI_KEY_NAME_MAX = 32;   // key names of this length or longer are dropped
constexpr int GUI_ICON_SIZE = 64;      // the icon is GUI_ICON_SIZE x GUI_ICON_SIZE pixels

// Modifier mask of key events.
constexpr int GUI_MOD_CTRL = 1;
constexpr int GUI_MOD_ALT = 2;
constexpr int GUI_MOD_SHIFT = 4;
constexpr int GUI_MOD_GUI = 8;

// The window icon: 64 x 64 pixels, 4 bytes each (red, green, blue, alpha), rows of 256
// bytes, top row first, transparent background.
extern const unsigned char *const vendle_icon_rgba;

// Runs the windowed client until the scripts quit. script_dir is the --lua-dev folder
// or null. Saves the window size as gui.w / gui.h at the end. With VENDLE_PROBE_STARTUP
// set it prints start-up timings and ends after the first frame.
// Returns 0 after a normal end, 1 when start-up fails (the reason is printed).
int vendle_gui_run(const char *script_dir);

// The last known window size.
int gui_screen_w();
int gui_screen_h();

// Limits rectangles and text to x, y, w, h until gui_clear_clip.
void gui_set_clip(int x, int y, int w, int h);
void gui_clear_clip();

// Fills a rectangle; a width or height of 0 or less draws nothing.
void gui_draw_rect(int x, int y, int w, int h, uint32_t color);

// Draws NUL-terminated UTF-8 text whose line top is y (baseline y + font_ascent(size)),
// blending the glyphs' coverage over the canvas. Control characters are skipped.
void gui_draw_text(int x, int y, const char *text, uint32_t color, int size);

// Places the system's text-composition window beside the rectangle x, y, w, h.
void gui_set_ime_rect(int x, int y, int w, int h);

// Shows the canvas in the window.
void gui_present();

// The clipboard's text, "" when it holds none or cannot be read. The text is owned by
// this module and stays valid until the next gui_clipboard_get call.
const char *gui_clipboard_get();

// Puts NUL-terminated UTF-8 text on the clipboard.
void gui_clipboard_set(const char *text);

// ---------------------------------------------------------------------------------
// Translation of one platform event into a script event, and test hooks.

enum gui_event_type {
    GUI_EV_NONE = 0,  // the event produces nothing
    GUI_EV_QUIT,
    GUI_EV_RESIZE,  // w, h
    GUI_EV_KEY,     // key, mod
    GUI_EV_TEXT,    // text
    GUI_EV_IME,     // text, cursor
    GUI_EV_MOUSE,   // kind, x, y, button, wx, wy
};

struct gui_event {
    gui_event_type type;
    char key[GUI_KEY_NAME_MAX];
    int mod;
    const char *text;  // points into the platform event
    int cursor;
    const char *kind;  // "down", "up" or "wheel"
    int x, y, button, wx, wy;
    int w, h;
};

// Translates ev into *out (type GUI_EV_NONE when it produces no script event). A resize
// also updates the screen size and re-creates the canvas; when that fails there is no
// event.
void gui_translate(const SDL_Event *ev, gui_event *out);

// Creates a w x h canvas without a window (for tests and benchmarks). Returns 0 or -1.
[[nodiscard]] int gui_test_canvas(int w, int h);

// The canvas pixel at x, y as 0xAARRGGBB, or 0 outside the canvas or without one.
uint32_t gui_test_pixel(int x, int y);

// Releases the canvas and clears the clip (for tests).
void gui_test_release();
