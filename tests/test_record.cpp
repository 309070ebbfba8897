// Message record grammar and the per-room message cache.
#include "record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ids are 64 lowercase hex characters; the refusal tests show that upper case, 63 or 65
// characters, or a non-hex letter are rejected wherever an id is taken.
const std::string FP(64, 'a');
const std::string SELF(64, 'b');
const std::string ROOM(64, 'c');
const std::string USER(64, 'd');

// Builds a record with keys in the one order and spacing the grammar accepts; content is pasted in
// raw, so a caller that passes a quote or raw LF gets exactly that byte in the line.
std::string rec_line(long long ts, const std::string &from, const std::string &to, const std::string &content) {
    return "{\"ts\":" + std::to_string(ts) + ",\"from\":\"" + from + "\",\"to\":\"" + to + "\",\"content\":\"" +
           content + "\"}";
}

// Fixed time stamp and sender, so a line's length depends only on the content and room; msg("")
// therefore gives the fixed overhead that the read test subtracts to size lines exactly.
std::string msg(const std::string &content, const std::string &room = ROOM) {
    return rec_line(1700000000, USER, room, content);
}

// Reads in binary into a string, so embedded NULs and missing final LFs compare byte for byte.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites the whole file; tests use it to plant torn tails or invalid lines behind
// the cache's back.
void spit(const fs::path &p, const std::string &data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Each test gets its own configuration directory.
class Cache : public ::testing::Test {
protected:
    fs::path dir;
    // A fresh mkdtemp directory per test, with VENDLE_CONFIG overwritten to point at it, so every
    // cache path the code under test builds lands under dir and tests cannot see each other's
    // files.
    void SetUp() override {
        char tmpl[] = "/tmp/vendle-record-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("VENDLE_CONFIG", dir.c_str(), 1);
    }
    // The variable is cleared before the tree is removed so no later test inherits a path that no
    // longer exists.
    void TearDown() override {
        unsetenv("VENDLE_CONFIG");
        fs::remove_all(dir);
    }
    // Mirrors the on-disk layout the tests expect: cache/<fp>/<self>/rooms/<room>.
    fs::path room_dir(const std::string &room = ROOM) const { return dir / "cache" / FP / SELF / "rooms" / room; }
    fs::path room_file(const std::string &room = ROOM) const { return room_dir(room) / "messages.jsonl"; }
    // Returns the end of the last complete line, or -1; the NewRoom test shows that the first call
    // also creates an empty messages file.
    int64_t offset(const std::string &room = ROOM) { return cache_offset(FP.c_str(), SELF.c_str(), room.c_str()); }
    // end is the offset just past this line's LF: with a 100-byte file and a 49-byte line it is
    // 150. The same end with an identical stored line is accepted as a check.
    int append(int64_t end, const std::string &line, const std::string &room = ROOM) {
        return cache_append(FP.c_str(), SELF.c_str(), room.c_str(), end, line.c_str());
    }
    // Stores lines one after another, returning the final size.
    int64_t fill(const std::vector<std::string> &lines) {
        // Running total of line lengths plus one LF each: lines of 200 and 300 bytes give ends
        // 201, then 502.
        int64_t end = 0;
        for (const auto &l : lines) {
            end += static_cast<int64_t>(l.size()) + 1;
            EXPECT_EQ(append(end, l), 0) << l;
        }
        return end;
    }
};

struct collected {
    std::vector<std::pair<int64_t, std::string>> got;
    // -1 never matches an index, so by default every callback returns 0 and the read runs to the
    // end.
    int stop_at = -1;  // index of the record whose callback returns 7
};

// Stores each end offset with its line; the cache_read test shows that a nonzero return stops the
// read and becomes cache_read's own result.
int collect(void *user, int64_t end, const char *line) {
    auto *c = static_cast<collected *>(user);
    c->got.emplace_back(end, line);
    // With stop_at = 1 the second record returns 7, so exactly two records are collected.
    return static_cast<int>(c->got.size()) - 1 == c->stop_at ? 7 : 0;
}

}  // namespace

TEST(RecordParse, Grammar) {
    const std::string A(64, 'a'), B(64, 'b');
    const std::string head = "{\"ts\":5,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"";
    struct {
        std::string line;
        bool ok;
        long long ts;
        std::string content;
    } cases[] = {
        {head + "hi\"}", true, 5, "hi"},
        {head + "\"}", true, 5, ""},
        {"{\"ts\": 7,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", true, 7, "x"},
        {"{\"ts\":+7,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", true, 7, "x"},
        {"{\"ts\":\t\n-0,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", true, 0, "x"},
        {"{\"ts\":9223372036854775807,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", true,
         9223372036854775807LL, "x"},
        // every escape, raw control bytes and high bytes pass through undecoded
        {head + "\\\"\\\\\\/\\n\\r\\t\\u00e9\\u0041\x01\x7f\xc3\xa9\"}", true, 5,
         "\"\\/\n\r\t\xe9" "A\x01\x7f\xc3\xa9"},
        {"{\"ts\":-1,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {"{\"ts\":9223372036854775808,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {"{\"ts\":,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {"{\"ts\":1.5,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {"{\"ts\":1,\"from\":\"" + std::string(64, 'A') + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {"{\"ts\":1,\"from\":\"" + A.substr(1) + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {"{\"ts\":1,\"from\":\"" + A + "a\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {"{\"ts\":1,\"from\": \"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {"{\"ts\":1, \"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {"{\"ts\":1,\"to\":\"" + B + "\",\"from\":\"" + A + "\",\"content\":\"x\"}", false, 0, ""},
        {" {\"ts\":1,\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"content\":\"x\"}", false, 0, ""},
        {head + "x\"} ", false, 0, ""},
        {head + "x\"}}", false, 0, ""},
        {head + "x\"", false, 0, ""},
        {head + "x", false, 0, ""},
        {head + "\\u00E9\"}", false, 0, ""},
        {head + "\\u0000\"}", false, 0, ""},
        {head + "\\u0100\"}", false, 0, ""},
        {head + "\\u00e\"}", false, 0, ""},
        {head + "\\u00", false, 0, ""},
        {head + "\\b\"}", false, 0, ""},
        {head + "\\f\"}", false, 0, ""},
        {head + "\\x41\"}", false, 0, ""},
        {head + "\\", false, 0, ""},
        {head + std::string(4096, 'x') + "\"}", true, 5, std::string(4096, 'x')},
        {head + std::string(4097, 'x') + "\"}", false, 0, ""},
        // the limit counts decoded bytes
        {head + [] {
             std::string s;
             for (int i = 0; i < 4096; i++) s += "\\u00e9";
             return s;
         }() + "\"}",
         true, 5, std::string(4096, '\xe9')},
        {head + std::string(4095, 'x') + "\\n\\n\"}", false, 0, ""},
        {"", false, 0, ""},
    };
    // Each case is parsed on its own; a failed parse is expected to return -1, whatever it leaves
    // in r.
    for (const auto &c : cases) {
        record r;
        int rc = record_parse(c.line.c_str(), &r);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << c.line.substr(0, 200);
        // Fields are checked only when the parse succeeded and was meant to, so a mismatch shows
        // once, as a wrong return code.
        if (rc == 0 && c.ok) {
            EXPECT_EQ(r.ts, c.ts);
            EXPECT_EQ(std::string(r.from), A);
            EXPECT_EQ(std::string(r.to), B);
            EXPECT_EQ(std::string(r.content, r.content_len), c.content);
            // The content is also NUL-terminated right after content_len bytes, even though it may
            // hold raw control bytes.
            EXPECT_EQ(r.content[r.content_len], '\0');
        }
    }
    record r;
    // A null line is refused rather than dereferenced.
    EXPECT_EQ(record_parse(nullptr, &r), -1);
}

TEST_F(Cache, NewRoomIsEmptyAndCreatesItsChain) {
    EXPECT_EQ(offset(), 0);
    EXPECT_TRUE(fs::is_regular_file(room_file()));
    EXPECT_EQ(fs::file_size(room_file()), 0u);
}

TEST_F(Cache, AppendVerifyGapConflict) {
    std::string a = msg("first"), b = msg("second"), c = msg("third");
    // Cumulative ends: ea = |a|+1, eb = ea+|b|+1, ec = eb+|c|+1.
    int64_t ea = a.size() + 1, eb = ea + b.size() + 1, ec = eb + c.size() + 1;

    EXPECT_EQ(append(ea, a), 0);
    EXPECT_EQ(append(ea, a), 0);             // already stored, identical
    EXPECT_EQ(append(ec, c), -1);            // gap: b is missing
    EXPECT_EQ(append(eb, b), 0);
    EXPECT_EQ(append(eb, msg("secomd")), -1);  // conflict in one byte
    EXPECT_EQ(append(ea, b), -1);            // another record at a stored offset
    EXPECT_EQ(append(ec, c), 0);
    EXPECT_EQ(append(eb, b), 0);             // verifying an earlier record still works
    EXPECT_EQ(slurp(room_file()), a + "\n" + b + "\n" + c + "\n");
    EXPECT_EQ(offset(), ec);

    // Refused before anything is opened.
    EXPECT_EQ(append(ec + 1 + 10, "{\"ts\":1}"), -1);
    // An end equal to the line length leaves no room for its LF, so it can never be a valid end
    // offset.
    EXPECT_EQ(append(static_cast<int64_t>(a.size()), a), -1);  // length not below the end offset
    EXPECT_EQ(slurp(room_file()), a + "\n" + b + "\n" + c + "\n");
}

TEST_F(Cache, AppendRefusalsCreateNothing) {
    // A valid id that differs from ROOM, used to make a record whose "to" field names another
    // room.
    std::string other(64, 'e');
    // A record for another room, a record with a raw LF in its content (which would
    // split into two lines in the file), and bad ids.
    EXPECT_EQ(append(500, msg("x", other)), -1);
    EXPECT_EQ(append(500, msg("two\nlines")), -1);
    std::string upper(64, 'A'), longer(65, 'a'), short_(63, 'a'), nonhex(64, 'g');
    // Each bad id is tried in every id position of all three entry points.
    for (const std::string *id : {&upper, &longer, &short_, &nonhex}) {
        std::string line = msg("x");
        EXPECT_EQ(cache_append(id->c_str(), SELF.c_str(), ROOM.c_str(), line.size() + 1, line.c_str()), -1);
        EXPECT_EQ(cache_append(FP.c_str(), id->c_str(), ROOM.c_str(), line.size() + 1, line.c_str()), -1);
        EXPECT_EQ(cache_offset(FP.c_str(), SELF.c_str(), id->c_str()), -1);
        EXPECT_EQ(cache_offset(id->c_str(), SELF.c_str(), ROOM.c_str()), -1);
        EXPECT_EQ(cache_meta(FP.c_str(), id->c_str(), ("{\"id\":\"" + ROOM + "\"}").c_str()), -1);
        EXPECT_EQ(cache_meta(FP.c_str(), SELF.c_str(), ("{\"id\":\"" + *id + "\"}").c_str()), -1);
    }
    EXPECT_EQ(cache_offset(nullptr, SELF.c_str(), ROOM.c_str()), -1);
    // None of the refused calls may create even the cache root.
    EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(Cache, ReadHandsOverEndOffsetsAndStops) {
    // msg("") is the frame size, so padding the content by 200 minus it gives a 200-byte line;
    // ends are 201, 201+301 = 502 and 502+251 = 753.
    std::string c200 = msg(std::string(200 - msg("").size(), 'x'));
    std::string c300 = msg(std::string(300 - msg("").size(), 'y'));
    std::string c250 = msg(std::string(250 - msg("").size(), 'z'));
    ASSERT_EQ(c200.size(), 200u);
    fill({c200, c300, c250});

    collected all;
    EXPECT_EQ(cache_read(FP.c_str(), SELF.c_str(), ROOM.c_str(), collect, &all), 0);
    ASSERT_EQ(all.got.size(), 3u);
    EXPECT_EQ(all.got[0], std::make_pair(int64_t{201}, c200));
    EXPECT_EQ(all.got[1], std::make_pair(int64_t{502}, c300));
    EXPECT_EQ(all.got[2], std::make_pair(int64_t{753}, c250));

    collected stop;
    stop.stop_at = 1;
    // The callback's 7 is returned unchanged by cache_read.
    EXPECT_EQ(cache_read(FP.c_str(), SELF.c_str(), ROOM.c_str(), collect, &stop), 7);
    EXPECT_EQ(stop.got.size(), 2u);
}

// A tail without a final LF, whether a whole record, a 20-byte prefix or a fragment holding a NUL,
// counts as an unfinished write rather than as corruption.
TEST_F(Cache, TornLastLineIsCutByTheNextOperation) {
    std::string a = msg("one"), b = msg("two");
    int64_t ea = fill({a});
    // A write that stopped before its LF, then one that stopped mid-line.
    for (const std::string &tail : {b, b.substr(0, 20), std::string("{\"ts\":1\0xx", 10)}) {
        spit(room_file(), a + "\n" + tail);
        // offset() reports the end of the last complete line, and the slurp after it shows the
        // tail was cut from the file.
        EXPECT_EQ(offset(), ea);
        EXPECT_EQ(slurp(room_file()), a + "\n");
    }
    spit(room_file(), a + "\n" + b.substr(0, 30));
    collected got;
    EXPECT_EQ(cache_read(FP.c_str(), SELF.c_str(), ROOM.c_str(), collect, &got), 0);
    // The read hands over only the complete line before the torn tail.
    EXPECT_EQ(got.got.size(), 1u);
    spit(room_file(), a + "\n" + b);
    // Appending b over its own torn copy ends with exactly one b and its LF.
    EXPECT_EQ(append(ea + b.size() + 1, b), 0);
    EXPECT_EQ(slurp(room_file()), a + "\n" + b + "\n");
}

// A complete line that is not a valid record for this room makes every operation fail and leaves
// the file untouched.
TEST_F(Cache, InvalidCompleteLineStopsEveryOperation) {
    std::string a = msg("one"), b = msg("two");
    ASSERT_EQ(offset(), 0);
    const std::string bad_files[] = {
        a + "\nnot a record\n" + b + "\n",
        a + "\n\n" + b + "\n",                                   // a lone LF
        a + "\n" + msg("x", std::string(64, 'C')) + "\n",       // upper-case room id
        a + "\n" + std::string(30000, 'x') + "\n" + b + "\n",   // a line longer than the buffer
        a + "\n" + std::string("{\"ts\":1\0x", 9) + "\n",        // a NUL inside a complete line
        a + "\n" + std::string(26000, 'x'),                       // an unterminated tail too long to be a torn write
    };
    // Each bad file is checked with offset, read and append in turn; all three must refuse, and
    // the file must still be byte-identical afterwards.
    for (const auto &content : bad_files) {
        spit(room_file(), content);
        collected got;
        EXPECT_EQ(offset(), -1);
        EXPECT_EQ(cache_read(FP.c_str(), SELF.c_str(), ROOM.c_str(), collect, &got), -1);
        EXPECT_TRUE(got.got.empty());
        EXPECT_EQ(append(a.size() + 1, a), -1);
        EXPECT_EQ(append(a.size() + 1 + b.size() + 1, b), -1);
        EXPECT_EQ(slurp(room_file()), content);
    }
}

TEST_F(Cache, LongestRecordLine) {
    // A record line of exactly 25086 bytes is storable, one more byte is refused. The
    // number reader's leading white space makes such a long line valid.
    std::string body = ",\"from\":\"" + USER + "\",\"to\":\"" + ROOM + "\",\"content\":\"" +
                       std::string(4096, 'x') + "\"}";
    // Six bytes of "{\"ts\":" plus the digit make 7, so the spaces fill the line to exactly total
    // bytes.
    auto padded = [&](size_t total) {
        return "{\"ts\":" + std::string(total - body.size() - 7, ' ') + "1" + body;
    };
    std::string line = padded(RECORD_LINE_MAX), longer = padded(RECORD_LINE_MAX + 1);
    ASSERT_EQ(line.size(), RECORD_LINE_MAX);
    record r;
    ASSERT_EQ(record_parse(line.c_str(), &r), 0);
    // The longer line still parses; only the cache refuses it, so the limit lies in the cache's
    // line handling rather than in the grammar.
    ASSERT_EQ(record_parse(longer.c_str(), &r), 0);
    EXPECT_EQ(append(longer.size() + 1, longer), -1);
    EXPECT_EQ(append(line.size() + 1, line), 0);
    EXPECT_EQ(offset(), static_cast<int64_t>(line.size() + 1));
    collected got;
    EXPECT_EQ(cache_read(FP.c_str(), SELF.c_str(), ROOM.c_str(), collect, &got), 0);
    ASSERT_EQ(got.got.size(), 1u);
    EXPECT_EQ(got.got[0].second, line);
    // The same line one byte longer in the file is a line the buffer cannot hold.
    spit(room_file(), longer + "\n");
    EXPECT_EQ(offset(), -1);
}

// Each metadata write replaces .meta with the given JSON plus an LF.
TEST_F(Cache, MetaIsReplacedWhole) {
    std::string first = "{\"id\":\"" + ROOM + "\",\"name\":\"lobby\"}";
    std::string second = "{\"id\":\"" + ROOM + "\",\"name\":\"hall\",\"x\":[1,2]}";
    EXPECT_EQ(cache_meta(FP.c_str(), SELF.c_str(), first.c_str()), 0);
    EXPECT_EQ(slurp(room_dir() / ".meta"), first + "\n");
    EXPECT_EQ(cache_meta(FP.c_str(), SELF.c_str(), second.c_str()), 0);
    EXPECT_EQ(slurp(room_dir() / ".meta"), second + "\n");
    EXPECT_FALSE(fs::exists(room_file()));  // metadata alone creates no message file

    std::string pad = "{\"id\":\"" + ROOM + "\",\"p\":\"";
    // Refused: an LF inside, a 1024-byte line, an upper-case id, a space after "id":, an
    // unterminated value, and the empty string.
    const std::string refused[] = {
        "{\"id\":\"" + ROOM + "\",\n\"name\":1}",
        pad + std::string(1024 - pad.size() - 2, 'x') + "\"}",
        "{\"id\":\"" + std::string(64, 'C') + "\"}",
        "{\"id\": \"" + ROOM + "\"}",
        "{\"id\":\"" + ROOM,
        "",
    };
    ASSERT_EQ(refused[1].size(), 1024u);
    for (const auto &m : refused) EXPECT_EQ(cache_meta(FP.c_str(), SELF.c_str(), m.c_str()), -1) << m;
    // 1023 bytes is accepted, so the limit falls between 1023 and 1024.
    std::string just = pad + std::string(1023 - pad.size() - 2, 'x') + "\"}";
    EXPECT_EQ(cache_meta(FP.c_str(), SELF.c_str(), just.c_str()), 0);
    EXPECT_EQ(slurp(room_dir() / ".meta"), just + "\n");
    // Only .meta remains, so the temporary file used for the replacement has been renamed or
    // removed.
    for (const auto &e : fs::directory_iterator(room_dir()))
        EXPECT_EQ(e.path().filename(), ".meta");  // no temporary file left behind
}

// A plain file where the self directory belongs makes directory creation fail; the message names
// the path and the errno.
TEST_F(Cache, FileInPlaceOfDirectory) {
    fs::create_directories(dir / "cache" / FP);
    spit(dir / "cache" / FP / SELF, "in the way");
    testing::internal::CaptureStderr();
    EXPECT_EQ(offset(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "cache directory failed: " + (dir / "cache" / FP / SELF).string() + " (errno=17)\n");
}

// A directory occupying .meta.<pid>.tmp makes opening the temporary file fail, and the existing
// .meta must keep its old content.
TEST_F(Cache, MetaTemporaryFileCannotBeCreated) {
    std::string m = "{\"id\":\"" + ROOM + "\"}";
    ASSERT_EQ(cache_meta(FP.c_str(), SELF.c_str(), m.c_str()), 0);
    // A directory where this process's temporary file belongs.
    fs::create_directories(room_dir() / (".meta." + std::to_string(getpid()) + ".tmp"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_meta(FP.c_str(), SELF.c_str(), ("{\"id\":\"" + ROOM + "\",\"n\":2}").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cache metadata open failed (errno=21)\n");
    EXPECT_EQ(slurp(room_dir() / ".meta"), m + "\n");
}

// Three forked processes each append the same 400 lines in order, so each line is either written
// or verified against another process's copy; the result must be the exact log, with nothing
// doubled or lost.
TEST_F(Cache, ConcurrentProcessesAppendingKeepAnExactPrefix) {
    std::vector<std::string> lines;
    std::string log;
    for (int i = 0; i < 400; i++) {
        // i % 37 dots vary the line lengths so that offsets do not repeat in a regular pattern.
        lines.push_back(msg("message number " + std::to_string(i) + std::string(i % 37, '.')));
        log += lines.back() + "\n";
    }
    pid_t kids[3];
    for (pid_t &kid : kids) {
        kid = fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            int64_t end = 0;
            int failures = 0;
            for (const auto &l : lines) {
                end += static_cast<int64_t>(l.size()) + 1;
                if (append(end, l) != 0) failures++;
            }
            // _exit ends the child without running the test framework's teardown or exit handlers,
            // which in the child would delete the shared directory.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        // The exit status of each child carries whether any of its appends failed.
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(slurp(room_file()), log);
}
