// Helpers the command handlers share: argument and header forms, and the checks
// of "MSG" pairs read from a scripted server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cli_common.h"
#include "net.h"
#include "record.h"
#include "support/responder.h"
#include "support/run.h"

namespace {

// The accepted form is "MSG", one space, the end offset, one space, the length, then optionally
// trailing spaces or tabs. A carriage return, a doubled space, a missing field, a sign, a letter,
// lowercase "msg" or a value one above INT64_MAX all fail.
TEST(CliCommon, MsgHeaderForm) {
    struct {
        const char *line;
        int ret;
        int64_t end, len;
    } cases[] = {
        {"MSG 61 60", 0, 61, 60},
        {"MSG 61 60  \t", 0, 61, 60},
        {"MSG 0 0", 0, 0, 0},
        {"MSG 9223372036854775807 25087", 0, INT64_MAX, 25087},
        {"MSG 9223372036854775808 1", -1, 0, 0},
        {"MSG 61 60 x", -1, 0, 0},   // a third field
        {"MSG 61 60\r", -1, 0, 0},
        {"MSG 61  60", -1, 0, 0},
        {"MSG  61 60", -1, 0, 0},
        {"MSG 61", -1, 0, 0},
        {"MSG 61 ", -1, 0, 0},
        {"MSG -1 5", -1, 0, 0},
        {"MSG 1 +5", -1, 0, 0},
        {"MSG 1x 5", -1, 0, 0},
        {"msg 1 1", -1, 0, 0},
        {"END", -1, 0, 0},
        {"", -1, 0, 0},
    };
    for (const auto &c : cases) {
        // The -7 sentinel shows whether a parse wrote its outputs; a rejected line must leave end
        // as it was.
        int64_t end = -7, len = -7;
        EXPECT_EQ(cli_parse_msg_header(c.line, &end, &len), c.ret) << c.line;
        if (c.ret == 0) {
            EXPECT_EQ(end, c.end) << c.line;
            EXPECT_EQ(len, c.len) << c.line;
        } else {
            EXPECT_EQ(end, -7) << c.line;
        }
    }
}

// Offsets are plain decimal digits from 0 to INT64_MAX, with no sign or blanks, and a failed parse
// leaves the value at -7.
TEST(CliCommon, OffsetsAndRooms) {
    struct {
        const char *text;
        int ret;
        int64_t value;
    } offsets[] = {
        {"0", 0, 0},   {"61", 0, 61},  {"9223372036854775807", 0, INT64_MAX}, {"9223372036854775808", -1, 0},
        {"", -1, 0},   {"-1", -1, 0},  {"+1", -1, 0},  {" 1", -1, 0},  {"1 ", -1, 0}, {"1a", -1, 0},
    };
    for (const auto &o : offsets) {
        int64_t v = -7;
        EXPECT_EQ(cli_parse_offset(o.text, &v), o.ret) << o.text;
        EXPECT_EQ(v, o.ret == 0 ? o.value : -7) << o.text;
    }

    // Room names of 64 to 68 bytes pass and 69 fail; an empty name and any space, CR or LF fail.
    struct {
        std::string room;
        bool valid;
    } rooms[] = {
        {std::string(64, 'a'), true}, {"lounge", true}, {std::string(68, 'x'), true},
        {std::string(69, 'x'), false}, {"", false}, {"a b", false}, {"a\r", false}, {"a\n", false},
    };
    for (const auto &r : rooms) EXPECT_EQ(cli_room_valid(r.room.c_str()), r.valid) << r.room;

    uint8_t key[32];
    // (i % 16) * 17 gives 0x00, 0x11, ... 0xff twice over, so the expected text is the 32 bytes
    // written out in order as lowercase hex, two digits each.
    for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>((i % 16) * 17);
    char hex[CLI_ID_BUF];
    noise_public_id_hex(hex, key);
    EXPECT_STREQ(hex, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
}

std::string record_line(const std::string &content) {
    return "{\"ts\":1,\"from\":\"" + std::string(64, 'a') + "\",\"to\":\"" + std::string(64, 'b') +
           "\",\"content\":\"" + content + "\"}";
}

TEST(CliCommon, MsgPairsFromAServer) {
    const std::string good = record_line("hi"), other = record_line("there");
    const std::string broken = good.substr(0, good.size() - 1) + "x";  // right length, no closing brace
    responder srv([&](responder_conn &c) {
        if (!responder_handshake(c) || !responder_greet(c)) return;
        // The end offset counts the record's newline: a record of n bytes starting at offset 0
        // gets the header "MSG n+1 n".
        std::string pairs = "MSG " + std::to_string(good.size() + 1) + " " + std::to_string(good.size()) + "\n" +
                            good + "\n";
        pairs += "MSG 10 5\n";                 // end offset not above the previous one
        pairs += "MSG 100000 25088\n";         // longer than any line the reader keeps
        pairs += "MSG 200 " + std::to_string(other.size() + 1) + "\n" + other + "\n";  // wrong length
        pairs += "MSG 300 " + std::to_string(broken.size()) + "\n" + broken + "\n";     // does not parse
        // A valid record, then a NUL and more bytes on the same line: the header counts
        // only the part before the NUL, which must not pass for the whole line.
        pairs += "MSG 350 " + std::to_string(good.size()) + "\n" + good + std::string("\0tail", 5) + "\n";
        pairs += "MSG 400 10\n";               // and the connection ends
        responder_send_record(c, pairs);
    });

    temp_dir cfg;
    // The connection gets a fresh folder through VENDLE_CONFIG, which is unset again at the end.
    setenv("VENDLE_CONFIG", cfg.path().c_str(), 1);
    auto c = std::make_unique<net_conn>();
    auto rec = std::make_unique<record>();
    auto line = std::make_unique<char[]>(CLI_STREAM_BUF);
    auto rec_line = std::make_unique<char[]>(CLI_STREAM_BUF);
    uint8_t key[32] = {1};
    char err[NET_ERR_SIZE];
    ASSERT_EQ(net_connect(c.get(), "127.0.0.1", srv.port(), key, 1, err, sizeof err), NET_OK) << err;

    // One step per pair, in the order sent; prev is the previous accepted end offset, so "MSG 10
    // 5" fails against the first record's end. The wrong-length payload is still consumed, since
    // the next line read must be the "MSG 300" header.
    struct {
        int64_t prev;
        cli_msg_result want;
    } steps[] = {
        {0, CLI_MSG_OK},
        {static_cast<int64_t>(good.size() + 1), CLI_MSG_BAD_LINE},
        {0, CLI_MSG_BAD_LINE},
        {0, CLI_MSG_BAD_PAYLOAD},
        {0, CLI_MSG_BAD_PAYLOAD},
        {0, CLI_MSG_BAD_PAYLOAD},
        {0, CLI_MSG_LOST},
    };
    for (const auto &s : steps) {
        // Only the header line is read here; cli_read_msg reads the payload line from the
        // connection itself.
        ASSERT_EQ(net_read_line(c.get(), line.get(), CLI_STREAM_BUF), 0);
        int64_t end = -7;
        EXPECT_EQ(cli_read_msg(c.get(), line.get(), s.prev, &end, rec_line.get(), rec.get()), s.want) << line.get();
        if (s.want == CLI_MSG_OK) {
            EXPECT_EQ(end, static_cast<int64_t>(good.size() + 1));
            EXPECT_EQ(std::string(rec_line.get()), good);
            EXPECT_STREQ(rec->content, "hi");
        } else {
            // No rejected pair may write its end offset.
            EXPECT_EQ(end, -7);
        }
    }
    net_close(c.get());
    unsetenv("VENDLE_CONFIG");
}

}  // namespace
