#pragma once
// The few cryptographic primitives the handshake and the transport need, over
// libsodium. This is the only module that includes <sodium.h>; everything else
// reaches the primitives through these functions. No allocation, no I/O, no
// error texts: functions that can fail return int (0 or -1).
#include <cstddef>
#include <cstdint>

constexpr size_t CRYPTO_X25519_LEN = 32;    // keys and shared secrets
constexpr size_t CRYPTO_AEAD_KEY_LEN = 32;
constexpr size_t CRYPTO_AEAD_NONCE_LEN = 12;
constexpr size_t CRYPTO_AEAD_TAG_LEN = 16;
constexpr size_t CRYPTO_BLAKE2B_LEN = 64;   // full BLAKE2b-512 digest
constexpr size_t CRYPTO_BLAKE2B_BLOCK = 128;

// Streaming BLAKE2b with a 64-byte digest. The storage is opaque here so that
// callers need not see libsodium's state type; crypto.cpp checks that it fits.
struct crypto_blake2b_ctx {
    alignas(64) unsigned char opaque[384];
};

// X25519 of a private key and a peer's public key into out. The result is used
// as it is: a small-order peer point yields all zeros, which the handshake takes
// without complaint.
void crypto_x25519(uint8_t out[CRYPTO_X25519_LEN], const uint8_t sk[CRYPTO_X25519_LEN],
                   const uint8_t pk[CRYPTO_X25519_LEN]);

// Public key of a private key (base-point multiplication; clamping happens
// inside, the private key is not modified).
void crypto_x25519_public_key(uint8_t pk[CRYPTO_X25519_LEN], const uint8_t sk[CRYPTO_X25519_LEN]);

// ChaCha20-Poly1305 as in RFC 8439 with a 12-byte nonce formed from counter:
// 4 zero bytes, then the counter in little-endian order. Seal writes len bytes of
// ciphertext to ct (may equal pt) and the tag to tag.
void crypto_aead_seal(uint8_t *ct, uint8_t tag[CRYPTO_AEAD_TAG_LEN], const uint8_t key[CRYPTO_AEAD_KEY_LEN],
                      uint64_t counter, const uint8_t *ad, size_t ad_len, const uint8_t *pt, size_t len);

// Checks the tag in constant time and only then decrypts len bytes into pt (may
// equal ct). Returns 0, or -1 on a bad tag (pt is then zeroed, never filled with
// unauthenticated plaintext).
[[nodiscard]] int crypto_aead_open(uint8_t *pt, const uint8_t key[CRYPTO_AEAD_KEY_LEN], uint64_t counter,
                                   const uint8_t *ad, size_t ad_len, const uint8_t *ct, size_t len,
                                   const uint8_t tag[CRYPTO_AEAD_TAG_LEN]);

// Streaming BLAKE2b-512.
void crypto_blake2b_init(crypto_blake2b_ctx *ctx);
void crypto_blake2b_update(crypto_blake2b_ctx *ctx, const uint8_t *data, size_t len);
void crypto_blake2b_final(crypto_blake2b_ctx *ctx, uint8_t out[CRYPTO_BLAKE2B_LEN]);  // wipes ctx

// One-shot BLAKE2b with a 32-byte digest length (the parameter, not a cut
// 64-byte digest).
void crypto_blake2b_32(uint8_t out[32], const uint8_t *data, size_t len);

// HMAC over BLAKE2b-512 (128-byte block) of the two concatenated parts data1 and
// data2 (either may be empty) with a key of at most 128 bytes.
void crypto_hmac_blake2b(uint8_t out[CRYPTO_BLAKE2B_LEN], const uint8_t *key, size_t key_len,
                         const uint8_t *data1, size_t len1, const uint8_t *data2, size_t len2);

// Two-output HKDF over HMAC-BLAKE2b-512 as the Noise framework defines it:
// temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01); out2 = HMAC(temp, out1 || 0x02).
// ikm may be empty. Intermediate values are wiped.
void crypto_hkdf2(uint8_t out1[CRYPTO_BLAKE2B_LEN], uint8_t out2[CRYPTO_BLAKE2B_LEN],
                  const uint8_t ck[CRYPTO_BLAKE2B_LEN], const uint8_t *ikm, size_t ikm_len);

// Wipes len bytes so that the compiler cannot drop the stores.
void crypto_wipe(void *p, size_t len);

// Compares len bytes in constant time. Returns 0 when equal, -1 otherwise.
[[nodiscard]] int crypto_equal(const void *a, const void *b, size_t len);

// N bytes of key material on the stack that are wiped on every way out of scope.
template <size_t N>
struct crypto_secret {
    uint8_t b[N] = {};
    crypto_secret() = default;
    crypto_secret(const crypto_secret &) = delete;
    crypto_secret &operator=(const crypto_secret &) = delete;
    ~crypto_secret() { crypto_wipe(b, N); }
    uint8_t *data() { return b; }
    const uint8_t *data() const { return b; }
    static constexpr size_t size() { return N; }
};
