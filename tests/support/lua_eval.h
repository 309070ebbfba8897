#pragma once
// Reading values out of a Lua state in tests.
#include <lua.hpp>

#include <string>

// tostring() of the Lua expression expr evaluated in L, "<nil>" when that gives
// no string, or "<error: MESSAGE>" when it fails. The stack is left empty.
inline std::string lua_eval_in(lua_State *L, const std::string &expr) {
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
