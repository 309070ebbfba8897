#pragma once
// Local state of one user: the configuration directory, the settings file
// `config`, the server pins in `known_servers`, the identity key in `identity`,
// and the choice of server.
//
// Nothing is kept between calls: every operation resolves the directory again and
// rereads the file it needs. Writes rewrite the whole file through "<name>.tmp" and
// one replacing rename, under an exclusive lock on "<name>.lock", so two processes
// updating the same file at once never lose each other's pairs.
//
// Nothing here prints; single-threaded use only (the tables are static).
#include <cstddef>
#include <cstdint>

constexpr size_t CFG_PATH_MAX = 1024;    // full paths stay below this
constexpr int CFG_KV_MAX = 256;          // pairs read from a key/value file
constexpr size_t CFG_KV_FIELD = 128;     // key or value field, NUL included (127 usable)
constexpr size_t CFG_HOST_MAX = 256;     // host buffer callers pass to cfg_server
constexpr size_t CFG_FP_LEN = 64;        // fingerprint: 64 lowercase hex digits
constexpr size_t CFG_IDENTITY_LEN = 32;  // raw X25519 private key

// The server a fresh install talks to, and the former address of the same
// service: a configuration naming the legacy host on the default port is
// redirected to the default host, and a pin made for the legacy host carries over
// when it holds the built-in fingerprint.
inline constexpr const char CFG_DEFAULT_HOST[] = "127.0.0.1";
inline constexpr const char CFG_LEGACY_HOST[] = "localhost";
constexpr int CFG_DEFAULT_PORT = 4222;
inline constexpr const char CFG_BUILTIN_FINGERPRINT[] =
    "3f6d0c2a9b8e47d1a5c4e2f07b96d3185e0a4c7b2d9f16e83a5b0c4d7e2f9a61";

// Writes the configuration directory ($VENDLE_CONFIG when set and not empty, else
// $HOME/.vendle, else $USERPROFILE/.vendle) into out and creates it (one level,
// mode 0700) if missing. Returns 0, or -1 when no base is known, the path is empty
// or does not fit in size bytes, or the directory cannot be created.
[[nodiscard]] int cfg_dir(char *out, size_t size);

// Copies the value of the first `config` pair whose key equals key into out (cut
// to size - 1 bytes, NUL-terminated; size at least 1). Returns 0, or -1 when the
// key is absent or the file cannot be read.
[[nodiscard]] int cfg_get(const char *key, char *out, size_t size);

// Sets key to value in `config`: the first pair with that key changes in place,
// or a new pair goes last. Returns 0 when the file was rewritten; -1 when key or
// value is empty, holds white space or a control byte, the key is longer than 127
// bytes, the file already holds 256 pairs without this key, or writing fails. On
// -1 the file is unchanged. Values longer than 127 bytes are cut to 127.
[[nodiscard]] int cfg_set(const char *key, const char *value);

// Picks the server: the built-in default, then `config`'s host and port, then
// $VENDLE_HOST ("host" or "host:port", split at the last colon). Without
// $VENDLE_HOST, the legacy host on port 4222 becomes the default host. Always
// fills host (cut to host_size - 1 bytes; callers pass CFG_HOST_MAX) and *port.
void cfg_server(char *host, size_t host_size, int *port);

// Reads the first 32 bytes of `identity` into out. Returns 0, or -1 when the file
// is missing, unreadable or shorter than 32 bytes (out is then zeroed).
[[nodiscard]] int cfg_identity_load(uint8_t out[CFG_IDENTITY_LEN]);

// Creates `identity` exclusively with owner-only access (0600) and writes the 32
// key bytes. Returns 0, or -1 when the file already exists (it is left untouched)
// or cannot be written (a partly written file is removed).
[[nodiscard]] int cfg_identity_create(const uint8_t key[CFG_IDENTITY_LEN]);

// Looks up the pin for pin_key ("host:port") in `known_servers` and copies the
// fingerprint (at most 64 characters) into out. Returns 1 with a pin, 0 without.
// A lookup of "<default host>:4222" with no pin of its own falls back to a
// "<legacy host>:4222" pin holding the built-in fingerprint; nothing is written.
[[nodiscard]] int cfg_known_server_get(const char *pin_key, char out[CFG_FP_LEN + 1]);

// Pins fingerprint for pin_key in `known_servers` (updated in place or appended),
// with the same rules and results as cfg_set.
[[nodiscard]] int cfg_known_server_set(const char *pin_key, const char *fingerprint);
