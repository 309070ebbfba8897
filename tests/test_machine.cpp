// Machine output: string escaping, error objects from server lines, translation of
// single-line replies, the error latch and the final step.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "machine.h"

namespace {

const std::string ID(64, 'a');
const std::string OWNER(64, 'b');

// Captures everything the writers print into a temporary file.
class Machine : public ::testing::Test {
   protected:
    // Each test gets a fresh temporary file as the writers' output and a cleared error latch, so
    // objects or a failure from one test cannot carry into the next.
    void SetUp() override {
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        machine_test_output(out_);
        machine_test_reset();
    }
    void TearDown() override {
        // The writers are pointed away from out_ before it is closed below, and the latch is
        // cleared again.
        machine_test_output(nullptr);
        machine_test_reset();
        fclose(out_);
    }
    // Returns what was written since the last call.
    std::string take() {
        // Flushing comes first because the writers may leave bytes in the stdio buffer. After
        // reading from the start, the file is rewound and truncated to zero so the next call sees
        // only new output; without the truncation, a shorter later write would leave the tail of
        // an older one behind.
        fflush(out_);
        std::string s;
        rewind(out_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
        rewind(out_);
        EXPECT_EQ(ftruncate(fileno(out_), 0), 0);
        return s;
    }
    FILE *out_ = nullptr;
};

// Code and message are inserted exactly as given, so callers pass them already escaped, as the
// bad"code case does.
std::string error_object(const std::string &code, const std::string &message) {
    return "{\"schema\":1,\"type\":\"error\",\"code\":\"" + code + "\",\"message\":\"" + message + "\"}\n";
}

TEST_F(Machine, StringEscapesControlBytesQuoteAndBackslashOnly) {
    struct {
        std::string in, want;
    } cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"a\tb", "\"a\\u0009b\""},
        {"line\nfeed\r", "\"line\\u000afeed\\u000d\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\x7f", "\"\x7f\""},
        {"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5", "\"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\""},
        {"\xff\xfe", "\"\xff\xfe\""},  // not valid UTF-8: still copied unchanged
        {" /<>", "\" /<>\""},
    };
    for (const auto &c : cases) {
        // No trailing newline is written here, so each case compares against the bare quoted
        // string.
        machine_string(c.in.c_str());
        EXPECT_EQ(take(), c.want) << c.in;
    }
}

// 3000 repetitions of three bytes give a 9000-byte input whose escaped form is 3000 × 9 = 27000
// bytes plus two quotes; the output must not be cut at any internal buffer size.
TEST_F(Machine, StringLongerThanTheWriteBufferArrivesWhole) {
    std::string in, want = "\"";
    for (int i = 0; i < 3000; i++) {
        in += "x\t\"";
        want += "x\\u0009\\\"";
    }
    want += "\"";
    machine_string(in.c_str());
    EXPECT_EQ(take(), want);
}

TEST_F(Machine, ServerErrorLines) {
    // These lengths bracket the code limit: a 79-byte code is copied, while an 80-byte one turns
    // the whole line into the generic invalid server error.
    const std::string code79(79, 'c'), code80(80, 'c');
    // After "ERR " the code runs to the next space. With no space the code doubles as the message,
    // and a trailing space gives an empty message. An empty code is invalid, and a line not
    // starting with "ERR " gets "unexpected server response".
    struct {
        std::string line, code, message;
    } cases[] = {
        {"ERR forbidden not a member", "forbidden", "not a member"},
        {"ERR forbidden", "forbidden", "forbidden"},
        {"ERR forbidden ", "forbidden", ""},
        {"ERR  leading space", "protocol-error", "invalid server error"},
        {"ERR ", "protocol-error", "invalid server error"},
        {"ERR " + code79, code79, code79},
        {"ERR " + code79 + " text", code79, "text"},
        {"ERR " + code80, "protocol-error", "invalid server error"},
        {"ERR " + code80 + " text", "protocol-error", "invalid server error"},
        {"ERR bad\"code tab\there", "bad\\\"code", "tab\\u0009here"},
        {"ERR", "protocol-error", "unexpected server response"},
        {"OK", "protocol-error", "unexpected server response"},
        {"", "protocol-error", "unexpected server response"},
    };
    for (const auto &c : cases) {
        // Reset per case so that machine_failed below reflects this line alone.
        machine_test_reset();
        // Every line passed here returns 1 and sets the latch, whether or not it parses as an
        // error.
        EXPECT_EQ(machine_server_error(c.line.c_str()), 1) << c.line;
        EXPECT_EQ(take(), error_object(c.code, c.message)) << c.line;
        EXPECT_EQ(machine_failed(), 1) << c.line;
    }
}

TEST_F(Machine, ResponseTranslation) {
    // Left without its closing brace so each case appends its own fields.
    const std::string res = "{\"schema\":1,\"type\":\"result\"";
    const std::string bad_offset = error_object("protocol-error", "invalid send offset");
    const std::string unexpected = error_object("protocol-error", "unexpected server response");
    // ret doubles as the expected latch value, since every failing translation returns 1 and marks
    // the run failed. An offset after "OK " must be plain decimal digits within a signed 64-bit
    // range: 9223372036854775807 passes, but one more, a sign, trailing letters, a trailing space
    // or an empty number fail.
    struct {
        const char *request;
        std::string line;
        int ret;
        std::string want;
    } cases[] = {
        // Errors and plain OK, whatever the request.
        {"RENAME", "ERR forbidden no", 1, error_object("forbidden", "no")},
        {"ROOM", "ERR gone", 1, error_object("gone", "gone")},
        {"RENAME", "OK", 0, res + "}\n"},
        {"ROOM", "OK", 0, res + "}\n"},
        {"SEND", "OK", 0, res + "}\n"},
        // "OK " + offset, whatever the request.
        {"SEND", "OK 42", 0, res + ",\"end_offset\":42}\n"},
        {"SEND", "OK 0", 0, res + ",\"end_offset\":0}\n"},
        {"SEND", "OK 9223372036854775807", 0, res + ",\"end_offset\":9223372036854775807}\n"},
        {"DELEGATE", "OK 7", 0, res + ",\"end_offset\":7}\n"},
        {"SEND", "OK 9223372036854775808", 1, bad_offset},
        {"SEND", "OK -1", 1, bad_offset},
        {"SEND", "OK 12a", 1, bad_offset},
        {"META", "OK 1 ", 1, bad_offset},
        {"SEND", "OK ", 1, bad_offset},
        {"SEND", "OK x", 1, bad_offset},
        {"SEND", "OKAY", 1, unexpected},
        // Room lines and the replies to CREATE and AVATAR.
        {"ROOM", "ROOM " + ID + " lobby", 0, "{\"schema\":1,\"type\":\"room\",\"id\":\"" + ID + "\",\"nickname\":\"lobby\"}\n"},
        {"CREATE", "CREATED " + ID + "  my \"room\"", 0,
         res + ",\"id\":\"" + ID + "\",\"nickname\":\"my \\\"room\\\"\"}\n"},
        {"AVATAR", "AVATAR " + ID + " bob", 0, res + ",\"id\":\"" + ID + "\",\"nickname\":\"bob\"}\n"},
        {"CREATE", "CREATED " + ID, 0, res + ",\"id\":\"" + ID + "\",\"nickname\":\"\"}\n"},
        {"ROOM", "ROOM " + ID.substr(1) + " short", 1, unexpected},
        {"ROOM", "ROOM " + ID + "a long", 1, unexpected},
        {"ROOM", "ROOMSWITHAVERYLONGWORD " + ID + " x", 1, unexpected},
        {"ROOM", "ROOM", 1, unexpected},
        // INFO replies to META.
        {"META", "INFO " + ID + " room " + OWNER + " 12 The Lobby", 0,
         res + ",\"id\":\"" + ID + "\",\"kind\":\"room\",\"owner\":\"" + OWNER +
             "\",\"slot\":12,\"nickname\":\"The Lobby\"}\n"},
        {"META", "INFO abc user - 3x nick", 0,
         res + ",\"id\":\"abc\",\"kind\":\"user\",\"owner\":\"-\",\"slot\":3,\"nickname\":\"nick\"}\n"},
        {"META", "INFO abc user - x1 nick", 0,
         res + ",\"id\":\"abc\",\"kind\":\"user\",\"owner\":\"-\",\"slot\":0,\"nickname\":\"nick\"}\n"},
        {"META", "INFO abc user - 12345678 nick", 1, unexpected},
        {"META", "INFO abc averyveryverylongkind - 1 nick", 1, unexpected},
        {"META", "INFO abc user -", 1, unexpected},
        {"META", "ROOM " + ID + " x", 1, unexpected},
        // Anything else.
        {"RENAME", "NICK bob", 1, unexpected},
        {"CREATE", "NICK bob", 1, unexpected},
        // The first word of a CREATE reply is not examined.
        {"CREATE", "INFO " + ID + " a b", 0, res + ",\"id\":\"" + ID + "\",\"nickname\":\"a b\"}\n"},
    };
    // Ids in ROOM, CREATED and AVATAR replies must be exactly 64 characters. Spaces before the
    // nickname are skipped, and a missing nickname becomes "". In INFO, the slot takes its leading
    // digits ("3x" gives 3, "x1" gives 0), yet an eight-digit slot or an overlong kind is
    // rejected.
    for (const auto &c : cases) {
        machine_test_reset();
        // The request decides which reply forms are accepted: INFO is valid for META, and a CREATE
        // reply is read without checking its first word.
        EXPECT_EQ(machine_response(c.request, c.line.c_str()), c.ret) << c.request << " / " << c.line;
        EXPECT_EQ(take(), c.want) << c.request << " / " << c.line;
        EXPECT_EQ(machine_failed(), c.ret) << c.request << " / " << c.line;
    }
}

TEST_F(Machine, FixedObjects) {
    machine_version();
    EXPECT_EQ(take(),
              "{\"schema\":1,\"type\":\"result\",\"binary_version\":\"0.2.4\",\"schema_versions\":[1],"
              "\"capabilities\":[\"json-output\",\"follow-offset\",\"no-cache\",\"sent\",\"delegation\"]}\n");
    machine_result("id", ID.c_str());
    EXPECT_EQ(take(), "{\"schema\":1,\"type\":\"result\",\"id\":\"" + ID + "\"}\n");
    machine_result_id_nick(ID.c_str(), "a\\b");
    EXPECT_EQ(take(), "{\"schema\":1,\"type\":\"result\",\"id\":\"" + ID + "\",\"nickname\":\"a\\\\b\"}\n");
    // The first argument becomes the type and the second the field name; 1234567890123 exceeds 32
    // bits, so the value must be printed as a wide integer.
    machine_offset("end", "next_offset", 0);
    EXPECT_EQ(take(), "{\"schema\":1,\"type\":\"end\",\"next_offset\":0}\n");
    machine_offset("end", "scan_offset", 1234567890123);
    EXPECT_EQ(take(), "{\"schema\":1,\"type\":\"end\",\"scan_offset\":1234567890123}\n");
    machine_end();
    EXPECT_EQ(take(), "{\"schema\":1,\"type\":\"end\"}\n");

    // The record goes in unchanged, however long.
    std::string rec = "{\"ts\":1,\"from\":\"" + ID + "\",\"to\":\"" + ID + "\",\"content\":\"" +
                      std::string(16000, 'q') + "\\u0009\"}";
    machine_message(61, rec.c_str());
    EXPECT_EQ(take(), "{\"schema\":1,\"type\":\"message\",\"end_offset\":61,\"message\":" + rec + "}\n");
    // None of these successful writers set the latch.
    EXPECT_EQ(machine_failed(), 0);
}

// Status 0 writes nothing, 2 maps to invalid-argument and any other nonzero status to
// network-error; the status itself is always returned unchanged.
TEST_F(Machine, FinishWritesOneErrorObjectOnlyWhenNoneWasWritten) {
    struct {
        int status;
        std::string want;
    } cases[] = {
        {0, ""},
        {2, error_object("invalid-argument", "invalid command arguments")},
        {1, error_object("network-error", "operation failed or connection closed")},
        {3, error_object("network-error", "operation failed or connection closed")},
    };
    for (const auto &c : cases) {
        machine_test_reset();
        EXPECT_EQ(machine_finish(c.status), c.status);
        EXPECT_EQ(take(), c.want) << c.status;
        // The first call set the latch, so a repeat writes nothing and still returns the status.
        EXPECT_EQ(machine_finish(c.status), c.status);  // the latch is set now
        EXPECT_EQ(take(), "") << c.status;
    }

    // A command that wrote its own error object ends with exactly that one.
    machine_test_reset();
    // Writing an explicit error sets the latch, so later finish calls with 1 or 2 add no second
    // object.
    EXPECT_EQ(machine_error("identity-missing", "run vendle keygen first"), 1);
    EXPECT_EQ(machine_finish(1), 1);
    EXPECT_EQ(machine_finish(2), 2);
    EXPECT_EQ(take(), error_object("identity-missing", "run vendle keygen first"));
}

TEST_F(Machine, FinishFailsWhenOutputCannotBeWritten) {
    // Writes to /dev/full fail for lack of space. The object stays buffered until finish flushes,
    // so the failure surfaces only there, and finish returns 1 despite status 0.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    machine_test_output(full);
    machine_result("id", "x");  // stays in the stream's buffer until the flush
    EXPECT_EQ(machine_finish(0), 1);
    // out_ is restored before closing so later writes and TearDown never use the closed stream.
    machine_test_output(out_);
    fclose(full);

    // An output stream already in an error state fails the run too.
    FILE *ro = fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    machine_test_output(ro);
    machine_version();
    EXPECT_EQ(machine_finish(0), 1);
    machine_test_output(out_);
    fclose(ro);
}

}  // namespace
