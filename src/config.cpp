// Configuration directory, key/value files, server choice, pins and identity.
#include "config.h"

#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(sizeof CFG_BUILTIN_FINGERPRINT == CFG_FP_LEN + 1);

namespace {

constexpr size_t KV_TOKEN_MAX = CFG_KV_FIELD - 1;  // bytes of one token

struct kv_entry {
    char key[CFG_KV_FIELD];
    char value[CFG_KV_FIELD];
};

// One table per use, so a lookup never sees a half-edited working table.
kv_entry kv_config[CFG_KV_MAX];   // reading `config`
kv_entry kv_work[CFG_KV_MAX];     // kv_set's working table (both files)
kv_entry kv_known[CFG_KV_MAX];    // reading `known_servers`

constexpr const char CONFIG_FILE[] = "config";
constexpr const char KNOWN_FILE[] = "known_servers";
constexpr const char IDENTITY_FILE[] = "identity";

// White space as the C locale's isspace sees it; tokens are separated by it.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Forms "<dir><suffix-less name><suffix>" under the configuration directory.
// Returns 0, or -1 when there is no directory or the path would not fit.
int cfg_path(const char *name, const char *suffix, char out[CFG_PATH_MAX]) {
    char dir[CFG_PATH_MAX];
    if (cfg_dir(dir, sizeof dir) != 0) return -1;
    int n = std::snprintf(out, CFG_PATH_MAX, "%s/%s%s", dir, name, suffix);
    return n > 0 && size_t(n) < CFG_PATH_MAX ? 0 : -1;
}

// Reads one token of 1 to 127 bytes, as the pattern "%127s" does: leading white
// space is skipped, a longer run is cut after 127 bytes and its remainder is the
// next token. Returns 1 with a token in out, 0 at the end of the stream.
int read_token(FILE *f, char out[CFG_KV_FIELD]) {
    int c;
    do c = std::getc(f);
    while (c != EOF && is_space(c));
    if (c == EOF) return 0;
    size_t n = 0;
    for (;;) {
        out[n++] = char(c);
        if (n == KV_TOKEN_MAX) break;
        c = std::getc(f);
        if (c == EOF) break;
        if (is_space(c)) break;  // the separator is consumed; the next read skips it anyway
    }
    out[n] = '\0';
    return 1;
}

// Loads the pairs of file name into table, in file order. Returns the number of
// pairs (0 to 256): 0 when the directory or the file is missing. Returns -1 when
// the file exists but cannot be opened or read, so a writer never mistakes an
// unreadable file for an empty one and replaces it.
int kv_load(const char *name, kv_entry table[CFG_KV_MAX]) {
    char path[CFG_PATH_MAX];
    if (cfg_path(name, "", path) != 0) return 0;
    FILE *f = std::fopen(path, "r");
    if (!f) return errno == ENOENT ? 0 : -1;
    int count = 0;
    while (count < CFG_KV_MAX) {
        kv_entry &e = table[count];
        if (!read_token(f, e.key) || !read_token(f, e.value)) break;
        ++count;
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? -1 : count;
}

// Loads for a reader: a file that cannot be read reads as empty.
int kv_load_or_empty(const char *name, kv_entry table[CFG_KV_MAX]) {
    int n = kv_load(name, table);
    return n < 0 ? 0 : n;
}

// Writes the first count entries of the working table to name through
// "<name>.tmp" and one replacing rename. Returns 0, or -1 with the old file intact.
int kv_save(const char *name, int count) {
    char path[CFG_PATH_MAX], tmp[CFG_PATH_MAX];
    if (cfg_path(name, "", path) != 0 || cfg_path(name, ".tmp", tmp) != 0) return -1;
    FILE *f = std::fopen(tmp, "w");
    if (!f) return -1;
    bool ok = true;
    // A pair read from a token that begins with a NUL byte holds an empty text,
    // which would write back as no token at all and pair every later key with the
    // value before it: such a pair is left out instead.
    for (int i = 0; i < count && ok; ++i)
        if (kv_work[i].key[0] != '\0' && kv_work[i].value[0] != '\0')
            ok = std::fprintf(f, "%s %s\n", kv_work[i].key, kv_work[i].value) > 0;
    // The new file must be on disk before it replaces the old one.
    ok = ok && std::fflush(f) == 0 && platform_commit(fileno(f)) == 0;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) return -1;
    return platform_replace(tmp, path);
}

// A stored token must read back as exactly one token: 1 to 127 bytes (values may
// be longer and are cut), no white space, no control byte.
bool kv_token_ok(const char *s, bool is_key) {
    size_t n = std::strlen(s);
    if (n == 0 || (is_key && n > KV_TOKEN_MAX)) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

void copy_cut(char *dst, size_t size, const char *src) {
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Sets key to value in file name, holding the file's lock from loading to the
// rename so concurrent writers serialise.
int kv_set(const char *name, const char *key, const char *value) {
    if (!kv_token_ok(key, true) || !kv_token_ok(value, false)) return -1;
    char lock[CFG_PATH_MAX];
    if (cfg_path(name, ".lock", lock) != 0) return -1;
    int handle = platform_lock_path(lock);
    if (handle < 0) return -1;
    int result = -1;
    int n = kv_load(name, kv_work);
    if (n >= 0) {
        int at = 0;
        while (at < n && std::strcmp(kv_work[at].key, key) != 0) ++at;
        if (at < n) {
            copy_cut(kv_work[at].value, CFG_KV_FIELD, value);
            result = kv_save(name, n);
        } else if (n < CFG_KV_MAX) {
            copy_cut(kv_work[n].key, CFG_KV_FIELD, key);
            copy_cut(kv_work[n].value, CFG_KV_FIELD, value);
            result = kv_save(name, n + 1);
        }
    }
    platform_lock_path_release(handle);
    return result;
}

const kv_entry *kv_find(const kv_entry *table, int count, const char *key) {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(table[i].key, key) == 0) return &table[i];
    return nullptr;
}

// Leading decimal digits (with an optional sign), 0 when there are none; values
// beyond int are held at its limits instead of overflowing.
int parse_port(const char *s) {
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

}  // namespace

int cfg_dir(char *out, size_t size) {
    if (size == 0) return -1;
    const char *base = std::getenv("VENDLE_CONFIG");
    int n;
    if (base && *base) {
        n = std::snprintf(out, size, "%s", base);
    } else {
        base = std::getenv("HOME");
        if (!base) base = std::getenv("USERPROFILE");
        if (!base) {
            out[0] = '\0';
            return -1;
        }
        n = std::snprintf(out, size, "%s/.vendle", base);
    }
    if (n <= 0 || size_t(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return platform_mkdir(out);
}

int cfg_get(const char *key, char *out, size_t size) {
    int n = kv_load_or_empty(CONFIG_FILE, kv_config);
    const kv_entry *e = kv_find(kv_config, n, key);
    if (!e || size == 0) return -1;
    copy_cut(out, size, e->value);
    return 0;
}

int cfg_set(const char *key, const char *value) { return kv_set(CONFIG_FILE, key, value); }

void cfg_server(char *host, size_t host_size, int *port) {
    char chosen[CFG_HOST_MAX];
    copy_cut(chosen, sizeof chosen, CFG_DEFAULT_HOST);
    *port = CFG_DEFAULT_PORT;

    int n = kv_load_or_empty(CONFIG_FILE, kv_config);
    if (const kv_entry *e = kv_find(kv_config, n, "host")) copy_cut(chosen, sizeof chosen, e->value);
    n = kv_load_or_empty(CONFIG_FILE, kv_config);
    if (const kv_entry *e = kv_find(kv_config, n, "port")) *port = parse_port(e->value);

    const char *env = std::getenv("VENDLE_HOST");
    if (env && *env) {
        const char *colon = std::strrchr(env, ':');
        if (colon) {
            size_t len = size_t(colon - env);
            if (len >= sizeof chosen) len = sizeof chosen - 1;
            std::memcpy(chosen, env, len);
            chosen[len] = '\0';
            *port = parse_port(colon + 1);
        } else {
            copy_cut(chosen, sizeof chosen, env);
        }
    } else if (*port == CFG_DEFAULT_PORT && std::strcmp(chosen, CFG_LEGACY_HOST) == 0) {
        copy_cut(chosen, sizeof chosen, CFG_DEFAULT_HOST);
    }
    if (host_size > 0) copy_cut(host, host_size, chosen);
}

int cfg_identity_load(uint8_t out[CFG_IDENTITY_LEN]) {
    std::memset(out, 0, CFG_IDENTITY_LEN);
    char path[CFG_PATH_MAX];
    if (cfg_path(IDENTITY_FILE, "", path) != 0) return -1;
    FILE *f = std::fopen(path, "rb");
    if (!f) return -1;
    // Unbuffered, so no copy of the key stays behind in a stdio buffer.
    std::setvbuf(f, nullptr, _IONBF, 0);
    size_t got = std::fread(out, 1, CFG_IDENTITY_LEN, f);
    std::fclose(f);
    if (got != CFG_IDENTITY_LEN) {
        std::memset(out, 0, CFG_IDENTITY_LEN);
        return -1;
    }
    return 0;
}

int cfg_identity_create(const uint8_t key[CFG_IDENTITY_LEN]) {
    char path[CFG_PATH_MAX];
    if (cfg_path(IDENTITY_FILE, "", path) != 0) return -1;
    FILE *f = platform_create_exclusive(path);
    if (!f) return -1;
    std::setvbuf(f, nullptr, _IONBF, 0);
    bool ok = std::fwrite(key, 1, CFG_IDENTITY_LEN, f) == CFG_IDENTITY_LEN;
    ok = ok && std::fflush(f) == 0 && platform_commit(fileno(f)) == 0;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
        // The file is ours: a partial one would block every later creation.
        std::remove(path);
        return -1;
    }
    return 0;
}

int cfg_known_server_get(const char *pin_key, char out[CFG_FP_LEN + 1]) {
    out[0] = '\0';
    int n = kv_load_or_empty(KNOWN_FILE, kv_known);
    if (n == 0) return 0;
    if (const kv_entry *e = kv_find(kv_known, n, pin_key)) {
        copy_cut(out, CFG_FP_LEN + 1, e->value);
        return 1;
    }
    // A pin made when the service lived at the legacy address still holds for the
    // default address, but only when it is the service's own fingerprint.
    char default_key[CFG_HOST_MAX], legacy_key[CFG_HOST_MAX];
    std::snprintf(default_key, sizeof default_key, "%s:%d", CFG_DEFAULT_HOST, CFG_DEFAULT_PORT);
    std::snprintf(legacy_key, sizeof legacy_key, "%s:%d", CFG_LEGACY_HOST, CFG_DEFAULT_PORT);
    if (std::strcmp(pin_key, default_key) != 0) return 0;
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(kv_known[i].key, legacy_key) == 0 &&
            std::strcmp(kv_known[i].value, CFG_BUILTIN_FINGERPRINT) == 0) {
            copy_cut(out, CFG_FP_LEN + 1, CFG_BUILTIN_FINGERPRINT);
            return 1;
        }
    }
    return 0;
}

int cfg_known_server_set(const char *pin_key, const char *fingerprint) {
    return kv_set(KNOWN_FILE, pin_key, fingerprint);
}
