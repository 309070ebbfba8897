// Storage of the reference server: key, entities, room logs.
#include "store.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "crypto.h"
#include "platform/platform.h"

namespace {

constexpr size_t KEY_FILE_SIZE = NOISE_DHLEN;
constexpr size_t SCAN_CHUNK = 1 << 16;
constexpr size_t ENTITY_FILE_MAX = 1 << 20;   // a state file is a few hundred bytes; refuse silly ones

// Formats into err only when a buffer was given; vsnprintf truncates a long message to size minus
// one characters and always terminates it.
void set_err(char *err, size_t size, const char *fmt, ...) {
    if (!err || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, size, fmt, ap);
    va_end(ap);
}

// Only lowercase hex digits count, so an id written with uppercase letters fails store_id_valid.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// These are the names written on the "kind" line of an entity file, and entity_line maps them
// back. The return after the switch covers a value outside the enum.
const char *kind_name(store_kind k) {
    switch (k) {
    case STORE_USER: return "user";
    case STORE_AVATAR: return "avatar";
    case STORE_ROOM: return "room";
    }
    return "user";
}

// Loops until len bytes are read and retries on EINTR. End of file before that point (read returns
// 0) counts as failure just like an error, so a file shorter than len gives -1.
int read_all(int fd, void *buf, size_t len) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        ssize_t r = read(fd, p, len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return 0;
}

// Same loop for writes: a partial write continues from where it stopped, and a zero return is
// treated as failure rather than retried forever.
int write_all(int fd, const void *buf, size_t len) {
    auto *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        ssize_t r = write(fd, p, len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return 0;
}

// Commits a directory's entries (a created or renamed file) to stable storage.
int sync_dir(const std::string &path) {
    // Calling fsync on the directory's own descriptor makes entries that were created or renamed
    // in it durable, not just the file contents.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    close(fd);
    return rc == 0 ? 0 : -1;
}

// Loads the static key from dir/server.key, or generates and stores one when that file does not
// exist. An existing file must be a regular file of exactly 32 bytes with no group or other
// permission bits. Every failure after bytes reached st->key wipes them before returning -1.
int load_or_create_key(store *st, char *err, size_t err_size) {
    std::string path = st->dir + "/server.key";
    // O_NOFOLLOW refuses a symbolic link in place of the key file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        struct stat sb;
        int bad = fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size != static_cast<off_t>(KEY_FILE_SIZE) ||
                  read_all(fd, st->key, KEY_FILE_SIZE) != 0;
        close(fd);
        if (bad) {
            crypto_wipe(st->key, sizeof st->key);
            set_err(err, err_size, "%s: not a 32-byte server key", path.c_str());
            return -1;
        }
        // Example: mode 0640 gives 0640 & 077 = 040, which is non-zero, so the key is refused;
        // mode 0600 gives 0 and passes.
        if ((sb.st_mode & 077) != 0) {
            crypto_wipe(st->key, sizeof st->key);
            set_err(err, err_size, "%s: key readable by others (mode %03o); chmod 600 it", path.c_str(),
                    static_cast<unsigned>(sb.st_mode & 0777));
            return -1;
        }
        return 0;
    }
    // Any error other than a missing file is fatal; only ENOENT goes on to create a key.
    if (errno != ENOENT) {
        set_err(err, err_size, "cannot open %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    // Fills the key four bytes at a time from 32-bit random values, least significant byte first;
    // 32 bytes take eight draws, and each drawn value is wiped after use.
    for (size_t i = 0; i < KEY_FILE_SIZE; i += 4) {
        uint32_t v;
        if (platform_random_u32(&v) != 0) {
            crypto_wipe(st->key, sizeof st->key);
            set_err(err, err_size, "random source failed");
            return -1;
        }
        for (size_t j = 0; j < 4; j++) st->key[i + j] = static_cast<uint8_t>(v >> (8 * j));
        crypto_wipe(&v, sizeof v);
    }
    std::string tmp = path + ".tmp";
    // A leftover .tmp from an interrupted earlier run would make the O_EXCL open fail, so it is
    // removed first.
    unlink(tmp.c_str());
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The key is written with mode 0600 and synced before it gets its final name, so server.key
    // never names a partly written key.
    if (fd < 0 || write_all(fd, st->key, KEY_FILE_SIZE) != 0 || fsync(fd) != 0) {
        set_err(err, err_size, "cannot write %s: %s", tmp.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    close(fd);
    // link() refuses to replace, so two servers started at once on one directory
    // cannot end up with different keys.
    if (link(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        // Another process created server.key first; recursing loads that key instead, so both
        // processes end up with the same one.
        if (e == EEXIST) return load_or_create_key(st, err, err_size);
        set_err(err, err_size, "cannot create %s: %s", path.c_str(), strerror(e));
        return -1;
    }
    unlink(tmp.c_str());
    if (sync_dir(st->dir) != 0) {
        set_err(err, err_size, "cannot commit %s", st->dir.c_str());
        return -1;
    }
    return 0;
}

// Serializes an entity as newline-terminated "key value" lines in the format entity_line parses
// back. Grants follow in the map's iteration order, one line per child.
std::string entity_text(const store_entity &e) {
    std::string t;
    t += "kind ";
    t += kind_name(e.kind);
    t += "\nnick " + e.nick;
    t += "\nowner " + e.owner;
    t += "\nslot " + std::to_string(e.slot);
    t += std::string("\nmode ") + (e.is_public ? "public" : "private");
    t += "\ncreated " + std::to_string(e.created);
    t += "\nseq " + std::to_string(e.seq);
    for (const auto &[child, bits] : e.grants) t += "\ngrant " + child + " " + std::to_string(bits);
    t += "\n";
    return t;
}

// Accepts 1 to 19 decimal digits with no sign or spaces. Nineteen digits are at most
// 9999999999999999999, which is below 2^64, so the running value cannot overflow. An empty string
// fails.
bool parse_u64(std::string_view s, uint64_t *out) {
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// Applies one "key value" line of an entity file. Returns false when it is malformed.
bool entity_line(std::string_view line, store_entity *e, unsigned *seen) {
    // Splits at the first space only; the value may itself contain spaces, as grant lines and
    // nicknames with inner spaces do.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view key = line.substr(0, sp), val = line.substr(sp + 1);
    uint64_t n = 0;
    // Bits 1, 2 and 4 of *seen record kind, nick and owner; entity_parse requires all three, while
    // the other keys may be absent and keep their defaults.
    if (key == "kind") {
        if (val == "user") e->kind = STORE_USER;
        else if (val == "avatar") e->kind = STORE_AVATAR;
        else if (val == "room") e->kind = STORE_ROOM;
        else return false;
        *seen |= 1;
    } else if (key == "nick") {
        if (!store_nick_valid(val)) return false;
        e->nick = val;
        *seen |= 2;
    } else if (key == "owner") {
        if (!store_id_valid(val)) return false;
        e->owner = val;
        *seen |= 4;
    } else if (key == "slot") {
        // The slot is range-checked against STORE_SLOT_MAX before it is narrowed to 32 bits.
        if (!parse_u64(val, &n) || n > STORE_SLOT_MAX) return false;
        e->slot = static_cast<uint32_t>(n);
    } else if (key == "mode") {
        if (val != "public" && val != "private") return false;
        e->is_public = val == "public";
    } else if (key == "created") {
        // created is stored signed, so values above INT64_MAX are refused before the cast.
        if (!parse_u64(val, &n) || n > INT64_MAX) return false;
        e->created = static_cast<int64_t>(n);
    } else if (key == "seq") {
        if (!parse_u64(val, &n)) return false;
        e->seq = n;
    } else if (key == "grant") {
        size_t sp2 = val.find(' ');
        // A grant line reads "grant <id> <bits>": the child id must be valid, and bits must be
        // non-zero and no larger than STORE_READ | STORE_WRITE. A repeated child overwrites its
        // earlier grant.
        if (sp2 == std::string_view::npos || !store_id_valid(val.substr(0, sp2)) ||
            !parse_u64(val.substr(sp2 + 1), &n) || n == 0 || n > (STORE_READ | STORE_WRITE))
            return false;
        e->grants[std::string(val.substr(0, sp2))] = static_cast<unsigned>(n);
    } else {
        return false;
    }
    return true;
}

// Parses one entity file. Returns 0 or -1 (what is wrong goes into err).
int entity_parse(std::string_view text, store_entity *e, char *err, size_t err_size) {
    // Every line, the last included, must end with a newline; a trailing fragment without one is
    // reported as malformed. Empty text has no lines and fails the later check because seen stays
    // 0.
    unsigned seen = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos || !entity_line(text.substr(0, nl), e, &seen)) {
            set_err(err, err_size, "malformed line");
            return -1;
        }
        text.remove_prefix(nl + 1);
    }
    // 7 is 1 | 2 | 4, so kind, nick and owner each appeared at least once.
    if (seen != 7) {
        set_err(err, err_size, "kind, nick or owner missing");
        return -1;
    }
    return 0;
}

// Loads every entity file in dir/ids into st->ents and st->nicks, then rebuilds st->rooms. An
// unreadable or malformed file, or a nickname used twice, stops the scan with -1; entities loaded
// up to that point stay in the maps.
int load_entities(store *st, char *err, size_t err_size) {
    std::string dir = st->dir + "/ids";
    DIR *d = opendir(dir.c_str());
    if (!d) {
        set_err(err, err_size, "cannot open %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    int rc = 0;
    std::vector<store_entity *> order;
    while (dirent *de = readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        // A name such as "<id>.tmp" is left by store_save when it stopped before the replace.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
            unlink(path.c_str());   // an interrupted replace: the old file is still whole
            continue;
        }
        // Names that are not ids are skipped without error.
        if (!store_id_valid(name)) continue;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat sb;
        if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) ||
            static_cast<uint64_t>(sb.st_size) > ENTITY_FILE_MAX) {
            if (fd >= 0) close(fd);
            set_err(err, err_size, "cannot read %s", path.c_str());
            rc = -1;
            break;
        }
        std::string text(static_cast<size_t>(sb.st_size), '\0');
        int bad = read_all(fd, text.data(), text.size());
        close(fd);
        store_entity e;
        e.id = name;
        char why[128] = "";
        if (bad || entity_parse(text, &e, why, sizeof why) != 0) {
            set_err(err, err_size, "%s: %s", path.c_str(), bad ? "read failed" : why);
            rc = -1;
            break;
        }
        // Nicknames must be unique across all entity kinds; the message names the entity that
        // claimed it first in directory order.
        if (st->nicks.count(e.nick)) {
            set_err(err, err_size, "%s: nickname already used by %s", path.c_str(), st->nicks[e.nick].c_str());
            rc = -1;
            break;
        }
        st->nicks[e.nick] = e.id;
        // next_seq ends one past the highest seq seen, so store_create continues the numbering;
        // with seqs 3 and 7 on disk it becomes 8.
        st->next_seq = std::max(st->next_seq, e.seq + 1);
        auto [it, ok] = st->ents.emplace(e.id, std::move(e));
        (void)ok;
        order.push_back(&it->second);
    }
    closedir(d);
    if (rc != 0) return rc;
    // Orders rooms by creation sequence, breaking ties by id, regardless of the order readdir
    // returned the files.
    std::sort(order.begin(), order.end(), [](const store_entity *a, const store_entity *b) {
        return a->seq != b->seq ? a->seq < b->seq : a->id < b->id;
    });
    for (const store_entity *e : order)
        if (e->kind == STORE_ROOM) st->rooms.push_back(e->id);
    return 0;
}

// Reads the beginning of a stored record line: {"ts":<digits>,"from":"<id>","to":"<id>",
// "content":"...  and its end "}. Only what the index needs is checked; the server
// wrote the line itself.
bool scan_line(std::string_view line, std::string_view room, std::string_view *from) {
    // The four fixed fragments that store_format_record writes around ts, from, to and the start
    // of content.
    constexpr std::string_view p1 = "{\"ts\":", p2 = ",\"from\":\"", p3 = "\",\"to\":\"", p4 = "\",\"content\":\"";
    if (line.substr(0, p1.size()) != p1) return false;
    size_t i = p1.size(), digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++, digits++;
    if (digits == 0) return false;
    line.remove_prefix(i);
    if (line.substr(0, p2.size()) != p2) return false;
    line.remove_prefix(p2.size());
    // from must be exactly STORE_ID_LEN lowercase hex characters; the view returned through *from
    // points into line, so it is valid only while that buffer lives.
    if (line.size() < STORE_ID_LEN || !store_id_valid(line.substr(0, STORE_ID_LEN))) return false;
    *from = line.substr(0, STORE_ID_LEN);
    line.remove_prefix(STORE_ID_LEN);
    if (line.substr(0, p3.size()) != p3) return false;
    line.remove_prefix(p3.size());
    // The "to" field must equal this log's own room id, so a line copied from another room's log
    // is rejected.
    if (line.substr(0, STORE_ID_LEN) != room) return false;
    line.remove_prefix(STORE_ID_LEN);
    if (line.substr(0, p4.size()) != p4) return false;
    // Only the final two characters are checked for the closing quote and brace; the escaped
    // content between them is not parsed.
    return line.size() >= p4.size() + 2 && line.substr(line.size() - 2) == "\"}";
}

// Builds the in-memory index of a room log: for each complete line, its end offset goes into ends
// and its sender's number into senders. Lines may span 64 KiB reads and are assembled in buf. A
// line that scan_line rejects marks the log broken and fails; an unterminated tail is cut off the
// file.
int scan_log(store *st, const store_entity &e, store_log *log, char *err, size_t err_size) {
    std::string buf;       // bytes of the current (incomplete) line
    char chunk[SCAN_CHUNK];
    uint64_t pos = 0;      // file position of chunk[0]
    uint64_t good = 0;     // end of the last complete line
    for (;;) {
        ssize_t r = pread(log->fd, chunk, sizeof chunk, static_cast<off_t>(pos));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            set_err(err, err_size, "read of log %s failed: %s", e.id.c_str(), strerror(errno));
            return -1;
        }
        if (r == 0) break;
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(r); i++) {
            if (chunk[i] != '\n') continue;
            buf.append(chunk + start, i - start);
            start = i + 1;
            std::string_view from;
            // buf now holds one whole line without its newline.
            if (!scan_line(buf, e.id, &from)) {
                log->broken = true;
                set_err(err, err_size, "log %s holds an invalid line ending at offset %" PRIu64, e.id.c_str(),
                        pos + i + 1);
                return -1;
            }
            // good is one past the newline; a first line of 99 bytes plus its newline gives
            // ends[0] = 100.
            good = pos + i + 1;
            log->ends.push_back(good);
            log->senders.push_back(store_sender_id(st, from));
            buf.clear();
        }
        // Bytes after this chunk's last newline wait in buf for the next read.
        buf.append(chunk + start, static_cast<size_t>(r) - start);
        pos += static_cast<uint64_t>(r);
    }
    // Everything already on disk counts as committed.
    log->committed = log->ends.size();
    if (pos != good) {
        // A torn last write from a crash: it was never acknowledged, so it goes.
        if (platform_truncate(log->fd, static_cast<int64_t>(good)) != 0 || fsync(log->fd) != 0) {
            set_err(err, err_size, "cannot cut the torn end of log %s", e.id.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace

// An id is exactly STORE_ID_LEN lowercase hex digits.
bool store_id_valid(std::string_view text) {
    if (text.size() != STORE_ID_LEN) return false;
    for (char c : text)
        if (!is_hex(c)) return false;
    return true;
}

// A nickname is 1 to STORE_NICK_MAX bytes, is not "-", has no leading or trailing space and no
// control characters, and must not itself be a valid id, so store_resolve can tell the two apart.
// Bytes above 0x7f pass.
bool store_nick_valid(std::string_view nick) {
    if (nick.empty() || nick.size() > STORE_NICK_MAX || nick == "-") return false;
    if (nick.front() == ' ' || nick.back() == ' ') return false;
    for (unsigned char c : nick)
        if (c < 0x20 || c == 0x7f) return false;
    return !store_id_valid(nick);
}

// Creates the data directory and its ids and logs subdirectories, loads or creates the key,
// derives the public key and fingerprint from it, and loads the entities. When loading entities
// fails, store_close wipes the key that was already loaded.
int store_open(store *st, const char *dir, char *err, size_t err_size) {
    st->dir = dir;
    if (platform_mkdir(dir) != 0) {
        set_err(err, err_size, "cannot create data directory %s: %s", dir, strerror(errno));
        return -1;
    }
    for (const char *sub : {"/ids", "/logs"}) {
        std::string p = st->dir + sub;
        if (platform_mkdir(p.c_str()) != 0) {
            set_err(err, err_size, "cannot create %s: %s", p.c_str(), strerror(errno));
            return -1;
        }
    }
    if (load_or_create_key(st, err, err_size) != 0) return -1;
    noise_public_key(st->pub, st->key);
    noise_fingerprint_hex(st->fp, st->pub);
    if (load_entities(st, err, err_size) != 0) {
        store_close(st);
        return -1;
    }
    return 0;
}

// Closes every open log descriptor and wipes the private key; the entity maps and log indexes stay
// in memory.
void store_close(store *st) {
    for (auto &[id, e] : st->ents)
        if (e.log && e.log->fd >= 0) {
            close(e.log->fd);
            e.log->fd = -1;
        }
    crypto_wipe(st->key, sizeof st->key);
}

// Looks up by id only and returns a pointer into st->ents, or null when the id is unknown.
store_entity *store_find(store *st, std::string_view id) {
    auto it = st->ents.find(std::string(id));
    return it == st->ents.end() ? nullptr : &it->second;
}

// A valid id is looked up directly, and anything else is treated as a nickname; since no nickname
// can be a valid id, no name is ambiguous.
store_entity *store_resolve(store *st, std::string_view room) {
    if (store_id_valid(room)) return store_find(st, room);
    auto it = st->nicks.find(std::string(room));
    return it == st->nicks.end() ? nullptr : store_find(st, it->second);
}

// Writes the entity to <id>.tmp and syncs it, then replaces the real file with it and syncs the
// directory, so a crash leaves one whole state file; load_entities deletes a leftover .tmp.
int store_save(store *st, const store_entity &e, char *err, size_t err_size) {
    std::string dir = st->dir + "/ids";
    std::string path = dir + "/" + e.id, tmp = path + ".tmp";
    std::string text = entity_text(e);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        set_err(err, err_size, "cannot write state: %s", strerror(errno));
        return -1;
    }
    if (write_all(fd, text.data(), text.size()) != 0 || fsync(fd) != 0) {
        set_err(err, err_size, "cannot write state: %s", strerror(errno));
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    close(fd);
    if (platform_replace(tmp.c_str(), path.c_str()) != 0 || sync_dir(dir) != 0) {
        set_err(err, err_size, "cannot replace state: %s", strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

store_entity *store_create(store *st, std::string_view id, store_kind kind, std::string_view nick,
                           std::string_view owner, uint32_t slot, bool is_public, char *err, size_t err_size) {
    // An id fails here when it is malformed or already present.
    if (!store_id_valid(id) || store_find(st, id)) {
        set_err(err, err_size, "id already in use");
        return nullptr;
    }
    if (!store_nick_valid(nick) || st->nicks.count(std::string(nick))) {
        set_err(err, err_size, "nickname invalid or taken");
        return nullptr;
    }
    store_entity e;
    e.id = id;
    e.kind = kind;
    e.nick = nick;
    e.owner = owner;
    e.slot = slot;
    e.is_public = is_public;
    // created holds wall-clock seconds.
    e.created = static_cast<int64_t>(time(nullptr));
    e.seq = st->next_seq;
    // The entity is saved before memory changes, so on a failed save nothing is registered and
    // next_seq does not advance.
    if (store_save(st, e, err, err_size) != 0) return nullptr;
    st->next_seq++;
    st->nicks[e.nick] = e.id;
    if (kind == STORE_ROOM) st->rooms.push_back(e.id);
    auto [it, ok] = st->ents.emplace(e.id, std::move(e));
    (void)ok;
    return &it->second;
}

// Renaming to the current nickname succeeds without writing. The new nickname is set on the entity
// only so that it is saved; after a failed save the old one is restored, and st->nicks changes
// only after a successful save.
int store_rename(store *st, store_entity *e, std::string_view nick, char *err, size_t err_size) {
    if (!store_nick_valid(nick)) {
        set_err(err, err_size, "invalid nickname");
        return -1;
    }
    if (nick == e->nick) return 0;
    if (st->nicks.count(std::string(nick))) {
        set_err(err, err_size, "nickname taken");
        return -1;
    }
    std::string old = e->nick;
    e->nick = nick;
    if (store_save(st, *e, err, err_size) != 0) {
        e->nick = old;
        return -1;
    }
    st->nicks.erase(old);
    st->nicks[e->nick] = e->id;
    return 0;
}

// Draws random private keys until the hex id derived from the matching public key is not yet used
// by any entity. Only the id is kept. Returns -1 only when the random source fails.
int store_new_room_id(store *st, std::string *out) {
    for (;;) {
        crypto_secret<NOISE_DHLEN> priv;
        for (size_t i = 0; i < NOISE_DHLEN; i += 4) {
            uint32_t v;
            if (platform_random_u32(&v) != 0) return -1;
            for (size_t j = 0; j < 4; j++) priv.b[i + j] = static_cast<uint8_t>(v >> (8 * j));
            crypto_wipe(&v, sizeof v);
        }
        uint8_t pub[NOISE_DHLEN];
        noise_public_key(pub, priv.data());
        char id[NOISE_FINGERPRINT_SIZE];
        noise_public_id_hex(id, pub);
        out->assign(id);
        if (!store_find(st, *out)) return 0;
    }
}

namespace {

// Closes the least recently used open logs other than keep while too many are open.
void evict_logs(store *st, const store_log *keep) {
    // Dirty logs and keep are never closed, so when every candidate is dirty or is keep the loop
    // returns early and the count stays above open_logs_max. Each pass scans all entities to find
    // the smallest last_use.
    while (st->open_logs > st->open_logs_max) {
        store_log *oldest = nullptr;
        for (auto &[id, e] : st->ents)
            if (e.log && e.log->fd >= 0 && !e.log->dirty && e.log.get() != keep &&
                (!oldest || e.log->last_use < oldest->last_use))
                oldest = e.log.get();
        if (!oldest) return;
        close(oldest->fd);
        oldest->fd = -1;
        st->open_logs--;
    }
}

// Opens the file of a log whose index is already in memory. Returns 0, or -1.
int reopen_log(store *st, store_entity *e, char *err, size_t err_size) {
    std::string path = st->dir + "/logs/" + e->id + ".log";
    // O_APPEND makes every write land at the current end of the file, which store_append relies
    // on.
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0) {
        set_err(err, err_size, "cannot open log of %s: %s", e->id.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    // Only this server writes the file: any other length means it was changed under us.
    if (static_cast<uint64_t>(sb.st_size) != store_log_size(e->log.get())) {
        close(fd);
        e->log->broken = true;
        set_err(err, err_size, "log of %s changed while the server ran", e->id.c_str());
        return -1;
    }
    e->log->fd = fd;
    st->open_logs++;
    return 0;
}

}  // namespace

// Returns an entity's log, opening and indexing it on first use. Later calls reuse the in-memory
// index and reopen the file when it was evicted. A log marked broken is refused. Each call
// advances use_clock into last_use, which evict_logs uses to find the least recently used log.
store_log *store_log_open(store *st, store_entity *e, char *err, size_t err_size) {
    if (e->log) {
        if (e->log->broken) {
            set_err(err, err_size, "log of %s is damaged", e->id.c_str());
            return nullptr;
        }
        e->log->last_use = ++st->use_clock;
        if (e->log->fd < 0) {
            if (reopen_log(st, e, err, err_size) != 0) return nullptr;
            evict_logs(st, e->log.get());
        }
        return e->log.get();
    }
    std::string dir = st->dir + "/logs";
    std::string path = dir + "/" + e->id + ".log";
    auto log = std::make_unique<store_log>();
    log->fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    // A missing log is created exclusively, and the directory is synced so that the new entry
    // survives a crash.
    if (log->fd < 0 && errno == ENOENT) {
        log->fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (log->fd >= 0 && sync_dir(dir) != 0) {
            close(log->fd);
            log->fd = -1;
        }
    }
    if (log->fd < 0) {
        set_err(err, err_size, "cannot open log of %s: %s", e->id.c_str(), strerror(errno));
        return nullptr;
    }
    // When scanning fails without marking the log broken, for example on a read error, e->log
    // stays empty, so the next call opens and scans the file again.
    if (scan_log(st, *e, log.get(), err, err_size) != 0) {
        close(log->fd);
        log->fd = -1;
        // A broken log stays marked so that it is not rescanned on every request.
        if (log->broken) {
            log->ends.clear();
            log->senders.clear();
            e->log = std::move(log);
        }
        return nullptr;
    }
    log->last_use = ++st->use_clock;
    e->log = std::move(log);
    st->open_logs++;
    evict_logs(st, e->log.get());
    return e->log.get();
}

// The end offset of the last indexed line, or 0 for an empty log; it includes lines that are not
// yet committed.
uint64_t store_log_size(const store_log *log) { return log->ends.empty() ? 0 : log->ends.back(); }

// committed counts lines, not bytes; with committed = 3 the result is ends[2], the byte end of the
// third line.
uint64_t store_log_committed_size(const store_log *log) {
    return log->committed == 0 ? 0 : log->ends[log->committed - 1];
}

// Appends the line and a newline and records the new end and the sender in the index. The log
// joins st->dirty once, until store_commit syncs it. Returns the byte end of the new line, or -1.
int64_t store_append(store *st, store_entity *e, std::string_view line, uint32_t sender, char *err,
                     size_t err_size) {
    store_log *log = store_log_open(st, e, err, err_size);
    if (!log) return -1;
    uint64_t old = store_log_size(log);
    char lf = '\n';
    // The line and its newline go out as two iovecs in one call; the data is only read, and the
    // cast is there because iovec takes a non-const pointer.
    iovec iov[2] = {{const_cast<char *>(line.data()), line.size()}, {&lf, 1}};
    size_t total = line.size() + 1, done = 0;
    while (done < total) {
        ssize_t r = writev(log->fd, iov, 2);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            set_err(err, err_size, "cannot store message: %s", strerror(errno));
            // Bytes already written are cut back to old so that the file matches the index; if
            // that cut fails, the log is marked broken.
            if (platform_truncate(log->fd, static_cast<int64_t>(old)) != 0) log->broken = true;
            return -1;
        }
        done += static_cast<size_t>(r);
        // Step past what was written; a short write is rare (a full disk) but possible.
        size_t skip = static_cast<size_t>(r);
        // Example: a 10-byte line gives total 11; if writev returns 7, the first iovec advances to
        // 3 bytes left and the second is untouched, so the next call writes those 3 bytes and the
        // newline.
        for (iovec &v : iov) {
            size_t k = std::min(skip, v.iov_len);
            v.iov_base = static_cast<char *>(v.iov_base) + k;
            v.iov_len -= k;
            skip -= k;
        }
    }
    uint64_t end = old + total;
    log->ends.push_back(end);
    log->senders.push_back(sender);
    if (!log->dirty) {
        log->dirty = true;
        st->dirty.push_back(log);
    }
    return static_cast<int64_t>(end);
}

// Syncs each dirty log with fdatasync; on success every indexed line counts as committed. Returns
// the number of logs synced, and clears the dirty list whether or not each sync worked.
size_t store_commit(store *st) {
    size_t done = 0;
    for (store_log *log : st->dirty) {
        log->dirty = false;
        if (fdatasync(log->fd) == 0) {
            log->committed = log->ends.size();
            done++;
            continue;
        }
        fprintf(stderr, "vendled: commit of a room log failed: %s\n", strerror(errno));
        // Nobody was told "OK" for these messages: take them back.
        if (platform_truncate(log->fd, static_cast<int64_t>(store_log_committed_size(log))) != 0) log->broken = true;
        // The index is cut back to the committed lines, and gen is incremented whenever lines are
        // dropped this way.
        log->ends.resize(log->committed);
        log->senders.resize(log->committed);
        log->gen++;
    }
    st->dirty.clear();
    return done;
}

// Reads exactly len bytes from offset; reaching end of file early counts as failure.
int store_log_read(const store_log *log, uint64_t offset, size_t len, char *out) {
    size_t done = 0;
    while (done < len) {
        ssize_t r = pread(log->fd, out + done, len - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        done += static_cast<size_t>(r);
    }
    return 0;
}

// Numbers sender ids: each distinct id gets the next number from 0 in order of first appearance,
// and repeated lookups of the same id return the same number. Log indexes store these numbers
// instead of strings.
uint32_t store_sender_id(store *st, std::string_view id) {
    std::string key(id);
    auto it = st->sender_idx.find(key);
    if (it != st->sender_idx.end()) return it->second;
    uint32_t n = static_cast<uint32_t>(st->sender_ids.size());
    st->sender_ids.push_back(key);
    st->sender_idx.emplace(std::move(key), n);
    return n;
}

void store_json_escape(std::string *out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        default:
            if (c < 0x20) {
                *out += "\\u00";
                out->push_back(hex[c >> 4]);
                out->push_back(hex[c & 15]);
            } else {
                out->push_back(static_cast<char>(c));
            }
        }
    }
}

// Builds the record layout that scan_line checks, without the newline that store_append adds; a
// negative ts is written as 0, and from and to are inserted without escaping.
void store_format_record(std::string *out, int64_t ts, std::string_view from, std::string_view to,
                         std::string_view content) {
    out->clear();
    // Reserves room for the fixed text, both ids and content at twice its length; heavier escaping
    // just lets the string grow past it.
    out->reserve(64 + 2 * STORE_ID_LEN + content.size() * 2);
    *out += "{\"ts\":";
    *out += std::to_string(ts < 0 ? 0 : ts);
    *out += ",\"from\":\"";
    *out += from;
    *out += "\",\"to\":\"";
    *out += to;
    *out += "\",\"content\":\"";
    store_json_escape(out, content);
    *out += "\"}";
}
