// Runs the message cache over arbitrary room files: the bytes are written as a
// room's messages.jsonl, then cache_offset, cache_read and cache_append must agree
// with a plain model of the scan. A room file is either refused unchanged, or cut
// to its longest prefix of whole valid lines when only its last line is torn; every
// stored record verifies at its own end offset and the next record appends exactly
// where the cache ends.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "record.h"

namespace {

const char FP[] = "1111111111111111111111111111111111111111111111111111111111111111";
const char SELF[] = "2222222222222222222222222222222222222222222222222222222222222222";
const char ROOM[] = "3333333333333333333333333333333333333333333333333333333333333333";
const char NEXT[] =
    "{\"ts\":5,\"from\":\"2222222222222222222222222222222222222222222222222222222222222222\","
    "\"to\":\"3333333333333333333333333333333333333333333333333333333333333333\",\"content\":\"next\"}";

struct model {
    bool ok = false;
    int64_t size = 0;                 // bytes of whole valid lines
    std::vector<std::string> lines;   // those lines, without their LF
};

// The scan as the cache describes it: whole lines of at most CACHE_LINE_BUF - 1
// bytes (LF included), each a valid record without NUL; an incomplete last line
// short enough for the buffer is a torn write and is cut off.
model scan_model(const std::string &file) {
    model m;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t lf = file.find('\n', pos);
        size_t len = (lf == std::string::npos ? file.size() : lf + 1) - pos;
        if (len > CACHE_LINE_BUF - 1) return m;          // too long for the buffer
        if (lf == std::string::npos) break;              // torn last line
        std::string line = file.substr(pos, len - 1);
        record r;
        if (line.find('\0') != std::string::npos || record_parse(line.c_str(), &r) != 0) return m;
        m.lines.push_back(line);
        m.size += static_cast<int64_t>(len);
        pos += len;
    }
    m.ok = true;
    return m;
}

struct collected {
    std::vector<std::pair<int64_t, std::string>> got;
};

int collect(void *user, int64_t end, const char *line) {
    static_cast<collected *>(user)->got.emplace_back(end, line);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &dir = fuzz::config_dir();
    static const std::string room_dir = [&] {
        // The first operation creates the directory chain.
        if (cache_offset(FP, SELF, ROOM) != 0) fuzz::fail("a new room is not empty");
        return dir + "/cache/" + FP + "/" + SELF + "/rooms/" + ROOM;
    }();
    const std::string path = room_dir + "/messages.jsonl";
    const std::string file(reinterpret_cast<const char *>(data), size);
    const model m = scan_model(file);

    // cache_offset: the stored size, or -1 with the file untouched.
    fuzz::write_file(path, file);
    int64_t off = cache_offset(FP, SELF, ROOM);
    std::string after = fuzz::read_file(path);
    if (!m.ok) {
        fuzz::check(off == -1, "an invalid room file was accepted");
        fuzz::check(after == file, "a refused room file was changed");
        return 0;
    }
    fuzz::check(off == m.size, "the stored size differs from the valid prefix");
    fuzz::check(after == file.substr(0, static_cast<size_t>(m.size)), "the file is not its valid prefix");

    // cache_read on the original bytes: every valid line with its end offset.
    fuzz::write_file(path, file);
    collected c;
    fuzz::check(cache_read(FP, SELF, ROOM, collect, &c) == 0, "cache_read failed on a valid file");
    fuzz::check(c.got.size() == m.lines.size(), "cache_read handed over a different number of records");
    int64_t end = 0;
    for (size_t i = 0; i < m.lines.size(); i++) {
        end += static_cast<int64_t>(m.lines[i].size()) + 1;
        fuzz::check(c.got[i].first == end && c.got[i].second == m.lines[i], "cache_read record differs");
    }

    // Every stored record whose "to" is this room verifies at its end offset, and
    // is refused one byte off (the stored bytes there cannot be it and its LF).
    fuzz::write_file(path, file);
    end = 0;
    for (const std::string &line : m.lines) {
        end += static_cast<int64_t>(line.size()) + 1;
        record r;
        if (record_parse(line.c_str(), &r) != 0 || std::string(r.to) != ROOM) continue;
        if (line.size() > RECORD_LINE_MAX) continue;
        fuzz::check(cache_append(FP, SELF, ROOM, end, line.c_str()) == 0, "a stored record does not verify");
        fuzz::check(cache_append(FP, SELF, ROOM, end - 1, line.c_str()) == -1, "a shifted record verified");
    }

    // A new record goes exactly where the cache ends; a gap is refused.
    const int64_t next_len = static_cast<int64_t>(sizeof NEXT - 1);
    fuzz::check(cache_append(FP, SELF, ROOM, m.size + next_len + 2, NEXT) == -1, "a gap was accepted");
    fuzz::check(cache_append(FP, SELF, ROOM, m.size + next_len + 1, NEXT) == 0, "the next record was refused");
    after = fuzz::read_file(path);
    fuzz::check(after == file.substr(0, static_cast<size_t>(m.size)) + NEXT + "\n", "append left the wrong bytes");
    fuzz::check(cache_offset(FP, SELF, ROOM) == m.size + next_len + 1, "the size after the append is wrong");
    return 0;
}
