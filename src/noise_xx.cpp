// Noise_XX_25519_ChaChaPoly_BLAKE2b handshake and transport records.
#include "noise_xx.h"

#include <cstring>

#include "crypto.h"
#include "platform/platform.h"

// Runs the Noise XX pattern with X25519, the AEAD and BLAKE2b from crypto.h over one
// noise_hs_state: h is the running transcript hash, ck the chaining key, and k with counter n the
// handshake cipher once has_key is set. The initiator calls write_msg1, read_msg2 and write_msg3,
// and the responder read_msg1, write_msg2 and read_msg3; role and step let each of them run only
// at its turn. After step 3, noise_hs_split turns ck into two transport keys in a noise_session.
// noise_session_send and noise_session_recv then use those keys for length-prefixed records with
// separate counters.
static_assert(NOISE_HASHLEN == CRYPTO_BLAKE2B_LEN && NOISE_DHLEN == CRYPTO_X25519_LEN &&
              NOISE_KEYLEN == CRYPTO_AEAD_KEY_LEN && NOISE_TAGLEN == CRYPTO_AEAD_TAG_LEN);
// hs_init copies the name into h and relies on its own earlier wipe for the zero padding, which
// this bound makes valid.
static_assert(sizeof(NOISE_PROTOCOL_NAME) - 1 <= NOISE_HASHLEN, "the name is padded, not hashed");

namespace {

// A nonce of 2^64 - 1 is reserved by the framework; a counter that reaches it
// stops the cipher instead of wrapping around to a nonce already used.
constexpr uint64_t NONCE_LIMIT = ~uint64_t{0};

// Reads every byte without stopping at the first non-zero one, so the time taken does not depend
// on where that byte is.
bool all_zero(const uint8_t *p, size_t len) {
    uint8_t acc = 0;
    for (size_t i = 0; i < len; i++) acc |= p[i];
    return acc == 0;
}

// Callers pass a null payload with length 0; memcpy with a null pointer is undefined even for zero
// bytes, hence the guard.
void copy_bytes(uint8_t *dst, const uint8_t *src, size_t len) {
    if (len != 0) std::memcpy(dst, src, len);
}

// Sets h to BLAKE2b(h followed by data).
void mix_hash(noise_hs_state *st, const uint8_t *data, size_t len) {
    crypto_blake2b_ctx ctx;
    crypto_blake2b_init(&ctx);
    crypto_blake2b_update(&ctx, st->h, NOISE_HASHLEN);
    crypto_blake2b_update(&ctx, data, len);
    crypto_blake2b_final(&ctx, st->h);
}

// crypto_hkdf2 derives two outputs from ck and the input: the first becomes the new ck and the
// start of the second the cipher key. n restarts at 0 because each new key begins its own nonce
// sequence.
void mix_key(noise_hs_state *st, const uint8_t *ikm, size_t ikm_len) {
    uint8_t out1[NOISE_HASHLEN], out2[NOISE_HASHLEN];
    crypto_hkdf2(out1, out2, st->ck, ikm, ikm_len);
    std::memcpy(st->ck, out1, NOISE_HASHLEN);
    std::memcpy(st->k, out2, NOISE_KEYLEN);
    st->n = 0;
    st->has_key = 1;
    crypto_wipe(out1, sizeof out1);
    crypto_wipe(out2, sizeof out2);
}

// MixKey(DH(priv, pub)), wiping the shared secret.
void mix_dh(noise_hs_state *st, const uint8_t priv[NOISE_DHLEN], const uint8_t pub[NOISE_DHLEN]) {
    uint8_t shared[NOISE_DHLEN];
    crypto_x25519(shared, priv, pub);
    mix_key(st, shared, sizeof shared);
    crypto_wipe(shared, sizeof shared);
}

// Writes len (+ 16 with a key) bytes to out; out must have room for them.
size_t encrypt_and_hash(noise_hs_state *st, uint8_t *out, const uint8_t *pt, size_t len) {
    // h serves as associated data, tying each ciphertext to the whole transcript so far; the
    // ciphertext, not the plaintext, is then mixed into h. Without a key the bytes are copied and
    // hashed in the clear.
    size_t out_len = len;
    if (st->has_key) {
        crypto_aead_seal(out, out + len, st->k, st->n, st->h, NOISE_HASHLEN, pt, len);
        st->n++;
        out_len += NOISE_TAGLEN;
    } else {
        copy_bytes(out, pt, len);
    }
    mix_hash(st, out, out_len);
    return out_len;
}

// Reads len bytes of data into out (len - 16 bytes with a key). On failure
// neither n nor h changes.
int decrypt_and_hash(noise_hs_state *st, uint8_t *out, const uint8_t *data, size_t len) {
    if (st->has_key) {
        // The short-input and counter checks come before any change, and n and h advance only
        // after the tag verifies.
        if (len < NOISE_TAGLEN || st->n == NONCE_LIMIT) return -1;
        size_t pt_len = len - NOISE_TAGLEN;
        if (crypto_aead_open(out, st->k, st->n, st->h, NOISE_HASHLEN, data, pt_len, data + pt_len) != 0) return -1;
        st->n++;
    } else {
        copy_bytes(out, data, len);
    }
    mix_hash(st, data, len);
    return 0;
}

// Draws the ephemeral key unless one was set, and derives its public key. Leaves
// the state unchanged when the random source fails.
int choose_ephemeral(noise_hs_state *st) {
    // An all-zero e means not chosen yet. The key is built from eight 32-bit draws, each stored
    // low byte first: v = 0x11223344 gives the bytes 44 33 22 11.
    if (all_zero(st->e, NOISE_DHLEN)) {
        uint8_t fresh[NOISE_DHLEN];
        for (size_t i = 0; i < NOISE_DHLEN / 4; i++) {
            uint32_t v = 0;
            if (platform_random_u32(&v) != 0) {
                crypto_wipe(fresh, sizeof fresh);
                return -1;
            }
            for (size_t j = 0; j < 4; j++) fresh[4 * i + j] = static_cast<uint8_t>(v >> (8 * j));
            crypto_wipe(&v, sizeof v);  // a plain store of 0 may be dropped by the compiler
        }
        std::memcpy(st->e, fresh, NOISE_DHLEN);
        crypto_wipe(fresh, sizeof fresh);
    }
    crypto_x25519_public_key(st->e_pub, st->e);
    return 0;
}

void hs_init(noise_hs_state *st, uint32_t role, const uint8_t s[NOISE_DHLEN], const uint8_t *prologue,
             size_t prologue_len) {
    // Wiping the whole state starts step, has_key, rs_known and e at zero and zero-pads the name
    // in h; ck begins equal to h. Both sides must mix the same prologue, or the first encrypted
    // field, in message 2, fails to decrypt.
    crypto_wipe(st, sizeof *st);
    st->role = role;
    std::memcpy(st->h, NOISE_PROTOCOL_NAME, sizeof(NOISE_PROTOCOL_NAME) - 1);
    std::memcpy(st->ck, st->h, NOISE_HASHLEN);
    std::memcpy(st->s, s, NOISE_DHLEN);
    crypto_x25519_public_key(st->s_pub, st->s);
    mix_hash(st, prologue, prologue_len);
}

// All six message functions check this first, so a call out of turn returns 0 or -1 and leaves the
// state untouched.
bool at(const noise_hs_state *st, uint32_t role, uint32_t step) { return st->role == role && st->step == step; }

}  // namespace

void noise_hs_init_initiator(noise_hs_state *st, const uint8_t s[NOISE_DHLEN], const uint8_t *prologue,
                             size_t prologue_len) {
    hs_init(st, NOISE_INITIATOR, s, prologue, prologue_len);
}

void noise_hs_init_responder(noise_hs_state *st, const uint8_t s[NOISE_DHLEN], const uint8_t *prologue,
                             size_t prologue_len) {
    hs_init(st, NOISE_RESPONDER, s, prologue, prologue_len);
}

void noise_hs_set_ephemeral(noise_hs_state *st, const uint8_t e[NOISE_DHLEN]) {
    std::memcpy(st->e, e, NOISE_DHLEN);
    // An all-zero key stays "not chosen"; its public key is derived at the write.
    if (!all_zero(st->e, NOISE_DHLEN)) crypto_x25519_public_key(st->e_pub, st->e);
}

void noise_hs_hash(const noise_hs_state *st, uint8_t out[NOISE_HASHLEN]) { std::memcpy(out, st->h, NOISE_HASHLEN); }

size_t noise_hs_write_msg1(noise_hs_state *st, uint8_t *out, size_t cap, const uint8_t *payload,
                           size_t payload_len) {
    // has_key is never set at step 0, so need is NOISE_MSG1_LEN plus the payload length, and the
    // payload goes out unencrypted after the ephemeral key.
    if (!at(st, NOISE_INITIATOR, 0) || payload_len > NOISE_MAX_PAYLOAD) return 0;
    size_t need = NOISE_MSG1_LEN + payload_len + (st->has_key ? NOISE_TAGLEN : 0);
    if (cap < need || choose_ephemeral(st) != 0) return 0;
    std::memcpy(out, st->e_pub, NOISE_DHLEN);
    mix_hash(st, st->e_pub, NOISE_DHLEN);
    size_t len = NOISE_DHLEN + encrypt_and_hash(st, out + NOISE_DHLEN, payload, payload_len);
    st->step = 1;
    return len;
}

int noise_hs_read_msg1(noise_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload, size_t payload_cap,
                       size_t *payload_len) {
    if (!at(st, NOISE_RESPONDER, 0) || len < NOISE_MSG1_LEN) return -1;
    // Everything after the 32-byte ephemeral key is payload; decrypt_and_hash only copies and
    // hashes it, since no key exists yet.
    size_t p = len - NOISE_MSG1_LEN;
    if (p > NOISE_MAX_PAYLOAD || p > payload_cap) return -1;
    std::memcpy(st->re, msg, NOISE_DHLEN);
    mix_hash(st, st->re, NOISE_DHLEN);
    if (decrypt_and_hash(st, payload, msg + NOISE_DHLEN, p) != 0) return -1;  // never: no key yet
    *payload_len = p;
    st->step = 1;
    return 0;
}

size_t noise_hs_write_msg2(noise_hs_state *st, uint8_t *out, size_t cap, const uint8_t *payload,
                           size_t payload_len) {
    // Output is e, then s encrypted under the ee key (32 + 16 bytes), then the payload encrypted
    // under the es key with its own 16-byte tag: 32 + 48 + 16 = 96 bytes for an empty payload.
    if (!at(st, NOISE_RESPONDER, 1) || payload_len > NOISE_MAX_PAYLOAD) return 0;
    if (cap < NOISE_MSG2_LEN + payload_len || choose_ephemeral(st) != 0) return 0;
    std::memcpy(out, st->e_pub, NOISE_DHLEN);
    mix_hash(st, st->e_pub, NOISE_DHLEN);
    mix_dh(st, st->e, st->re);                                         // ee
    size_t len = NOISE_DHLEN;
    len += encrypt_and_hash(st, out + len, st->s_pub, NOISE_DHLEN);   // s
    mix_dh(st, st->s, st->re);                                         // es
    crypto_wipe(st->re, NOISE_DHLEN);
    crypto_wipe(st->s, NOISE_DHLEN);  // the responder's static key has done its last DH
    len += encrypt_and_hash(st, out + len, payload, payload_len);
    st->step = 2;
    return len;
}

int noise_hs_read_msg2(noise_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload, size_t payload_cap,
                       size_t *payload_len) {
    // On failure past this point ck and h have already moved on while step stays 1, so the state
    // cannot be retried and has to be discarded.
    if (!at(st, NOISE_INITIATOR, 1) || len < NOISE_MSG2_LEN || len > NOISE_MAX_HS_MSG) return -1;
    if (payload_cap < len - NOISE_MSG2_LEN) return -1;
    mix_hash(st, msg, NOISE_DHLEN);
    std::memcpy(st->re, msg, NOISE_DHLEN);
    mix_dh(st, st->e, st->re);                                         // ee
    uint8_t rs[NOISE_DHLEN];
    if (decrypt_and_hash(st, rs, msg + NOISE_DHLEN, NOISE_DHLEN + NOISE_TAGLEN) != 0) return -1;
    std::memcpy(st->rs, rs, NOISE_DHLEN);
    st->rs_known = 1;
    mix_dh(st, st->e, st->rs);                                         // es
    crypto_wipe(st->e, NOISE_DHLEN);  // the initiator's ephemeral has done its last DH
    size_t off = NOISE_DHLEN + NOISE_DHLEN + NOISE_TAGLEN;
    // The payload starts 80 bytes in and still carries its tag, so its plaintext is len - 96
    // bytes.
    if (decrypt_and_hash(st, payload, msg + off, len - off) != 0) return -1;
    *payload_len = len - NOISE_MSG2_LEN;
    st->step = 2;
    return 0;
}

size_t noise_hs_write_msg3(noise_hs_state *st, uint8_t *out, size_t cap, const uint8_t *payload,
                           size_t payload_len) {
    // Requires the server key from message 2; se pairs this side's static key with the responder's
    // ephemeral, which is kept in re until now. An empty payload gives 48 + 16 = 64 bytes.
    if (!at(st, NOISE_INITIATOR, 2) || !st->rs_known || payload_len > NOISE_MAX_PAYLOAD) return 0;
    if (cap < NOISE_MSG3_LEN + payload_len) return 0;
    size_t len = encrypt_and_hash(st, out, st->s_pub, NOISE_DHLEN);   // s
    mix_dh(st, st->s, st->re);                                         // se
    crypto_wipe(st->re, NOISE_DHLEN);
    crypto_wipe(st->s, NOISE_DHLEN);
    len += encrypt_and_hash(st, out + len, payload, payload_len);
    st->step = 3;
    return len;
}

int noise_hs_read_msg3(noise_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload, size_t payload_cap,
                       size_t *payload_len) {
    if (!at(st, NOISE_RESPONDER, 2) || len < NOISE_MSG3_LEN || len > NOISE_MSG3_LEN + NOISE_MAX_PAYLOAD) return -1;
    if (payload_cap < len - NOISE_MSG3_LEN) return -1;
    uint8_t rs[NOISE_DHLEN];
    if (decrypt_and_hash(st, rs, msg, NOISE_DHLEN + NOISE_TAGLEN) != 0) return -1;
    std::memcpy(st->rs, rs, NOISE_DHLEN);
    st->rs_known = 1;
    // The responder computes the same se value from its ephemeral and the initiator's
    // now-decrypted static key.
    mix_dh(st, st->e, st->rs);                                         // se
    crypto_wipe(st->e, NOISE_DHLEN);
    size_t off = NOISE_DHLEN + NOISE_TAGLEN;
    if (decrypt_and_hash(st, payload, msg + off, len - off) != 0) return -1;
    *payload_len = len - NOISE_MSG3_LEN;
    st->step = 3;
    return 0;
}

void noise_hs_split(const noise_hs_state *st, noise_session *out) {
    crypto_wipe(out, sizeof *out);
    // Before message 3 there are no transport keys: an all-zero session is
    // useless against any genuine peer rather than leaking handshake keys.
    if (st->step != 3) return;
    uint8_t k1[NOISE_HASHLEN], k2[NOISE_HASHLEN];
    // Both outputs come from ck with empty input; the initiator sends with the first key and the
    // responder with the second, so each side's send key is the other's receive key. Both counters
    // start at zero from the wipe.
    crypto_hkdf2(k1, k2, st->ck, nullptr, 0);
    const uint8_t *send = st->role == NOISE_INITIATOR ? k1 : k2;
    const uint8_t *recv = st->role == NOISE_INITIATOR ? k2 : k1;
    std::memcpy(out->send_key, send, NOISE_KEYLEN);
    std::memcpy(out->recv_key, recv, NOISE_KEYLEN);
    crypto_wipe(k1, sizeof k1);
    crypto_wipe(k2, sizeof k2);
}

void noise_hs_wipe(noise_hs_state *st) { crypto_wipe(st, sizeof *st); }

void noise_session_wipe(noise_session *s) { crypto_wipe(s, sizeof *s); }

size_t noise_session_send(noise_session *s, const uint8_t *pt, size_t len, uint8_t *out, size_t cap) {
    // On refusal nothing is written and send_n does not move. The header holds the plaintext
    // length low byte first: 300 gives 0x2C, 0x01.
    if (len > NOISE_MAX_PLAINTEXT || cap < len + NOISE_RECORD_OVERHEAD || s->send_n == NONCE_LIMIT) return 0;
    out[0] = static_cast<uint8_t>(len);
    out[1] = static_cast<uint8_t>(len >> 8);
    crypto_aead_seal(out + 2, out + 2 + len, s->send_key, s->send_n, nullptr, 0, pt, len);
    s->send_n++;
    return len + NOISE_RECORD_OVERHEAD;
}

int noise_session_recv(noise_session *s, const uint8_t *rec, size_t len, uint8_t *out, size_t cap) {
    if (len < NOISE_RECORD_OVERHEAD || s->recv_n == NONCE_LIMIT) return -1;
    size_t n = size_t(rec[0]) | size_t(rec[1]) << 8;
    // The record must be exactly header, ciphertext and tag; recv_n advances only after the tag
    // verifies, and n never exceeds NOISE_MAX_PLAINTEXT, so it fits the int result.
    if (n > NOISE_MAX_PLAINTEXT || len != n + NOISE_RECORD_OVERHEAD || cap < n) return -1;
    if (crypto_aead_open(out, s->recv_key, s->recv_n, nullptr, 0, rec + 2, n, rec + 2 + n) != 0) return -1;
    s->recv_n++;
    return static_cast<int>(n);
}

void noise_public_key(uint8_t pub[NOISE_DHLEN], const uint8_t priv[NOISE_DHLEN]) {
    crypto_x25519_public_key(pub, priv);
}

void noise_public_id_hex(char out[NOISE_FINGERPRINT_SIZE], const uint8_t pub[NOISE_DHLEN]) {
    static const char digits[] = "0123456789abcdef";
    // Two lowercase hex digits per byte, high nibble first: 0xA7 becomes "a7"; 32 bytes give 64
    // characters and a NUL.
    for (size_t i = 0; i < NOISE_DHLEN; i++) {
        out[2 * i] = digits[pub[i] >> 4];
        out[2 * i + 1] = digits[pub[i] & 15];
    }
    out[2 * NOISE_DHLEN] = '\0';
}

void noise_fingerprint_hex(char out[NOISE_FINGERPRINT_SIZE], const uint8_t pub[NOISE_DHLEN]) {
    uint8_t d[32];
    // The fingerprint is the hex of a 32-byte BLAKE2b digest of the key, not the key itself, and
    // has the same length as noise_public_id_hex output.
    crypto_blake2b_32(d, pub, NOISE_DHLEN);
    noise_public_id_hex(out, d);
}
