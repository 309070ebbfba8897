// Feeds arbitrary record streams to both line readers of a connection: the
// blocking net_read_line and the non-blocking net_try_recv / net_try_line pair,
// each over a socketpair. The input is a little program: records of given bytes
// or of one byte repeated (so that lines near the 64 KiB buffer are cheap to
// reach), records with a damaged tag or an oversized length prefix, and line reads
// into buffers of chosen sizes. Both readers must hand out exactly the lines a
// plain model of the line buffer gives, cut to each buffer, and fail exactly where
// it fails.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "fuzz_util.h"
#include "net.h"
#include "net_async.h"
#include "noise_xx.h"

namespace {

const uint8_t KEY[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

struct wire_record {
    std::string plain;
    int damage = 0;   // 0 none, 1 flipped tag bit, 2 length prefix above 16384
};

struct program {
    std::vector<wire_record> records;
    std::vector<size_t> reads;       // output buffer sizes, in order
    std::vector<size_t> splits;      // wire chunk sizes for the non-blocking reader
};

struct cursor {
    const uint8_t *p;
    size_t left;
    bool take(uint8_t *b) {
        if (left == 0) return false;
        *b = *p++;
        left--;
        return true;
    }
    size_t take16() {
        uint8_t a = 0, b = 0;
        take(&a);
        take(&b);
        return size_t(a) | size_t(b) << 8;
    }
};

program parse(const uint8_t *data, size_t size) {
    program pg;
    cursor c{data, size};
    uint8_t op;
    size_t total = 0;   // plaintext bytes so far: enough to overflow the line buffer a few times
    while (c.take(&op) && total < 4 * NET_LINE_CAP) {
        switch (op % 5) {
        case 0: {  // record of literal bytes
            size_t n = c.take16() % 512;
            if (n > c.left) n = c.left;
            pg.records.push_back({std::string(reinterpret_cast<const char *>(c.p), n), 0});
            c.p += n;
            c.left -= n;
            break;
        }
        case 1: {  // record of one byte repeated (newline-free fill when the byte is not LF)
            size_t n = c.take16() % (NOISE_MAX_PLAINTEXT + 1);
            uint8_t b = 'x';
            c.take(&b);
            pg.records.push_back({std::string(n, static_cast<char>(b)), 0});
            break;
        }
        case 2: {  // damaged record
            size_t n = c.take16() % 64;
            std::string s(n, 'd');
            s += '\n';
            pg.records.push_back({s, 1 + (op / 5) % 2});
            break;
        }
        case 3: {  // a line read
            size_t n = c.take16();
            pg.reads.push_back(n % 4 == 0 ? 25088 : 1 + n % 2048);
            break;
        }
        case 4:
            pg.splits.push_back(1 + c.take16() % 20000);
            break;
        }
        if (op % 5 <= 2) total += pg.records.back().plain.size();
    }
    return pg;
}

std::string seal_all(const program &pg) {
    noise_session s{};
    std::memcpy(s.send_key, KEY, 32);
    std::string wire;
    std::vector<uint8_t> rec(NOISE_MAX_RECORD);
    for (const wire_record &r : pg.records) {
        size_t n = noise_session_send(&s, reinterpret_cast<const uint8_t *>(r.plain.data()), r.plain.size(),
                                      rec.data(), rec.size());
        fuzz::check(n == r.plain.size() + NOISE_RECORD_OVERHEAD, "sealing failed");
        if (r.damage == 1) rec[n - 1] ^= 0x40;
        if (r.damage == 2) {
            rec[0] = 0x01;
            rec[1] = 0x40;  // 16385
        }
        wire.append(reinterpret_cast<const char *>(rec.data()), n);
        if (r.damage != 0) break;  // nothing after a broken record can be read
    }
    return wire;
}

// The outcome of one read: the line, or failure (and every later read fails too).
struct result {
    bool ok;
    std::string line;
};

// The line buffer of a connection: 64 KiB of decrypted bytes; a record must fit
// the free part; a full buffer without a newline can never give a line.
std::vector<result> model_reads(const program &pg) {
    std::vector<result> out;
    std::string buf;
    size_t next = 0;
    bool broken = false;
    for (size_t size : pg.reads) {
        if (broken) {
            out.push_back({false, {}});
            continue;
        }
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                out.push_back({true, buf.substr(0, nl < size ? nl : size - 1)});
                buf.erase(0, nl + 1);
                break;
            }
            if (buf.size() >= NET_LINE_CAP || next >= pg.records.size() || pg.records[next].damage != 0 ||
                pg.records[next].plain.size() > NET_LINE_CAP - buf.size()) {
                broken = true;
                out.push_back({false, {}});
                break;
            }
            buf += pg.records[next++].plain;
        }
    }
    return out;
}

// The reader's output holds the line's bytes (NUL bytes of the line included) and
// a terminating NUL.
bool same_line(const std::vector<char> &out, const std::string &want) {
    return std::memcmp(out.data(), want.data(), want.size()) == 0 && out[want.size()] == '\0';
}

net_conn *fresh_conn(int fd) {
    static net_conn conn;   // large; one per process is enough
    std::memset(&conn, 0, sizeof conn);
    conn.sock = fd;
    std::memcpy(conn.session.recv_key, KEY, 32);
    return &conn;
}

void run_blocking(const program &pg, const std::string &wire, const std::vector<result> &want) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fuzz::fail("socketpair");
    std::thread writer([&] {
        size_t off = 0;
        while (off < wire.size()) {
            ssize_t w = send(sv[1], wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += size_t(w);
        }
        shutdown(sv[1], SHUT_WR);
    });
    net_conn *c = fresh_conn(sv[0]);
    std::vector<char> out(25088);
    for (size_t i = 0; i < pg.reads.size(); i++) {
        int r = net_read_line(c, out.data(), pg.reads[i]);
        fuzz::check((r == 0) == want[i].ok, "net_read_line succeeded or failed against the model");
        if (r != 0) break;
        fuzz::check(same_line(out, want[i].line), "net_read_line gave another line");
    }
    shutdown(sv[0], SHUT_RDWR);   // unblocks a writer that still has bytes to send
    writer.join();
    close(sv[0]);
    close(sv[1]);
}

void run_nonblocking(const program &pg, const std::string &wire, const std::vector<result> &want) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) fuzz::fail("socketpair");
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    net_conn *c = fresh_conn(sv[0]);
    size_t off = 0, split = 0;
    bool closed = false;
    // Delivers the next chunk of the wire; at the end, closes the writing side.
    auto feed = [&]() -> bool {
        if (closed) return false;
        if (off >= wire.size()) {
            shutdown(sv[1], SHUT_WR);
            closed = true;
            return true;
        }
        size_t n = split < pg.splits.size() ? pg.splits[split++] : 65536;
        if (n > wire.size() - off) n = wire.size() - off;
        ssize_t w = send(sv[1], wire.data() + off, n, MSG_NOSIGNAL);
        if (w <= 0) fuzz::fail("the socket buffer is full");
        off += size_t(w);
        return true;
    };
    std::vector<char> out(25088);
    bool broken = false;
    for (size_t i = 0; i < pg.reads.size() && !broken; i++) {
        for (;;) {
            if (net_try_line(c, out.data(), pg.reads[i]) == 1) {
                fuzz::check(want[i].ok, "net_try_line gave a line the model does not have");
                fuzz::check(same_line(out, want[i].line), "net_try_line gave another line");
                break;
            }
            int r = net_try_recv(c);
            if (r == 1) continue;
            if (r == 0 && feed()) continue;
            fuzz::check(r == -1, "net_try_recv waits on a closed stream");
            fuzz::check(!want[i].ok, "net_try_recv failed where the model has a line");
            broken = true;
            break;
        }
    }
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    program pg = parse(data, size);
    if (pg.reads.empty()) return 0;
    std::string wire = seal_all(pg);
    // Records after a damaged one never reach the wire.
    for (size_t i = 0; i < pg.records.size(); i++)
        if (pg.records[i].damage != 0) pg.records.resize(i + 1);
    std::vector<result> want = model_reads(pg);
    run_blocking(pg, wire, want);
    run_nonblocking(pg, wire, want);
    return 0;
}
