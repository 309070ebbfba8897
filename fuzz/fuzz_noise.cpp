// Plays a hostile peer against both handshake roles and the record reader: the
// input is cut into messages that the readers must refuse or accept without
// touching memory beyond the buffers they were given. The greeting parser gets
// the input as a line too.
#include <cstdint>
#include <cstring>
#include <vector>

#include "net.h"
#include "noise_xx.h"

namespace {

const uint8_t PROLOGUE[] = {'v', 'e', 'n', 'd', 'l', 'e', '-', 'v', '2'};
const uint8_t KEY[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
const uint8_t EPH[32] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Takes the next chunk: a 2-byte little-endian length, then that many bytes (cut
// to what is left). Heap copies so that the sanitizer sees exact bounds.
std::vector<uint8_t> next(const uint8_t *&p, size_t &left) {
    if (left < 2) {
        left = 0;
        return {};
    }
    size_t n = size_t(p[0]) | size_t(p[1]) << 8;
    p += 2;
    left -= 2;
    if (n > left) n = left;
    std::vector<uint8_t> out(p, p + n);
    p += n;
    left -= n;
    return out;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        std::vector<char> line(data, data + size);
        line.push_back('\0');
        char nick[NET_NICK_MAX + 1];
        int r = net_parse_greeting(line.data(), nick);
        check(r != 0 || std::strlen(nick) <= NET_NICK_MAX);
    }
    const uint8_t *p = data;
    size_t left = size;
    size_t cap = left > 0 ? (p[0] & 0x0f) * 80 : 0;  // payload capacity, 0 to 1200

    // Responder against a fuzzed initiator.
    noise_hs_state res;
    noise_hs_init_responder(&res, KEY, PROLOGUE, sizeof PROLOGUE);
    noise_hs_set_ephemeral(&res, EPH);
    std::vector<uint8_t> m1 = next(p, left), pl(cap);
    size_t pl_len = 0;
    if (noise_hs_read_msg1(&res, m1.data(), m1.size(), pl.data(), pl.size(), &pl_len) == 0) {
        check(pl_len <= cap && pl_len + 32 == m1.size());
        uint8_t m2[NOISE_MAX_HS_MSG];
        check(noise_hs_write_msg2(&res, m2, sizeof m2, nullptr, 0) == 96);
        std::vector<uint8_t> m3 = next(p, left);
        if (noise_hs_read_msg3(&res, m3.data(), m3.size(), pl.data(), pl.size(), &pl_len) == 0)
            check(pl_len <= cap && pl_len + 64 == m3.size());
    }
    noise_hs_wipe(&res);

    // Initiator against a fuzzed responder.
    noise_hs_state ini;
    noise_hs_init_initiator(&ini, KEY, PROLOGUE, sizeof PROLOGUE);
    noise_hs_set_ephemeral(&ini, EPH);
    uint8_t m1b[NOISE_MSG1_LEN];
    check(noise_hs_write_msg1(&ini, m1b, sizeof m1b, nullptr, 0) == 32);
    std::vector<uint8_t> m2 = next(p, left);
    if (noise_hs_read_msg2(&ini, m2.data(), m2.size(), pl.data(), pl.size(), &pl_len) == 0)
        check(pl_len <= cap && pl_len + 96 == m2.size());
    noise_hs_wipe(&ini);

    // Records under a fixed session: everything fuzzed must be refused or fit.
    // Every other chunk is instead taken as plaintext, sealed by a matching sender
    // and then damaged at one chosen byte (or not): an intact record opens to the
    // same bytes, a damaged one is refused without moving the receive counter.
    noise_session s{}, tx{}, rx{};
    std::memcpy(s.recv_key, KEY, 32);
    std::memcpy(tx.send_key, EPH, 32);
    std::memcpy(rx.recv_key, EPH, 32);
    bool sealed = false;
    while (left > 0) {
        std::vector<uint8_t> rec = next(p, left);
        std::vector<uint8_t> out(cap);
        sealed = !sealed;
        if (sealed && rec.size() >= 2 && rec.size() - 2 <= NOISE_MAX_PLAINTEXT) {
            size_t flip = size_t(rec[0]) | size_t(rec[1]) << 8;   // beyond the record: no damage
            std::vector<uint8_t> pt(rec.begin() + 2, rec.end()), wire(pt.size() + NOISE_RECORD_OVERHEAD);
            check(noise_session_send(&tx, pt.data(), pt.size(), wire.data(), wire.size()) == wire.size());
            bool damaged = flip < wire.size();
            if (damaged) wire[flip] ^= uint8_t(1 + (flip % 255));
            uint64_t before = rx.recv_n;
            std::vector<uint8_t> got(NOISE_MAX_PLAINTEXT);
            int n = noise_session_recv(&rx, wire.data(), wire.size(), got.data(), got.size());
            if (damaged) {
                check(n == -1 && rx.recv_n == before);
                rx.recv_n++;   // the sender moved on; so does the next genuine record's nonce
            } else {
                check(n == int(pt.size()) && std::memcmp(got.data(), pt.data(), pt.size()) == 0 &&
                      rx.recv_n == before + 1);
            }
            continue;
        }
        int n = noise_session_recv(&s, rec.data(), rec.size(), out.data(), out.size());
        check(n == -1 || (size_t(n) <= cap && size_t(n) + 18 == rec.size()));
    }
    return 0;
}
