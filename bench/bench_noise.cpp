// Handshake rate and transport throughput of the Noise XX module, with
// libsodium's own AEAD on the same data as the yardstick for the records.
//
// Compare BM_NoiseSeal16K with BM_SodiumEncrypt16K, BM_NoiseOpen16K with
// BM_SodiumDecrypt16K and BM_NoiseSealOpen16K with BM_SodiumEncryptDecrypt16K:
// the records should reach at least 0.95 of the bare AEAD.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "noise_xx.h"

namespace {

// Each record carries 16 KiB of plaintext, and every benchmark here counts only these plaintext
// bytes in its throughput, so the Noise and bare AEAD figures can be compared directly.
constexpr size_t RECORD_DATA = 16384;
// Both roles are initialised with these same prologue bytes, which Noise mixes into the handshake
// hash, so the two sides agree.
const uint8_t PROLOGUE[] = {'v', 'e', 'n', 'd', 'l', 'e', '-', 'v', '2'};

// Fixed static keys give every handshake the same identities (is[0] = 7, rs[1] = 96), so only the
// ephemerals change between runs.
void keys(uint8_t is[32], uint8_t rs[32]) {
    for (int i = 0; i < 32; i++) {
        is[i] = uint8_t(7 + i);
        rs[i] = uint8_t(91 + 5 * i);
    }
}

// One full handshake, both roles in memory, fresh random ephemerals.
bool handshake(noise_session *si, noise_session *sr) {
    uint8_t is[32], rs[32];
    keys(is, rs);
    noise_hs_state ini, res;
    uint8_t msg[NOISE_MAX_HS_MSG], pl[8];
    size_t pl_len = 0;
    noise_hs_init_initiator(&ini, is, PROLOGUE, sizeof PROLOGUE);
    noise_hs_init_responder(&res, rs, PROLOGUE, sizeof PROLOGUE);
    // With empty payloads the expected sizes follow from 32-byte keys and 16-byte tags: msg1 is e
    // (32); msg2 is e (32), encrypted s (32 + 16) and the payload tag (16), which makes 96; msg3
    // is encrypted s (48) and the payload tag (16), which makes 64.
    size_t n = noise_hs_write_msg1(&ini, msg, sizeof msg, nullptr, 0);
    // ok is chained, so after the first failing step n drops to 0 and the later reads are skipped.
    bool ok = n == 32 && noise_hs_read_msg1(&res, msg, n, pl, sizeof pl, &pl_len) == 0;
    n = ok ? noise_hs_write_msg2(&res, msg, sizeof msg, nullptr, 0) : 0;
    ok = ok && n == 96 && noise_hs_read_msg2(&ini, msg, n, pl, sizeof pl, &pl_len) == 0;
    n = ok ? noise_hs_write_msg3(&ini, msg, sizeof msg, nullptr, 0) : 0;
    ok = ok && n == 64 && noise_hs_read_msg3(&res, msg, n, pl, sizeof pl, &pl_len) == 0;
    noise_hs_split(&ini, si);
    noise_hs_split(&res, sr);
    // Both handshake states are wiped once split has copied their keys into the sessions.
    noise_hs_wipe(&ini);
    noise_hs_wipe(&res);
    return ok;
}

void BM_NoiseHandshake(benchmark::State &state) {
    // The two sessions are reused, and each iteration's handshake overwrites them.
    noise_session si, sr;
    for (auto _ : state) {
        if (!handshake(&si, &sr)) state.SkipWithError("handshake failed");
        // Touching the initiator's send key keeps the split result observable, so the handshake
        // cannot be optimised away.
        benchmark::DoNotOptimize(si.send_key[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoiseHandshake);

// Holds a connected session pair and its buffers; rec is sized NOISE_MAX_RECORD so a sealed 16 KiB
// record always fits.
struct records {
    noise_session si{}, sr{};
    std::vector<uint8_t> pt, rec, out;
    records() : pt(RECORD_DATA), rec(NOISE_MAX_RECORD), out(RECORD_DATA) {
        // The pattern i * 31 wraps modulo 256 (pt[9] = 279 - 256 = 23), and bare fills its
        // plaintext the same way, so both sides process identical data.
        for (size_t i = 0; i < pt.size(); i++) pt[i] = uint8_t(i * 31);
        (void)handshake(&si, &sr);
    }
};

void BM_NoiseSeal16K(benchmark::State &state) {
    records r;
    for (auto _ : state) {
        size_t n = noise_session_send(&r.si, r.pt.data(), RECORD_DATA, r.rec.data(), r.rec.size());
        benchmark::DoNotOptimize(n);
        // ClobberMemory makes the writes into the record buffer count as observed.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(RECORD_DATA));
}
BENCHMARK(BM_NoiseSeal16K);

void BM_NoiseOpen16K(benchmark::State &state) {
    records r;
    // Opening needs records in counter order: seal one, then open it with the
    // counter set back, so every iteration opens the same genuine record.
    size_t n = noise_session_send(&r.si, r.pt.data(), RECORD_DATA, r.rec.data(), r.rec.size());
    for (auto _ : state) {
        r.sr.recv_n = 0;
        int got = noise_session_recv(&r.sr, r.rec.data(), n, r.out.data(), r.out.size());
        if (got != int(RECORD_DATA)) state.SkipWithError("open failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(RECORD_DATA));
}
BENCHMARK(BM_NoiseOpen16K);

void BM_NoiseSealOpen16K(benchmark::State &state) {
    records r;
    for (auto _ : state) {
        // Sealing and opening in the same iteration keeps the two counters in step, so no reset is
        // needed, unlike in BM_NoiseOpen16K.
        size_t n = noise_session_send(&r.si, r.pt.data(), RECORD_DATA, r.rec.data(), r.rec.size());
        int got = noise_session_recv(&r.sr, r.rec.data(), n, r.out.data(), r.out.size());
        if (got != int(RECORD_DATA)) state.SkipWithError("open failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(RECORD_DATA));
}
BENCHMARK(BM_NoiseSealOpen16K);

// libsodium's AEAD alone, combined mode, on the same 16 KiB.
struct bare {
    std::vector<uint8_t> pt, ct, out;
    // The key and nonce stay fixed, so every call sees the same inputs.
    uint8_t key[32], nonce[12] = {};
    // Combined mode appends the 16-byte Poly1305 tag to the ciphertext, so ct holds 16384 + 16 =
    // 16400 bytes; sodium_init has to succeed before any AEAD call.
    bare() : pt(RECORD_DATA), ct(RECORD_DATA + 16), out(RECORD_DATA) {
        if (sodium_init() < 0) std::abort();
        for (size_t i = 0; i < pt.size(); i++) pt[i] = uint8_t(i * 31);
        for (int i = 0; i < 32; i++) key[i] = uint8_t(i);
    }
};

void BM_SodiumEncrypt16K(benchmark::State &state) {
    bare b;
    unsigned long long len = 0;
    for (auto _ : state) {
        // No additional data and no secret nonce are passed, matching the bare cost of one
        // encryption.
        crypto_aead_chacha20poly1305_ietf_encrypt(b.ct.data(), &len, b.pt.data(), RECORD_DATA, nullptr, 0, nullptr,
                                                  b.nonce, b.key);
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(RECORD_DATA));
}
BENCHMARK(BM_SodiumEncrypt16K);

void BM_SodiumDecrypt16K(benchmark::State &state) {
    bare b;
    unsigned long long len = 0;
    // Encrypts once before timing, so the loop decrypts a genuine 16400-byte ciphertext whose tag
    // verifies.
    crypto_aead_chacha20poly1305_ietf_encrypt(b.ct.data(), &len, b.pt.data(), RECORD_DATA, nullptr, 0, nullptr,
                                              b.nonce, b.key);
    for (auto _ : state) {
        unsigned long long out_len = 0;
        // The decryption returns nonzero when the tag check fails, which is reported as an error.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(b.out.data(), &out_len, nullptr, b.ct.data(), len, nullptr, 0,
                                                      b.nonce, b.key) != 0)
            state.SkipWithError("decrypt failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(RECORD_DATA));
}
BENCHMARK(BM_SodiumDecrypt16K);

void BM_SodiumEncryptDecrypt16K(benchmark::State &state) {
    bare b;
    for (auto _ : state) {
        // The lengths are reset on each iteration so that each pair of calls fills them afresh.
        unsigned long long len = 0, out_len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(b.ct.data(), &len, b.pt.data(), RECORD_DATA, nullptr, 0, nullptr,
                                                  b.nonce, b.key);
        if (crypto_aead_chacha20poly1305_ietf_decrypt(b.out.data(), &out_len, nullptr, b.ct.data(), len, nullptr, 0,
                                                      b.nonce, b.key) != 0)
            state.SkipWithError("decrypt failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(RECORD_DATA));
}
BENCHMARK(BM_SodiumEncryptDecrypt16K);

}  // namespace
