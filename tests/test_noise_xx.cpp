// Noise XX handshake and transport records: the public test vector, in-memory
// runs of both roles, tampering, misuse and the size limits.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto.h"
#include "noise_xx.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- a tiny JSON reader, enough for the vector file ----------------------

struct json {
    // One parsed JSON node: kind says which of the other fields holds the value. Strings, numbers,
    // true, false and null all keep their raw text in str, arrays use arr, objects use obj.
    // operator[] uses map::at, so a missing key throws std::out_of_range instead of inserting an
    // empty node.
    enum kind_t { NUL, STR, NUM, ARR, OBJ, BOOL } kind = NUL;
    std::string str;
    std::vector<json> arr;
    std::map<std::string, json> obj;
    const json &operator[](const std::string &k) const { return obj.at(k); }
};

struct json_reader {
    // Only a reference is held, so the text must outlive the reader; i is the read position and
    // only moves forward.
    const std::string &s;
    size_t i = 0;
    void ws() {
        while (i < s.size() && std::strchr(" \t\r\n", s[i])) i++;
    }
    // Skips leading whitespace first. It consumes the character only on a match, so a false result
    // leaves i at the unexpected character.
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    // Reads from the opening quote to the closing one. A backslash keeps the next character
    // literally, except that n and t become newline and tab.
    std::string string() {
        if (!eat('"')) throw std::runtime_error("string expected");
        std::string out;
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\') {
                i++;
                // A lone backslash at the very end leaves the loop, and the check after it reports
                // the string as unterminated.
                if (i >= s.size()) break;
                char c = s[i];
                out += c == 'n' ? '\n' : c == 't' ? '\t' : c;  // no \u in the vectors
            } else {
                out += s[i];
            }
            i++;
        }
        if (i >= s.size()) throw std::runtime_error("unterminated string");
        // Steps past the closing quote.
        i++;
        return out;
    }
    // Recursive descent. The first non-blank character picks string, object or array; anything
    // else is read as a bare token up to a separator.
    json value() {
        ws();
        json v;
        if (i >= s.size()) throw std::runtime_error("value expected");
        if (s[i] == '"') {
            v.kind = json::STR;
            v.str = string();
        } else if (eat('{')) {
            v.kind = json::OBJ;
            if (!eat('}')) {
                do {
                    std::string k = string();
                    if (!eat(':')) throw std::runtime_error("colon expected");
                    // A repeated key overwrites the earlier value.
                    v.obj[k] = value();
                } while (eat(','));
                if (!eat('}')) throw std::runtime_error("} expected");
            }
        } else if (eat('[')) {
            v.kind = json::ARR;
            if (!eat(']')) {
                do v.arr.push_back(value());
                while (eat(','));
                if (!eat(']')) throw std::runtime_error("] expected");
            }
        } else {
            // Bare tokens are not checked: any token other than null, true or false is tagged NUM
            // and kept as text, including malformed ones.
            size_t start = i;
            while (i < s.size() && !std::strchr(",]} \t\r\n", s[i])) i++;
            v.str = s.substr(start, i - start);
            v.kind = v.str == "null" ? json::NUL : (v.str == "true" || v.str == "false") ? json::BOOL : json::NUM;
        }
        return v;
    }
};

// Decodes two hex digits per byte, for example "4f0a" becomes {0x4f, 0x0a}. A trailing odd digit
// is dropped, and std::stoul throws on non-hex text.
bytes unhex(const std::string &h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Lowercase, two characters per byte, high nibble first: 0xa5 becomes "a5". Comparing hex strings
// in the tests prints readable diffs on failure.
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

// ---- in-memory handshakes --------------------------------------------------

const uint8_t PROLOGUE[] = {'v', 'e', 'n', 'd', 'l', 'e', '-', 'v', '2'};

// Fixed, distinct static private keys so every run is repeatable: is holds 1, 2, …, 32 and rs
// holds 101, 104, …, 194 (101 + 3·31), which still fits in a byte.
struct keys {
    uint8_t is[32], rs[32];
    keys() {
        for (int i = 0; i < 32; i++) {
            is[i] = uint8_t(1 + i);
            rs[i] = uint8_t(101 + 3 * i);
        }
    }
};

// Both sides of one handshake, with every message kept for inspection.
struct pair_run {
    keys k;
    // Initiator and responder handshake states. They are value types, and the tests copy and
    // memcmp them.
    noise_hs_state ini{}, res{};
    uint8_t m1[NOISE_MAX_HS_MSG], m2[NOISE_MAX_HS_MSG], m3[NOISE_MAX_HS_MSG];
    size_t n1 = 0, n2 = 0, n3 = 0;
    // One payload buffer shared by every read; pl_len holds the length from the most recent
    // successful read.
    uint8_t pl[NOISE_MAX_HS_MSG];
    size_t pl_len = 0;
    noise_session si{}, sr{};

    // Both sides use the same prologue, so a normal run succeeds.
    pair_run() {
        noise_hs_init_initiator(&ini, k.is, PROLOGUE, sizeof PROLOGUE);
        noise_hs_init_responder(&res, k.rs, PROLOGUE, sizeof PROLOGUE);
    }
    // Stops after message 2 is written but before the initiator reads it, so tests can tamper with
    // message 2 or misuse the states at that step. With empty payloads, message 1 is the 32-byte
    // ephemeral key. Message 2 is 96 bytes: a 32-byte ephemeral, the 32-byte static with a 16-byte
    // tag, and a 16-byte tag for the empty payload.
    void to_msg2() {
        n1 = noise_hs_write_msg1(&ini, m1, sizeof m1, nullptr, 0);
        ASSERT_EQ(n1, 32u);
        ASSERT_EQ(noise_hs_read_msg1(&res, m1, n1, pl, sizeof pl, &pl_len), 0);
        n2 = noise_hs_write_msg2(&res, m2, sizeof m2, nullptr, 0);
        ASSERT_EQ(n2, 96u);
    }
    // Must follow to_msg2. Message 3 is 64 bytes: the encrypted static (32 + 16) plus the payload
    // tag. Both sides split only after the last message.
    void finish() {
        ASSERT_EQ(noise_hs_read_msg2(&ini, m2, n2, pl, sizeof pl, &pl_len), 0);
        n3 = noise_hs_write_msg3(&ini, m3, sizeof m3, nullptr, 0);
        ASSERT_EQ(n3, 64u);
        ASSERT_EQ(noise_hs_read_msg3(&res, m3, n3, pl, sizeof pl, &pl_len), 0);
        noise_hs_split(&ini, &si);
        noise_hs_split(&res, &sr);
    }
};

TEST(NoiseVector, MatchesPublishedVector) {
    std::ifstream f(std::string(VENDLE_VECTORS_DIR) + "/noise_xx_25519_chachapoly_blake2b.json");
    ASSERT_TRUE(f) << "vector file missing";
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    json_reader rd{text};
    json root = rd.value();
    const auto &vectors = root["vectors"].arr;
    ASSERT_FALSE(vectors.empty());
    for (const json &v : vectors) {
        // Only vectors for this exact protocol name are accepted, so a wrong vector file fails at
        // once instead of giving confusing byte mismatches.
        ASSERT_EQ(v["protocol_name"].str, NOISE_PROTOCOL_NAME);
        bytes ip = unhex(v["init_prologue"].str), rp = unhex(v["resp_prologue"].str);
        bytes is = unhex(v["init_static"].str), ie = unhex(v["init_ephemeral"].str);
        bytes rs = unhex(v["resp_static"].str), re = unhex(v["resp_ephemeral"].str);
        noise_hs_state ini, res;
        noise_hs_init_initiator(&ini, is.data(), ip.data(), ip.size());
        noise_hs_init_responder(&res, rs.data(), rp.data(), rp.size());
        // Fixed ephemerals make the handshake deterministic, so its bytes can equal the vector's
        // ciphertexts.
        noise_hs_set_ephemeral(&ini, ie.data());
        noise_hs_set_ephemeral(&res, re.data());

        const auto &msgs = v["messages"].arr;
        ASSERT_GE(msgs.size(), 3u);
        // NOISE_MAX_RECORD sizes both buffers, so the handshake messages and the transport records
        // must all fit in it.
        uint8_t out[NOISE_MAX_RECORD], got[NOISE_MAX_RECORD];
        size_t got_len = 0;
        using writer = size_t (*)(noise_hs_state *, uint8_t *, size_t, const uint8_t *, size_t);
        using reader = int (*)(noise_hs_state *, const uint8_t *, size_t, uint8_t *, size_t, size_t *);
        // Indexed by message number minus one, so one loop can drive all three handshake steps.
        const writer writers[3] = {noise_hs_write_msg1, noise_hs_write_msg2, noise_hs_write_msg3};
        const reader readers[3] = {noise_hs_read_msg1, noise_hs_read_msg2, noise_hs_read_msg3};
        for (int m = 0; m < 3; m++) {
            SCOPED_TRACE("handshake message " + std::to_string(m + 1));
            bytes payload = unhex(msgs[m]["payload"].str), want = unhex(msgs[m]["ciphertext"].str);
            // Message 2 (m == 1) goes from responder to initiator; messages 1 and 3 go the other
            // way.
            noise_hs_state *w = m == 1 ? &res : &ini, *r = m == 1 ? &ini : &res;
            size_t n = writers[m](w, out, sizeof out, payload.data(), payload.size());
            ASSERT_EQ(hex(out, n), hex(want));
            ASSERT_EQ(readers[m](r, out, n, got, sizeof got, &got_len), 0);
            ASSERT_EQ(hex(got, got_len), hex(payload));
        }
        // The handshake hash is 64 bytes, BLAKE2b's full digest. Both sides must agree with each
        // other and with the vector.
        uint8_t hi[64], hr[64];
        noise_hs_hash(&ini, hi);
        noise_hs_hash(&res, hr);
        EXPECT_EQ(hex(hi, 64), v["handshake_hash"].str);
        EXPECT_EQ(hex(hr, 64), v["handshake_hash"].str);

        noise_session si, sr;
        noise_hs_split(&ini, &si);
        noise_hs_split(&res, &sr);
        // Wiping after the split shows the sessions do not depend on the handshake states.
        noise_hs_wipe(&ini);
        noise_hs_wipe(&res);
        // Transport messages keep alternating, the initiator sending first.
        for (size_t m = 3; m < msgs.size(); m++) {
            SCOPED_TRACE("transport message " + std::to_string(m + 1));
            bytes payload = unhex(msgs[m]["payload"].str), want = unhex(msgs[m]["ciphertext"].str);
            // m = 3 is even, so the initiator sends the first transport message, the responder the
            // next, and so on.
            noise_session *w = m % 2 == 0 ? &si : &sr, *r = m % 2 == 0 ? &sr : &si;
            size_t n = noise_session_send(w, payload.data(), payload.size(), out, sizeof out);
            // A record is a 2-byte length prefix, the ciphertext and a 16-byte tag, so n = payload
            // + 18. The vector's ciphertext has no prefix, so it is compared from out + 2.
            ASSERT_EQ(n, payload.size() + 18);
            // The prefix is little-endian and counts plaintext bytes, not record bytes.
            EXPECT_EQ(size_t(out[0]) | size_t(out[1]) << 8, payload.size());
            EXPECT_EQ(hex(out + 2, n - 2), hex(want));
            ASSERT_EQ(noise_session_recv(r, out, n, got, sizeof got), int(payload.size()));
            EXPECT_EQ(hex(got, payload.size()), hex(payload));
        }
    }
}

TEST(NoiseHandshake, InMemoryRunHasWireSizesAndMatchingKeys) {
    pair_run p;
    p.to_msg2();
    p.finish();
    EXPECT_EQ(p.pl_len, 0u);
    uint8_t hi[64], hr[64];
    noise_hs_hash(&p.ini, hi);
    noise_hs_hash(&p.res, hr);
    EXPECT_EQ(hex(hi, 64), hex(hr, 64));
    // The keys cross over: what one side sends with, the other receives with.
    EXPECT_EQ(std::memcmp(p.si.send_key, p.sr.recv_key, 32), 0);
    EXPECT_EQ(std::memcmp(p.si.recv_key, p.sr.send_key, 32), 0);
    // The two directions use different keys, so a record cannot be sent back to its own sender.
    EXPECT_NE(std::memcmp(p.si.send_key, p.si.recv_key, 32), 0);
    uint8_t ipub[32], rpub[32];
    noise_public_key(ipub, p.k.is);
    noise_public_key(rpub, p.k.rs);
    // Each side learns the other's static public key during the handshake, and it must equal the
    // key derived from the matching private key.
    EXPECT_TRUE(p.ini.rs_known && p.res.rs_known);
    EXPECT_EQ(std::memcmp(p.ini.rs, rpub, 32), 0);
    EXPECT_EQ(std::memcmp(p.res.rs, ipub, 32), 0);
    // Secrets that did their last DH are gone before the caller wipes the state.
    const uint8_t zero[32] = {};
    EXPECT_EQ(std::memcmp(p.ini.e, zero, 32), 0);
    EXPECT_EQ(std::memcmp(p.ini.s, zero, 32), 0);
    EXPECT_EQ(std::memcmp(p.ini.re, zero, 32), 0);
    EXPECT_EQ(std::memcmp(p.res.e, zero, 32), 0);
    EXPECT_EQ(std::memcmp(p.res.s, zero, 32), 0);
    EXPECT_EQ(std::memcmp(p.res.re, zero, 32), 0);
    // Nonce counters start at zero in fresh sessions.
    EXPECT_EQ(p.si.send_n, 0u);
    EXPECT_EQ(p.si.recv_n, 0u);
}

TEST(NoiseHandshake, MaximumPayloadsTravelInEveryMessage) {
    pair_run p;
    // Fills a buffer of exactly the largest allowed handshake payload with a non-constant pattern
    // (i·7 mod 256), so a swapped or shifted byte would show up.
    uint8_t big[NOISE_MAX_PAYLOAD];
    for (size_t i = 0; i < sizeof big; i++) big[i] = uint8_t(i * 7);
    p.n1 = noise_hs_write_msg1(&p.ini, p.m1, sizeof p.m1, big, sizeof big);
    // In message 1 the payload travels with no tag, since no key exists yet: 32 + 1024 bytes.
    // Messages 2 and 3 add 1024 to 96 and 64, because their sizes already count the payload tag.
    ASSERT_EQ(p.n1, 32u + 1024);
    ASSERT_EQ(noise_hs_read_msg1(&p.res, p.m1, p.n1, p.pl, sizeof p.pl, &p.pl_len), 0);
    ASSERT_EQ(p.pl_len, 1024u);
    EXPECT_EQ(std::memcmp(p.pl, big, 1024), 0);
    p.n2 = noise_hs_write_msg2(&p.res, p.m2, sizeof p.m2, big, sizeof big);
    ASSERT_EQ(p.n2, 96u + 1024);
    ASSERT_EQ(noise_hs_read_msg2(&p.ini, p.m2, p.n2, p.pl, sizeof p.pl, &p.pl_len), 0);
    ASSERT_EQ(p.pl_len, 1024u);
    EXPECT_EQ(std::memcmp(p.pl, big, 1024), 0);
    p.n3 = noise_hs_write_msg3(&p.ini, p.m3, sizeof p.m3, big, sizeof big);
    ASSERT_EQ(p.n3, 64u + 1024);
    ASSERT_EQ(noise_hs_read_msg3(&p.res, p.m3, p.n3, p.pl, sizeof p.pl, &p.pl_len), 0);
    ASSERT_EQ(p.pl_len, 1024u);
    EXPECT_EQ(std::memcmp(p.pl, big, 1024), 0);
}

TEST(NoiseHandshake, DifferentProloguesFailAtMessage2) {
    pair_run p;
    const uint8_t other[] = {'v', 'e', 'n', 'd', 'l', 'e', '-', 'v', '3'};
    // Replaces the responder state built by the constructor, so only the prologue differs between
    // the two sides.
    noise_hs_init_responder(&p.res, p.k.rs, other, sizeof other);
    p.to_msg2();
    // Message 1 carries no authentication, so the responder reads it. The prologue is mixed into
    // the handshake hash, which authenticates message 2, so the initiator rejects that.
    EXPECT_EQ(noise_hs_read_msg2(&p.ini, p.m2, p.n2, p.pl, sizeof p.pl, &p.pl_len), -1);
}

TEST(NoiseHandshake, EveryBitOfMessage2IsAuthenticated) {
    pair_run base;
    base.to_msg2();
    // 96 · 8 = 768 single-bit flips. Each flip works on a fresh copy of the initiator state, so a
    // failed read cannot affect the next try.
    for (size_t bit = 0; bit < 96 * 8; bit++) {
        noise_hs_state ini = base.ini;
        uint8_t m2[96];
        std::memcpy(m2, base.m2, 96);
        m2[bit / 8] ^= uint8_t(1u << (bit % 8));
        // Eight bytes are enough, since message 2 carries an empty payload.
        uint8_t pl[8];
        size_t pl_len = 0;
        ASSERT_EQ(noise_hs_read_msg2(&ini, m2, 96, pl, sizeof pl, &pl_len), -1) << "bit " << bit;
    }
    // The untouched message still reads.
    size_t pl_len = 1;
    uint8_t pl[1];
    EXPECT_EQ(noise_hs_read_msg2(&base.ini, base.m2, 96, pl, sizeof pl, &pl_len), 0);
    EXPECT_EQ(pl_len, 0u);
}

TEST(NoiseHandshake, TamperedMessage3IsRefused) {
    pair_run p;
    p.to_msg2();
    ASSERT_EQ(noise_hs_read_msg2(&p.ini, p.m2, p.n2, p.pl, sizeof p.pl, &p.pl_len), 0);
    p.n3 = noise_hs_write_msg3(&p.ini, p.m3, sizeof p.m3, nullptr, 0);
    // Offsets 0 and 40 fall inside the 48-byte encrypted static key and its tag; 63 is the last
    // byte of the payload tag.
    for (size_t at : {size_t(0), size_t(40), size_t(63)}) {
        // Each try reads into a fresh copy of the responder state, which waits for message 3.
        noise_hs_state res = p.res;
        uint8_t m3[64];
        std::memcpy(m3, p.m3, 64);
        m3[at] ^= 0x80;
        EXPECT_EQ(noise_hs_read_msg3(&res, m3, 64, p.pl, sizeof p.pl, &p.pl_len), -1) << at;
    }
}

// Every out-of-order or impossible call fails and leaves the state byte for byte.
TEST(NoiseHandshake, MisuseFailsWithoutSideEffects) {
    pair_run p;
    uint8_t buf[NOISE_MAX_HS_MSG], pl[NOISE_MAX_HS_MSG], big[NOISE_MAX_PAYLOAD + 1] = {};
    size_t pl_len = 0;
    // Compares raw bytes of the whole struct, so any write to the state, even one undone later,
    // counts as a change.
    auto unchanged = [](const noise_hs_state &before, const noise_hs_state &after) {
        return std::memcmp(&before, &after, sizeof before) == 0;
    };
    struct call {
        const char *what;
        noise_hs_state *st;
        // Writers report failure by returning 0 bytes, readers by returning -1; each lambda checks
        // the matching signal.
        std::function<bool(noise_hs_state *)> fails;
    };
    // Fresh states: initiator at step 0, responder at step 0.
    {
        std::vector<call> calls = {
            {"write_msg1 on a responder", &p.res, [&](noise_hs_state *s) { return noise_hs_write_msg1(s, buf, sizeof buf, nullptr, 0) == 0; }},
            {"write_msg2 on an initiator", &p.ini, [&](noise_hs_state *s) { return noise_hs_write_msg2(s, buf, sizeof buf, nullptr, 0) == 0; }},
            {"write_msg3 before message 2", &p.ini, [&](noise_hs_state *s) { return noise_hs_write_msg3(s, buf, sizeof buf, nullptr, 0) == 0; }},
            {"read_msg1 on an initiator", &p.ini, [&](noise_hs_state *s) { return noise_hs_read_msg1(s, buf, 32, pl, sizeof pl, &pl_len) == -1; }},
            {"read_msg2 before message 1", &p.ini, [&](noise_hs_state *s) { return noise_hs_read_msg2(s, buf, 96, pl, sizeof pl, &pl_len) == -1; }},
            {"read_msg3 on a fresh responder", &p.res, [&](noise_hs_state *s) { return noise_hs_read_msg3(s, buf, 64, pl, sizeof pl, &pl_len) == -1; }},
            {"write_msg1 with 1025 bytes", &p.ini, [&](noise_hs_state *s) { return noise_hs_write_msg1(s, buf, sizeof buf, big, sizeof big) == 0; }},
            {"write_msg1 into 31 bytes", &p.ini, [&](noise_hs_state *s) { return noise_hs_write_msg1(s, buf, 31, nullptr, 0) == 0; }},
            {"read_msg1 of 31 bytes", &p.res, [&](noise_hs_state *s) { return noise_hs_read_msg1(s, buf, 31, pl, sizeof pl, &pl_len) == -1; }},
            {"read_msg1 payload over capacity", &p.res, [&](noise_hs_state *s) { return noise_hs_read_msg1(s, buf, 40, pl, 7, &pl_len) == -1; }},
            {"read_msg1 payload over 1024", &p.res, [&](noise_hs_state *s) { return noise_hs_read_msg1(s, buf, 32 + 1025, pl, sizeof pl, &pl_len) == -1; }},
        };
        // Gives the reads defined input. The lambdas capture buf by reference, so filling it after
        // they are built still counts.
        std::memset(buf, 9, sizeof buf);
        for (auto &c : calls) {
            noise_hs_state before = *c.st;
            EXPECT_TRUE(c.fails(c.st)) << c.what;
            EXPECT_TRUE(unchanged(before, *c.st)) << c.what;
        }
    }
    // Now the initiator has written message 1 and the responder has read it and written message 2.
    p.to_msg2();
    {
        std::vector<call> calls = {
            {"write_msg1 twice", &p.ini, [&](noise_hs_state *s) { return noise_hs_write_msg1(s, buf, sizeof buf, nullptr, 0) == 0; }},
            {"read_msg1 twice", &p.res, [&](noise_hs_state *s) { return noise_hs_read_msg1(s, p.m1, 32, pl, sizeof pl, &pl_len) == -1; }},
            {"write_msg2 twice", &p.res, [&](noise_hs_state *s) { return noise_hs_write_msg2(s, buf, sizeof buf, nullptr, 0) == 0; }},
            {"write_msg3 before reading message 2", &p.ini, [&](noise_hs_state *s) { return noise_hs_write_msg3(s, buf, sizeof buf, nullptr, 0) == 0; }},
            {"read_msg2 of 95 bytes", &p.ini, [&](noise_hs_state *s) { return noise_hs_read_msg2(s, p.m2, 95, pl, sizeof pl, &pl_len) == -1; }},
            {"read_msg2 of 1121 bytes", &p.ini, [&](noise_hs_state *s) { return noise_hs_read_msg2(s, buf, 1121, pl, 2000, &pl_len) == -1; }},
            {"read_msg2 payload over capacity", &p.ini, [&](noise_hs_state *s) { return noise_hs_read_msg2(s, buf, 97, pl, 0, &pl_len) == -1; }},
        };
        for (auto &c : calls) {
            noise_hs_state before = *c.st;
            EXPECT_TRUE(c.fails(c.st)) << c.what;
            EXPECT_TRUE(unchanged(before, *c.st)) << c.what;
        }
    }
    // Moves the initiator to the step where only message 3 can be written.
    ASSERT_EQ(noise_hs_read_msg2(&p.ini, p.m2, 96, pl, sizeof pl, &pl_len), 0);
    {
        std::vector<call> calls = {
            {"read_msg2 twice", &p.ini, [&](noise_hs_state *s) { return noise_hs_read_msg2(s, p.m2, 96, pl, sizeof pl, &pl_len) == -1; }},
            {"write_msg3 with 1025 bytes", &p.ini, [&](noise_hs_state *s) { return noise_hs_write_msg3(s, buf, sizeof buf, big, sizeof big) == 0; }},
            {"write_msg3 into 63 bytes", &p.ini, [&](noise_hs_state *s) { return noise_hs_write_msg3(s, buf, 63, nullptr, 0) == 0; }},
            {"write_msg2 with 1025 bytes", &p.res, [&](noise_hs_state *s) { return noise_hs_write_msg2(s, buf, sizeof buf, big, sizeof big) == 0; }},
            {"read_msg3 of 63 bytes", &p.res, [&](noise_hs_state *s) { return noise_hs_read_msg3(s, buf, 63, pl, sizeof pl, &pl_len) == -1; }},
            {"read_msg3 of 1089 bytes", &p.res, [&](noise_hs_state *s) { return noise_hs_read_msg3(s, buf, 1089, pl, sizeof pl, &pl_len) == -1; }},
        };
        for (auto &c : calls) {
            noise_hs_state before = *c.st;
            EXPECT_TRUE(c.fails(c.st)) << c.what;
            EXPECT_TRUE(unchanged(before, *c.st)) << c.what;
        }
    }
    // rs_known guards message 3 even at the right step.
    noise_hs_state forged = p.ini;
    forged.rs_known = 0;
    EXPECT_EQ(noise_hs_write_msg3(&forged, buf, sizeof buf, nullptr, 0), 0u);
    p.n3 = noise_hs_write_msg3(&p.ini, p.m3, sizeof p.m3, nullptr, 0);
    ASSERT_EQ(p.n3, 64u);
    noise_hs_state before = p.ini;
    EXPECT_EQ(noise_hs_write_msg3(&p.ini, buf, sizeof buf, nullptr, 0), 0u) << "write_msg3 twice";
    EXPECT_TRUE(unchanged(before, p.ini));
    ASSERT_EQ(noise_hs_read_msg3(&p.res, p.m3, 64, pl, sizeof pl, &pl_len), 0);
    before = p.res;
    EXPECT_EQ(noise_hs_read_msg3(&p.res, p.m3, 64, pl, sizeof pl, &pl_len), -1) << "read_msg3 twice";
    EXPECT_TRUE(unchanged(before, p.res));
}

TEST(NoiseHandshake, SplitBeforeTheEndGivesNoKeys) {
    pair_run p;
    p.to_msg2();
    noise_session s;
    // Filling with 0xaa first shows that the split writes zeros over the whole session, not just
    // leaves it alone.
    std::memset(&s, 0xaa, sizeof s);
    noise_hs_split(&p.res, &s);
    noise_session zero{};
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
}

TEST(NoiseHandshake, ZeroEphemeralMeansRandom) {
    const uint8_t zero[32] = {};
    uint8_t pubs[2][32];
    for (auto &pub : pubs) {
        pair_run p;
        // Two separate runs use the same setting, and their message-1 ephemerals must differ.
        noise_hs_set_ephemeral(&p.ini, zero);
        ASSERT_EQ(noise_hs_write_msg1(&p.ini, p.m1, sizeof p.m1, nullptr, 0), 32u);
        EXPECT_NE(std::memcmp(p.m1, zero, 32), 0);
        std::memcpy(pub, p.m1, 32);
    }
    EXPECT_NE(std::memcmp(pubs[0], pubs[1], 32), 0);

    // A fixed non-zero ephemeral gives the same message 1 every time.
    uint8_t e[32];
    // e holds 200, 199, …, 169.
    for (int i = 0; i < 32; i++) e[i] = uint8_t(200 - i);
    pair_run a, b;
    noise_hs_set_ephemeral(&a.ini, e);
    noise_hs_set_ephemeral(&b.ini, e);
    ASSERT_EQ(noise_hs_write_msg1(&a.ini, a.m1, sizeof a.m1, nullptr, 0), 32u);
    ASSERT_EQ(noise_hs_write_msg1(&b.ini, b.m1, sizeof b.m1, nullptr, 0), 32u);
    EXPECT_EQ(std::memcmp(a.m1, b.m1, 32), 0);
}

TEST(NoiseHandshake, SmallOrderEphemeralIsUsedAsItIs) {
    // An all-zero remote ephemeral makes every DH with it all zero; the
    // handshake goes on with that value instead of rejecting it.
    pair_run p;
    uint8_t m1[32] = {};
    // Message 1 is just the remote ephemeral, so all-zero bytes read as one.
    ASSERT_EQ(noise_hs_read_msg1(&p.res, m1, 32, p.pl, sizeof p.pl, &p.pl_len), 0);
    EXPECT_EQ(noise_hs_write_msg2(&p.res, p.m2, sizeof p.m2, nullptr, 0), 96u);
}

// ---- transport records -----------------------------------------------------

struct session_pair : ::testing::Test {
    noise_session a{}, b{};
    // Eight spare bytes in each buffer, so limits tested here come from the size arguments, not
    // from buffer size.
    uint8_t rec[NOISE_MAX_RECORD + 8], out[NOISE_MAX_PLAINTEXT + 8];
    void SetUp() override {
        pair_run p;
        p.to_msg2();
        p.finish();
        // Copies the finished sessions; the handshake states die with p at the end of SetUp.
        a = p.si;
        b = p.sr;
    }
};

TEST_F(session_pair, RecordSizesAndLimits) {
    std::vector<uint8_t> pt(NOISE_MAX_PLAINTEXT + 1, 'x');
    // 16385 is one byte over the plaintext limit; a refused send must not use up a nonce.
    EXPECT_EQ(noise_session_send(&a, pt.data(), 16385, rec, sizeof rec), 0u);
    EXPECT_EQ(a.send_n, 0u);
    // 10 + 18 = 28 bytes are needed, so 27 is one too few.
    EXPECT_EQ(noise_session_send(&a, pt.data(), 10, rec, 27), 0u) << "capacity below n + 18";
    EXPECT_EQ(a.send_n, 0u);

    size_t n = noise_session_send(&a, pt.data(), 16384, rec, sizeof rec);
    ASSERT_EQ(n, 16402u);
    // 16384 = 0x4000, so the little-endian prefix reads 0x00 then 0x40.
    EXPECT_EQ(rec[0], 0x00);
    EXPECT_EQ(rec[1], 0x40);
    // Opening fails when the output has room for fewer than the 16384 plaintext bytes. The next
    // call with enough room still succeeds, so the counter did not move.
    EXPECT_EQ(noise_session_recv(&b, rec, n, out, 16383), -1) << "output capacity below n";
    ASSERT_EQ(noise_session_recv(&b, rec, n, out, sizeof out), 16384);
    EXPECT_EQ(std::memcmp(out, pt.data(), 16384), 0);

    n = noise_session_send(&a, nullptr, 0, rec, sizeof rec);
    ASSERT_EQ(n, 18u);
    // An empty record is just prefix and tag, and it needs no output room.
    EXPECT_EQ(noise_session_recv(&b, rec, n, out, 0), 0);
    // Two records each way: the 16384-byte one and the empty one.
    EXPECT_EQ(a.send_n, 2u);
    EXPECT_EQ(b.recv_n, 2u);
}

TEST_F(session_pair, MalformedRecordsAreRefused) {
    const uint8_t msg[100] = {1, 2, 3};
    size_t n = noise_session_send(&a, msg, sizeof msg, rec, sizeof rec);
    // 2 + 100 + 16 = 118.
    ASSERT_EQ(n, 118u);
    struct {
        const char *what;
        size_t len;
        uint16_t prefix;
    } cases[] = {
        {"17 bytes", 17, 100},
        {"prefix 100, 117 bytes", 117, 100},
        {"prefix 100, 119 bytes", 119, 100},
        {"prefix over 16384", 118, 16385},
        {"prefix 99", 118, 99},
    };
    for (const auto &c : cases) {
        uint8_t copy[200];
        std::memcpy(copy, rec, sizeof copy);
        // Rewrites the little-endian prefix. copy takes 200 bytes so the 119-byte case has a byte
        // past the record.
        copy[0] = uint8_t(c.prefix);
        copy[1] = uint8_t(c.prefix >> 8);
        EXPECT_EQ(noise_session_recv(&b, copy, c.len, out, sizeof out), -1) << c.what;
        // A refused record must not advance the receive counter.
        EXPECT_EQ(b.recv_n, 0u) << c.what;
    }
    ASSERT_EQ(noise_session_recv(&b, rec, n, out, sizeof out), 100) << "the genuine record still opens";
}

TEST_F(session_pair, RecordsOpenOnlyOnceAndInOrder) {
    uint8_t r1[40], r2[40];
    const uint8_t one[] = "first", two[] = "second";
    size_t n1 = noise_session_send(&a, one, 5, r1, sizeof r1);
    size_t n2 = noise_session_send(&a, two, 6, r2, sizeof r2);
    // Opening r2 first fails because its nonce is 1 while the receiver expects 0; the failure
    // leaves the counter at 0.
    EXPECT_EQ(noise_session_recv(&b, r2, n2, out, sizeof out), -1) << "out of order";
    ASSERT_EQ(noise_session_recv(&b, r1, n1, out, sizeof out), 5);
    // After r1 opens the receiver expects nonce 1, so r1's nonce 0 no longer matches.
    EXPECT_EQ(noise_session_recv(&b, r1, n1, out, sizeof out), -1) << "replayed";
    // A tampered record fails and the next genuine one still opens.
    for (size_t at : {size_t(0), size_t(2), n2 - 1}) {
        uint8_t bad[40];
        std::memcpy(bad, r2, n2);
        bad[at] ^= 1;
        EXPECT_EQ(noise_session_recv(&b, bad, n2, out, sizeof out), -1) << at;
    }
    ASSERT_EQ(noise_session_recv(&b, r2, n2, out, sizeof out), 6);
    EXPECT_EQ(std::memcmp(out, "second", 6), 0);
    // Each direction has its own key: a record cannot be reflected to its sender.
    n1 = noise_session_send(&a, one, 5, r1, sizeof r1);
    // a opens with its receive key, which differs from the send key that sealed r1.
    EXPECT_EQ(noise_session_recv(&a, r1, n1, out, sizeof out), -1);
}

TEST_F(session_pair, ExhaustedCounterStops) {
    // The largest counter value counts as used up: sending at it is refused.
    a.send_n = ~uint64_t{0};
    EXPECT_EQ(noise_session_send(&a, nullptr, 0, rec, sizeof rec), 0u);
    b.recv_n = ~uint64_t{0};
    uint8_t r[18] = {};
    // The same holds when receiving at the largest counter, even for an 18-byte record whose
    // prefix matches its length.
    EXPECT_EQ(noise_session_recv(&b, r, sizeof r, out, sizeof out), -1);
}

// ---- keys and fingerprints -------------------------------------------------

TEST(NoiseKeys, PublicKeyAndFingerprint) {
    // RFC 7748, section 6.1 (Alice).
    bytes priv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    // Kept to show that deriving the public key leaves the caller's private key bytes as they
    // were.
    bytes copy = priv;
    uint8_t pub[32];
    noise_public_key(pub, priv.data());
    EXPECT_EQ(hex(pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(priv, copy) << "the private key is not clamped in place";

    uint8_t k[32];
    for (int i = 0; i < 32; i++) k[i] = uint8_t(i);
    char fp[NOISE_FINGERPRINT_SIZE];
    // Filling with 'z' makes EXPECT_STREQ depend on the terminating NUL being written.
    std::memset(fp, 'z', sizeof fp);
    noise_fingerprint_hex(fp, k);
    // BLAKE2b with digest length 32, not the first half of BLAKE2b-512
    // (5c52920a…).
    EXPECT_STREQ(fp, "cb2f5160fc1f7e05a55ef49d340b48da2e5a78099d53393351cd579dd42503d6");
}

TEST(Crypto, HmacBlake2bMatchesTheConstruction) {
    // HMAC with a 64-byte key against the construction spelled out with the
    // hash itself.
    uint8_t key[64], data[200];
    for (int i = 0; i < 64; i++) key[i] = uint8_t(3 * i + 1);
    for (int i = 0; i < 200; i++) data[i] = uint8_t(i ^ 0x5a);
    // HMAC over BLAKE2b, whose block is 128 bytes: the 64-byte key is zero-padded to a block and
    // XORed with 0x36 for the inner pass and 0x5c for the outer one.
    uint8_t ipad[128], opad[128], inner[64], want[64], got[64];
    for (int i = 0; i < 128; i++) {
        ipad[i] = uint8_t((i < 64 ? key[i] : 0) ^ 0x36);
        opad[i] = uint8_t((i < 64 ? key[i] : 0) ^ 0x5c);
    }
    crypto_blake2b_ctx ctx;
    crypto_blake2b_init(&ctx);
    crypto_blake2b_update(&ctx, ipad, 128);
    crypto_blake2b_update(&ctx, data, 200);
    crypto_blake2b_final(&ctx, inner);
    crypto_blake2b_init(&ctx);
    crypto_blake2b_update(&ctx, opad, 128);
    crypto_blake2b_update(&ctx, inner, 64);
    crypto_blake2b_final(&ctx, want);
    // The data goes in as two pieces, 150 and 50 bytes, and must give the same MAC as one 200-byte
    // input.
    crypto_hmac_blake2b(got, key, 64, data, 150, data + 150, 50);
    EXPECT_EQ(hex(got, 64), hex(want, 64));
    // crypto_equal returns 0 for equal buffers and -1 otherwise; a single flipped bit in the last
    // byte must count as different.
    EXPECT_EQ(crypto_equal(got, want, 64), 0);
    got[63] ^= 1;
    EXPECT_EQ(crypto_equal(got, want, 64), -1);
}

}  // namespace
