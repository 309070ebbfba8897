// Checks "MSG" pairs as the command-line tool does, over arbitrary input: the
// header parser against the rule it implements ("MSG ", an end offset, one space,
// a length, then blanks only; both numbers non-negative 64-bit), and the pair
// reader over a real connection whose next line is the fuzzed record line. A pair
// is accepted only with an end offset above the previous one, a length within the
// stream buffer, and a record line of exactly that length that parses.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "cli_common.h"
#include "fuzz_util.h"
#include "net.h"
#include "record.h"

namespace {

const uint8_t KEY[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

// The header rule, written from its description. Returns true with both values.
bool header_want(const std::string &h, int64_t *end, int64_t *len) {
    if (h.compare(0, 4, "MSG ") != 0) return false;
    size_t i = 4;
    auto number = [&](int64_t *out) {
        if (i >= h.size() || h[i] < '0' || h[i] > '9') return false;
        unsigned __int128 v = 0;
        while (i < h.size() && h[i] >= '0' && h[i] <= '9') {
            v = v * 10 + unsigned(h[i++] - '0');
            if (v > INT64_MAX) return false;
        }
        *out = int64_t(v);
        return true;
    };
    if (!number(end) || i >= h.size() || h[i++] != ' ' || !number(len)) return false;
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) i++;
    return i == h.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Layout: previous end offset (1 byte, scaled), header line, LF, then the
    // stream the record line is read from (at most one record's worth).
    if (size < 1) return 0;
    const int64_t prev_end = int64_t(data[0]) * 37;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t lf = rest.find('\n');
    std::string header = lf == std::string::npos ? rest : rest.substr(0, lf);
    std::string stream = lf == std::string::npos ? std::string() : rest.substr(lf + 1);
    header = header.c_str();
    if (stream.size() > NOISE_MAX_PLAINTEXT) stream.resize(NOISE_MAX_PLAINTEXT);

    int64_t end = -1, len = -1, want_end = 0, want_len = 0;
    bool ok = header_want(header, &want_end, &want_len);
    int r = cli_parse_msg_header(header.c_str(), &end, &len);
    fuzz::check((r == 0) == ok, "the header parser disagrees with the rule");
    if (ok) fuzz::check(end == want_end && len == want_len, "the header parser read other numbers");

    // The pair over a connection that holds the stream, then ends.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fuzz::fail("socketpair");
    noise_session tx{};
    std::memcpy(tx.send_key, KEY, 32);
    uint8_t rec_buf[NOISE_MAX_RECORD];
    size_t n = noise_session_send(&tx, reinterpret_cast<const uint8_t *>(stream.data()), stream.size(), rec_buf,
                                  sizeof rec_buf);
    if (n == 0 || send(sv[1], rec_buf, n, MSG_NOSIGNAL) != ssize_t(n)) fuzz::fail("cannot feed the stream");
    shutdown(sv[1], SHUT_WR);
    static net_conn conn;
    std::memset(&conn, 0, sizeof conn);
    conn.sock = sv[0];
    std::memcpy(conn.session.recv_key, KEY, 32);

    static char line[CLI_STREAM_BUF];
    static record rec;
    int64_t got_end = -1;
    cli_msg_result res = cli_read_msg(&conn, header.c_str(), prev_end, &got_end, line, &rec);
    close(sv[0]);
    close(sv[1]);

    if (!ok || want_end <= prev_end || want_len > CLI_MSG_LENGTH_MAX) {
        fuzz::check(res == CLI_MSG_BAD_LINE, "a bad header was let through");
        return 0;
    }
    size_t nl = stream.find('\n');
    if (nl == std::string::npos) {
        fuzz::check(res == CLI_MSG_LOST, "a record line without its end was taken");
        return 0;
    }
    std::string record_line = stream.substr(0, nl);
    record want_rec;
    bool good = int64_t(std::strlen(record_line.c_str())) == want_len && record_line.size() == size_t(want_len) &&
                record_parse(record_line.c_str(), &want_rec) == 0;
    if (!good) {
        // A NUL inside the line shortens it for the parser: then the length cannot match.
        fuzz::check(res == CLI_MSG_BAD_PAYLOAD, "a bad record line was accepted");
        return 0;
    }
    fuzz::check(res == CLI_MSG_OK && got_end == want_end && std::strcmp(line, record_line.c_str()) == 0 &&
                    std::strcmp(rec.content, want_rec.content) == 0,
                "a good pair was refused or read differently");
    return 0;
}
