#pragma once
// Script host of the windowed client: one Lua engine state running the four window
// scripts (chat, ui, input, main), the global table `vendle` they call, the frame's
// event list, the 16 non-blocking connection slots and the execution of the draw
// list that `vendle.frame` returns.
//
// Everything here runs on the program's main thread. The window's frame loop calls,
// once per frame and in this order:
//   luabind_events_begin();                 // new, empty event list
//   luabind_ev_*(...);                      // one call per input event
//   luabind_net_pump();                     // network events after the input events
//   quit = luabind_frame(dt);               // run vendle.frame, draw, present
// and luabind_shutdown() once after the loop. Host diagnostics go to standard error
// and begin with "vendle gui: ".
#include <cstdint>

struct lua_State;

// Number of connection slots; scripts name a connection by its slot number 0..15.
constexpr int LUABIND_SLOTS = 16;
// A frame executes at most this many draw operations; the rest are ignored.
constexpr long long LUABIND_MAX_DRAW_OPS = 200000;
// Size of the buffer a received line is taken into (a line is cut to 25087 bytes).
constexpr int LUABIND_LINE_MAX = 25088;
// Longest development directory kept (longer ones are cut).
constexpr int LUABIND_DEV_DIR_MAX = 511;

// Starts the host: creates the engine state, opens the standard libraries, publishes
// `vendle`, and runs the scripts in embed order. dev_dir is the --lua-dev folder
// (scripts are read from "<dev_dir>/<name>.lua" and reloaded when they change, the
// embedded text standing in for a missing or failing file) or null / "" for the
// embedded scripts only. Returns 0, or -1 when the engine cannot be created or no
// `vendle.frame` function exists after the scripts ran (the message is printed).
[[nodiscard]] int luabind_init(const char *dev_dir);

// Starts a new, empty event list for the frame, releasing the previous one.
// Must come before any luabind_ev_* call of the frame.
void luabind_events_begin();

// Append one event to the current list. Texts are NUL-terminated UTF-8.
void luabind_ev_key(const char *name, int mod);
void luabind_ev_text(const char *text);
void luabind_ev_ime(const char *text, int cursor);
void luabind_ev_mouse(const char *kind, int x, int y, int button, int wx, int wy);
void luabind_ev_resize(int w, int h);
void luabind_ev_quit();

// Advances every connection slot in use and appends its "net_ready", "net_tofu",
// "net_line" and "net_closed" events, slot 0 first. Never blocks.
void luabind_net_pump();

// Runs one frame: development reload check, vendle.frame(events, dt) in protected
// mode, execution of the returned draw list, and at least one present. Errors in the
// scripts (including errors raised while the draw list is read) are printed and the
// frame goes on. Returns 1 once a script has called vendle.quit, else 0.
[[nodiscard]] int luabind_frame(double dt);

// Aborts every connection in use and closes the engine state. Safe to call when
// luabind_init failed or was never called; the host can be started again afterwards.
void luabind_shutdown();

// ---------------------------------------------------------------------------------
// Test entry. Tests (and in-process window-client tests) drive the real host and the
// real frame path: luabind_init with a script directory (the --lua-dev path), then
// frames built from luabind_events_begin / luabind_ev_* / luabind_net_pump /
// luabind_frame. Two hooks make that observable without a window, and a third
// feeds input:
//
// - A draw sink: while one is set, every executed draw operation goes to the sink
//   instead of the window's canvas (gui_draw_rect, gui_draw_text, gui_set_clip,
//   gui_clear_clip, gui_present are then not called). Values are exactly those the
//   host would hand to the window. Pass null to draw on the window again.
// - The engine state, for inspecting or seeding script globals between frames. Do not
//   close it; luabind_shutdown does. Null while the host is not started.
// - Scripted input: when the environment variable VENDLE_TEST_INPUT names a file at
//   luabind_init, every luabind_events_begin reads the lines appended to that file
//   since the previous frame and adds one input event per complete line, ahead of the
//   window's own input. The file may appear after start-up. A driver (for instance
//   scripts/screenshots.sh) appends lines while the window runs. Lines, words split by
//   one space; empty lines and lines beginning with "#" are skipped:
//       key <name> <mod>                        e.g. "key return 0", "key j 1"
//       text <text to the end of the line>      e.g. "text hello world"
//       mouse <kind> <x> <y> <button> <wx> <wy> e.g. "mouse down 40 60 1 0 0"
//       quit
//   Nothing else reads the variable; it is meant for tests and screenshots only.
//
// Diagnostics still go to standard error (capture them with the test framework's
// stderr capture). vendle.screen() still reports the window module's screen size.
struct luabind_draw_sink {
    void *user;
    void (*rect)(void *user, int x, int y, int w, int h, uint32_t color);
    void (*text)(void *user, int x, int y, const char *text, uint32_t color, int size);
    void (*clip)(void *user, int x, int y, int w, int h);
    void (*unclip)(void *user);
    void (*present)(void *user);
};

// Installs sink (copied) or, with null, removes it.
void luabind_test_set_draw_sink(const luabind_draw_sink *sink);

// The host's engine state, or null when the host is not running.
lua_State *luabind_test_state();
