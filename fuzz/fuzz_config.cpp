// Reads arbitrary bytes as the key/value files `config` and `known_servers`:
// lookups must find exactly the first pair a plain tokenizer finds, the server
// choice must come from those pairs, and a rewrite through cfg_set /
// cfg_known_server_set must keep every pair that was read (in order) and add or
// update only the one it was asked to.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "fuzz_util.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Whitespace-separated tokens of at most 127 bytes (a longer run goes on as the
// next token), paired in order, at most 256 pairs. A token is kept as the text a
// C string holds of it (up to a NUL byte).
pairs tokenize(const std::string &file) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < file.size()) {
        while (i < file.size() && fuzz::c_space(static_cast<unsigned char>(file[i]))) i++;
        if (i >= file.size()) break;
        std::string t;
        while (i < file.size() && !fuzz::c_space(static_cast<unsigned char>(file[i])) && t.size() < CFG_KV_FIELD - 1)
            t += file[i++];
        tokens.push_back(t);
    }
    pairs out;
    for (size_t k = 0; k + 1 < tokens.size() && out.size() < CFG_KV_MAX; k += 2)
        out.emplace_back(tokens[k].c_str(), tokens[k + 1].c_str());
    return out;
}

const std::string *first(const pairs &p, const std::string &key) {
    for (const auto &kv : p)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

void check_rewrite(const std::string &path, const pairs &before, const char *key, const char *value, int rc) {
    pairs after = tokenize(fuzz::read_file(path));
    bool storable = *key != '\0';
    for (const char *k = key; *k; k++)
        if (static_cast<unsigned char>(*k) <= 0x20 || *k == 0x7f) storable = false;
    if (rc != 0) {
        fuzz::check(!storable || (first(before, key) == nullptr && before.size() == CFG_KV_MAX),
                    "a rewrite failed without reason");
        fuzz::check(after == before, "a failed rewrite changed the file");
        return;
    }
    fuzz::check(storable, "a key that cannot be read back was stored");
    pairs updated = before;
    bool found = false;
    for (auto &kv : updated)
        if (kv.first == key) {
            kv.second = value;
            found = true;
            break;
        }
    if (!found) updated.emplace_back(key, value);
    // Pairs whose key or value is empty (a token that began with a NUL byte) are
    // left out of a rewrite; every other pair stays as it was read.
    pairs want;
    for (const auto &kv : updated)
        if (!kv.first.empty() && !kv.second.empty()) want.push_back(kv);
    fuzz::check(after == want, "a rewrite lost, moved or changed pairs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string dir = fuzz::config_dir();
    const std::string file(reinterpret_cast<const char *>(data), size);
    const pairs p = tokenize(file);
    unsetenv("VENDLE_HOST");

    fuzz::write_file(dir + "/config", file);
    fuzz::write_file(dir + "/known_servers", file);

    // Lookups: the first pair with the key, values cut to the buffer.
    for (size_t i = 0; i < p.size() && i < 8; i++) {
        char out[CFG_KV_FIELD];
        const std::string &key = p[i].first;
        fuzz::check(cfg_get(key.c_str(), out, sizeof out) == 0, "cfg_get missed a key");
        fuzz::check(out == *first(p, key), "cfg_get found another value");
        char small[5];
        fuzz::check(cfg_get(key.c_str(), small, sizeof small) == 0 && std::string(small) == first(p, key)->substr(0, 4),
                    "cfg_get did not cut to the buffer");
        char fp[CFG_FP_LEN + 1];
        fuzz::check(cfg_known_server_get(key.c_str(), fp) == 1 && fp == first(p, key)->substr(0, CFG_FP_LEN),
                    "cfg_known_server_get found another pin");
    }
    char out[CFG_KV_FIELD];
    fuzz::check(cfg_get("fuzz-absent-key", out, sizeof out) == (first(p, "fuzz-absent-key") ? 0 : -1),
                "cfg_get found an absent key");

    // The server choice.
    char host[CFG_HOST_MAX];
    int port = -1;
    cfg_server(host, sizeof host, &port);
    std::string want_host = CFG_DEFAULT_HOST;
    long want_port = CFG_DEFAULT_PORT;
    if (const std::string *h = first(p, "host")) want_host = *h;
    if (const std::string *v = first(p, "port")) {
        want_port = std::strtol(v->c_str(), nullptr, 10);
        if (want_port > INT_MAX) want_port = INT_MAX;
        if (want_port < INT_MIN) want_port = INT_MIN;
    }
    if (want_port == CFG_DEFAULT_PORT && want_host == CFG_LEGACY_HOST) want_host = CFG_DEFAULT_HOST;
    fuzz::check(host == want_host && port == want_port, "cfg_server chose another server");

    // Rewrites keep what was read.
    int rc = cfg_set("fuzz.key", "value");
    check_rewrite(dir + "/config", p, "fuzz.key", "value", rc);
    if (!p.empty()) {
        const std::string key = p[p.size() / 2].first;
        if (!key.empty()) {
            pairs now = tokenize(fuzz::read_file(dir + "/known_servers"));
            rc = cfg_known_server_set(key.c_str(), "pinned");
            check_rewrite(dir + "/known_servers", now, key.c_str(), "pinned", rc);
        }
    }
    return 0;
}
