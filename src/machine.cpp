// Machine output: JSON Lines on standard output, the error latch and the final step.
#include "machine.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

// Stays 0 unless the entry sets it; nothing in this file reads it, so callers choose between
// machine and plain output themselves.
int vendle_machine = 0;

namespace {

// Error latch: write_error sets it, machine_finish and machine_failed read it, and only
// machine_test_reset clears it.
int g_failed = 0;
FILE *g_out = nullptr;  // null: standard output

// Resolved on every drain and flush, so machine_test_output takes effect from the next write on.
FILE *out_stream() { return g_out ? g_out : stdout; }

// Objects are assembled in a small local buffer and handed to the stream in few
// large writes: standard output is unbuffered, and writing a long message byte by
// byte would cost one system call per byte.
struct out_buf {
    // Bytes of the object being built; the first n are pending.
    char b[4096];
    size_t n = 0;

    void drain() {
        // The fwrite result is not checked here; a write error shows up later through ferror in
        // machine_finish.
        if (n) fwrite(b, 1, n, out_stream());
        n = 0;
    }
    void put(char c) {
        // Draining before storing keeps n at most sizeof b.
        if (n == sizeof b) drain();
        b[n++] = c;
    }
    void put(const char *s, size_t len) {
        while (len) {
            if (n == sizeof b) drain();
            // k is the smaller of the free room and the bytes left. With n 4000 and len 200, it
            // copies 96, drains on the next pass, then copies 104.
            size_t k = sizeof b - n < len ? sizeof b - n : len;
            memcpy(b + n, s, k);
            n += k;
            s += k;
            len -= k;
        }
    }
    void put(const char *s) { put(s, strlen(s)); }
    // The object reaches the stream when the buffer leaves scope. That is why the flushing writers
    // build it in an inner block: the drain must come before fflush.
    ~out_buf() { drain(); }
};

void put_string(out_buf &o, const char *s, size_t len) {
    static const char hex[] = "0123456789abcdef";
    o.put('"');
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20) {
            char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            o.put(esc, sizeof esc);
        } else if (c == '"' || c == '\\') {
            o.put('\\');
            o.put(static_cast<char>(c));
        } else {
            o.put(static_cast<char>(c));
        }
    }
    o.put('"');
}

void put_string(out_buf &o, const char *s) { put_string(o, s, strlen(s)); }

void put_int(out_buf &o, int64_t v) {
    char num[24];
    // 24 bytes hold the longest int64 text, "-9223372036854775808" (20 characters), plus the
    // terminator.
    snprintf(num, sizeof num, "%" PRId64, v);
    o.put(num);
}

// {"schema":1,"type":"<type>"   (no closing brace)
void put_head(out_buf &o, const char *type) {
    o.put("{\"schema\":1,\"type\":\"");
    o.put(type);
    o.put('"');
}

void flush_out() { fflush(out_stream()); }

void write_error(const char *code, size_t code_len, const char *message) {
    // The latch is set before writing, so the run counts as failed even if the output cannot be
    // written.
    g_failed = 1;
    {
        out_buf o;
        put_head(o, "error");
        o.put(",\"code\":");
        put_string(o, code, code_len);
        o.put(",\"message\":");
        put_string(o, message);
        o.put("}\n");
    }
    flush_out();
}

// The unsigned char cast keeps bytes of 0x80 and above valid input for isspace.
bool is_blank(char c) { return c != '\0' && isspace(static_cast<unsigned char>(c)); }

const char *skip_blanks(const char *p) {
    while (is_blank(*p)) p++;
    return p;
}

// Reads one word of 1 to max bytes at p (after leading blanks) into out and moves p
// past it and the blanks that follow. A longer word is not split: it fails.
bool take_word(const char **p, char *out, size_t max) {
    const char *s = skip_blanks(*p);
    size_t n = 0;
    while (s[n] && !is_blank(s[n])) n++;
    // out needs room for max bytes plus the terminator. An empty rest of line also fails here.
    if (n == 0 || n > max) return false;
    memcpy(out, s, n);
    out[n] = '\0';
    *p = skip_blanks(s + n);
    return true;
}

// "OK <offset>": a decimal 64-bit number that fills the rest of the line, 0 or more.
bool parse_send_offset(const char *s, int64_t *out) {
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    // This rejects overflow (ERANGE), no digits, trailing text and negatives. "42" gives 42, while
    // "42x" and "-1" fail. strtoll itself accepts leading blanks and a plus sign.
    if (errno != 0 || end == s || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

}  // namespace

void machine_string(const char *s) {
    // Writes no object head and no line feed, only the escaped string.
    out_buf o;
    put_string(o, s);
}

int machine_error(const char *code, const char *message) {
    write_error(code, strlen(code), message);
    return 1;
}

int machine_server_error(const char *line) {
    if (strncmp(line, "ERR ", 4) != 0) return machine_error("protocol-error", "unexpected server response");
    const char *code = line + 4;
    const char *sp = strchr(code, ' ');
    // For "ERR not-found no such room", the code is "not-found" (9 bytes) and the message is "no
    // such room". For "ERR busy", there is no space, so "busy" is both code and message.
    size_t code_len = sp ? static_cast<size_t>(sp - code) : strlen(code);
    // "ERR  x" finds the space at once, so code_len is 0 and the line is refused.
    if (code_len < 1 || code_len > MACHINE_CODE_MAX) return machine_error("protocol-error", "invalid server error");
    write_error(code, code_len, sp ? sp + 1 : code);
    return 1;
}

void machine_result(const char *key, const char *value) {
    out_buf o;
    put_head(o, "result");
    o.put(',');
    put_string(o, key);
    o.put(':');
    put_string(o, value);
    o.put("}\n");
}

void machine_result_id_nick(const char *id, const char *nickname) {
    out_buf o;
    put_head(o, "result");
    o.put(",\"id\":");
    put_string(o, id);
    o.put(",\"nickname\":");
    put_string(o, nickname);
    o.put("}\n");
}

void machine_offset(const char *type, const char *key, int64_t value) {
    {
        out_buf o;
        put_head(o, type);
        o.put(",\"");
        o.put(key);
        o.put("\":");
        put_int(o, value);
        o.put("}\n");
    }
    flush_out();
}

void machine_message(int64_t end_offset, const char *record) {
    {
        out_buf o;
        put_head(o, "message");
        o.put(",\"end_offset\":");
        put_int(o, end_offset);
        o.put(",\"message\":");
        // record is not escaped; the caller must pass a complete JSON object.
        o.put(record);
        o.put("}\n");
    }
    flush_out();
}

void machine_end() {
    {
        out_buf o;
        put_head(o, "end");
        o.put("}\n");
    }
    flush_out();
}

int machine_response(const char *request, const char *line) {
    // An error reply is recognised before the request kind is considered.
    if (strncmp(line, "ERR ", 4) == 0) return machine_server_error(line);
    if (strcmp(line, "OK") == 0) {
        // A bare "OK" gives a result object with no members, and it is not flushed here.
        out_buf o;
        put_head(o, "result");
        o.put("}\n");
        return 0;
    }
    if (strncmp(line, "OK ", 3) == 0) {
        int64_t off = 0;
        if (!parse_send_offset(line + 3, &off)) return machine_error("protocol-error", "invalid send offset");
        machine_offset("result", "end_offset", off);
        return 0;
    }
    bool room = strcmp(request, "ROOM") == 0;
    if (room || strcmp(request, "CREATE") == 0 || strcmp(request, "AVATAR") == 0) {
        // "<word> <id> <nickname>": the first word (ROOM, CREATED, ...) is not examined;
        // a line that ends after the id gives an empty nickname.
        const char *p = line;
        char word[16], id[65];
        // The id must be exactly 64 bytes. take_word refuses longer ones and the strlen check
        // refuses shorter ones.
        if (take_word(&p, word, 15) && take_word(&p, id, 64) && strlen(id) == 64) {
            out_buf o;
            put_head(o, room ? "room" : "result");
            o.put(",\"id\":");
            put_string(o, id);
            o.put(",\"nickname\":");
            // p holds the rest of the line after the id's trailing blanks, so a nickname keeps its
            // inner blanks.
            put_string(o, p);
            o.put("}\n");
            return 0;
        }
    } else if (strcmp(request, "META") == 0 && strncmp(line, "INFO ", 5) == 0) {
        const char *p = line + 5;
        char id[65], kind[16], owner[65], slot[8];
        if (take_word(&p, id, 64) && take_word(&p, kind, 15) && take_word(&p, owner, 64) && take_word(&p, slot, 7)) {
            int64_t slot_value = 0;
            // Only leading digits count: "3a" gives 3, "x" gives 0. At most 7 digits, so no
            // overflow.
            for (const char *s = slot; *s >= '0' && *s <= '9'; s++) slot_value = slot_value * 10 + (*s - '0');
            out_buf o;
            put_head(o, "result");
            o.put(",\"id\":");
            put_string(o, id);
            o.put(",\"kind\":");
            put_string(o, kind);
            o.put(",\"owner\":");
            put_string(o, owner);
            o.put(",\"slot\":");
            put_int(o, slot_value);
            o.put(",\"nickname\":");
            put_string(o, p);
            o.put("}\n");
            return 0;
        }
    }
    // Reached by any other pairing, such as a RENAME reply that is not OK, or a malformed room
    // line.
    return machine_error("protocol-error", "unexpected server response");
}

int machine_finish(int status) {
    // Writing only when the latch is clear keeps a failed run at one error object.
    if (status != 0 && !g_failed) {
        if (status == 2)
            machine_error("invalid-argument", "invalid command arguments");
        else
            machine_error("network-error", "operation failed or connection closed");
    }
    FILE *f = out_stream();
    // A failed flush or an earlier stream error turns any status, even 0, into 1.
    if (fflush(f) != 0) return 1;
    if (ferror(f)) return 1;
    return status;
}

void machine_version() {
    {
        out_buf o;
        o.put("{\"schema\":1,\"type\":\"result\",\"binary_version\":\"");
        o.put(VENDLE_VERSION);
        o.put("\",\"schema_versions\":[1],\"capabilities\":"
              "[\"json-output\",\"follow-offset\",\"no-cache\",\"sent\",\"delegation\"]}\n");
    }
    flush_out();
}

int machine_failed() { return g_failed; }

// Passing null restores standard output.
void machine_test_output(FILE *out) { g_out = out; }

// Only the latch is cleared; the output stream stays as set.
void machine_test_reset() { g_failed = 0; }
