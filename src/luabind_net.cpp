// Script host, network half: the 16 connection slots the scripts name by number, the
// per-frame network pump that turns connection progress into events, `vendle.net`,
// and the identity functions of `vendle`.
#include <lua.hpp>

#include <cstdio>
#include <cstring>

#include "config.h"
#include "crypto.h"
#include "luabind.h"
#include "luabind_int.h"
#include "net_async.h"
#include "noise_xx.h"
#include "platform/platform.h"

namespace {

// One connection slot. A slot is free (in_use 0) or holds a connection that is
// connecting, waiting for trust, or up. `lost` marks an up connection whose send
// broke the stream; the next pump reports it closed.
struct slot {
    int in_use;
    int up;
    int trust_pending;
    int lost;
    net_async conn;
};

slot g_slots[LUABIND_SLOTS];
char g_line[LUABIND_LINE_MAX];

// The slot named by argument arg when it is in use, else null (numbers outside
// 0..15 name no slot).
slot *slot_arg(lua_State *L, int arg) {
    lua_Integer n = luaL_checkinteger(L, arg);
    if (n < 0 || n >= LUABIND_SLOTS) return nullptr;
    slot *s = &g_slots[n];
    return s->in_use ? s : nullptr;
}

void slot_free(slot *s) {
    net_async_abort(&s->conn);
    s->in_use = 0;
    s->up = 0;
    s->trust_pending = 0;
    s->lost = 0;
}

void ev_closed(int id, const char *reason) {
    luabind_ev_field f[] = {{"conn", nullptr, id}, {"reason", reason, 0}};
    luabind_ev_append("net_closed", f, 2);
}

// One "net_line" event per complete line held in the connection's line buffer.
void drain_lines(int id, slot *s) {
    size_t full = 0;
    while (net_try_line(&s->conn.conn, g_line, sizeof g_line, &full) == 1) {
        // The line goes to the scripts with every byte it kept, a NUL included, so
        // a length check there sees what really came.
        size_t kept = full < sizeof g_line ? full : sizeof g_line - 1;
        luabind_ev_field f[] = {{"conn", nullptr, id, 0}, {"line", g_line, 0, kept}};
        luabind_ev_append("net_line", f, 2);
    }
}

void pump_up(int id, slot *s) {
    drain_lines(id, s);  // lines that arrived in the greeting's record
    if (s->lost) {
        ev_closed(id, "connection lost");
        slot_free(s);
        return;
    }
    for (;;) {
        int r = net_try_recv(&s->conn.conn);
        if (r == 0) return;
        if (r < 0) {
            ev_closed(id, "connection lost");
            slot_free(s);
            return;
        }
        drain_lines(id, s);
    }
}

void pump_connecting(int id, slot *s) {
    switch (net_async_pump(&s->conn)) {
    case NET_PUMP_READY: {
        s->up = 1;
        luabind_ev_field f[] = {{"conn", nullptr, id}, {"nick", s->conn.conn.nick, 0}};
        luabind_ev_append("net_ready", f, 2);
        break;
    }
    case NET_PUMP_TRUST: {
        s->trust_pending = 1;
        luabind_ev_field f[] = {{"conn", nullptr, id}, {"fp", s->conn.conn.server_fp, 0}};
        luabind_ev_append("net_tofu", f, 2);
        break;
    }
    case NET_PUMP_FAILED: {
        // The slot is free before the scripts see the event; the reason is copied
        // into the event first.
        char reason[NET_ASYNC_ERR_MAX];
        std::snprintf(reason, sizeof reason, "%s", s->conn.err[0] ? s->conn.err : "connect failed");
        slot_free(s);
        ev_closed(id, reason);
        break;
    }
    default:
        break;
    }
}

// ---- vendle.net ----

int l_connect(lua_State *L) {
    const char *host = luaL_checkstring(L, 1);
    lua_Integer port = luaL_checkinteger(L, 2);
    int id = 0;
    while (id < LUABIND_SLOTS && g_slots[id].in_use) id++;
    if (id == LUABIND_SLOTS) {
        lua_pushnil(L);
        lua_pushstring(L, "too many connections");
        return 2;
    }
    if (port < 0 || port > 65535) {
        lua_pushnil(L);
        lua_pushfstring(L, "cannot connect to %s:%d", host, static_cast<int>(port));
        return 2;
    }
    slot *s = &g_slots[id];
    uint8_t key[CFG_IDENTITY_LEN];
    if (cfg_identity_load(key) != 0) {
        crypto_wipe(key, sizeof key);
        lua_pushnil(L);
        lua_pushstring(L, "no identity (call ensure_identity first)");
        return 2;
    }
    int st = net_async_start(&s->conn, host, static_cast<int>(port), key);
    crypto_wipe(key, sizeof key);
    if (st != 0) {
        net_async_abort(&s->conn);  // wipes the record's copy of the key
        lua_pushnil(L);
        lua_pushstring(L, s->conn.err);
        return 2;
    }
    s->in_use = 1;
    s->up = 0;
    s->trust_pending = 0;
    s->lost = 0;
    lua_pushinteger(L, id);
    return 1;
}

int l_send(lua_State *L) {
    slot *s = slot_arg(L, 1);
    size_t len = 0;
    const char *data = luaL_checklstring(L, 2, &len);
    int ok = 0;
    if (s && s->up && !s->lost) {
        int r = net_async_send(&s->conn, reinterpret_cast<const uint8_t *>(data), len);
        if (r < 0) s->lost = 1;  // reported as "connection lost" by the next pump
        ok = r == 1;
    }
    lua_pushboolean(L, ok);
    return 1;
}

int l_close(lua_State *L) {
    slot *s = slot_arg(L, 1);
    if (s) slot_free(s);
    return 0;
}

int l_trust(lua_State *L) {
    slot *s = slot_arg(L, 1);
    int ok = 0;
    if (s && !s->up && s->trust_pending) {
        net_async_trust(&s->conn);
        s->trust_pending = 0;
        ok = 1;
    }
    lua_pushboolean(L, ok);
    return 1;
}

int l_state(lua_State *L) {
    slot *s = slot_arg(L, 1);
    const char *state = "closed";
    if (s) state = s->up ? "up" : (s->trust_pending ? "tofu" : "connecting");
    lua_pushstring(L, state);
    return 1;
}

int l_fp(lua_State *L) {
    slot *s = slot_arg(L, 1);
    if (s && s->conn.conn.server_fp[0]) {
        lua_pushstring(L, s->conn.conn.server_fp);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

// ---- identity ----

// Loads the identity and writes its public key into pub. Returns 0 or -1; the
// private key never outlives the call.
int load_public(uint8_t pub[NOISE_DHLEN]) {
    uint8_t key[CFG_IDENTITY_LEN];
    int st = cfg_identity_load(key);
    if (st == 0) noise_public_key(pub, key);
    crypto_wipe(key, sizeof key);
    return st;
}

int l_ensure_identity(lua_State *L) {
    uint8_t key[CFG_IDENTITY_LEN];
    int ok = cfg_identity_load(key) == 0;
    if (!ok) {
        // A new key: 32-bit draws, each used lowest byte first.
        ok = 1;
        for (size_t i = 0; i < sizeof key && ok; i += 4) {
            uint32_t v = 0;
            if (platform_random_u32(&v) != 0) ok = 0;
            for (size_t b = 0; b < 4; b++) key[i + b] = static_cast<uint8_t>(v >> (8 * b));
            crypto_wipe(&v, sizeof v);
        }
        if (ok && cfg_identity_create(key) != 0) ok = 0;
    }
    char fp[NOISE_FINGERPRINT_SIZE];
    if (ok) {
        uint8_t pub[NOISE_DHLEN];
        noise_public_key(pub, key);
        noise_fingerprint_hex(fp, pub);
    }
    crypto_wipe(key, sizeof key);
    if (!ok) {
        lua_pushnil(L);
        lua_pushstring(L, "cannot create identity");
        return 2;
    }
    lua_pushstring(L, fp);
    return 1;
}

int l_identity_fp(lua_State *L) {
    uint8_t pub[NOISE_DHLEN];
    if (load_public(pub) != 0) {
        lua_pushnil(L);
        return 1;
    }
    char fp[NOISE_FINGERPRINT_SIZE];
    noise_fingerprint_hex(fp, pub);
    lua_pushstring(L, fp);
    return 1;
}

int l_public_id(lua_State *L) {
    uint8_t pub[NOISE_DHLEN];
    if (load_public(pub) != 0) {
        lua_pushnil(L);
        return 1;
    }
    char id[NOISE_FINGERPRINT_SIZE];
    noise_public_id_hex(id, pub);
    lua_pushstring(L, id);
    return 1;
}

}  // namespace

const luaL_Reg luabind_net_funcs[] = {
    {"connect", l_connect}, {"send", l_send},   {"close", l_close},
    {"trust", l_trust},     {"state", l_state}, {"fp", l_fp},
    {nullptr, nullptr},
};

const luaL_Reg luabind_identity_funcs[] = {
    {"ensure_identity", l_ensure_identity},
    {"identity_fp", l_identity_fp},
    {"public_id", l_public_id},
    {nullptr, nullptr},
};

void luabind_net_pump() {
    if (!luabind_L) return;
    for (int id = 0; id < LUABIND_SLOTS; id++) {
        slot *s = &g_slots[id];
        if (!s->in_use) continue;
        if (s->up) {
            pump_up(id, s);
        } else if (!s->trust_pending) {
            pump_connecting(id, s);
        }
    }
}

void luabind_net_shutdown() {
    for (slot &s : g_slots) {
        if (s.in_use) slot_free(&s);
    }
}
