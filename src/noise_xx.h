#pragma once
// Noise_XX_25519_ChaChaPoly_BLAKE2b, both roles, and the transport records of a
// connection.
//
// The handshake is three messages: initiator -> responder (e), responder ->
// initiator (e, ee, s, es), initiator -> responder (s, se). The initiator learns
// the responder's static key after message 2 (in `rs`) and can judge it before it
// reveals its own static key in message 3. After message 3 both sides split the
// state into a noise_session.
//
// Calling order, initiator: init, write_msg1, read_msg2, (inspect rs), write_msg3,
// split, noise_hs_wipe. Responder: init, read_msg1, write_msg2, read_msg3,
// (inspect rs), split, noise_hs_wipe.
//
// Private keys leave the state as soon as their last DH is done: the initiator's
// e after reading message 2 and s after writing message 3, the responder's s
// after writing message 2 and e after reading message 3 (re goes too). s_pub, rs
// and h stay until the caller wipes the state.
//
// Each message function checks role and step and fails without touching the state
// when called out of order or with a payload or buffer that cannot work. A read
// that fails on authentication may have changed the state: discard it then (and
// the connection with it). Nothing here prints or allocates.
#include <cstddef>
#include <cstdint>

inline constexpr const char NOISE_PROTOCOL_NAME[] = "Noise_XX_25519_ChaChaPoly_BLAKE2b";
constexpr size_t NOISE_HASHLEN = 64;
constexpr size_t NOISE_DHLEN = 32;
constexpr size_t NOISE_KEYLEN = 32;
constexpr size_t NOISE_TAGLEN = 16;
constexpr size_t NOISE_MAX_PAYLOAD = 1024;       // per handshake message
constexpr size_t NOISE_MSG1_LEN = 32;            // each plus the payload length
constexpr size_t NOISE_MSG2_LEN = 96;
constexpr size_t NOISE_MSG3_LEN = 64;
constexpr size_t NOISE_MAX_HS_MSG = NOISE_MSG2_LEN + NOISE_MAX_PAYLOAD;  // 1120
constexpr size_t NOISE_MAX_PLAINTEXT = 16384;    // per transport record
constexpr size_t NOISE_RECORD_OVERHEAD = 18;     // 2-byte length prefix + tag
constexpr size_t NOISE_MAX_RECORD = NOISE_MAX_PLAINTEXT + NOISE_RECORD_OVERHEAD;  // 16402
constexpr size_t NOISE_FINGERPRINT_SIZE = 65;    // 64 hex digits + NUL

enum noise_role : uint32_t {
    NOISE_INITIATOR = 0,
    NOISE_RESPONDER = 1,
};

// One handshake attempt. Owned by the caller; wipe it with noise_hs_wipe when
// done, whatever the outcome.
struct noise_hs_state {
    uint8_t h[NOISE_HASHLEN];    // handshake hash
    uint8_t ck[NOISE_HASHLEN];   // chaining key
    uint8_t k[NOISE_KEYLEN];     // current cipher key
    uint64_t n;                  // current cipher nonce counter
    uint32_t has_key;            // 0 until the first MixKey
    uint32_t role;               // noise_role
    uint32_t step;               // handshake messages processed: 0..3
    uint8_t e[NOISE_DHLEN];      // own ephemeral private key (all zero: not chosen yet)
    uint8_t e_pub[NOISE_DHLEN];
    uint8_t s[NOISE_DHLEN];      // own static private key
    uint8_t s_pub[NOISE_DHLEN];
    uint8_t rs[NOISE_DHLEN];     // remote static public key, valid once rs_known is 1
    uint32_t rs_known;
    uint8_t re[NOISE_DHLEN];     // remote ephemeral public key (zeroed once used up)
};

// The two transport cipher states of one connection.
struct noise_session {
    uint8_t send_key[NOISE_KEYLEN];
    uint64_t send_n;
    uint8_t recv_key[NOISE_KEYLEN];
    uint64_t recv_n;
};

// Set up st for a handshake in the given role with the static private key s and
// the prologue (which both sides must share). The key is copied into st.
void noise_hs_init_initiator(noise_hs_state *st, const uint8_t s[NOISE_DHLEN], const uint8_t *prologue,
                             size_t prologue_len);
void noise_hs_init_responder(noise_hs_state *st, const uint8_t s[NOISE_DHLEN], const uint8_t *prologue,
                             size_t prologue_len);

// Replaces the random ephemeral key with e (test vectors). Call after init and
// before this side's first write. An all-zero e counts as not set: a random one
// is then drawn at the first write.
void noise_hs_set_ephemeral(noise_hs_state *st, const uint8_t e[NOISE_DHLEN]);

// Copies the current handshake hash into out.
void noise_hs_hash(const noise_hs_state *st, uint8_t out[NOISE_HASHLEN]);

// Writers: build the next message into out (capacity cap) with payload (at most
// NOISE_MAX_PAYLOAD bytes). Return the message length, or 0 on failure (wrong
// role or step, payload too long, buffer too small, random source failed).
[[nodiscard]] size_t noise_hs_write_msg1(noise_hs_state *st, uint8_t *out, size_t cap, const uint8_t *payload,
                                         size_t payload_len);
[[nodiscard]] size_t noise_hs_write_msg2(noise_hs_state *st, uint8_t *out, size_t cap, const uint8_t *payload,
                                         size_t payload_len);
[[nodiscard]] size_t noise_hs_write_msg3(noise_hs_state *st, uint8_t *out, size_t cap, const uint8_t *payload,
                                         size_t payload_len);

// Readers: take message msg of len bytes, write its payload into payload
// (capacity payload_cap) and its length into *payload_len. Return 0, or -1 on
// failure (wrong role or step, length out of range, payload buffer too small,
// authentication failure).
[[nodiscard]] int noise_hs_read_msg1(noise_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload,
                                     size_t payload_cap, size_t *payload_len);
[[nodiscard]] int noise_hs_read_msg2(noise_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload,
                                     size_t payload_cap, size_t *payload_len);
[[nodiscard]] int noise_hs_read_msg3(noise_hs_state *st, const uint8_t *msg, size_t len, uint8_t *payload,
                                     size_t payload_cap, size_t *payload_len);

// Derives the two transport keys from st into out (counters at 0). The
// initiator sends with the first key, the responder with the second. st itself
// is not changed; call after message 3 on either side.
void noise_hs_split(const noise_hs_state *st, noise_session *out);

// Wipe a handshake state or a session (all key material) with stores the
// compiler keeps.
void noise_hs_wipe(noise_hs_state *st);
void noise_session_wipe(noise_session *s);

// Seals len plaintext bytes (at most NOISE_MAX_PLAINTEXT) into one record in out:
// 2-byte little-endian len, ciphertext, 16-byte tag. Returns len + 18, or 0 when
// len is too large or cap is below len + 18 (nothing written, counter unchanged).
[[nodiscard]] size_t noise_session_send(noise_session *s, const uint8_t *pt, size_t len, uint8_t *out,
                                        size_t cap);

// Opens one whole record of len bytes into out (capacity cap). Returns the
// plaintext length (0 to 16384), or -1 when the record is malformed, its prefix
// and length disagree, cap is too small or the tag does not verify. A failed
// record leaves the counter unchanged; out then holds no plaintext (at most the
// first n bytes are zeroed).
[[nodiscard]] int noise_session_recv(noise_session *s, const uint8_t *rec, size_t len, uint8_t *out, size_t cap);

// X25519 public key of a private key (clamped inside; priv is not modified).
void noise_public_key(uint8_t pub[NOISE_DHLEN], const uint8_t priv[NOISE_DHLEN]);

// A public id: the 32-byte public key as 64 lowercase hex digits, high nibble
// first, and a NUL.
void noise_public_id_hex(char out[NOISE_FINGERPRINT_SIZE], const uint8_t pub[NOISE_DHLEN]);

// Fingerprint of a static public key: 64 lowercase hex digits of BLAKE2b with a
// 32-byte digest length, and a NUL.
void noise_fingerprint_hex(char out[NOISE_FINGERPRINT_SIZE], const uint8_t pub[NOISE_DHLEN]);
