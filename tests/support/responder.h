#pragma once
// A scripted server for tests of the client's connection code.
//
// A responder listens on 127.0.0.1 on a free port and runs a script for every
// connection it accepts, each on its own thread. The script decides what the
// server does: the building blocks below speak the wire format (raw handshake
// messages, then records) with the real Noise responder, and give access to the
// raw socket so a script can misbehave on purpose (payload in message 2, bad
// greeting, tampered or oversized records, silence...).
//
//     responder r([](responder_conn &c) {
//         if (!responder_handshake(c)) return;     // messages 1 to 3, then split
//         responder_greet(c, "alice");             // "VENDLE 2 alice\n"
//         std::string line;
//         while (responder_read_line(c, &line)) responder_send_line(c, "OK " + line);
//     });
//     net_connect(&conn, "127.0.0.1", r.port(), key, 1, err, sizeof err);
//
// Destroying the responder stops accepting, shuts down every open connection (a
// script blocked in a read wakes up with failure) and joins the threads. A script
// that should stay silent simply waits in responder_read_raw or
// responder_wait_closed until then.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "noise_xx.h"

// One accepted connection, as the script sees it.
struct responder_conn {
    int fd = -1;
    noise_session session{};        // valid after responder_handshake
    uint8_t static_key[32]{};       // the responder's static private key for this connection
    uint8_t client_key[32]{};       // the client's static public key, after message 3
    bool got_msg3 = false;          // the client sent message 3 (revealed its key)
    std::string pending;            // decrypted bytes not yet returned as lines
};

using responder_script = std::function<void(responder_conn &)>;

struct responder {
    // Starts listening; key is the server's 32-byte static private key (a fixed
    // default when null). Aborts the test process if it cannot listen.
    explicit responder(responder_script script, const uint8_t *key = nullptr);
    ~responder();
    responder(const responder &) = delete;
    responder &operator=(const responder &) = delete;

    int port() const { return port_; }
    // The static key that connections accepted from now on use, its public key
    // and fingerprint. set_key makes the server present another key on the same
    // port (a "changed key").
    void set_key(const uint8_t key[32]);
    void public_key(uint8_t out[32]) const;
    std::string fingerprint() const;
    // Connections accepted so far, and connections whose client sent message 3.
    int accepted() const { return accepted_.load(); }
    int completed() const { return completed_.load(); }

    // Internal.
    void serve();
    void run_one(int fd);

   private:
    responder_script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    uint8_t key_[32];
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, completed_{0};
    std::thread acceptor_;
};

// Options for the handshake a script runs.
struct responder_hs_options {
    std::string msg2_payload;   // a non-empty payload makes message 2 longer than 96 bytes
    bool flip_msg2_bit = false; // corrupt the encrypted static key in message 2
};

// Reads message 1 (32 bytes), writes message 2, reads message 3 (64 bytes) and
// splits into c.session. Returns false when the client goes away or sends
// something that does not authenticate (for example after refusing the key: it
// then closes without message 3, and got_msg3 stays false).
bool responder_handshake(responder_conn &c, const responder_hs_options &opt = {});

// Raw bytes on the socket. send returns false on failure; read_raw reads up to n
// bytes (false on end of stream or error); wait_closed blocks until the client
// closes or the responder shuts down.
bool responder_send_raw(responder_conn &c, const void *data, size_t n);
bool responder_read_raw(responder_conn &c, void *data, size_t n, size_t *got);
void responder_wait_closed(responder_conn &c);

// Seals plaintext into one record (prefix, ciphertext, tag) without sending it,
// so a script can alter it first. Plaintext over 16384 bytes is not possible:
// write such a record by hand with responder_send_raw.
std::string responder_seal(responder_conn &c, std::string_view plaintext);

// Sends plaintext as one record; a line is text plus "\n" in one record.
bool responder_send_record(responder_conn &c, std::string_view plaintext);
bool responder_send_line(responder_conn &c, std::string_view text);

// The greeting "VENDLE 2 " + nick + "\n" in one record ("-" for no nickname).
bool responder_greet(responder_conn &c, std::string_view nick = "-");

// Reads one record from the client into *plaintext. False on failure.
bool responder_read_record(responder_conn &c, std::string *plaintext);

// Reads one line (without its newline) sent by the client, across records.
bool responder_read_line(responder_conn &c, std::string *line);

// A ready-made script: handshake, greeting with nick, then answers every line
// with "ECHO " and the line, until the client closes.
responder_script responder_echo(std::string nick = "-");
