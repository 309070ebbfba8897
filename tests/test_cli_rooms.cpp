// Room and account requests (create, avatar, meta, rename, room-mode, delegate,
// join) and the room list: the real vendle against the real vendled, and against
// scripted responders for replies a sound server never gives.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/responder.h"
#include "support/run.h"

namespace {

// Fixture for tests against a running server; create() returns the room id parsed out of the
// "CREATED" line, or an empty string, so each caller's check that the id is 64 bytes is what stops
// the test.
class RoomsServer : public cli_server_test {
   protected:
    // Creates a room and returns its id.
    std::string create(const user &owner, const std::string &nick) {
        run_result r = vendle(owner, {"create", nick});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // "CREATED <id> <nick>"
        EXPECT_EQ(r.out.size(), 8 + 65 + nick.size() + 1) << r.out;
        // The expected size is "CREATED " (8 bytes), the 64-byte id and its trailing space (65),
        // the nickname and the newline: for "lobby" that is 8 + 65 + 5 + 1 = 79. The id is taken
        // only when the output is longer than 72 bytes, which means the id and its trailing space
        // are there; shorter or failed output gives an empty string, so the caller's size check
        // fails instead of a half id being used.
        return r.out.size() > 72 ? r.out.substr(8, 64) : std::string();
    }
};

TEST_F(RoomsServer, CreatedRoomIsListedInBothModesAndCanBeRenamed) {
    user alice;
    registered(&alice, "alice");
    std::string room = create(alice, "lobby");
    ASSERT_EQ(room.size(), 64u);

    run_result r = vendle(alice, {"rooms"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Human mode prints one "ROOM <id> <nickname>" line per entry, and the caller's own identity
    // comes first.
    EXPECT_EQ(r.out, "ROOM " + alice.id + " alice\nROOM " + room + " lobby\n");  // nothing for "END"

    r = vendle(alice, {"--json", "rooms"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Machine mode turns each ROOM line into a room object and, unlike human mode, prints the
    // closing "END" as an end object.
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"room\",\"id\":\"" + alice.id + "\",\"nickname\":\"alice\"}\n"
                     "{\"schema\":1,\"type\":\"room\",\"id\":\"" + room + "\",\"nickname\":\"lobby\"}\n"
                     "{\"schema\":1,\"type\":\"end\"}\n");

    // A nickname word with a space travels whole.
    r = vendle(alice, {"rename", room, "main hall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    // The meta reply carries kind, owner, slot and nickname; a room has slot 0, and the nickname
    // keeps its inner space.
    r = vendle(alice, {"--json", "meta", room});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"result\",\"id\":\"" + room + "\",\"kind\":\"room\",\"owner\":\"" +
                         alice.id + "\",\"slot\":0,\"nickname\":\"main hall\"}\n");
    r = vendle(alice, {"meta", room});
    EXPECT_EQ(r.out, "INFO " + room + " room " + alice.id + " 0 main hall\n");

    r = vendle(alice, {"--json", "create", "second room"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 34 is the length of the prefix {"schema":1,"type":"result","id":" so the created id starts
    // at byte 34; the delegation test below relies on the same offset.
    EXPECT_EQ(r.out.substr(0, 34), "{\"schema\":1,\"type\":\"result\",\"id\":\"") << r.out;
    EXPECT_NE(r.out.find("\",\"nickname\":\"second room\"}\n"), std::string::npos) << r.out;

    // A refusal: human mode prints the line and fails, machine mode gives the
    // server's error object.
    r = vendle(alice, {"create", "lobby2"});
    // This makes "lobby2" a taken nickname so that the rename below collides with it.
    ASSERT_EQ(r.status, 0);
    r = vendle(alice, {"rename", room, "lobby2"});
    // A refusal from the server gives exit status 1; status 2 is kept for arguments the client
    // rejects itself, as RoomsArguments shows.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERR nick-taken nickname already in use\n");
    r = vendle(alice, {"--json", "rename", room, "lobby2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"error\",\"code\":\"nick-taken\",\"message\":\"nickname already in use\"}\n");
}

TEST_F(RoomsServer, RoomModeHidesAndShowsTheRoom) {
    user alice, bob;
    registered(&alice, "alice");
    registered(&bob, "bob");
    std::string room = create(alice, "plaza");
    ASSERT_EQ(room.size(), 64u);
    // New rooms are public: bob sees it.
    EXPECT_NE(vendle(bob, {"rooms"}).out.find(room), std::string::npos);

    run_result r = vendle(alice, {"room-mode", room, "private"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.err, "");
    r = vendle(bob, {"rooms"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ROOM " + bob.id + " bob\n");
    // Once the room is private, an outsider gets "not-found" rather than "forbidden", so the reply
    // does not reveal that the room exists.
    r = vendle(bob, {"--json", "meta", room});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"error\",\"code\":\"not-found\",\"message\":\"no such room or identity\"}\n");

    // Only the owner may change the mode.
    r = vendle(bob, {"--json", "room-mode", room, "private"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"code\":\"not-found\""), std::string::npos) << r.out;

    // "public" warns first, in machine mode too, then connects.
    r = vendle(alice, {"--json", "room-mode", room, "public"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: this makes ALL room history public to registered users.\n");
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"result\"}\n");
    EXPECT_NE(vendle(bob, {"rooms"}).out.find("ROOM " + room + " plaza\n"), std::string::npos);

    // Now that the room is public again, bob can see it, and the refusal is "forbidden" with its
    // reason rather than "not-found".
    r = vendle(bob, {"room-mode", room, "private"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERR forbidden only the room's owner may change its mode\n");
}

TEST_F(RoomsServer, DelegationAllowsAsUntilRevoked) {
    user alice, bob;
    registered(&alice, "alice");
    registered(&bob, "bob");
    // Before any delegation bob cannot act as alice, and nothing runs as bob.
    run_result r = vendle(bob, {"--as", alice.id, "rooms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");

    r = vendle(alice, {"delegate", bob.id, "read,write"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    // After "read,write" is delegated, the list is the one alice would see: only her own identity
    // entry, because she has no rooms yet.
    r = vendle(bob, {"--as", alice.id, "rooms"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ROOM " + alice.id + " alice\n");
    // Write rights let bob create a room owned by alice.
    r = vendle(bob, {"--as", alice.id, "--json", "create", "alices room"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The id sits at byte 34 of the machine-mode create result, after the fixed prefix counted
    // above.
    std::string room = r.out.substr(34, 64);
    r = vendle(alice, {"meta", room});
    EXPECT_EQ(r.out, "INFO " + room + " room " + alice.id + " 0 alices room\n");

    // Rights outside the offered words are passed on and judged by the server.
    r = vendle(alice, {"--json", "delegate", bob.id, "admin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"code\":\"bad-request\""), std::string::npos) << r.out;

    // Delegating "none" takes back the rights given earlier, so the same "--as rooms" call that
    // worked before is now forbidden.
    r = vendle(alice, {"delegate", bob.id, "none"});
    EXPECT_EQ(r.status, 0);
    r = vendle(bob, {"--as", alice.id, "--json", "rooms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"error\",\"code\":\"forbidden\",\"message\":\"not allowed to act as that identity\"}\n");
}

TEST_F(RoomsServer, AvatarIsCreatedInItsSlot) {
    user alice, puppet;
    registered(&alice, "alice");
    // The puppet gets a key but is never registered; the avatar request is what makes it exist on
    // the server, in slot 3 under alice.
    make_key(&puppet);
    run_result r = vendle(alice, {"--json", "avatar", "3", puppet.id, "puppet one"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"result\",\"id\":\"" + puppet.id + "\",\"nickname\":\"puppet one\"}\n");
    r = vendle(alice, {"--json", "meta", puppet.id});
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"result\",\"id\":\"" + puppet.id + "\",\"kind\":\"avatar\",\"owner\":\"" +
                         alice.id + "\",\"slot\":3,\"nickname\":\"puppet one\"}\n");
    // The owner may act as its avatar.
    r = vendle(alice, {"--as", puppet.id, "rooms"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ROOM " + puppet.id + " puppet one\n");
}

TEST_F(RoomsServer, JoinPostsTheRequestIntoAPrivateRoom) {
    user alice, bob;
    registered(&alice, "alice");
    registered(&bob, "bob");
    std::string room = create(alice, "club");
    ASSERT_EQ(room.size(), 64u);
    ASSERT_EQ(vendle(alice, {"room-mode", room, "private"}).status, 0);

    // An ordinary message from an outsider is refused; the join request is taken.
    run_result r = vendle(bob, {"send", room, "hello"});
    EXPECT_EQ(r.status, 1);
    r = vendle(bob, {"join", room});
    EXPECT_EQ(r.status, 0) << r.err;
    // The record: {"ts":T,"from":"<64>","to":"<64>","content":"<78 bytes>"}.
    std::string body = "@" + room + " join-request";
    ASSERT_EQ(body.size(), 78u);
    // Reading from offset 0 with --raw gives the stored records one per line; the room is new, so
    // the join request is its only record.
    r = vendle(alice, {"read", "--raw", room, "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_NE(lines[0].find("\"from\":\"" + bob.id + "\",\"to\":\"" + room + "\",\"content\":\"" + body + "\"}"),
              std::string::npos)
        << lines[0];

    r = vendle(bob, {"--json", "join", room});
    EXPECT_EQ(r.status, 0) << r.err;
    // An offset is a byte count: the first record plus its newline. The second join adds a record
    // of the same length, so the expected end offset is twice that, as long as the timestamp keeps
    // the same width.
    size_t first_end = lines[0].size() + 1;
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"result\",\"end_offset\":" + std::to_string(2 * first_end) + "}\n");
}

// Argument checks happen before any connection: the configuration holds no key,
// so a command that tried to connect would fail with status 1.
TEST(RoomsArguments, RefusedBeforeConnecting) {
    temp_dir cfg;
    const std::string id(64, 'a');
    // "CREATE " is 7 bytes, so a 2039-byte nickname makes a 2046-byte request, which is accepted;
    // one more byte is refused. For rename the id and its space take another 65 bytes.
    const std::string long_nick(2046 - 7, 'n');    // "CREATE " + nick: 2046 bytes
    struct {
        std::vector<std::string> args;
        int want;
    } cases[] = {
        {{"create"}, 2},
        {{"create", "a", "b"}, 2},
        {{"meta"}, 2},
        {{"rename", id}, 2},
        {{"avatar", "1", id}, 2},
        {{"delegate", id, "read", "write"}, 2},
        {{"room-mode", id}, 2},
        {{"room-mode", id, "Public"}, 2},
        {{"room-mode", id, "public", "x"}, 2},
        {{"create", "two\nlines"}, 2},
        {{"rename", id, "carriage\rreturn"}, 2},
        {{"create", long_nick + "n"}, 2},
        {{"rename", id, std::string(2046 - 7 - 65 + 1, 'n')}, 2},
        {{"join"}, 2},
        {{"join", std::string(64, 'A')}, 2},
        {{"join", std::string(63, 'a')}, 2},
        {{"join", id, "extra"}, 2},
        // Well-formed: they get as far as loading the key.
        {{"create", long_nick}, 1},
        {{"rename", id, std::string(2046 - 7 - 65, 'n')}, 1},
        {{"room-mode", id, "private"}, 1},
        {{"join", id}, 1},
        {{"rooms"}, 1},
        {{"rooms", "--json"}, 2},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{VENDLE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The empty config directory has no key, and port 1 on localhost means any attempt to
        // connect would fail as well, so status 1 shows the arguments passed and the command got
        // as far as loading the key.
        run_result r = run_command(argv, with_env({{"VENDLE_CONFIG", cfg.path()}, {"VENDLE_HOST", "127.0.0.1:1"}}));
        // Labels each failure with the command and its word count, because the loop runs every
        // case under one test.
        SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size() - 1) + " words");
        EXPECT_EQ(r.status, c.want) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.want == 2 ? "" : "run vendle keygen first\n");
    }
    // Machine mode reports the refusal as the invalid-argument object.
    run_result r = run_command({VENDLE_BIN, "--json", "join", std::string(64, 'F')},
                               with_env({{"VENDLE_CONFIG", cfg.path()}}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"error\",\"code\":\"invalid-argument\",\"message\":\"invalid command arguments\"}\n");
}

// A scripted server: greets, records the request lines it gets, and answers the
// first request with the given lines (each one a record), then waits.
class Scripted : public ::testing::Test {
   protected:
    // Each call replaces server_ with a new responder and drops the previous one. requests_ is not
    // cleared, so the recorded lines build up across calls. The handler reads replies_ and close_
    // through this, so it always uses the values from the latest call.
    void serve(std::vector<std::string> replies, bool close_after_request = false) {
        replies_ = std::move(replies);
        close_ = close_after_request;
        server_ = std::make_unique<responder>([this](responder_conn &c) {
            if (!responder_handshake(c) || !responder_greet(c, "alice")) return;
            std::string line;
            if (!responder_read_line(c, &line)) return;
            {
                // The mutex guards requests_ between the connection handler and requests(), which
                // the test calls from its own thread.
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(line);
            }
            // When close_after_request is set, the handler returns without any reply once it has
            // read the request, so the client sees the exchange cut off.
            if (close_) return;
            for (const std::string &r : replies_) responder_send_line(c, r);
            responder_wait_closed(c);
        });
        // The key is made only on the first call, so every exchange in a test is signed by the
        // same identity.
        if (me_.id.empty()) make_key(&me_);
    }
    run_result vendle(std::vector<std::string> args) {
        return vendle_at("127.0.0.1:" + std::to_string(server_->port()), me_.cfg, std::move(args));
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    user me_;
    std::vector<std::string> replies_;
    bool close_ = false;
    std::unique_ptr<responder> server_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// One scripted server answers "OK" to each connection, so the test checks only the recorded
// request lines. Words are joined with single spaces, inner spaces in the last word are kept, and
// rights words and non-hex meta targets reach the server unchanged.
TEST_F(Scripted, RequestLinesJoinTheWordsWithSingleSpaces) {
    serve({"OK"});
    const std::string id(64, 'c');
    EXPECT_EQ(vendle({"rename", id, "two  spaces"}).status, 0);
    EXPECT_EQ(vendle({"delegate", id, "read,write"}).status, 0);
    EXPECT_EQ(vendle({"delegate", id, "everything"}).status, 0);
    EXPECT_EQ(vendle({"avatar", "7", id, "a b"}).status, 0);
    EXPECT_EQ(vendle({"room-mode", id, "private"}).status, 0);
    EXPECT_EQ(vendle({"meta", "some-room"}).status, 0);
    std::vector<std::string> want{"RENAME " + id + " two  spaces", "DELEGATE " + id + " read,write",
                                  "DELEGATE " + id + " everything", "AVATAR 7 " + id + " a b",
                                  "ROOMMODE " + id + " private", "META some-room"};
    EXPECT_EQ(requests(), want);
}

TEST_F(Scripted, SingleRepliesInBothModes) {
    const std::string id(64, 'd');
    struct {
        std::vector<std::string> args;
        std::string reply;
        int status;
        std::string out;
    } cases[] = {
        // Human mode judges by "ERR " only.
        {{"create", "x"}, "OK", 0, "OK\n"},
        {{"create", "x"}, "WHATEVER", 0, "WHATEVER\n"},
        {{"create", "x"}, "ERR nope", 1, "ERR nope\n"},
        // Machine mode translates.
        {{"--json", "create", "x"}, "OK", 0, "{\"schema\":1,\"type\":\"result\"}\n"},
        {{"--json", "create", "x"}, "CREATED " + id + " x y", 0,
         "{\"schema\":1,\"type\":\"result\",\"id\":\"" + id + "\",\"nickname\":\"x y\"}\n"},
        {{"--json", "create", "x"}, "CREATED short x", 1,
         "{\"schema\":1,\"type\":\"error\",\"code\":\"protocol-error\",\"message\":\"unexpected server response\"}\n"},
        {{"--json", "meta", id}, "INFO " + id + " room " + id + " 3 the room", 0,
         "{\"schema\":1,\"type\":\"result\",\"id\":\"" + id + "\",\"kind\":\"room\",\"owner\":\"" + id +
             "\",\"slot\":3,\"nickname\":\"the room\"}\n"},
        {{"--json", "rename", id, "n"}, "NICK n", 1,
         "{\"schema\":1,\"type\":\"error\",\"code\":\"protocol-error\",\"message\":\"unexpected server response\"}\n"},
        {{"--json", "delegate", id, "read"}, "ERR forbidden", 1,
         "{\"schema\":1,\"type\":\"error\",\"code\":\"forbidden\",\"message\":\"forbidden\"}\n"},
        {{"--json", "room-mode", id, "private"}, "OK 12", 0, "{\"schema\":1,\"type\":\"result\",\"end_offset\":12}\n"},
    };
    for (const auto &c : cases) {
        // A fresh server for each case, so that each case's single reply is the one its command
        // receives.
        serve({c.reply});
        run_result r = vendle(c.args);
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Scripted, LostExchangeFails) {
    // The server closes right after reading the request, so every command in this test loses its
    // reply.
    serve({}, true);
    run_result r = vendle({"create", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    r = vendle({"--json", "rename", std::string(64, 'e'), "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"error\",\"code\":\"network-error\",\"message\":\"operation failed or connection closed\"}\n");
    r = vendle({"--json", "rooms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"error\",\"code\":\"network-error\",\"message\":\"operation failed or connection closed\"}\n");
}

TEST_F(Scripted, RoomListWithOddLines) {
    const std::string a(64, 'a'), b(64, 'b');
    const std::string room_a = "{\"schema\":1,\"type\":\"room\",\"id\":\"" + a + "\",\"nickname\":\"first\"}\n";
    const std::string end = "{\"schema\":1,\"type\":\"end\"}\n";
    struct {
        std::vector<std::string> replies;
        bool machine;
        int status;
        std::string out;
    } cases[] = {
        // An "OK" inside the list is a bare result object; the list goes on.
        {{"ROOM " + a + " first", "OK", "ROOM " + b + " second", "END"}, true, 0,
         room_a + "{\"schema\":1,\"type\":\"result\"}\n{\"schema\":1,\"type\":\"room\",\"id\":\"" + b +
             "\",\"nickname\":\"second\"}\n" + end},
        {{"ROOM " + a + " first", "ERR busy try later", "ROOM " + b + " x", "END"}, true, 1,
         room_a + "{\"schema\":1,\"type\":\"error\",\"code\":\"busy\",\"message\":\"try later\"}\n"},
        {{"ROOM " + a + " first", "END "}, true, 1,
         room_a + "{\"schema\":1,\"type\":\"error\",\"code\":\"protocol-error\",\"message\":\"unexpected server response\"}\n"},
        {{"END"}, true, 0, end},
        // Human mode prints every line but the final "END"; "ERR " ends it.
        {{"ROOM " + a + " first", "odd line", "END"}, false, 0, "ROOM " + a + " first\nodd line\n"},
        {{"ROOM " + a + " first", "ERR busy", "ROOM " + b + " x", "END"}, false, 1, "ROOM " + a + " first\nERR busy\n"},
        // The list must end with "END": a closed connection is a failure.
        {{"ROOM " + a + " first"}, false, 1, "ROOM " + a + " first\n"},
    };
    for (const auto &c : cases) {
        serve(c.replies, false);
        // A list without "END" would wait forever: close instead of waiting.
        if (c.replies.back().rfind("END", 0) != 0) {
            // This responder greets without a name and records no requests; the lambda holds c by
            // reference, which stays valid because the responder is replaced before the next case.
            server_ = std::make_unique<responder>([&c](responder_conn &conn) {
                if (!responder_handshake(conn) || !responder_greet(conn)) return;
                std::string line;
                if (!responder_read_line(conn, &line)) return;
                for (const std::string &r : c.replies) responder_send_line(conn, r);
            });
        }
        run_result r = vendle(c.machine ? std::vector<std::string>{"--json", "rooms"} : std::vector<std::string>{"rooms"});
        // The trace names the second reply, which is the line that makes each case differ; for a
        // single reply it falls back to the first.
        SCOPED_TRACE(c.replies[1 % c.replies.size()]);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
