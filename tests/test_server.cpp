// The reference server through real connections: the blocking client of net.h
// against build/vendled on a free loopback port with its own data directory.
#include "net.h"
#include "noise_xx.h"
#include "record.h"
#include "support/run.h"
#include "support/vendled_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A temporary folder holding the server's data and the client's configuration
// ($VENDLE_CONFIG, where the client pins the server).
class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place, so tmpl must be a writable array; without a folder
    // there is nowhere for the server's data, so the run aborts.
    TempDir() {
        char tmpl[] = "/tmp/vendled_test_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root_ = tmpl;
        // The third argument 1 overwrites VENDLE_CONFIG, so every client in this process uses this
        // test's own cfg folder and never sees a pin from an earlier test's server, whose key
        // differs.
        setenv("VENDLE_CONFIG", (root_ / "cfg").c_str(), 1);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(root_, ec);
    }
    // Only the path is made here; the folder itself is not created.
    fs::path data() const { return root_ / "data"; }

private:
    fs::path root_;
};

// build/vendled on port 0 (vtest::Vendled), and what it holds open.
class Server : public vtest::Vendled {
public:
    using Vendled::Vendled;
    // Room log files the server holds open right now.
    int open_logs() const {
        // Walks /proc/<pid>/fd, so it works only on Linux; if that directory can't be read, ec is
        // set, the loop sees no entries and the count stays 0.
        int n = 0;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec)) {
            // Each fd entry is a symlink to what it has open; sockets and pipes have targets
            // without "/logs/", so they are skipped.
            std::string target = fs::read_symlink(e.path(), ec).string();
            // Only room logs: the server's own output may also go to a file whose
            // name ends in ".log" (a test run redirected to one, say).
            if (target.find("/logs/") != std::string::npos && target.size() > 4 &&
                target.compare(target.size() - 4, 4, ".log") == 0)
                n++;
        }
        return n;
    }
};

// An identity from a seed byte, so that tests can reconnect as the same user.
using vtest::identity;

// A blocking client connection.
class Client {
public:
    Client(int port, const identity &who) : c_(std::make_unique<net_conn>()) {
        // Starting empty means err_ stays empty unless net_connect writes a message.
        char err[NET_ERR_SIZE] = "";
        ok_ = net_connect(c_.get(), "127.0.0.1", port, who.key, 1, err, sizeof err) == NET_OK;
        err_ = err;
    }
    // Runs even when the connect failed, so the net_conn is closed either way.
    ~Client() { net_close(c_.get()); }
    bool ok() const { return ok_; }
    const std::string &err() const { return err_; }
    net_conn *conn() { return c_.get(); }
    std::string nick() const { return c_->nick; }

    bool send(const std::string &bytes) {
        // Splits bytes into pieces of at most NOISE_MAX_PLAINTEXT, one net_send each: two and a
        // half pieces go as three sends, the last holding the half. The i == 0 clause still sends
        // an empty string once, as one empty piece. The first failing send stops the loop and
        // returns false.
        for (size_t i = 0; i < bytes.size() || i == 0; i += NOISE_MAX_PLAINTEXT) {
            size_t n = std::min(bytes.size() - i, NOISE_MAX_PLAINTEXT);
            if (net_send(c_.get(), bytes.data() + i, n) != 0) return false;
        }
        return true;
    }
    // Reads one line; "<closed>" when the connection ended.
    std::string line() {
        // 25088 bytes hold the longest lines these tests expect: a body of 4096 control bytes
        // escapes to 4096 × 6 = 24576 characters, plus the other fields of the record.
        std::vector<char> buf(25088);
        // Any nonzero return, a closed peer or another error, becomes "<closed>".
        if (net_read_line(c_.get(), buf.data(), buf.size()) != 0) return "<closed>";
        return buf.data();
    }
    std::string req(const std::string &line_text) {
        // Returns only the first line of the reply; multi-line replies need line() or until()
        // after it.
        if (!send(line_text + "\n")) return "<send failed>";
        return line();
    }
    // SEND with the body as its own record, as the command-line tool does.
    std::string say(const std::string &room, const std::string &body) {
        // The header, which declares the body's length in bytes, goes in one send and the body in
        // the next, so the body starts a record of its own.
        if (!send("SEND " + room + " " + std::to_string(body.size()) + "\n") || !send(body)) return "<send failed>";
        return line();
    }
    // The lines of a reply up to and including one that starts with end.
    std::vector<std::string> until(const std::string &end) {
        std::vector<std::string> got;
        for (;;) {
            std::string l = line();
            got.push_back(l);
            // rfind(end, 0) == 0 is a prefix test, so "END" also matches the "END 123" of a SENT
            // reply. Stopping on "<closed>" keeps a dropped connection from looping forever.
            if (l == "<closed>" || l.rfind(end, 0) == 0) return got;
        }
    }

private:
    std::unique_ptr<net_conn> c_;
    bool ok_ = false;
    std::string err_;
};

// One "MSG" pair as read back, checked against the header.
struct msg {
    // Offset just past this record's newline in the room log, as the MSG header names it.
    uint64_t end = 0;
    // The record text as stored in the log, without its newline.
    std::string line;
    record rec{};
};

// Parses a READ/SENT/FOLLOW reply into messages; fails the test on malformed pairs.
std::vector<msg> messages(const std::vector<std::string> &lines) {
    std::vector<msg> out;
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        unsigned long long end = 0, len = 0;
        char extra;
        // The %c catches anything after the second number, so only an exact "MSG <end> <len>"
        // yields 2; the first line that isn't one, such as the closing END, stops the parse. Lines
        // go two at a time, so a lone last line is never read as a header.
        if (sscanf(lines[i].c_str(), "MSG %llu %llu%c", &end, &len, &extra) != 2) break;
        msg m;
        m.end = end;
        m.line = lines[i + 1];
        // len counts the record's bytes, not its newline.
        EXPECT_EQ(m.line.size(), len) << "record length differs from its header";
        EXPECT_EQ(record_parse(m.line.c_str(), &m.rec), 0) << m.line;
        out.push_back(std::move(m));
    }
    return out;
}

uint64_t ok_offset(const std::string &reply) {
    // A prefix check: "OK 123" passes; an ERR line fails the test, and the parse that follows
    // yields 0 when no digits come after it.
    EXPECT_EQ(reply.rfind("OK ", 0), 0u) << reply;
    return std::strtoull(reply.c_str() + 3, nullptr, 10);
}

class ServerTest : public ::testing::Test {
protected:
    // Declared before server, so VENDLE_CONFIG is set before the server starts; members are
    // destroyed in reverse order, so the server stops before the folder is removed.
    TempDir dir;
    // Held by pointer so a test can replace it, restarting on the same data or with other options.
    std::unique_ptr<Server> server = std::make_unique<Server>(dir.data());
    // Seeds 1, 2 and 3 give three distinct keys that are the same on every run.
    identity alice{1}, bob{2}, carol{3};

    std::unique_ptr<Client> connect(const identity &who) {
        auto c = std::make_unique<Client>(server->port(), who);
        // A failed connect fails the test but the client is still returned; its requests then come
        // back as "<closed>" or "<send failed>".
        EXPECT_TRUE(c->ok()) << c->err();
        return c;
    }
    // A connection of a registered identity.
    std::unique_ptr<Client> user(const identity &who, const std::string &nick) {
        auto c = connect(who);
        // Registration answers "NICK <name>" on success.
        EXPECT_EQ(c->req("HELLO " + nick), "NICK " + nick);
        return c;
    }
};

TEST_F(ServerTest, StartLineNamesPortAndKeyFingerprint) {
    // The server's first line of output names its loopback address; port 0 lets it take a free
    // port.
    EXPECT_EQ(server->first_line().rfind("vendled listening on 127.0.0.1:", 0), 0u) << server->first_line();
    EXPECT_GT(server->port(), 0);
    auto c = connect(alice);
    // The fingerprint the client got in the handshake must be the one the server printed.
    EXPECT_EQ(std::string(c->conn()->server_fp), server->fp());
    struct stat sb;
    ASSERT_EQ(stat((dir.data() / "server.key").c_str(), &sb), 0);
    // Permission bits only: owner read and write. Size 32 is the raw key.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(sb.st_size, 32);
}

TEST_F(ServerTest, RegistrationGatesRequestsAndCreatesTheInbox) {
    auto c = connect(alice);
    EXPECT_EQ(c->nick(), "");   // greeted with "-"
    EXPECT_EQ(c->req("WHOAMI"), "NICK -");
    EXPECT_EQ(c->req("PING"), "PONG");
    // Listing rooms before registering is allowed and gives an empty list.
    EXPECT_EQ(c->req("ROOMS"), "END");
    for (const char *r : {"READ x 0", "FOLLOW x", "SENT x 0", "META x", "METAFILE x", "CREATE x", "RENAME x y",
                          "ROOMMODE x public", "DELEGATE x read", "AVATAR 1 x y", "AS x"})
        EXPECT_EQ(c->req(r).rfind("ERR not-registered", 0), 0u) << r;
    // A SEND is refused too.
    EXPECT_EQ(c->say(alice.id, "hi").rfind("ERR not-registered", 0), 0u);
    EXPECT_EQ(c->req("HELLO alice"), "NICK alice");
    EXPECT_EQ(c->req("WHOAMI"), "NICK alice");
    // After registering, the user's own inbox, named by the nick, is the only room listed; req
    // returns that line and line() takes the END.
    EXPECT_EQ(c->req("ROOMS"), "ROOM " + alice.id + " alice");
    EXPECT_EQ(c->line(), "END");
    auto again = connect(alice);
    // Registration belongs to the key: a new connection with the same identity is greeted by its
    // nick.
    EXPECT_EQ(again->nick(), "alice");
    // Nicknames are unique and must be sane.
    auto b = connect(bob);
    EXPECT_EQ(b->req("HELLO alice").rfind("ERR nick-taken", 0), 0u);
    // Refused: empty, "-", a leading space, a trailing space, a tab, and 70 characters (seven runs
    // of ten digits).
    for (const char *bad : {"HELLO ", "HELLO -", "HELLO  lead", "HELLO trail ", "HELLO a\tb",
                            "HELLO 0123456789012345678901234567890123456789012345678901234567890123456789"})
        EXPECT_EQ(b->req(bad).rfind("ERR bad-nick", 0), 0u) << bad;
    // Spaces inside a nick are allowed.
    EXPECT_EQ(b->req("HELLO bob the builder"), "NICK bob the builder");
}

TEST_F(ServerTest, OffsetsAndReadFromAnyOffset) {
    auto a = user(alice, "alice");
    auto b = user(bob, "bob");
    // Bodies with a newline, a tab, quotes, a backslash, a control byte and non-ASCII bytes, all
    // of which must come back unchanged.
    std::vector<std::string> bodies = {"hello", "two\nlines\tand \"quotes\" \\ back", std::string(1, '\x01') + "\x7f\xc3\xa9"};
    std::vector<uint64_t> ends;
    for (const auto &body : bodies) ends.push_back(ok_offset(b->say("alice", body)));   // room by name
    ASSERT_TRUE(b->send("READ " + alice.id + " 0\n"));
    EXPECT_EQ(b->line().rfind("ERR forbidden", 0), 0u);   // someone else's inbox

    a->send("READ " + alice.id + " 0\n");
    auto got = messages(a->until("END"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].end, got[0].line.size() + 1);   // the first message ends at record length + 1
    for (size_t i = 0; i < got.size(); i++) {
        // Each end is the previous end plus the record's length plus its newline, so offsets are
        // byte positions in the log: a first record of 100 bytes ends at 101 and the next starts
        // there.
        EXPECT_EQ(got[i].end, ends[i]);
        if (i) {
            EXPECT_EQ(got[i].end, got[i - 1].end + got[i].line.size() + 1);
        }
        // The body comes back byte for byte, embedded newline and control byte included.
        EXPECT_EQ(std::string(got[i].rec.content, got[i].rec.content_len), bodies[i]);
        EXPECT_EQ(std::string(got[i].rec.from), bob.id);
        EXPECT_EQ(std::string(got[i].rec.to), alice.id);
    }
    // The log file holds exactly these bytes.
    std::ifstream f(dir.data() / "logs" / (alice.id + ".log"), std::ios::binary);
    // Binary mode reads the file's bytes with its newlines untouched.
    std::string file((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(file, got[0].line + "\n" + got[1].line + "\n" + got[2].line + "\n");

    struct {
        uint64_t from;
        size_t first, count;
    } cases[] = {{ends[0], 1, 2}, {ends[0] - 1, 0, 3}, {ends[1] + 3, 2, 1}, {ends[2], 0, 0}, {ends[2] + 100, 0, 0}};
    for (const auto &tc : cases) {
        a->send("READ alice " + std::to_string(tc.from) + "\n");
        auto part = messages(a->until("END"));
        ASSERT_EQ(part.size(), tc.count) << tc.from;
        if (tc.count) {
            EXPECT_EQ(part[0].end, ends[tc.first]);
        }
    }
}

TEST_F(ServerTest, BodiesCrossRecordBoundariesAndLongRecordsSpanRecords) {
    auto a = user(alice, "alice");
    // Header and body in one record, as the window client sends them, then a second request.
    ASSERT_TRUE(a->send("SEND alice 3\nabcPING\n"));
    uint64_t e1 = ok_offset(a->line());
    EXPECT_EQ(a->line(), "PONG");
    // A body that arrives in pieces.
    ASSERT_TRUE(a->send("SEND alice 10\n12"));
    ASSERT_TRUE(a->send("345"));
    ASSERT_TRUE(a->send("67890"));
    uint64_t e2 = ok_offset(a->line());
    // 4096 control bytes escape to a record of about 24 KB, more than one transport record.
    std::string ctl(4096, '\x01');
    uint64_t e3 = ok_offset(a->say("alice", ctl));
    EXPECT_GT(e3 - e2, 24000u);
    a->send("READ alice 0\n");
    auto got = messages(a->until("END"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].end, e1);
    EXPECT_EQ(std::string(got[1].rec.content, got[1].rec.content_len), "1234567890");
    EXPECT_EQ(std::string(got[2].rec.content, got[2].rec.content_len), ctl);
    EXPECT_NE(got[2].line.find("\\u0001"), std::string::npos);
}

TEST_F(ServerTest, RefusalsAreErrLines) {
    auto a = user(alice, "alice");
    struct {
        std::string req, code;
    } cases[] = {
        {"NOPE", "ERR unknown-request"},
        {"ping", "ERR unknown-request"},
        {"READ alice", "ERR bad-request"},
        {"READ alice -1", "ERR bad-request"},
        {"READ alice 99999999999999999999", "ERR bad-request"},
        {"READ nobody 0", "ERR not-found"},
        {"FOLLOW alice x", "ERR bad-request"},
        {"META " + std::string(64, 'f'), "ERR not-found"},
        {"AS " + bob.id, "ERR forbidden"},
        {"AS zz", "ERR bad-request"},
        {"ROOMMODE alice public", "ERR bad-request"},
        {"DELEGATE " + bob.id + " admin", "ERR bad-request"},
        {"SEND alice x", "ERR bad-request"},
    };
    // Error lines may carry detail after the code, so only the prefix is compared.
    for (const auto &tc : cases) EXPECT_EQ(a->req(tc.req).rfind(tc.code, 0), 0u) << tc.req;
    // One byte over 4096 gives too-long, yet the body is taken and the connection stays usable, as
    // the PING below shows.
    EXPECT_EQ(a->say("alice", std::string(4097, 'x')).rfind("ERR too-long", 0), 0u);
    // An embedded NUL byte is refused; so is an empty body on the next line.
    EXPECT_EQ(a->say("alice", std::string("a\0b", 3)).rfind("ERR bad-request", 0), 0u);
    EXPECT_EQ(a->say("alice", "").rfind("ERR bad-request", 0), 0u);
    EXPECT_EQ(a->say("nobody", "x").rfind("ERR not-found", 0), 0u);
    // Still in step after all of that.
    EXPECT_EQ(a->req("PING"), "PONG");
    // A body too long to skip ends the connection after the error line.
    EXPECT_EQ(a->req("SEND alice 16385").rfind("ERR too-long", 0), 0u);
    EXPECT_EQ(a->line(), "<closed>");
}

TEST_F(ServerTest, FollowDeliversLiveToEveryFollower) {
    auto a = user(alice, "alice");
    auto b = user(bob, "bob");
    uint64_t first = ok_offset(b->say("alice", "before"));
    auto f1 = connect(alice), f2 = connect(alice);
    ASSERT_TRUE(f1->send("FOLLOW alice\n"));          // only new messages
    ASSERT_TRUE(f2->send("FOLLOW " + alice.id + " 0\n"));   // the backlog, then new ones
    EXPECT_EQ(f1->req("PING"), "PONG");               // requests still work while following
    // f2's backlog starts with the message sent before it followed; the next line(), that
    // message's record, is thrown away.
    EXPECT_EQ(f2->line().rfind("MSG " + std::to_string(first) + " ", 0), 0u);
    f2->line();
    uint64_t second = ok_offset(b->say(alice.id, "live"));
    for (Client *f : {f1.get(), f2.get()}) {
        // A braced list is evaluated left to right, so the header is read before its record.
        auto got = messages({f->line(), f->line()});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].end, second);
        EXPECT_EQ(std::string(got[0].rec.content), "live");
    }
    // A READ on a following connection holds live delivery back until its END.
    ASSERT_TRUE(f1->send("READ alice 0\n"));
    uint64_t third = ok_offset(b->say("alice", "third"));
    auto lines = f1->until("END");
    // The READ reply holds the two older messages, "before" and "live"; "third" then comes as a
    // live pair after END.
    EXPECT_EQ(messages(lines).size(), 2u);
    auto live = messages({f1->line(), f1->line()});
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].end, third);
}

TEST_F(ServerTest, ConcurrentSendersAndFollowersSeeOneContiguousLog) {
    auto a = user(alice, "alice");
    const int senders = 6, each = 8;
    std::vector<std::unique_ptr<Client>> followers;
    // Three followers replay from offset 0; the PONG after each FOLLOW shows the FOLLOW was taken
    // before any sending starts.
    for (int i = 0; i < 3; i++) {
        followers.push_back(connect(alice));
        ASSERT_TRUE(followers.back()->send("FOLLOW alice 0\n"));
        EXPECT_EQ(followers.back()->req("PING"), "PONG");
    }
    std::vector<identity> ids;
    for (int s = 0; s < senders; s++) ids.emplace_back(static_cast<uint8_t>(20 + s));
    // The returned connection is dropped at once; only the nick registration is kept, since it
    // belongs to the key.
    for (int s = 0; s < senders; s++) user(ids[s], "sender" + std::to_string(s));
    std::vector<std::thread> threads;
    // One vector per sender, sized before the threads start, so each thread writes only its own
    // and none reallocates under another.
    std::vector<std::vector<uint64_t>> acked(senders);
    for (int s = 0; s < senders; s++)
        threads.emplace_back([&, s] {
            // Each thread opens its own connection; no Client is shared between threads.
            Client c(server->port(), ids[s]);
            for (int m = 0; m < each; m++)
                acked[s].push_back(ok_offset(c.say("alice", "s" + std::to_string(s) + " m" + std::to_string(m))));
        });
    // All threads are joined before checking, so every acked offset is in place.
    for (auto &t : threads) t.join();
    for (auto &f : followers) {
        std::vector<std::string> lines;
        // Two lines per message: 2 × 6 × 8 = 96 lines for 48 messages.
        for (int i = 0; i < 2 * senders * each; i++) lines.push_back(f->line());
        auto got = messages(lines);
        ASSERT_EQ(got.size(), static_cast<size_t>(senders * each));
        // Starting at 0 also checks that the first message begins the log, which was empty.
        uint64_t prev = 0;
        std::vector<int> next(senders, 0);
        for (const auto &m : got) {
            EXPECT_EQ(m.end, prev + m.line.size() + 1);   // no gap, no overlap
            prev = m.end;
            int s = -1, k = -1;
            // Bodies read "s<sender> m<index>", naming the sender and the message's place in that
            // sender's sequence.
            ASSERT_EQ(sscanf(m.rec.content, "s%d m%d", &s, &k), 2);
            ASSERT_TRUE(s >= 0 && s < senders);
            EXPECT_EQ(k, next[s]++);                       // each sender's messages in its order
            EXPECT_EQ(m.end, acked[s][k]);                 // the offset its OK named
            EXPECT_EQ(std::string(m.rec.from), ids[s].id);
        }
    }
}

TEST_F(ServerTest, SentScansForTheActingIdentitysMessages) {
    auto a = user(alice, "alice");
    auto b = user(bob, "bob");
    auto c = user(carol, "carol");
    uint64_t b1 = ok_offset(b->say("alice", "from bob 1"));
    ok_offset(c->say("alice", "from carol"));
    uint64_t b2 = ok_offset(b->say("alice", "from bob 2"));
    uint64_t c2 = ok_offset(c->say("alice", "carol again"));
    // SENT from 0 returns bob's messages only, 2 of the 4, and END names the offset the scan
    // reached, c2, the end of the log even though carol's message is last.
    b->send("SENT " + alice.id + " 0\n");
    auto lines = b->until("END");
    auto got = messages(lines);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].end, b1);
    EXPECT_EQ(got[1].end, b2);
    EXPECT_EQ(lines.back(), "END " + std::to_string(c2));
    // Resuming from the scan offset finds nothing new, and the offset stays.
    b->send("SENT " + alice.id + " " + std::to_string(c2) + "\n");
    // Resuming there finds nothing of bob's, and END still names c2.
    EXPECT_EQ(b->line(), "END " + std::to_string(c2));
    uint64_t b3 = ok_offset(b->say("alice", "later"));
    b->send("SENT " + alice.id + " " + std::to_string(c2) + "\n");
    got = messages(lines = b->until("END"));
    ASSERT_EQ(got.size(), 1u);
    // After one new message from bob, the scan finds it and END moves to b3.
    EXPECT_EQ(lines.back(), "END " + std::to_string(b3));
    // A scan offset beyond the log comes back unchanged.
    b->send("SENT " + alice.id + " 999999\n");
    EXPECT_EQ(b->line(), "END 999999");
}

TEST_F(ServerTest, RoomsVisibilityMembershipAndMetadata) {
    auto a = user(alice, "alice");
    auto b = user(bob, "bob");
    std::string reply = a->req("CREATE lounge");
    ASSERT_EQ(reply.rfind("CREATED ", 0), 0u) << reply;
    // "CREATED " is 8 characters, followed by the 64-character room id.
    std::string room = reply.substr(8, 64);
    EXPECT_EQ(reply, "CREATED " + room + " lounge");
    // Room names share one namespace with nicks, so the taken name reports nick-taken.
    EXPECT_EQ(b->req("CREATE lounge").rfind("ERR nick-taken", 0), 0u);
    EXPECT_EQ(b->req("META lounge"), "INFO " + room + " room " + alice.id + " 0 lounge");
    EXPECT_EQ(b->req("META bob"), "INFO " + bob.id + " user " + bob.id + " 0 bob");
    std::string meta = b->req("METAFILE lounge");
    EXPECT_EQ(meta.rfind("META {\"id\":\"" + room + "\",", 0), 0u) << meta;
    // Public: everyone registered sees, reads and writes it.
    b->send("ROOMS\n");
    // Bob sees his own inbox and the public room, not alice's inbox.
    EXPECT_EQ(b->until("END"), (std::vector<std::string>{"ROOM " + bob.id + " bob", "ROOM " + room + " lounge", "END"}));
    uint64_t e1 = ok_offset(b->say("lounge", "hi all"));
    // Private: only the owner and members.
    EXPECT_EQ(b->req("ROOMMODE " + room + " private").rfind("ERR forbidden", 0), 0u);
    EXPECT_EQ(a->req("ROOMMODE " + room + " private"), "OK");
    // To a non-member a private room answers as a missing one would, not-found rather than
    // forbidden; the ordinary SEND two lines below gets the same.
    EXPECT_EQ(b->req("READ lounge 0").rfind("ERR not-found", 0), 0u);
    EXPECT_EQ(b->req("META " + room).rfind("ERR not-found", 0), 0u);
    EXPECT_EQ(b->say(room, "let me in").rfind("ERR not-found", 0), 0u);
    // A body starting "@<room id> join-request" is accepted from a non-member and lands in the
    // room's log after "hi all", as e2 > e1 shows.
    uint64_t e2 = ok_offset(b->say(room, "@" + room + " join-request"));
    EXPECT_GT(e2, e1);
    b->send("ROOMS\n");
    // Only his inbox and END: the private room is gone from his list.
    EXPECT_EQ(b->until("END").size(), 2u);
    // The owner acts as the room to admit a member.
    EXPECT_EQ(a->req("AS " + room), "OK");
    // Acting as the room, the owner grants bob rights on it.
    EXPECT_EQ(a->req("DELEGATE " + bob.id + " read,write"), "OK");
    EXPECT_EQ(b->req("AS " + room).rfind("ERR forbidden", 0), 0u);   // members do not act as the room
    b->send("READ lounge 0\n");
    // Both messages: "hi all" and the join request.
    EXPECT_EQ(messages(b->until("END")).size(), 2u);
    EXPECT_EQ(a->req("RENAME " + room + " salon"), "OK");
    // The rename keeps the id and the owner; only the name changes.
    EXPECT_EQ(b->req("META salon"), "INFO " + room + " room " + alice.id + " 0 salon");
    EXPECT_EQ(b->req("RENAME salon mine").rfind("ERR forbidden", 0), 0u);
    // DELEGATE replaces rights rather than adding: with "write" alone, bob can no longer read.
    EXPECT_EQ(a->req("DELEGATE " + bob.id + " write"), "OK");
    EXPECT_EQ(b->req("READ salon 0").rfind("ERR forbidden", 0), 0u);
}

TEST_F(ServerTest, AvatarsAndDelegation) {
    auto a = user(alice, "alice");
    auto b = user(bob, "bob");
    identity ava(9);
    // Slot 3 of alice's avatars gets ava's key and the nick "helper".
    EXPECT_EQ(a->req("AVATAR 3 " + ava.id + " helper"), "AVATAR " + ava.id + " helper");
    EXPECT_EQ(a->req("AVATAR 3 " + carol.id + " other").rfind("ERR slot-taken", 0), 0u);
    // An id already registered as a user can't become an avatar.
    EXPECT_EQ(a->req("AVATAR 4 " + bob.id + " stolen").rfind("ERR exists", 0), 0u);
    EXPECT_EQ(b->req("META helper"), "INFO " + ava.id + " avatar " + alice.id + " 3 helper");
    EXPECT_EQ(b->req("AS " + ava.id).rfind("ERR forbidden", 0), 0u);
    // A separate connection does the acting; WHOAMI on it gives the avatar's nick.
    auto as = connect(alice);
    EXPECT_EQ(as->req("AS " + ava.id), "OK");
    EXPECT_EQ(as->req("WHOAMI"), "NICK helper");
    ok_offset(as->say("bob", "from the avatar"));
    b->send("READ bob 0\n");
    auto got = messages(b->until("END"));
    ASSERT_EQ(got.size(), 1u);
    // The message is stored as sent by the avatar's id.
    EXPECT_EQ(std::string(got[0].rec.from), ava.id);

    // Bob lets Carol read as him, then write, then nothing.
    auto c = user(carol, "carol");
    EXPECT_EQ(b->req("DELEGATE " + carol.id + " read"), "OK");
    EXPECT_EQ(c->req("AS " + bob.id), "OK");
    c->send("READ bob 0\n");
    EXPECT_EQ(messages(c->until("END")).size(), 1u);
    // Read rights alone allow neither sending as bob nor renaming him.
    EXPECT_EQ(c->say("alice", "as bob").rfind("ERR forbidden", 0), 0u);
    EXPECT_EQ(c->req("HELLO bobby").rfind("ERR forbidden", 0), 0u);
    EXPECT_EQ(b->req("DELEGATE " + carol.id + " read,write"), "OK");
    ok_offset(c->say("alice", "as bob"));
    EXPECT_EQ(b->req("DELEGATE " + carol.id + " none"), "OK");
    EXPECT_EQ(c->req("ROOMS").rfind("ERR forbidden", 0), 0u);   // revoked at once
    EXPECT_EQ(c->req("AS " + carol.id), "OK");                  // back to herself
    EXPECT_EQ(c->req("WHOAMI"), "NICK carol");
}

TEST_F(ServerTest, ManyRoomsStayUsableWhenTheirFilesAreClosedAndReopened) {
    // Restarts the server on the same data with at most 3 logs open at once.
    server = std::make_unique<Server>(dir.data(), std::vector<std::string>{"--max-open-logs", "3"});
    auto a = user(alice, "alice");
    const int rooms = 8;   // more logs than the server keeps open at once
    std::string batch;
    // All eight CREATEs go in one send; the replies come back in request order.
    for (int i = 0; i < rooms; i++) batch += "CREATE room" + std::to_string(i) + "\n";
    ASSERT_TRUE(a->send(batch));
    for (int i = 0; i < rooms; i++) ASSERT_EQ(a->line().rfind("CREATED ", 0), 0u) << i;
    batch.clear();
    for (int i = 0; i < rooms; i++) {
        std::string body = "first in " + std::to_string(i);
        // Each header is followed at once by its body, all in one batch.
        batch += "SEND room" + std::to_string(i) + " " + std::to_string(body.size()) + "\n" + body;
    }
    ASSERT_TRUE(a->send(batch));
    std::vector<uint64_t> ends;
    for (int i = 0; i < rooms; i++) ends.push_back(ok_offset(a->line()));
    // With eight rooms and a limit of three, at least five logs are shut at any moment, so reading
    // and appending to rooms 0, 1 and 7 must reopen files.
    for (int i : {0, 1, rooms - 1}) {
        uint64_t second = ok_offset(a->say("room" + std::to_string(i), "second"));
        a->send("READ room" + std::to_string(i) + " 0\n");
        auto got = messages(a->until("END"));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].end, ends[i]);
        EXPECT_EQ(got[1].end, second);
        EXPECT_EQ(std::string(got[0].rec.content), "first in " + std::to_string(i));
    }
    // Counted from outside through /proc: at least one, and no more than the limit.
    int open = server->open_logs();
    EXPECT_GE(open, 1);
    EXPECT_LE(open, 3);
}

TEST_F(ServerTest, StateSurvivesARestart) {
    std::string room;
    {
        // The block ends alice's connection before the server is stopped.
        auto a = user(alice, "alice");
        room = a->req("CREATE lounge").substr(8, 64);
        EXPECT_EQ(a->req("ROOMMODE lounge private"), "OK");
        ok_offset(a->say("lounge", "kept"));
    }
    std::string fp = server->fp();
    EXPECT_EQ(server->stop(SIGTERM), 0);
    server = std::make_unique<Server>(dir.data());
    // Same fingerprint: the key was loaded from server.key, not made anew.
    EXPECT_EQ(server->fp(), fp);
    auto a = connect(alice);
    EXPECT_EQ(a->nick(), "alice");
    a->send("ROOMS\n");
    // Her inbox and the private room she owns both survive.
    EXPECT_EQ(a->until("END"), (std::vector<std::string>{"ROOM " + alice.id + " alice", "ROOM " + room + " lounge", "END"}));
    auto b = user(bob, "bob");
    // The room is still private to bob.
    EXPECT_EQ(b->req("READ lounge 0").rfind("ERR not-found", 0), 0u);
}

TEST_F(ServerTest, AcknowledgedMessageSurvivesKillAndTornTailIsCut) {
    uint64_t end;
    {
        auto a = user(alice, "alice");
        end = ok_offset(a->say("alice", "durable"));
    }
    // 128 + 9 = 137 when SIGKILL ends the server.
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    // A write cut short by the crash, never acknowledged.
    {
        // Appending the start of a record with no newline imitates a write the crash cut off.
        std::ofstream f(dir.data() / "logs" / (alice.id + ".log"), std::ios::binary | std::ios::app);
        f << "{\"ts\":1,\"from\":\"";
    }
    server = std::make_unique<Server>(dir.data());
    auto a = connect(alice);
    a->send("READ alice 0\n");
    auto got = messages(a->until("END"));
    // Only the acknowledged message is read back; the torn bytes are not.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].end, end);
    EXPECT_EQ(std::string(got[0].rec.content), "durable");
    uint64_t next = ok_offset(a->say("alice", "next"));
    a->send("READ alice " + std::to_string(end) + "\n");
    got = messages(a->until("END"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].end, next);
    // "next" starts exactly at end, so the torn bytes no longer sit in the log.
    EXPECT_EQ(next, end + got[0].line.size() + 1);
}

TEST_F(ServerTest, StopsCleanlyOnSigtermAndSigint) {
    auto a = user(alice, "alice");
    ASSERT_TRUE(a->send("FOLLOW alice\n"));
    EXPECT_EQ(server->stop(SIGTERM), 0);
    // Stopping ends the following connection as well.
    EXPECT_EQ(a->line(), "<closed>");
    server = std::make_unique<Server>(dir.data());
    // An idle connection stays open while SIGINT stops the server, which still exits 0.
    auto b = connect(alice);
    EXPECT_EQ(server->stop(SIGINT), 0);
}

// Raw TCP to the server, for peers that break the wire format.
int raw_connect(int port) {
    // Plain TCP with no handshake; returns -1 when the connect fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the server closes fd within a few seconds (after whatever it sends).
bool closed_by_server(int fd) {
    // Drains whatever the server sends; end of stream or a recv error counts as closed, and 5
    // seconds with nothing to read returns false.
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return true;
    }
}

TEST_F(ServerTest, BadPeersLoseOnlyTheirOwnConnection) {
    auto a = user(alice, "alice");
    ASSERT_TRUE(a->send("FOLLOW alice\n"));
    auto b = user(bob, "bob");

    {   // an oversized request line
        auto g = connect(carol);
        // 16384 bytes and no newline.
        ASSERT_TRUE(g->send(std::string(16384, 'x')));
        EXPECT_EQ(g->line().rfind("ERR too-long", 0), 0u);
        EXPECT_EQ(g->line(), "<closed>");
    }
    {   // a handshake message 3 that does not authenticate
        int fd = raw_connect(server->port());
        // First byte 9, the rest zero.
        uint8_t buf[96] = {9};
        ASSERT_EQ(send(fd, buf, 32, 0), 32);
        size_t got = 0;
        // Reads exactly the server's 96-byte answer, however it arrives split.
        while (got < 96) {
            ssize_t r = recv(fd, buf + got, 96 - got, 0);
            ASSERT_GT(r, 0);
            got += static_cast<size_t>(r);
        }
        // Sends 64 of those bytes back as message 3, which can't authenticate.
        ASSERT_EQ(send(fd, buf, 64, 0), 64);
        EXPECT_TRUE(closed_by_server(fd));
        close(fd);
    }
    {   // a tampered record after a good handshake
        auto g = connect(carol);
        uint8_t rec[2 + 5 + 16] = {5, 0, 'h', 'e', 'l', 'l', 'o'};
        // Written straight to the socket, bypassing net_send.
        ASSERT_EQ(send(g->conn()->sock, rec, sizeof rec, 0), static_cast<ssize_t>(sizeof rec));
        EXPECT_TRUE(closed_by_server(g->conn()->sock));
    }
    {   // a length prefix over the record limit
        auto g = connect(carol);
        // 0xffff as the length prefix.
        uint8_t rec[2] = {0xff, 0xff};
        ASSERT_EQ(send(g->conn()->sock, rec, sizeof rec, 0), 2);
        EXPECT_TRUE(closed_by_server(g->conn()->sock));
    }
    {   // gone in the middle of a record and in the middle of a SEND body
        auto g = connect(carol);
        uint8_t rec[10] = {100, 0};
        // Ten bytes go out, the prefix and 8 zeros, and the connection closes mid-record when the
        // block ends.
        ASSERT_EQ(send(g->conn()->sock, rec, sizeof rec, 0), 10);
        auto h = user(carol, "carol");
        // A second carol connection declares a 100-byte body, sends the 9 bytes of "only part",
        // and closes with the block.
        ASSERT_TRUE(h->send("SEND alice 100\nonly part"));
    }
    {   // silence after TCP connect: the handshake times out, nothing else waits for it
        int fd = raw_connect(server->port());
        // Bob's request is served while the raw socket sits silent in its handshake.
        EXPECT_EQ(b->req("PING"), "PONG");
        close(fd);
    }
    uint64_t e = ok_offset(b->say("alice", "still here"));
    // Alice's follow sees exactly one message, bob's; nothing from the bad peers reached her log.
    auto got = messages({a->line(), a->line()});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].end, e);
}

TEST_F(ServerTest, StalledFollowerIsDroppedWhileOthersContinue) {
    auto a = user(alice, "alice");
    auto b = user(bob, "bob");
    auto stalled = connect(alice), reader = connect(alice);
    int small = 4096;
    // A 4 KB receive buffer fills quickly, and this follower never reads, so the server's writes
    // to it back up.
    setsockopt(stalled->conn()->sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled->send("FOLLOW alice\n"));
    ASSERT_TRUE(reader->send("FOLLOW alice\n"));
    EXPECT_EQ(stalled->req("PING"), "PONG");
    EXPECT_EQ(reader->req("PING"), "PONG");
    // About 3 MB of records (4096 control bytes escape to about 24 KB each).
    const std::string body(4096, '\x02');
    // 120 bodies of about 24.6 KB each once escaped, about 2.9 MB in all.
    const int count = 120;
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(b->say("alice", body).rfind("OK ", 0), 0u) << i;
        // The reader takes each message right after its OK, so it never falls behind.
        auto got = messages({reader->line(), reader->line()});
        ASSERT_EQ(got.size(), 1u) << i;
    }
    // The server resets a dropped follower, so what is left arrives at once.
    int delivered = 0;
    while (stalled->line() != "<closed>") delivered++;
    // Fewer than 120 pairs arrived: the stalled follower lost its feed before the end.
    EXPECT_LT(delivered / 2, count);
    // The other follower still answers.
    EXPECT_EQ(reader->req("PING"), "PONG");
}

}  // namespace
