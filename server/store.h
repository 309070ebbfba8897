#pragma once
// Storage of the reference server: the server key, the identities and rooms, and
// the room logs, all under one data directory.
//
//   <data>/server.key          the server's static private key, 32 raw bytes, mode 0600
//   <data>/ids/<id>            one small text file per identity or room, replaced whole
//                              (temporary sibling, fsync, rename, fsync of the folder)
//   <data>/logs/<id>.log       the room's log: its message records one after another,
//                              each followed by LF; append-only, so an end offset is a
//                              file position
//
// Every public id names at most one entity: a registered user, an avatar (a delegated
// identity set up by its owner) or a room made with CREATE. The log of an entity is
// its inbox; a room's log is the room. Nothing here prints: failures are written into
// the caller's error buffer.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "noise_xx.h"

constexpr size_t STORE_ID_LEN = 64;
constexpr size_t STORE_NICK_MAX = 64;
constexpr size_t STORE_CONTENT_MAX = 4096;      // body bytes of one message
constexpr uint32_t STORE_SLOT_MAX = 9999999;    // avatar slots: at most 7 digits
constexpr size_t STORE_AVATARS_MAX = 64;        // avatars per owner
constexpr size_t STORE_ERR_SIZE = 256;
constexpr size_t STORE_OPEN_LOGS_MAX = 256;     // log files held open; the least recently used is closed

enum store_kind : int {
    STORE_USER = 0,
    STORE_AVATAR = 1,
    STORE_ROOM = 2,
};

// Rights a grant gives (DELEGATE): over an identity, the right to act as it; over a
// room, membership.
enum store_right : unsigned {
    STORE_READ = 1,
    STORE_WRITE = 2,
};

// The in-memory index of one log, built by scanning the file on first use.
struct store_log {
    int fd = -1;                       // open for reading and appending; -1 while closed to save descriptors
    uint64_t last_use = 0;             // store::use_clock at the last store_log_open
    bool broken = false;               // a complete line that is not one of ours: never served
    std::vector<uint64_t> ends;        // end offset of each message, ascending
    std::vector<uint32_t> senders;     // interned sender of each message (store_sender_id)
    size_t committed = 0;              // the first `committed` messages are on stable storage
    uint64_t gen = 0;                  // counts roll-backs of uncommitted messages
    bool dirty = false;                // written since the last commit
};

struct store_entity {
    std::string id;                          // 64 lowercase hex digits
    store_kind kind = STORE_USER;
    std::string nick;                        // 1 to 64 bytes
    std::string owner;                       // users: their own id
    uint32_t slot = 0;                       // avatars only
    bool is_public = false;                  // rooms only
    int64_t created = 0;                     // Unix seconds
    uint64_t seq = 0;                        // creation order, for listings
    std::map<std::string, unsigned> grants;  // child id -> store_right bits
    std::unique_ptr<store_log> log;          // opened on first use
};

struct store {
    std::string dir;
    uint8_t key[NOISE_DHLEN] = {};          // server static private key
    uint8_t pub[NOISE_DHLEN] = {};
    char fp[NOISE_FINGERPRINT_SIZE] = {};
    std::unordered_map<std::string, store_entity> ents;
    std::unordered_map<std::string, std::string> nicks;   // nickname -> id
    std::vector<std::string> rooms;                       // ids of kind STORE_ROOM, in creation order
    std::vector<std::string> sender_ids;                  // interned senders
    std::unordered_map<std::string, uint32_t> sender_idx;
    uint64_t next_seq = 1;
    std::vector<store_log *> dirty;                       // logs with messages awaiting their commit
    size_t open_logs = 0;                                 // logs whose fd is open
    size_t open_logs_max = STORE_OPEN_LOGS_MAX;
    uint64_t use_clock = 0;
};

// True when text is exactly 64 characters from 0-9 and a-f.
[[nodiscard]] bool store_id_valid(std::string_view text);

// True when nick may be registered: 1 to 64 bytes, no control byte (below 0x20 or
// 0x7f), no blank at either end, not "-", and not itself a public id.
[[nodiscard]] bool store_nick_valid(std::string_view nick);

// Opens the data directory dir (creating it, mode 0700, and the server key, mode 0600,
// on first start) and loads every identity and room. Returns 0, or -1 with a reason in
// err.
[[nodiscard]] int store_open(store *st, const char *dir, char *err, size_t err_size);

// Closes every log and wipes the server key.
void store_close(store *st);

// The entity with this id, or nullptr.
[[nodiscard]] store_entity *store_find(store *st, std::string_view id);

// Resolves a room argument: a public id, or a nickname. nullptr when unknown.
[[nodiscard]] store_entity *store_resolve(store *st, std::string_view room);

// Creates an entity (id unused, nickname free and valid) and persists it. Returns the
// new entity, or nullptr with a reason in err.
[[nodiscard]] store_entity *store_create(store *st, std::string_view id, store_kind kind, std::string_view nick,
                                         std::string_view owner, uint32_t slot, bool is_public, char *err,
                                         size_t err_size);

// Persists e after its fields changed (nickname changes go through store_rename).
// Returns 0, or -1 with a reason in err (the file on disk then holds the old state).
[[nodiscard]] int store_save(store *st, const store_entity &e, char *err, size_t err_size);

// Gives e the nickname nick (valid and not taken by another entity) and persists it.
// Returns 0, or -1 with the old nickname kept.
[[nodiscard]] int store_rename(store *st, store_entity *e, std::string_view nick, char *err, size_t err_size);

// A fresh room id: the public half of a random X25519 key pair whose private half is
// wiped at once, so nobody can ever log in as the room. Unused by any entity.
// Returns 0, or -1 when the random source fails.
[[nodiscard]] int store_new_room_id(store *st, std::string *out);

// The log of e, opened and indexed on first use (a torn last line from a crash is cut
// off). nullptr with a reason in err when it cannot be opened or is broken. At most
// STORE_OPEN_LOGS_MAX logs keep their file open: opening one more closes the least
// recently used one (the limit is store::open_logs_max), whose index stays in memory, so a later open only reopens the
// file. The returned log's fd is valid until the next store_log_open.
[[nodiscard]] store_log *store_log_open(store *st, store_entity *e, char *err, size_t err_size);

// Size of the log in bytes: the end offset of its last message, 0 when empty.
[[nodiscard]] uint64_t store_log_size(const store_log *log);

// Size of the committed part of the log: what readers and followers may see.
[[nodiscard]] uint64_t store_log_committed_size(const store_log *log);

// Appends one message record line (without LF) to e's log. The message is not yet
// durable: it becomes so at the next store_commit, which commits every message
// appended since the last one with one disk commit per log (group commit). Returns
// its end offset, or -1 with a reason in err (the log is then cut back).
[[nodiscard]] int64_t store_append(store *st, store_entity *e, std::string_view line, uint32_t sender, char *err,
                                   size_t err_size);

// Commits every log with appended messages to stable storage. A log whose commit
// fails is cut back to its committed part (its gen grows, its uncommitted messages
// are gone). Returns the number of logs whose messages became committed.
size_t store_commit(store *st);

// Reads len bytes at offset of an open log into out. Returns 0, or -1.
[[nodiscard]] int store_log_read(const store_log *log, uint64_t offset, size_t len, char *out);

// Interned number of a sender id (added when new).
[[nodiscard]] uint32_t store_sender_id(store *st, std::string_view id);

// Formats a message record line (without LF): {"ts":..,"from":"..","to":"..","content":".."}
// with the content escaped so that the clients' record parser reads it back byte for
// byte: \" \\ \n \r \t, \u00xx in lower case for other control bytes; every other
// byte (0x7f and above included) unchanged. content must hold no NUL byte.
void store_format_record(std::string *out, int64_t ts, std::string_view from, std::string_view to,
                         std::string_view content);

// Appends text escaped as the inside of a JSON string (same escapes as records).
void store_json_escape(std::string *out, std::string_view text);
