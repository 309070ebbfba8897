#pragma once
// Shared between the script host's two files: luabind.cpp (engine, scripts, events,
// frame and draw list, the general `vendle` functions) and luabind_net.cpp (the
// connection slots, the network pump, `vendle.net` and the identity functions).
#include <cstdint>

struct lua_State;
struct luaL_Reg;

// The host's engine state; null while the host is not running.
extern lua_State *luabind_L;

// One field of an event table: a string when s is not null, else the integer i.
struct luabind_ev_field {
    const char *name;
    const char *s;
    long long i;
    size_t len = 0;  // bytes of s; 0 means up to its NUL
};

// Appends one event {type = type, fields...} to the current event list, in protected
// mode (an allocation failure loses the event, never the process). Does nothing when
// the host is not running or no list was started. At most 7 fields.
void luabind_ev_append(const char *type, const luabind_ev_field *fields, int n);

// The functions of `vendle.net` and the identity functions of `vendle`, each list
// ended by {null, null}.
extern const luaL_Reg luabind_net_funcs[];
extern const luaL_Reg luabind_identity_funcs[];

// Aborts every connection in use and frees its slot (no events).
void luabind_net_shutdown();

// Scripted input (VENDLE_TEST_INPUT, see luabind.h): open takes the file name from the
// environment, poll appends the events of the lines added since the last poll to the
// current event list, close forgets the file.
void luabind_test_input_open();
void luabind_test_input_poll();
void luabind_test_input_close();
