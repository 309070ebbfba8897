// Message records and the per-room message cache.
#include "record.h"

#include "config.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Room files may grow beyond 2 GiB: every file position here is 64-bit.
static_assert(sizeof(off_t) == 8, "the cache needs 64-bit file positions");

namespace {

// ---------------------------------------------------------------------------
// Record grammar

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Decodes a JSON string whose opening quote is at p[-1]: copies bytes, decodes the
// escapes \" \\ \/ \n \r \t and \u00xx (lower-case hex, not zero), stops at the first
// unescaped quote. Writes at most cap bytes and a NUL into out, and the length into
// *len. Returns the position just past the closing quote, or nullptr for an invalid
// escape, a missing closing quote or a decoded string longer than cap.
const char *decode_string(const char *p, char *out, size_t cap, size_t *len) {
    size_t n = 0;
    for (;;) {
        char c = *p;
        if (c == '\0') return nullptr;
        if (c == '"') break;
        p++;
        if (c == '\\') {
            char e = *p++;
            switch (e) {
            case '"': c = '"'; break;
            case '\\': c = '\\'; break;
            case '/': c = '/'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u':
                // Only \u00xx: one byte, never zero. p[0..3] stop at the text's NUL
                // because each test fails on it before the next byte is read.
                if (p[0] != '0' || p[1] != '0' || !is_hex_lower(p[2]) || !is_hex_lower(p[3]))
                    return nullptr;
                c = static_cast<char>(hex_value(p[2]) * 16 + hex_value(p[3]));
                if (c == '\0') return nullptr;
                p += 4;
                break;
            default: return nullptr;
            }
        }
        if (n == cap) return nullptr;
        out[n++] = c;
    }
    out[n] = '\0';
    *len = n;
    return p + 1;
}

// Decodes a string that must be a public id.
const char *decode_id(const char *p, char out[RECORD_ID_LEN + 1]) {
    size_t len = 0;
    p = decode_string(p, out, RECORD_ID_LEN, &len);
    if (!p || len != RECORD_ID_LEN || !cache_id_valid(out)) return nullptr;
    return p;
}

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the time stamp the way the C number reader does (leading white space, an
// optional sign, at least one digit) and accepts it only when it fits a signed
// 64-bit number and is not negative. Returns the position after the digits.
const char *parse_ts(const char *p, int64_t *out) {
    while (is_c_space(*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return nullptr;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        uint64_t d = static_cast<uint64_t>(*p++ - '0');
        if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return nullptr;
        v = v * 10 + d;
    }
    if (negative && v != 0) return nullptr;
    *out = static_cast<int64_t>(v);
    return p;
}

const char *expect(const char *p, const char *literal) {
    size_t n = std::strlen(literal);
    return std::strncmp(p, literal, n) == 0 ? p + n : nullptr;
}

// ---------------------------------------------------------------------------
// Files

// Owns one file descriptor; closing it releases the room's lock.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() {
        if (fd >= 0) ::close(fd);
    }
};

// Creates one directory level (owner-only). An existing directory is fine.
int make_dir(const char *path) {
    if (platform_mkdir(path) == 0) return 0;
    int err = errno;
    std::fprintf(stderr, "cache directory failed: %s (errno=%d)\n", path, err);
    return -1;
}

// Checks the three ids, creates the room's directory chain and writes the path of
// its messages.jsonl into out (CACHE_PATH_BUF bytes). Nothing is touched, not even
// the configuration directory, unless all three ids are valid.
int cache_path(const char *server_fp, const char *self_id, const char *room, char *out) {
    if (!cache_id_valid(server_fp) || !cache_id_valid(self_id) || !cache_id_valid(room)) return -1;
    char cfg[CFG_PATH_MAX];
    if (cfg_dir(cfg, sizeof cfg) != 0) return -1;
    const char *parts[] = {"cache", server_fp, self_id, "rooms", room};
    size_t len = std::strlen(cfg);
    if (len >= CACHE_PATH_BUF) return -1;
    std::memcpy(out, cfg, len + 1);
    for (const char *part : parts) {
        int n = std::snprintf(out + len, CACHE_PATH_BUF - len, "/%s", part);
        if (n < 0 || static_cast<size_t>(n) >= CACHE_PATH_BUF - len) return -1;
        len += static_cast<size_t>(n);
        if (make_dir(out) != 0) return -1;
    }
    int n = std::snprintf(out + len, CACHE_PATH_BUF - len, "/messages.jsonl");
    if (n < 0 || static_cast<size_t>(n) >= CACHE_PATH_BUF - len) return -1;
    return 0;
}

// Opens (creating) the room's messages.jsonl for reading and appending and locks the
// whole file, waiting for the lock. Returns 0 with the owner set, or -1.
int open_cache(const char *server_fp, const char *self_id, const char *room, fd_owner *file) {
    char path[CACHE_PATH_BUF];
    if (cache_path(server_fp, self_id, room, path) != 0) return -1;
    int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    file->fd = fd;
    if (platform_lock(fd) != 0) return -1;
    return 0;
}

// Reads a file line by line from the start, through a chunk buffer.
struct line_reader {
    int fd = -1;
    int64_t pos = 0;     // file position of the next unread chunk byte
    size_t head = 0;     // next unread byte in chunk
    size_t fill = 0;     // bytes in chunk
    bool error = false;
    char chunk[65536];
};

enum line_status {
    LINE_END,    // end of file, nothing read
    LINE_OK,     // a complete line with its LF
    LINE_TORN,   // the file ends inside this line
    LINE_LONG,   // the line does not fit the line buffer
    LINE_ERROR,  // the read failed
};

// Reads the next line into out (CACHE_LINE_BUF bytes), LF included, NUL-terminated;
// *len is its length in bytes (it may contain NUL bytes, which no valid record has).
line_status next_line(line_reader *r, char *out, size_t *len) {
    size_t n = 0;
    for (;;) {
        if (r->head == r->fill) {
            ssize_t got;
            do {
                got = ::pread(r->fd, r->chunk, sizeof r->chunk, static_cast<off_t>(r->pos));
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                r->error = true;
                return LINE_ERROR;
            }
            if (got == 0) {
                *len = n;
                out[n] = '\0';
                return n == 0 ? LINE_END : LINE_TORN;
            }
            r->pos += got;
            r->head = 0;
            r->fill = static_cast<size_t>(got);
        }
        const char *start = r->chunk + r->head;
        size_t avail = r->fill - r->head;
        size_t room = CACHE_LINE_BUF - 1 - n;
        size_t take = avail < room ? avail : room;
        const void *lf = std::memchr(start, '\n', take);
        if (lf) take = static_cast<size_t>(static_cast<const char *>(lf) - start) + 1;
        std::memcpy(out + n, start, take);
        n += take;
        r->head += take;
        if (lf) {
            out[n] = '\0';
            *len = n;
            return LINE_OK;
        }
        if (n == CACHE_LINE_BUF - 1) return LINE_LONG;
    }
}

// Validates the open room file from its start, cuts off a torn last line and
// returns the size of the valid records, or -1 (file unchanged) when a complete line
// is not a valid record, a line is too long or a read fails.
int64_t scan(int fd) {
    line_reader r;
    r.fd = fd;
    char line[CACHE_LINE_BUF];
    record rec;
    int64_t size = 0;
    for (;;) {
        size_t len = 0;
        switch (next_line(&r, line, &len)) {
        case LINE_END: return size;
        case LINE_TORN:
            if (platform_truncate(fd, size) != 0) return -1;
            return size;
        case LINE_LONG:
        case LINE_ERROR: return -1;
        case LINE_OK: break;
        }
        line[len - 1] = '\0';
        if (std::strlen(line) != len - 1 || record_parse(line, &rec) != 0) return -1;
        size += static_cast<int64_t>(len);
    }
}

int write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int read_at(int fd, char *p, size_t n, int64_t at) {
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) return -1;
        p += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return 0;
}

}  // namespace

bool cache_id_valid(const char *text) {
    if (!text) return false;
    for (size_t i = 0; i < RECORD_ID_LEN; i++)
        if (!is_hex_lower(text[i])) return false;
    return text[RECORD_ID_LEN] == '\0';
}

int record_parse(const char *line, record *out) {
    if (!line || !out) return -1;
    const char *p = expect(line, "{\"ts\":");
    if (!p || !(p = parse_ts(p, &out->ts))) return -1;
    if (!(p = expect(p, ",\"from\":\"")) || !(p = decode_id(p, out->from))) return -1;
    if (!(p = expect(p, ",\"to\":\"")) || !(p = decode_id(p, out->to))) return -1;
    if (!(p = expect(p, ",\"content\":\""))) return -1;
    p = decode_string(p, out->content, RECORD_CONTENT_MAX, &out->content_len);
    if (!p || p[0] != '}' || p[1] != '\0') return -1;
    return 0;
}

int64_t cache_offset(const char *server_fp, const char *self_id, const char *room) {
    fd_owner file;
    if (open_cache(server_fp, self_id, room, &file) != 0) return -1;
    return scan(file.fd);
}

int cache_read(const char *server_fp, const char *self_id, const char *room, cache_read_fn callback,
               void *user) {
    if (!callback) return -1;
    fd_owner file;
    if (open_cache(server_fp, self_id, room, &file) != 0) return -1;
    if (scan(file.fd) < 0) return -1;
    // The scan validated every line and cut any torn tail, so this pass sees only
    // complete, valid records.
    line_reader r;
    r.fd = file.fd;
    char line[CACHE_LINE_BUF];
    int64_t total = 0;
    for (;;) {
        size_t len = 0;
        line_status st = next_line(&r, line, &len);
        if (st == LINE_END) return 0;
        if (st != LINE_OK) return -1;
        line[len - 1] = '\0';
        total += static_cast<int64_t>(len);
        int rc = callback(user, total, line);
        if (rc != 0) return rc;
    }
}

int cache_append(const char *server_fp, const char *self_id, const char *room, int64_t end_offset,
                 const char *line) {
    if (!line || !room) return -1;
    size_t len = std::strlen(line);
    record rec;
    // A raw LF inside the line would store two lines, the first of them invalid,
    // and every later operation on the room would fail: such a line is refused.
    if (record_parse(line, &rec) != 0 || std::strcmp(rec.to, room) != 0 || len > RECORD_LINE_MAX ||
        static_cast<int64_t>(len) >= end_offset || std::memchr(line, '\n', len))
        return -1;

    fd_owner file;
    if (open_cache(server_fp, self_id, room, &file) != 0) return -1;
    int64_t stored = scan(file.fd);
    if (stored < 0) return -1;

    char buf[CACHE_LINE_BUF];
    if (end_offset > stored) {
        if (end_offset != stored + static_cast<int64_t>(len) + 1) return -1;  // a gap
        // One write of line and LF: the file is opened for appending, so it lands at
        // the end, which the scan has just made equal to stored.
        std::memcpy(buf, line, len);
        buf[len] = '\n';
        if (write_all(file.fd, buf, len + 1) != 0) return -1;
        if (platform_commit(file.fd) != 0) return -1;
        return 0;
    }

    // Already stored: the bytes there must be exactly this line and its LF.
    int64_t start = end_offset - static_cast<int64_t>(len) - 1;
    if (read_at(file.fd, buf, len + 1, start) != 0) return -1;
    if (std::memcmp(buf, line, len) != 0 || buf[len] != '\n') return -1;
    return 0;
}

int cache_meta(const char *server_fp, const char *self_id, const char *json) {
    if (!json) return -1;
    size_t len = ::strnlen(json, CACHE_META_MAX + 1);
    if (len > CACHE_META_MAX || std::memchr(json, '\n', len)) return -1;
    const char *p = expect(json, "{\"id\":\"");
    char id[RECORD_ID_LEN + 1];
    if (!p || !decode_id(p, id)) return -1;

    char path[CACHE_PATH_BUF];
    if (cache_path(server_fp, self_id, id, path) != 0) return -1;
    char *slash = std::strrchr(path, '/');
    std::snprintf(slash + 1, sizeof path - static_cast<size_t>(slash + 1 - path), ".meta");
    char tmp[1450];
    int n = std::snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path, static_cast<unsigned long>(platform_pid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return -1;

    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        std::fprintf(stderr, "cache metadata open failed (errno=%d)\n", err);
        return -1;
    }
    char buf[CACHE_META_MAX + 2];
    std::memcpy(buf, json, len);
    buf[len] = '\n';
    int rc = write_all(fd, buf, len + 1);
    if (::close(fd) != 0) rc = -1;
    if (rc == 0) rc = platform_replace(tmp, path);
    if (rc != 0) ::unlink(tmp);
    return rc;
}
