// The history commands: `sent` and `history` of the real vendle against the real
// vendled, against scripted responders for broken replies, and the ordering and
// fetch routine directly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cli_history.h"
#include "net.h"
#include "noise_xx.h"
#include "record.h"
#include "support/cli_fixture.h"
#include "support/responder.h"
#include "support/run.h"

namespace {

// Fields go in unescaped, so callers pass content without quotes or backslashes.
std::string record_line(int64_t ts, const std::string &from, const std::string &to, const std::string &content) {
    return "{\"ts\":" + std::to_string(ts) + ",\"from\":\"" + from + "\",\"to\":\"" + to + "\",\"content\":\"" +
           content + "\"}";
}

// ---------------------------------------------------------------------------
// Ordering

history_entry entry(int64_t ts, char room, int64_t end) {
    // Every room byte is the same character, so ordering by room comes down to that character
    // until a test changes single bytes.
    history_entry e;
    e.ts = ts;
    e.end_offset = end;
    std::memset(e.room, room, 64);
    e.room[64] = '\0';
    return e;
}

// Only the sign of history_order is checked, since any negative or positive value is allowed.
TEST(HistoryOrder, TimeThenRoomThenEndOffset) {
    struct {
        history_entry a, b;
        int want;  // sign
    } cases[] = {
        {entry(1, 'f', 900), entry(2, '0', 10), -1},   // time first
        {entry(7, '0', 10), entry(3, 'f', 900), 1},
        {entry(5, 'a', 900), entry(5, 'b', 10), -1},   // same time: room bytes
        {entry(5, 'b', 10), entry(5, 'a', 900), 1},
        {entry(5, '9', 10), entry(5, 'a', 10), -1},    // '9' < 'a'
        {entry(5, 'c', 10), entry(5, 'c', 20), -1},    // same room: end offset
        {entry(5, 'c', 20), entry(5, 'c', 10), 1},
        {entry(5, 'c', 20), entry(5, 'c', 20), 0},
        {entry(0, 'c', 1), entry(INT64_MAX, 'c', 1), -1},
    };
    for (const auto &c : cases) {
        int got = history_order(c.a, c.b);
        // (got > 0) - (got < 0) maps any result to -1, 0 or 1.
        EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a.ts << " " << c.b.ts;
    }
    // Rooms differing only in the last byte.
    history_entry a = entry(5, 'c', 99), b = entry(5, 'c', 1);
    // The rooms differ only at byte 63, and a sorts first despite its larger end offset, so all 64
    // room bytes are compared before the offset.
    b.room[63] = 'd';
    EXPECT_LT(history_order(a, b), 0);
}

// ---------------------------------------------------------------------------
// Against the real server

class HistoryServer : public cli_server_test {
   protected:
    // Sends text into room and returns its end offset.
    int64_t send(const user &from, const std::string &room, const std::string &text) {
        // A successful send prints "OK <end offset>"; the number after those three characters is
        // returned, or -1 when the output is shorter.
        run_result r = vendle(from, {"send", room, text});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("OK ", 0), 0u) << r.out;
        return r.out.size() > 3 ? std::atoll(r.out.c_str() + 3) : -1;
    }
};

TEST_F(HistoryServer, SentResumesFromThePrintedScanOffset) {
    user alice, bob;
    registered(&alice, "alice");
    registered(&bob, "bob");
    int64_t e1 = send(alice, bob.id, "one");
    // Bob's note lands in the same room, so `sent` must skip records by other authors.
    send(bob, bob.id, "note to self");
    int64_t e2 = send(alice, bob.id, "two");

    run_result r = vendle(alice, {"sent", bob.id, "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    record rec;
    ASSERT_EQ(record_parse(lines[0].c_str(), &rec), 0) << lines[0];   // raw record lines
    EXPECT_STREQ(rec.content, "one");
    EXPECT_STREQ(rec.from, alice.id.c_str());
    EXPECT_STREQ(rec.to, bob.id.c_str());
    ASSERT_EQ(record_parse(lines[1].c_str(), &rec), 0);
    EXPECT_STREQ(rec.content, "two");
    // Here the scan offset equals e2 because alice's "two" is the last record in the room.
    EXPECT_EQ(r.err, "scan-offset: " + std::to_string(e2) + "\n");

    send(alice, bob.id, "three");
    // Bob's note now ends the room after "three", so the scan offset moves past alice's last
    // record to the end of what was scanned.
    int64_t scan = send(bob, bob.id, "another note");
    r = vendle(alice, {"sent", bob.id, std::to_string(e2)});
    EXPECT_EQ(r.status, 0) << r.err;
    lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    ASSERT_EQ(record_parse(lines[0].c_str(), &rec), 0);
    EXPECT_STREQ(rec.content, "three");
    EXPECT_EQ(r.err, "scan-offset: " + std::to_string(scan) + "\n");

    // Machine mode: message objects with their end offsets, then the scan offset.
    r = vendle(alice, {"--json", "sent", bob.id, "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    lines = lines_of(r.out);
    // Three message objects, then the end object.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0].rfind("{\"schema\":1,\"type\":\"message\",\"end_offset\":" + std::to_string(e1) + ",\"message\":{", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[3], "{\"schema\":1,\"type\":\"end\",\"scan_offset\":" + std::to_string(scan) + "}");
    EXPECT_EQ(r.err, "");

    // Nothing new: only the end.
    r = vendle(alice, {"--json", "sent", bob.id, std::to_string(scan)});
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"end\",\"scan_offset\":" + std::to_string(scan) + "}\n");
}

TEST_F(HistoryServer, HistoryMergesInboxAndSentInTimeOrder) {
    user alice, bob, carol;
    registered(&alice, "alice");
    registered(&bob, "bob");
    registered(&carol, "carol");

    // Where each message is: content -> (room, end offset).
    std::map<std::string, std::pair<std::string, int64_t>> where;
    // Contents are unique, so each one keys its room (the recipient's id) and end offset.
    auto post = [&](const user &from, const user &to, const std::string &text) {
        where[text] = {to.id, send(from, to.id, text)};
    };
    post(bob, alice, "b1");
    post(alice, bob, "a1");
    post(carol, alice, "c1");
    post(alice, alice, "self");
    // A second's pause so that the history spans at least two time stamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    post(alice, carol, "a2");
    post(bob, alice, "b2");
    post(alice, bob, "a3");
    // This content is not in where, so the where.count check fails if history prints it.
    send(bob, carol.id, "not alice's");   // in a correspondent's inbox, but not from alice

    run_result r = vendle(alice, {"history"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    // Seven lines: one per message that alice wrote or received.
    ASSERT_EQ(lines.size(), where.size()) << r.out;
    std::vector<std::tuple<int64_t, std::string, int64_t>> keys;
    std::map<std::string, int> seen;
    for (const std::string &l : lines) {
        record rec;
        ASSERT_EQ(record_parse(l.c_str(), &rec), 0) << l;
        ASSERT_TRUE(where.count(rec.content)) << l;
        seen[rec.content]++;
        EXPECT_EQ(where[rec.content].first, rec.to);
        // The key (time, room, end offset) is the order history_order uses, so the check below
        // needs strictly rising keys.
        keys.emplace_back(rec.ts, rec.to, where[rec.content].second);
    }
    EXPECT_EQ(seen.size(), where.size());
    for (size_t i = 1; i < keys.size(); i++) EXPECT_LT(keys[i - 1], keys[i]) << lines[i - 1] << "\n" << lines[i];
    // The first and last time stamps differ only because of the pause above.
    EXPECT_LT(std::get<0>(keys.front()), std::get<0>(keys.back()));

    // Machine mode refuses the command.
    r = vendle(alice, {"--json", "history"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("\"code\":\"invalid-argument\""), std::string::npos);
}

// VENDLE_HOST names port 1 and the config folder holds no key. Bad arguments end with status 2 and
// no output. Well-formed ones (INT64_MAX, the leading zeros of "007", or bare "history") get as
// far as the missing key and fail with status 1. Room ids must be 64 lowercase hex characters.
TEST(HistoryArguments, RefusedBeforeConnecting) {
    temp_dir cfg;
    const std::string id(64, 'a');
    struct {
        std::vector<std::string> args;
        int want;
    } cases[] = {
        {{"sent"}, 2},
        {{"sent", id}, 2},
        {{"sent", id, "0", "1"}, 2},
        {{"sent", std::string(64, 'A'), "0"}, 2},
        {{"sent", std::string(65, 'a'), "0"}, 2},
        {{"sent", "room-name", "0"}, 2},
        {{"sent", id, "-1"}, 2},
        {{"sent", id, "+1"}, 2},
        {{"sent", id, "1x"}, 2},
        {{"sent", id, ""}, 2},
        {{"sent", id, " 1"}, 2},
        {{"sent", id, "9223372036854775808"}, 2},
        {{"history", "x"}, 2},
        {{"sent", id, "9223372036854775807"}, 1},
        {{"sent", id, "007"}, 1},
        {{"history"}, 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{VENDLE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run_command(argv, with_env({{"VENDLE_CONFIG", cfg.path()}, {"VENDLE_HOST", "127.0.0.1:1"}}));
        // Each case is labelled with its offset argument when it has one, else with the command.
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : c.args[0]);
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.want == 2 ? "" : "run vendle keygen first\n");
    }
}

// ---------------------------------------------------------------------------
// Against scripted servers

// A scripted server answering each request line with the lines that answer(line)
// returns (all but the last few records batched into records of many lines), and
// recording the requests.
class Scripted : public ::testing::Test {
   protected:
    using answer_fn = std::function<std::vector<std::string>(const std::string &)>;
    // Each call starts a new responder, so a test can switch scripts between runs.
    void serve(answer_fn answer) {
        answer_ = std::move(answer);
        server_ = std::make_unique<responder>([this](responder_conn &c) {
            if (!responder_handshake(c) || !responder_greet(c, "me")) return;
            std::string line;
            // The responder runs the session on its own thread, so requests_ is filled under mu_
            // and requests() copies it under the same lock.
            while (responder_read_line(c, &line)) {
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back(line);
                }
                std::string batch;
                for (const std::string &r : answer_(line)) {
                    // Lines gather into one record until the next line with its newline would pass
                    // 16000 bytes. For example, a 10000-byte batch and a 7000-byte line give
                    // 17001, so the batch goes out first and the line starts a new one.
                    if (batch.size() + r.size() + 1 > 16000) {
                        if (!responder_send_record(c, batch)) return;
                        batch.clear();
                    }
                    batch += r + "\n";
                }
                // The remainder goes out after the loop; a failed send ends the session.
                if (!batch.empty() && !responder_send_record(c, batch)) return;
            }
        });
        // The key is made only once, so repeated serve calls in one test keep the same identity
        // and config folder.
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
    answer_fn answer_;
    std::unique_ptr<responder> server_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// A room log being built: "MSG" pairs with running end offsets.
struct log_builder {
    // end holds the end offset of the last added record; it starts at 0 unless a test sets it.
    int64_t end = 0;
    std::vector<std::string> lines;
    int64_t add(const std::string &rec) {
        // A record's end offset includes its newline. For example, a 60-byte record added at 0
        // gives "MSG 61 60" and returns 61.
        end += static_cast<int64_t>(rec.size()) + 1;
        lines.push_back("MSG " + std::to_string(end) + " " + std::to_string(rec.size()));
        lines.push_back(rec);
        return end;
    }
};

const std::string PEER(64, 'b');
const std::string OTHER(64, 'c');
// Both ids are 64 characters, as is me_.id, so this is the length of any record_line(1, me, PEER,
// "x").
const std::string REC_LEN = std::to_string(record_line(1, PEER, PEER, "x").size());

// Each case answers "SENT" with one broken reply, in human and machine mode, and both must exit 1.
// Protocol errors echo the offending server line on standard error. A rejected record (wrong
// author, wrong room, wrong length) prints nothing there, and its JSON code is network-error.
TEST_F(Scripted, SentRepliesThatEndBadly) {
    std::string rec;
    struct {
        const char *name;
        std::function<std::vector<std::string>(const std::string &me)> reply;
        std::string err;       // human mode, standard error
        std::string json_err;  // machine mode, the last object
    } cases[] = {
        {"END without offset",
         [](const std::string &me) {
             log_builder b;
             b.add(record_line(1, me, PEER, "x"));
             b.lines.push_back("END");
             return b.lines;
         },
         "END\n", "{\"schema\":1,\"type\":\"error\",\"code\":\"protocol-error\",\"message\":\"unexpected server response\"}"},
        {"END below the last end offset",
         [](const std::string &me) {
             log_builder b;
             b.add(record_line(1, me, PEER, "x"));
             // The record ends at REC_LEN + 1, so this is "END <REC_LEN>", one short of the last
             // end offset.
             b.lines.push_back("END " + std::to_string(b.end - 1));
             return b.lines;
         },
         "END " + REC_LEN + "\n", "{\"schema\":1,\"type\":\"error\",\"code\":\"protocol-error\",\"message\":\"unexpected server response\"}"},
        {"END below the requested offset",
         [](const std::string &) { return std::vector<std::string>{"END 4"}; },
         "END 4\n", "{\"schema\":1,\"type\":\"error\",\"code\":\"protocol-error\",\"message\":\"unexpected server response\"}"},
        {"record from someone else",
         [](const std::string &) {
             log_builder b;
             b.add(record_line(1, OTHER, PEER, "x"));
             // The END is never reached because the record before it is rejected.
             b.lines.push_back("END 99");
             return b.lines;
         },
         "", "{\"schema\":1,\"type\":\"error\",\"code\":\"network-error\",\"message\":\"operation failed or connection closed\"}"},
        {"record for another room",
         [](const std::string &me) {
             log_builder b;
             b.add(record_line(1, me, OTHER, "x"));
             b.lines.push_back("END 99");
             return b.lines;
         },
         "", "{\"schema\":1,\"type\":\"error\",\"code\":\"network-error\",\"message\":\"operation failed or connection closed\"}"},
        {"record longer than its header",
         [](const std::string &me) {
             std::string r = record_line(1, me, PEER, "x");
             // The header claims one byte less than the record line.
             return std::vector<std::string>{"MSG 100 " + std::to_string(r.size() - 1), r, "END 100"};
         },
         "", "{\"schema\":1,\"type\":\"error\",\"code\":\"network-error\",\"message\":\"operation failed or connection closed\"}"},
        {"header with a third field",
         [](const std::string &me) {
             std::string r = record_line(1, me, PEER, "x");
             return std::vector<std::string>{"MSG 100 " + std::to_string(r.size()) + " 1", r, "END 100"};
         },
         "MSG 100 " + REC_LEN + " 1\n", "{\"schema\":1,\"type\":\"error\",\"code\":\"protocol-error\",\"message\":\"unexpected server response\"}"},
        {"refusal",
         [](const std::string &) { return std::vector<std::string>{"ERR forbidden no way"}; },
         "ERR forbidden no way\n", "{\"schema\":1,\"type\":\"error\",\"code\":\"forbidden\",\"message\":\"no way\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The reply reads me_.id only when a request arrives, after serve has made the key.
        serve([&](const std::string &) { return c.reply(me_.id); });
        run_result r = vendle({"sent", PEER, "5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        r = vendle({"--json", "sent", PEER, "5"});
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.json_err);
        // The offset from the command line is sent to the server unchanged.
        EXPECT_EQ(requests().back(), "SENT " + PEER + " 5");
    }
}

TEST_F(Scripted, SentEndingAtTheLastOffsetAndBlanks) {
    std::string rec;
    serve([&](const std::string &) {
        log_builder b;
        // The log starts at 10, the offset the command asks from, so the only record ends at 10
        // plus its length plus 1.
        b.end = 10;
        b.add(rec = record_line(1, me_.id, PEER, "hi"));
        // Trailing blanks after the END offset are accepted.
        b.lines.push_back("END " + std::to_string(b.end) + " \t");
        return b.lines;
    });
    run_result r = vendle({"sent", PEER, "10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, rec + "\n");
    EXPECT_EQ(r.err, "scan-offset: " + std::to_string(10 + rec.size() + 1) + "\n");
}

// The inbox of the acting identity and what "SENT" gives for each peer.
struct script_data {
    log_builder inbox;
    std::map<std::string, log_builder> sent;
};

// "READ <me> 0" gets the whole inbox and a bare "END". "SENT <64-character peer> 0" gets that
// peer's log and an END 7 past its last end offset: a log ending at 61 answers "END 68", an
// unknown peer "END 7". Any other line gets an error.
std::vector<std::string> answer(const script_data &d, const std::string &me, const std::string &line) {
    if (line == "READ " + me + " 0") {
        std::vector<std::string> out = d.inbox.lines;
        out.push_back("END");
        return out;
    }
    // 5 + 64 + 2 matches "SENT ", an id, a space and a one-character offset.
    if (line.rfind("SENT ", 0) == 0 && line.size() == 5 + 64 + 2) {
        auto it = d.sent.find(line.substr(5, 64));
        std::vector<std::string> out;
        int64_t end = 0;
        if (it != d.sent.end()) {
            out = it->second.lines;
            end = it->second.end;
        }
        out.push_back("END " + std::to_string(end + 7));
        return out;
    }
    return {"ERR bad-request unexpected " + line};
}

TEST_F(Scripted, HistoryAsksEachCorrespondentOnceAndBreaksTies) {
    script_data d;
    // The peer sent 40 messages; the acting identity wrote twice to itself.
    std::vector<std::pair<std::string, std::tuple<int64_t, std::string, int64_t>>> want;
    // The inbox holds 40 records from PEER (times 100 to 139), two self-notes at time 100 and one
    // record from OTHER at 105. The sent logs hold own records to both peers at times that collide
    // with inbox times, so ties are broken by room and then by end offset.
    serve([&](const std::string &line) { return answer(d, me_.id, line); });
    for (int i = 0; i < 40; i++) {
        std::string rec = record_line(100 + i, PEER, me_.id, "p" + std::to_string(i));
        int64_t end = d.inbox.add(rec);
        want.push_back({rec, {100 + i, me_.id, end}});
    }
    for (int i = 0; i < 2; i++) {
        std::string rec = record_line(100, me_.id, me_.id, "self" + std::to_string(i));
        int64_t end = d.inbox.add(rec);
        want.push_back({rec, {100, me_.id, end}});
    }
    std::string rec = record_line(105, OTHER, me_.id, "o");
    want.push_back({rec, {105, me_.id, d.inbox.add(rec)}});
    // Own messages with the same time stamps as inbox messages.
    for (const std::string &peer : {PEER, OTHER})
        for (int64_t ts : {100, 105, 139}) {
            std::string mine = record_line(ts, me_.id, peer, "to " + peer.substr(0, 1) + std::to_string(ts));
            want.push_back({mine, {ts, peer, d.sent[peer].add(mine)}});
        }
    // Sorting by the (time, room, end offset) tuple rebuilds the order history must print. The
    // rooms are ASCII hex ids, so string order matches byte order.
    std::sort(want.begin(), want.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    std::string expect;
    for (const auto &w : want) expect += w.first + "\n";

    run_result r = vendle({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expect);
    // One READ, then one SENT per correspondent in the order first seen in the inbox. Self-notes
    // add no SENT for the acting identity.
    std::vector<std::string> want_requests{"READ " + me_.id + " 0", "SENT " + PEER + " 0", "SENT " + OTHER + " 0"};
    EXPECT_EQ(requests(), want_requests);
}

TEST_F(Scripted, HistoryOfAnEmptyOrSelfOnlyInbox) {
    script_data d;
    serve([&](const std::string &line) { return answer(d, me_.id, line); });
    // An empty inbox prints nothing and asks for no sent logs.
    run_result r = vendle({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string rec = record_line(3, me_.id, me_.id, "memo");
    d.inbox.add(rec);
    r = vendle({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, rec + "\n");
    // The second run's only correspondent is the acting identity, which gets no SENT request.
    std::vector<std::string> want{"READ " + me_.id + " 0", "READ " + me_.id + " 0"};
    EXPECT_EQ(requests(), want);
}

TEST_F(Scripted, HistoryFailuresPrintNothingOnStandardOutput) {
    script_data d;
    std::function<std::vector<std::string>(const std::string &)> fn;
    // serve runs once; its script calls fn by reference, so each case only reassigns fn.
    serve([&](const std::string &line) { return fn(line); });
    // id_of writes i as 64 zero-padded hex digits, a distinct valid id for each i.
    auto id_of = [](int i) {
        char buf[65];
        std::snprintf(buf, sizeof buf, "%064x", i);
        return std::string(buf);
    };
    struct {
        const char *name;
        std::function<void(script_data *)> build;
        int status;
        std::string err;
    } cases[] = {
        {"10001 messages",
         [&](script_data *s) {
             // 9999 self-notes, one record from PEER and one record in PEER's sent log make 10001
             // messages, one over the limit.
             for (int i = 0; i < 9999; i++) s->inbox.add(record_line(i, me_.id, me_.id, "m"));
             s->sent[PEER].add(record_line(1, me_.id, PEER, "one too many"));
             s->inbox.add(record_line(1, PEER, me_.id, "from peer"));
         },
         1, "history limit 10000 messages; use read/sent with offsets\n"},
        {"10000 messages fit",
         [&](script_data *s) {
             for (int i = 0; i < 9999; i++) s->inbox.add(record_line(i, me_.id, me_.id, "m"));
             s->inbox.add(record_line(1, PEER, me_.id, "from peer"));
         },
         0, ""},
        {"257 correspondents",
         [&](script_data *s) {
             // Each of the 257 records comes from a different sender, one more correspondent than
             // allowed.
             for (int i = 1; i <= 257; i++) s->inbox.add(record_line(i, id_of(i), me_.id, "hi"));
         },
         1, "history peer limit 256; use sent explicitly\n"},
        {"256 correspondents fit",
         [&](script_data *s) {
             for (int i = 1; i <= 256; i++) s->inbox.add(record_line(i, id_of(i), me_.id, "hi"));
         },
         0, ""},
        {"bad sent reply after a good inbox",
         [&](script_data *s) {
             s->inbox.add(record_line(1, PEER, me_.id, "hi"));
             // The sent log for PEER holds a record written by OTHER; it fails with status 1 and
             // prints nothing on standard error.
             s->sent[PEER].add(record_line(1, OTHER, PEER, "not mine"));
         },
         1, ""},
        {"bad line in the inbox",
         [&](script_data *s) {
             s->inbox.add(record_line(1, PEER, me_.id, "hi"));
             // End offset 1 is below the previous record's end, so the line is echoed as a
             // protocol error.
             s->inbox.lines.push_back("MSG 1 5");
         },
         1, "MSG 1 5\n"},
        {"inbox record for another room",
         [&](script_data *s) { s->inbox.add(record_line(1, PEER, OTHER, "hi")); },
         1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script_data s;
        c.build(&s);
        // s lives until the end of this iteration, which outlasts the vendle run that uses it.
        fn = [&](const std::string &line) { return answer(s, me_.id, line); };
        run_result r = vendle({"history"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // On failure standard output stays empty, so nothing is printed before the whole
        // collection succeeds.
        if (c.status == 0) EXPECT_FALSE(r.out.empty());
        else EXPECT_EQ(r.out, "");
    }
}

// history_fetch in this process, over a connection of its own: storing the same
// log twice keeps one entry per (end offset, room).
TEST(HistoryFetch, SecondReadOfALogStoresNothingNew) {
    temp_dir cfg;
    setenv("VENDLE_CONFIG", cfg.path().c_str(), 1);
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i + 1);
    uint8_t pub[32];
    noise_public_key(pub, key);
    char me[65];
    // me is the lowercase hex of the public key, the id that the inbox records are addressed to.
    for (int i = 0; i < 32; i++) std::snprintf(me + 2 * i, 3, "%02x", pub[i]);

    log_builder inbox;
    inbox.add(record_line(1, PEER, me, "a"));
    inbox.add(record_line(2, OTHER, me, "b"));
    inbox.add(record_line(3, PEER, me, "c"));
    responder srv([&](responder_conn &c) {
        if (!responder_handshake(c) || !responder_greet(c)) return;
        std::string line;
        while (responder_read_line(c, &line)) {
            // Every request gets the full inbox, so both fetches below see identical logs.
            for (const std::string &l : inbox.lines) responder_send_line(c, l);
            responder_send_line(c, "END");
        }
    });
    auto conn = std::make_unique<net_conn>();
    char err[NET_ERR_SIZE];
    ASSERT_EQ(net_connect(conn.get(), "127.0.0.1", srv.port(), key, 1, err, sizeof err), NET_OK) << err;
    auto coll = std::make_unique<history_collection>();
    ASSERT_EQ(history_fetch(conn.get(), me, me, "0", false, coll.get()), 0);
    ASSERT_EQ(history_fetch(conn.get(), me, me, "0", false, coll.get()), 0);
    net_close(conn.get());
    // Six records were read but only three entries remain: the second fetch matched each (end
    // offset, room) already stored.
    ASSERT_EQ(coll->entries.size(), 3u);
    EXPECT_EQ(coll->entries[2].end_offset, inbox.end);
    // lines alternates header and record, so index 3 is the second record, "b".
    EXPECT_EQ(coll->entries[1].record, inbox.lines[3]);
    EXPECT_GE(coll->entries.capacity(), HISTORY_FIRST_CAPACITY);
    // Two distinct senders. The third record comes from PEER again and adds no peer.
    ASSERT_EQ(coll->peer_count, 2u);
    EXPECT_EQ(std::string(coll->peers[0]), PEER);   // first seen first
    EXPECT_EQ(std::string(coll->peers[1]), OTHER);
    unsetenv("VENDLE_CONFIG");
}

}  // namespace
