// send, read, follow and chat: the real vendle against the real vendled, and against
// a scripted server that misbehaves on purpose.
#include "record.h"
#include "support/responder.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Options for a child: the environment, standard input and a time limit.
run_options with_env(env_list env, std::string input = "", int timeout_ms = 30000) {
    run_options o;
    o.env = std::move(env);
    o.input = std::move(input);
    o.timeout_ms = timeout_ms;
    return o;
}

// Reads a file whole; a missing file gives an empty string, which the cache checks below rely on.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns only lines that end in a line feed. A trailing piece with no line feed is dropped, and
// empty text gives no lines.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// The cache path is the folder, then cache, then the server fingerprint, then the own id, then
// rooms, then the room id, ending in messages.jsonl.
std::string cache_file(const temp_dir &cfg, const std::string &fp, const std::string &self, const std::string &room) {
    return cfg.path() + "/cache/" + fp + "/" + self + "/rooms/" + room + "/messages.jsonl";
}

// A client configuration with its own identity. keygen prints the public id.
struct client {
    temp_dir cfg;
    std::string id;
    env_list env;  // VENDLE_CONFIG and VENDLE_HOST

    void keygen() {
        // keygen only needs the configuration folder, so no server address is given.
        run_result r = run_command({VENDLE_BIN, "keygen"}, with_env({{"VENDLE_CONFIG", cfg.path()}}));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), 65u);
        id = r.out.substr(0, 64);
    }
    run_result run(std::vector<std::string> args, const std::string &input = "") const {
        args.insert(args.begin(), VENDLE_BIN);
        return run_command(args, with_env(env, input));
    }
};

// ---------------------------------------------------------------------------
// Against vendled

class Messages : public ::testing::Test {
protected:
    // Each test gets a new server and a new client. SetUp pins the server with -y and registers
    // "alice", so later runs connect without a prompt.
    server_process srv;
    client me;

    void SetUp() override {
        ASSERT_TRUE(srv.start());
        ASSERT_NO_FATAL_FAILURE(me.keygen());
        me.env = srv.client_env(me.cfg);
        run_result r = me.run({"-y", "whoami", "--register", "alice"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The server's log for the client's own inbox, whose room id equals the client's id.
    std::string log_file() const { return srv.data_dir() + "/logs/" + me.id + ".log"; }
    std::string cached() const { return slurp(cache_file(me.cfg, srv.fingerprint(), me.id, me.id)); }
    // Sends one message to the own inbox; returns its end offset.
    long long send(const std::string &text) {
        // The reply is "OK " followed by the end offset; atoll reads the digits after those three
        // characters.
        run_result r = me.run({"send", me.id, text});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 3), "OK ");
        return std::atoll(r.out.c_str() + 3);
    }
};

TEST_F(Messages, SendFromWordsAndStandardInput) {
    // Separate words are joined into one body. The OK offset equals the log size, since this is
    // the first record.
    run_result r = me.run({"send", me.id, "hello", "world"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = slurp(log_file());
    EXPECT_EQ(r.out, "OK " + std::to_string(log.size()) + "\n");

    // A body read from standard input keeps its CR LF and its final line feed.
    r = me.run({"send", me.id}, "two\r\nlines\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // 4096 bytes is the longest body that is still accepted.
    r = me.run({"--json", "send", me.id, std::string(4096, 'z')});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"result\",\"end_offset\":" + std::to_string(slurp(log_file()).size()) + "}\n");

    // The bodies arrive byte for byte: one space between words, the trailing line
    // feed kept, the longest body whole.
    std::vector<std::string> lines = split_lines(slurp(log_file()));
    ASSERT_EQ(lines.size(), 3u);
    // nullptr marks the 4096-byte body, which is built at comparison time.
    const char *want[] = {"hello world", "two\r\nlines\n", nullptr};
    for (int i = 0; i < 3; i++) {
        record rec;
        ASSERT_EQ(record_parse(lines[i].c_str(), &rec), 0);
        EXPECT_EQ(std::string(rec.content, rec.content_len), want[i] ? want[i] : std::string(4096, 'z'));
        EXPECT_EQ(std::string(rec.from), me.id);
    }

    // A refusal from the server is printed and fails.
    r = me.run({"send", std::string(64, 'f'), "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, 4), "ERR ");
    r = me.run({"--json", "send", std::string(64, 'f'), "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("{\"schema\":1,\"type\":\"error\",\"code\":\"not-found\""), 0u) << r.out;
}

TEST_F(Messages, InvalidBodiesAndRoomsFailBeforeConnecting) {
    // A configuration with no identity and no server: any connection attempt would
    // fail with status 1 and a message.
    temp_dir empty;
    // Status 2 with silent output in every case is what separates these refusals from a failed
    // connection.
    env_list env = {{"VENDLE_CONFIG", empty.path()}, {"VENDLE_HOST", "127.0.0.1:1"}};
    // Each case below breaks one rule for send, read or follow, all refused with status 2. The
    // rules include: a body over 4096 bytes, whether from one word, two words of 2048 joined with
    // a space, or standard input; an empty or NUL-carrying body; a room of the wrong length or
    // with a space or CR; read without an offset, or with an extra, negative, non-numeric or
    // overflowing one; and a human follow given an offset.
    struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"send", me.id, std::string(4097, 'x')}, ""},
        {{"send", me.id, std::string(2048, 'x'), std::string(2048, 'y')}, ""},
        {{"send", me.id}, std::string(4097, 'x')},
        {{"send", me.id}, std::string(100000, 'x')},
        {{"send", me.id}, ""},
        {{"send", me.id}, std::string("a\0b", 3)},
        {{"send", me.id, ""}, ""},
        {{"send", std::string(69, 'a'), "hi"}, ""},
        {{"send", "a room", "hi"}, ""},
        {{"send", "room\r", "hi"}, ""},
        {{"send"}, ""},
        {{"read", me.id}, ""},
        {{"read", me.id, "0", "1"}, ""},
        {{"read", "--raw", me.id}, ""},
        {{"read", me.id, "-1"}, ""},
        {{"read", me.id, "1x"}, ""},
        {{"read", me.id, "99999999999999999999"}, ""},
        {{"read", std::string(69, 'a'), "0"}, ""},
        {{"follow"}, ""},
        {{"follow", me.id, "0"}, ""},
        {{"follow", "a b"}, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {VENDLE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run_command(argv, with_env(env, c.input));
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args.size() << " " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // Machine mode refuses with the invalid-argument object a body over 4096 bytes from standard
    // input, follow without an offset, and a non-integer offset.
    const std::vector<std::string> machine[] = {
        {"--json", "send", me.id},
        {"--json", "follow", me.id},
        {"--json", "follow", me.id, "1.5"},
    };
    for (const auto &args : machine) {
        std::vector<std::string> argv = {VENDLE_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run_command(argv, with_env(env, std::string(4097, 'x')));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"error\",\"code\":\"invalid-argument\",\"message\":\"invalid command arguments\"}\n");
    }
    // None of the refused runs created an identity, so none of them got as far as setting one up.
    EXPECT_FALSE(fs::exists(empty.path() + "/identity"));
}

TEST_F(Messages, StandardInputBodyMeetsTheTrustPromptAtItsEnd) {
    client other;
    ASSERT_NO_FATAL_FAILURE(other.keygen());
    other.env = srv.client_env(other.cfg);
    // The body takes the whole of standard input. The trust prompt then meets end of input,
    // declines, and nothing reaches the log.
    run_result r = other.run({"send", me.id}, "hello\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[y/N] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vendle: server fingerprint is not trusted\n"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(log_file()), "");
}

TEST_F(Messages, ReadInBothModesKeepsTheCacheAPrefix) {
    send("one");
    send("two\nlines");
    long long third = send("three");
    std::string log = slurp(log_file());
    std::vector<std::string> lines = split_lines(log);

    // Human read prints "ts <from> content" per record; content that spans several lines is
    // printed as it is.
    run_result r = me.run({"read", me.id, "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want;
    const char *contents[] = {"one", "two\nlines", "three"};
    for (int i = 0; i < 3; i++) {
        record rec;
        ASSERT_EQ(record_parse(lines[i].c_str(), &rec), 0);
        want += std::to_string(rec.ts) + " <" + me.id + "> " + contents[i] + "\n";
    }
    EXPECT_EQ(r.out, want);
    // Reading from offset 0 stores the whole log, and writes a .meta file that begins with the
    // room id.
    EXPECT_EQ(cached(), log);
    std::string meta = slurp(fs::path(cache_file(me.cfg, srv.fingerprint(), me.id, me.id)).parent_path() / ".meta");
    EXPECT_EQ(meta.rfind("{\"id\":\"" + me.id + "\"", 0), 0u) << meta;

    r = me.run({"read", "--raw", me.id, "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, log);
    EXPECT_EQ(cached(), log);  // a second run leaves the cache as it was

    // Only the offset text "0" stores: not "00", not a later offset.
    long long fourth = send("four");
    // "00" reads all four records but leaves the cache at three, like a read from a later offset.
    r = me.run({"read", "--raw", me.id, "00"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out).size(), 4u);
    r = me.run({"read", "--raw", me.id, std::to_string(third)});
    EXPECT_EQ(r.out, split_lines(slurp(log_file()))[3] + "\n");
    EXPECT_EQ(cached(), log);

    // Machine mode: message objects and the end object; the cache is not touched.
    r = me.run({"--json", "read", me.id, std::to_string(third)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"message\",\"end_offset\":" + std::to_string(fourth) + ",\"message\":" +
                         split_lines(slurp(log_file()))[3] + "}\n{\"schema\":1,\"type\":\"end\",\"next_offset\":" +
                         std::to_string(fourth) + "}\n");
    r = me.run({"--json", "read", me.id, "0"});
    // Four message objects plus the end object make five lines.
    EXPECT_EQ(split_lines(r.out).size(), 5u);
    EXPECT_EQ(cached(), log);

    // From the newest end offset: nothing, or the end object alone.
    r = me.run({"read", me.id, std::to_string(fourth)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = me.run({"--json", "read", me.id, std::to_string(fourth)});
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"end\",\"next_offset\":" + std::to_string(fourth) + "}\n");

    // A human read from 0 brings the cache up to the full four-record log.
    r = me.run({"read", me.id, "0"});
    EXPECT_EQ(cached(), slurp(log_file()));
}

TEST_F(Messages, FollowReceivesLiveMessagesAndResumesFromTheCache) {
    send("before");
    {
        background_process follow;
        ASSERT_TRUE(follow.start({VENDLE_BIN, "follow", me.id}, with_env(me.env)));
        std::string line;
        ASSERT_TRUE(follow.read_line(&line));
        // The line ends in "> before"; its timestamp prefix varies and is not compared.
        EXPECT_EQ(line.substr(line.size() - 8), "> before");
        send("live");  // from another process while the follow runs
        ASSERT_TRUE(follow.read_line(&line));
        EXPECT_EQ(line.substr(line.size() - 6), "> live");
    }
    // Both records seen by the follow are now in the cache, which equals the log.
    EXPECT_EQ(cached(), slurp(log_file()));

    send("while away");
    background_process follow;
    ASSERT_TRUE(follow.start({VENDLE_BIN, "follow", me.id}, with_env(me.env)));
    std::string line;
    ASSERT_TRUE(follow.read_line(&line));
    // The follow starts from the stored size, so only the message sent while no follow ran is
    // printed.
    EXPECT_EQ(line.substr(line.size() - 12), "> while away");  // nothing stored is fetched again
    follow.stop();
    EXPECT_EQ(cached(), slurp(log_file()));

    // Machine mode follows from the offset given and stores nothing.
    background_process machine;
    // Machine follow from 0 prints all three stored messages as message objects, whatever the
    // cache holds.
    ASSERT_TRUE(machine.start({VENDLE_BIN, "--json", "follow", me.id, "0"}, with_env(me.env)));
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(machine.read_line(&line));
        EXPECT_EQ(line.rfind("{\"schema\":1,\"type\":\"message\",\"end_offset\":", 0), 0u) << line;
    }
}

TEST_F(Messages, FollowAndReadAppendingAtOnceKeepAnExactPrefix) {
    // The 40 earlier messages give the concurrent writers a long prefix to store at the same time.
    for (int i = 0; i < 40; i++) send("first batch " + std::to_string(i));
    // One follow and three reads from 0 store the same records into one cache at
    // the same time, while more messages arrive.
    background_process follow;
    ASSERT_TRUE(follow.start({VENDLE_BIN, "follow", me.id}, with_env(me.env)));
    std::vector<std::unique_ptr<background_process>> readers;
    for (int i = 0; i < 3; i++) {
        readers.push_back(std::make_unique<background_process>());
        ASSERT_TRUE(readers.back()->start({VENDLE_BIN, "read", me.id, "0"}, with_env(me.env)));
    }
    for (int i = 0; i < 20; i++) send("second batch " + std::to_string(i));
    std::string line;
    for (auto &reader : readers) {
        // Each reader is drained to its end and must exit with status 0.
        while (reader->read_line(&line)) {
        }
        EXPECT_EQ(reader->stop(), 0);
    }
    // The follow starts from whatever the cache held when it asked, so how many
    // lines it prints varies; it has caught up once the cache holds the whole log.
    std::string log = slurp(log_file());
    // The poll waits at most 500 rounds of 20 ms, that is 10 seconds, for the follow to store the
    // whole log.
    for (int i = 0; i < 500 && cached().size() < log.size(); i++) usleep(20000);
    follow.stop();
    std::string cache = cached();
    EXPECT_EQ(cache, log);
    // Another read from 0 must not append duplicates to a cache that already matches the log.
    EXPECT_EQ(me.run({"read", me.id, "0"}).status, 0);
    EXPECT_EQ(cached(), log);
}

TEST(Chat, PointsElsewhere) {
    for (std::vector<std::string> argv : {std::vector<std::string>{VENDLE_BIN, "chat"},
                                          std::vector<std::string>{VENDLE_BIN, "chat", "room", "x"}}) {
        // chat is refused with status 2 and a pointer to other commands, whether or not arguments
        // are given, and no server is needed for that.
        run_result r = run_command(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "protocol 2: use GUI for interactive chat, or send/follow in separate terminals\n");
    }
}

// ---------------------------------------------------------------------------
// Against a scripted server

const std::string ROOM(64, 'c');
const std::string PEER(64, 'd');

// Builds one log record with a fixed timestamp, from PEER to the given room. The content is
// inserted without escaping, so callers pass plain text.
std::string rec(const std::string &content, const std::string &room = ROOM) {
    return "{\"ts\":1700000000,\"from\":\"" + PEER + "\",\"to\":\"" + room + "\",\"content\":\"" + content + "\"}";
}

// A stream header: "MSG", the record's end offset, and the record's length in bytes.
std::string header(long long end, size_t len) { return "MSG " + std::to_string(end) + " " + std::to_string(len); }

// Answers META and METAFILE for ROOM, then sends the stream lines after the first
// READ or FOLLOW and waits until the client goes away. Request lines are kept.
struct scripted {
    std::vector<std::string> stream;
    std::string metafile_reply = "META {\"id\":\"" + ROOM + "\",\"kind\":\"room\"}";
    std::mutex mu;
    std::vector<std::string> requests;
    std::unique_ptr<responder> server;

    void start() {
        // Every request line is recorded under mu before the reply, so seen() also shows requests
        // that get no answer.
        server = std::make_unique<responder>([this](responder_conn &c) {
            if (!responder_handshake(c) || !responder_greet(c, "-")) return;
            std::string line;
            while (responder_read_line(c, &line)) {
                {
                    std::lock_guard<std::mutex> lock(mu);
                    requests.push_back(line);
                }
                if (line.rfind("METAFILE ", 0) == 0) {
                    responder_send_line(c, metafile_reply);
                } else if (line.rfind("META ", 0) == 0) {
                    // The INFO reply names ROOM, the kind "room", PEER, 0 and the name "lobby",
                    // which lets a command name the room as "lobby".
                    responder_send_line(c, "INFO " + ROOM + " room " + PEER + " 0 lobby");
                } else if (line.rfind("READ ", 0) == 0 || line.rfind("FOLLOW ", 0) == 0) {
                    // Sends the whole script without waiting, then holds the connection open until
                    // the client closes it, so the client's reaction alone ends the run.
                    for (const auto &s : stream) responder_send_line(c, s);
                    responder_wait_closed(c);
                    return;
                }
            }
        });
    }
    // Returns a copy of the requests taken under the lock.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mu);
        return requests;
    }
};

class Misbehaving : public ::testing::Test {
protected:
    client me;
    scripted srv;
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(me.keygen()); }
    // The responder picks its own port, so the environment can only be set after it starts.
    void start() {
        srv.start();
        me.env = {{"VENDLE_CONFIG", me.cfg.path()}, {"VENDLE_HOST", "127.0.0.1:" + std::to_string(srv.server->port())}};
    }
    std::string cache() const { return cache_file(me.cfg, srv.server->fingerprint(), me.id, ROOM); }
    // Every run adds -y, so the scripted server is pinned on first contact without a prompt.
    run_result run(std::vector<std::string> args) {
        args.insert(args.begin(), "-y");
        return me.run(args);
    }
};

// R1 and R2 are two records of ROOM from PEER.
const std::string R1 = rec("first"), R2 = rec("second");
// E1 is R1's length plus its line feed, the end offset after the first line. E2 adds R2's length
// plus one: for lengths N and M, E1 = N + 1 and E2 = N + M + 2.
const long long E1 = static_cast<long long>(R1.size()) + 1, E2 = E1 + static_cast<long long>(R2.size()) + 1;
const std::string ERR_OBJ = "{\"schema\":1,\"type\":\"error\",\"code\":";

TEST_F(Misbehaving, StreamViolationsEndTheCommandAndKeepWhatWasStored) {
    // Each case scripts one violation. A human run must show exactly the given out and err and
    // leave the cache holding "cached". A machine run must end with the given error object and
    // create no cache.
    struct {
        const char *name;
        std::vector<std::string> args;   // after "-y"; "@" stands for the room
        std::vector<std::string> stream;
        std::string out, err;            // exact texts; out of machine runs is checked by its last line
        std::string cached;              // what the cache holds afterwards
    } cases[] = {
        {"END during human follow", {"follow", "@"}, {header(E1, R1.size()), R1, "END"},
         "1700000000 <" + PEER + "> first\n", "", R1 + "\n"},
        {"END during machine follow", {"--json", "follow", "@", "0"}, {header(E1, R1.size()), R1, "END"},
         ERR_OBJ + "\"protocol-error\",\"message\":\"unexpected FOLLOW end\"}", "", ""},
        {"header with a third field", {"read", "@", "0"}, {header(E1, R1.size()) + " 7", R1, "END"}, "",
         header(E1, R1.size()) + " 7\n", ""},
        {"header with a third field, machine", {"--json", "read", "@", "0"}, {header(E1, R1.size()) + " 7", R1},
         ERR_OBJ + "\"protocol-error\",\"message\":\"unexpected server response\"}", "", ""},
        {"non-increasing offset", {"read", "--raw", "@", "0"}, {header(E1, R1.size()), R1, header(E1, R2.size()), R2},
         R1 + "\n", header(E1, R2.size()) + "\n", R1 + "\n"},
        {"offset not above the request", {"--json", "read", "@", std::to_string(E1)}, {header(E1, R1.size()), R1},
         ERR_OBJ + "\"protocol-error\",\"message\":\"unexpected server response\"}", "", ""},
        {"header length over the line buffer", {"read", "@", "0"}, {header(E1, 25088), R1},
         "", header(E1, 25088) + "\n", ""},
        {"record longer than its header", {"read", "@", "0"}, {header(E1, R1.size() - 1), R1}, "",
         "invalid message payload (expected " + std::to_string(R1.size() - 1) + " bytes)\n", ""},
        {"record shorter than its header, machine", {"--json", "read", "@", "0"}, {header(E1, R1.size() + 1), R1},
         ERR_OBJ + "\"protocol-error\",\"message\":\"invalid message payload\"}", "", ""},
        {"record that does not parse", {"follow", "@"}, {header(E1, 5), "{\"x\"}"}, "",
         "invalid message payload (expected 5 bytes)\n", ""},
        {"record of another room", {"follow", "@"},
         {header(E1, R1.size()), R1, header(E1 + rec("x", PEER).size() + 1, rec("x", PEER).size()), rec("x", PEER)},
         "1700000000 <" + PEER + "> first\n", "invalid message payload (expected " + std::to_string(rec("x", PEER).size()) + " bytes)\n",
         R1 + "\n"},
        {"room by name, then a record of another room", {"read", "lobby", "0"},
         {header(E1, R1.size()), R1, header(E1 + rec("x", PEER).size() + 1, rec("x", PEER).size()), rec("x", PEER)},
         "1700000000 <" + PEER + "> first\n", "invalid message payload (expected " + std::to_string(rec("x", PEER).size()) + " bytes)\n",
         R1 + "\n"},
        {"server error", {"read", "@", "0"}, {"ERR forbidden no read access"}, "", "ERR forbidden no read access\n", ""},
        {"server error, machine", {"--json", "read", "@", "0"}, {"ERR forbidden no read access"},
         ERR_OBJ + "\"forbidden\",\"message\":\"no read access\"}", "", ""},
        {"server error, machine follow", {"--json", "follow", "@", "5"}, {"ERR forbidden"},
         ERR_OBJ + "\"forbidden\",\"message\":\"forbidden\"}", "", ""},
        {"gap in the stream", {"read", "@", "0"}, {header(E2, R2.size()), R2}, "",
         "cache failure (gap, conflict or I/O error)\n", ""},
    };
    // Each case starts from an empty cache and a new responder with its own stream, so pins and
    // stored records never carry over.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(me.cfg.path() + "/cache");
        srv.stream = c.stream;
        start();
        std::vector<std::string> args = c.args;
        for (auto &a : args)
            if (a == "@") a = ROOM;
        run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        if (c.args[0] == "--json") {
            std::vector<std::string> lines = split_lines(r.out);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.out);
            // The first and last positions match only when the error object appears exactly once.
            EXPECT_EQ(r.out.find(ERR_OBJ), r.out.rfind(ERR_OBJ));  // exactly one error object
            EXPECT_FALSE(fs::exists(me.cfg.path() + "/cache"));
        } else {
            EXPECT_EQ(r.out, c.out);
            // In the human runs, records that were stored before the violation stay in the cache,
            // as "cached" lists.
            EXPECT_EQ(slurp(cache()), c.cached);
        }
        EXPECT_EQ(r.err, c.err);
        // Destroying the responder here lets the next case's start() make a fresh one.
        srv.server.reset();
    }
}

TEST_F(Misbehaving, HumanFollowResumesFromTheStoredSize) {
    start();
    // The first run pins the server and stores R1 and R2 by reading from 0.
    srv.stream = {header(E1, R1.size()), R1, header(E2, R2.size()), R2, "END"};
    // Reading from 0 pins the scripted server and stores both records.
    run_result r = run({"read", ROOM, "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(slurp(cache()), R1 + "\n" + R2 + "\n");

    // The stream is only END, and END ends a human follow with status 1.
    srv.stream = {"END"};
    r = run({"follow", ROOM});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> seen = srv.seen();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 3], "META " + ROOM);
    EXPECT_EQ(seen[seen.size() - 2], "METAFILE " + ROOM);
    // The follow asks for the room's metadata, then its file, then FOLLOW from E2, the size
    // already stored.
    EXPECT_EQ(seen.back(), "FOLLOW " + ROOM + " " + std::to_string(E2));
    // The .meta file holds the METAFILE reply without its "META " prefix, plus a line feed.
    EXPECT_EQ(slurp(fs::path(cache()).parent_path() / ".meta"), srv.metafile_reply.substr(5) + "\n");
}

TEST_F(Misbehaving, ConflictingRecordLeavesTheCacheUnchanged) {
    start();
    srv.stream = {header(E1, R1.size()), R1, "END"};
    ASSERT_EQ(run({"read", ROOM, "0"}).status, 0);
    // The server now claims another record at the same end offset, and then, for a
    // follow from the stored size, a record that leaves a gap.
    std::string other = rec("firsT");
    // The first stream repeats E1 with other content, which is a conflict; the second places a
    // record 100 bytes past the stored end, which is a gap.
    const std::vector<std::string> streams[] = {
        {header(E1, other.size()), other, "END"},
        {header(E1 + 100 + other.size(), other.size()), other},
    };
    const std::vector<std::string> commands[] = {{"read", ROOM, "0"}, {"follow", ROOM}};
    for (int i = 0; i < 2; i++) {
        srv.stream = streams[i];
        run_result r = run(commands[i]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "cache failure (gap, conflict or I/O error)\n");
        EXPECT_EQ(r.out, "");
        // Both refusals leave the cache holding R1 alone, and nothing is printed on standard
        // output.
        EXPECT_EQ(slurp(cache()), R1 + "\n");
    }
}

TEST_F(Misbehaving, MetadataFailures) {
    srv.metafile_reply = "ERR not-found no such room";
    start();
    run_result r = run({"read", ROOM, "0"});
    EXPECT_EQ(r.status, 1);
    // An ERR reply to METAFILE stops the command with that reply quoted, so no READ follows it.
    EXPECT_EQ(r.err, "metadata request failed: ERR not-found no such room\n");
    EXPECT_EQ(srv.seen().back(), "METAFILE " + ROOM);  // nothing read after it
    srv.server.reset();

    // The id in this reply is written in upper-case letters, so it differs from ROOM, and storing
    // the metadata fails.
    srv.metafile_reply = "META {\"id\":\"" + std::string(64, 'C') + "\"}";
    start();
    r = run({"follow", ROOM});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "metadata cache I/O failed\n");
}

}  // namespace
