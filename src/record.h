#pragma once
// Message records and the local message cache.
//
// The cache keeps, per server, per acting identity and per room, an exact byte prefix
// of the server's room log: record lines in log order, each followed by one LF, in
//   <config>/cache/<server fp>/<self id>/rooms/<room id>/messages.jsonl
// and beside it the room's metadata record in `.meta`. Every operation opens the
// room's file, takes an exclusive lock on the whole file, rescans and revalidates it,
// does its work and closes it again; nothing is kept in memory between calls, so
// several processes can share one cache.
//
// None of these functions prints anything, except the cache's own two messages on
// standard error: "cache directory failed: %s (errno=%d)" and
// "cache metadata open failed (errno=%d)".
#include <cstddef>
#include <cstdint>

constexpr size_t RECORD_ID_LEN = 64;          // public ids: 64 lowercase hex digits
constexpr size_t RECORD_CONTENT_MAX = 4096;   // decoded content bytes
constexpr size_t CACHE_LINE_BUF = 25088;      // line read buffer: a line and its LF
constexpr size_t RECORD_LINE_MAX = CACHE_LINE_BUF - 2;  // longest storable record line
constexpr size_t CACHE_PATH_BUF = 1400;       // any cache path, NUL included
constexpr size_t CACHE_META_MAX = 1023;       // longest metadata text

// One parsed message record.
struct record {
    int64_t ts;                             // server time stamp, >= 0
    char from[RECORD_ID_LEN + 1];           // sender's public id
    char to[RECORD_ID_LEN + 1];             // room's public id
    char content[RECORD_CONTENT_MAX + 1];   // decoded content, NUL-terminated
    size_t content_len;                     // its length in bytes (no NUL inside)
};

// Parses one record line (NUL-terminated, without its LF). The accepted form is
// exact: {"ts":<ts>,"from":"<id>","to":"<id>","content":"<text>"} with nothing after
// the closing brace. Returns 0 and fills *out, or -1 (then *out is unspecified).
[[nodiscard]] int record_parse(const char *line, record *out);

// True when text is exactly 64 characters from 0-9 and a-f. Every id that becomes a
// path component passes this test first.
[[nodiscard]] bool cache_id_valid(const char *text);

// The stored size of a room: the end offset of its last stored record, 0 for an
// empty or new room (whose directory chain and empty file are created), -1 on
// failure. A torn last line is cut off first.
[[nodiscard]] int64_t cache_offset(const char *server_fp, const char *self_id, const char *room);

// Receives one stored record: the caller's pointer, the record's end offset and the
// record line (NUL-terminated, without its LF). Returning 0 continues the read; any
// other value stops it. It runs while the room's file is locked, so it must not call
// a cache operation on the same room.
using cache_read_fn = int (*)(void *user, int64_t end_offset, const char *line);

// Hands every stored record of a room to callback, in file order. Returns 0 when all
// were handed over, the callback's value when it returned non-zero, -1 on failure
// (an invalid stored line, an I/O error, a bad id); on failure nothing is handed over
// unless the failure is a read error in the middle.
[[nodiscard]] int cache_read(const char *server_fp, const char *self_id, const char *room,
                             cache_read_fn callback, void *user);

// Stores one record (line without LF, as the server sent it) whose end offset in the
// room's log is end_offset. Returns 0 when the record is now stored: appended because
// it begins exactly where the cache ends, or already stored with identical bytes.
// Returns -1 for a gap, a conflict, an invalid record, a record whose "to" is not
// room, or an I/O failure; the callers cannot tell these apart.
[[nodiscard]] int cache_append(const char *server_fp, const char *self_id, const char *room,
                               int64_t end_offset, const char *line);

// Replaces a room's metadata record with json (one line beginning {"id":"<room id>",
// under 1024 bytes, no LF), written to a temporary file and renamed over `.meta`.
// Returns 0, or -1 with the previous `.meta` unchanged.
[[nodiscard]] int cache_meta(const char *server_fp, const char *self_id, const char *json);
