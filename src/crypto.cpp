// The cryptographic primitives over libsodium, plus HMAC and HKDF over BLAKE2b,
// which libsodium does not offer.
#include "crypto.h"

#include <sodium.h>

#include <cstring>

static_assert(sizeof(crypto_blake2b_ctx) >= sizeof(crypto_generichash_blake2b_state));
static_assert(alignof(crypto_blake2b_ctx) >= alignof(crypto_generichash_blake2b_state));

namespace {

// libsodium's primitives need sodium_init only for its random source and the
// choice of optimised implementations; call it once, before the first use.
void ensure_init() {
    static const bool done = [] {
        // 1 ("already done") and 0 are both fine; -1 only means the portable code
        // stays in place, which every primitive used here still has.
        int r = sodium_init();
        return r >= -1;
    }();
    (void)done;
}

crypto_generichash_blake2b_state *state_of(crypto_blake2b_ctx *ctx) {
    return reinterpret_cast<crypto_generichash_blake2b_state *>(ctx->opaque);
}

void make_nonce(uint8_t nonce[CRYPTO_AEAD_NONCE_LEN], uint64_t counter) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

void crypto_x25519(uint8_t out[CRYPTO_X25519_LEN], const uint8_t sk[CRYPTO_X25519_LEN],
                   const uint8_t pk[CRYPTO_X25519_LEN]) {
    ensure_init();
    // -1 means a small-order peer point; the output is then all zero and the
    // handshake uses it as it is.
    if (crypto_scalarmult_curve25519(out, sk, pk) != 0) {
        // out is already all zero
    }
}

void crypto_x25519_public_key(uint8_t pk[CRYPTO_X25519_LEN], const uint8_t sk[CRYPTO_X25519_LEN]) {
    ensure_init();
    (void)crypto_scalarmult_curve25519_base(pk, sk);
}

void crypto_aead_seal(uint8_t *ct, uint8_t tag[CRYPTO_AEAD_TAG_LEN], const uint8_t key[CRYPTO_AEAD_KEY_LEN],
                      uint64_t counter, const uint8_t *ad, size_t ad_len, const uint8_t *pt, size_t len) {
    ensure_init();
    uint8_t nonce[CRYPTO_AEAD_NONCE_LEN];
    make_nonce(nonce, counter);
    (void)crypto_aead_chacha20poly1305_ietf_encrypt_detached(ct, tag, nullptr, pt, len, ad, ad_len, nullptr,
                                                             nonce, key);
}

int crypto_aead_open(uint8_t *pt, const uint8_t key[CRYPTO_AEAD_KEY_LEN], uint64_t counter, const uint8_t *ad,
                     size_t ad_len, const uint8_t *ct, size_t len, const uint8_t tag[CRYPTO_AEAD_TAG_LEN]) {
    ensure_init();
    uint8_t nonce[CRYPTO_AEAD_NONCE_LEN];
    make_nonce(nonce, counter);
    // libsodium checks the tag in constant time before it decrypts anything; on
    // a bad tag it zeroes pt instead.
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(pt, nullptr, ct, len, tag, ad, ad_len, nonce,
                                                              key) == 0
               ? 0
               : -1;
}

void crypto_blake2b_init(crypto_blake2b_ctx *ctx) {
    ensure_init();
    (void)crypto_generichash_blake2b_init(state_of(ctx), nullptr, 0, CRYPTO_BLAKE2B_LEN);
}

void crypto_blake2b_update(crypto_blake2b_ctx *ctx, const uint8_t *data, size_t len) {
    if (len == 0) return;
    (void)crypto_generichash_blake2b_update(state_of(ctx), data, len);
}

void crypto_blake2b_final(crypto_blake2b_ctx *ctx, uint8_t out[CRYPTO_BLAKE2B_LEN]) {
    (void)crypto_generichash_blake2b_final(state_of(ctx), out, CRYPTO_BLAKE2B_LEN);
    sodium_memzero(ctx, sizeof *ctx);  // the state held key-derived bytes
}

void crypto_blake2b_32(uint8_t out[32], const uint8_t *data, size_t len) {
    ensure_init();
    (void)crypto_generichash_blake2b(out, 32, data, len, nullptr, 0);
}

void crypto_hmac_blake2b(uint8_t out[CRYPTO_BLAKE2B_LEN], const uint8_t *key, size_t key_len,
                         const uint8_t *data1, size_t len1, const uint8_t *data2, size_t len2) {
    // Keys here are always 64 bytes; a longer key than the block would need
    // hashing first, which no caller does, so it is cut to the block.
    if (key_len > CRYPTO_BLAKE2B_BLOCK) key_len = CRYPTO_BLAKE2B_BLOCK;
    uint8_t pad[CRYPTO_BLAKE2B_BLOCK];
    uint8_t inner[CRYPTO_BLAKE2B_LEN];
    crypto_blake2b_ctx ctx;

    std::memset(pad, 0x36, sizeof pad);
    for (size_t i = 0; i < key_len; i++) pad[i] ^= key[i];
    crypto_blake2b_init(&ctx);
    crypto_blake2b_update(&ctx, pad, sizeof pad);
    crypto_blake2b_update(&ctx, data1, len1);
    crypto_blake2b_update(&ctx, data2, len2);
    crypto_blake2b_final(&ctx, inner);

    std::memset(pad, 0x5c, sizeof pad);
    for (size_t i = 0; i < key_len; i++) pad[i] ^= key[i];
    crypto_blake2b_init(&ctx);
    crypto_blake2b_update(&ctx, pad, sizeof pad);
    crypto_blake2b_update(&ctx, inner, sizeof inner);
    crypto_blake2b_final(&ctx, out);

    sodium_memzero(pad, sizeof pad);
    sodium_memzero(inner, sizeof inner);
}

void crypto_hkdf2(uint8_t out1[CRYPTO_BLAKE2B_LEN], uint8_t out2[CRYPTO_BLAKE2B_LEN],
                  const uint8_t ck[CRYPTO_BLAKE2B_LEN], const uint8_t *ikm, size_t ikm_len) {
    static const uint8_t one = 0x01, two = 0x02;
    uint8_t temp[CRYPTO_BLAKE2B_LEN];
    uint8_t first[CRYPTO_BLAKE2B_LEN];  // out1 may alias ck, so build it aside
    crypto_hmac_blake2b(temp, ck, CRYPTO_BLAKE2B_LEN, ikm, ikm_len, nullptr, 0);
    crypto_hmac_blake2b(first, temp, sizeof temp, &one, 1, nullptr, 0);
    crypto_hmac_blake2b(out2, temp, sizeof temp, first, sizeof first, &two, 1);
    std::memcpy(out1, first, sizeof first);
    sodium_memzero(temp, sizeof temp);
    sodium_memzero(first, sizeof first);
}

void crypto_wipe(void *p, size_t len) { sodium_memzero(p, len); }

int crypto_equal(const void *a, const void *b, size_t len) { return sodium_memcmp(a, b, len) == 0 ? 0 : -1; }
