// Connection and identity of the command-line tool against the real server:
// keygen, the trust prompt and -y pinning, registration, --as selection, a
// changed server key; and scripted servers for replies the real one never gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli.h"
#include "cli_common.h"
#include "config.h"
#include "crypto.h"
#include "machine.h"
#include "net.h"
#include "support/responder.h"
#include "support/run.h"

namespace {

// The exact standard-error line printed when the trust prompt is declined; the tests append it
// directly after prompt(), because the prompt itself ends without a line feed.
const std::string UNTRUSTED = "vendle: server fingerprint is not trusted\n";

std::string error_object(const std::string &code, const std::string &message) {
    return "{\"schema\":1,\"type\":\"error\",\"code\":\"" + code + "\",\"message\":\"" + message + "\"}\n";
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, because
// nothing is copied out of the unopened buffer.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Accepts exactly 64 lowercase hexadecimal characters; upper-case digits or any other length
// return false.
bool is_public_id(const std::string &s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Runs vendle with a configuration folder against a server address.
run_result vendle(const temp_dir &cfg, const std::string &address, std::vector<std::string> args,
                  const std::string &input = "") {
    // Puts the binary in front so that args becomes the complete argument vector of the child.
    args.insert(args.begin(), VENDLE_BIN);
    run_options opt;
    // VENDLE_CONFIG selects the temporary configuration folder and VENDLE_HOST selects the server,
    // so each test's identity and pins stay inside its own folder.
    opt.env = {{"VENDLE_CONFIG", cfg.path()}, {"VENDLE_HOST", address}};
    opt.input = input;
    return run_command(args, opt);
}

// Creates the identity of cfg and returns its public id.
std::string keygen(const temp_dir &cfg) {
    // keygen needs no server, so an address where nothing listens is enough here.
    run_result r = vendle(cfg, "127.0.0.1:1", {"keygen"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 64 hexadecimal characters of the id plus one line feed gives 65 bytes.
    EXPECT_EQ(r.out.size(), 65u);
    return r.out.substr(0, 64);
}

// Starts a fresh server for each test. run() aims the tool at that server, so every folder makes
// its first contact with a new fingerprint.
class Identity : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(srv_.start()); }
    run_result run(const temp_dir &cfg, std::vector<std::string> args, const std::string &input = "") {
        return vendle(cfg, srv_.address(), std::move(args), input);
    }
    // The exact trust prompt on standard error, built from the server's address and fingerprint;
    // it has no line feed after "[y/N] ".
    std::string prompt() const {
        return "Trust server " + srv_.address() + " (" + srv_.fingerprint() + ")? [y/N] ";
    }
    // A user with an identity, its pin for the server and a registered nickname.
    std::string registered(const temp_dir &cfg, const std::string &nick) {
        // -y pins this server on first contact and --register sets the nickname, so later runs
        // with this folder need neither a prompt nor -y.
        std::string id = keygen(cfg);
        run_result r = run(cfg, {"-y", "whoami", "--register", nick});
        EXPECT_EQ(r.out, id + "\nNICK " + nick + "\n") << r.err;
        return id;
    }
    server_process srv_;
};

// A second keygen must fail without touching the stored key, in both the human and the machine
// output form.
TEST_F(Identity, KeygenCreatesOneIdentityAndNeverReplacesIt) {
    temp_dir cfg;
    run_result r = run(cfg, {"keygen"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 65u);
    std::string id = r.out.substr(0, 64);
    EXPECT_TRUE(is_public_id(id)) << r.out;
    EXPECT_EQ(r.err, "");
    // The identity file holds exactly 32 raw key bytes.
    std::string key = read_file(cfg.file("identity"));
    EXPECT_EQ(key.size(), 32u);

    // Running keygen again in the same folder gives status 1 with the message on standard error,
    // and nothing on standard output.
    r = run(cfg, {"keygen"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "identity exists or cannot be created\n");
    r = run(cfg, {"--json", "keygen"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_object("identity-create-failed", "identity exists or cannot be created"));
    // The key bytes are compared with the first read to show that the failed runs did not rewrite
    // the file.
    EXPECT_EQ(read_file(cfg.file("identity")), key);

    // whoami shows the same id for that key.
    r = run(cfg, {"-y", "whoami"});
    // "NICK -" is what whoami prints while no nickname is registered.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, id + "\nNICK -\n");

    temp_dir other;
    r = run(other, {"--json", "keygen"});
    EXPECT_EQ(r.status, 0);
    const std::string head = "{\"schema\":1,\"type\":\"result\",\"id\":\"";
    // The expected length is the head, the 64-character id, and the three closing characters: a
    // quote, a brace and a line feed.
    ASSERT_EQ(r.out.size(), head.size() + 64 + 3) << r.out;
    std::string other_id = r.out.substr(head.size(), 64);
    EXPECT_EQ(r.out, head + other_id + "\"}\n");
    EXPECT_TRUE(is_public_id(other_id));
    // A second folder gets a different id, so keys are not reused between configuration folders.
    EXPECT_NE(other_id, id);

    // Arguments are refused before anything is created.
    temp_dir third;
    r = run(third, {"keygen", "now"});
    // Status 2 with no output at all marks a usage error; the stat failure then shows that no
    // identity file was written.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out + r.err, "");
    struct stat st;
    EXPECT_NE(stat(third.file("identity").c_str(), &st), 0);
}

TEST_F(Identity, WithoutIdentityNothingConnects) {
    temp_dir cfg;
    run_result r = run(cfg, {"-y", "whoami"});
    // A missing identity is reported before any server contact, so known_servers is never created.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "run vendle keygen first\n");
    r = run(cfg, {"--json", "-y", "whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_object("identity-missing", "run vendle keygen first"));
    EXPECT_EQ(r.err, "");
    struct stat st;
    EXPECT_NE(stat(cfg.file("known_servers").c_str(), &st), 0);
}

TEST_F(Identity, TrustPromptDeclines) {
    temp_dir cfg;
    keygen(cfg);
    // Each of these answers is declined: end of input, "n", "N", an empty line, a leading space
    // before "y", "no" and "ja". Only a "y" or "yes" at the very start is accepted, as the next
    // test shows.
    for (const char *answer : {"", "n\n", "N\n", "\n", " y\n", "no\n", "ja\n"}) {
        run_result r = run(cfg, {"whoami"}, answer);
        EXPECT_EQ(r.status, 1) << answer;
        EXPECT_EQ(r.out, "") << answer;
        EXPECT_EQ(r.err, prompt() + UNTRUSTED) << answer;
    }
    struct stat st;
    // After all seven declines, no pin file exists. Its content is printed only to help diagnose a
    // failure.
    EXPECT_NE(stat(cfg.file("known_servers").c_str(), &st), 0) << read_file(cfg.file("known_servers"));
}

TEST_F(Identity, TrustPromptAcceptsAndPins) {
    // Each answer gets a fresh folder and identity, so every run meets the server for the first
    // time. A bare "y" with no line feed and a long line that begins with "yes" are both accepted.
    for (const std::string answer : {"y\n", "Y\n", "yes\n", "y", "yes, this is the server I started a moment ago\n"}) {
        temp_dir cfg;
        std::string id = keygen(cfg);
        run_result r = run(cfg, {"whoami"}, answer);
        EXPECT_EQ(r.status, 0) << answer << r.err;
        EXPECT_EQ(r.err, prompt()) << answer;
        EXPECT_EQ(r.out, id + "\nNICK -\n") << answer;
        // Accepting writes the server's fingerprint into known_servers.
        EXPECT_NE(read_file(cfg.file("known_servers")).find(srv_.fingerprint()), std::string::npos);

        // Pinned: no prompt, and standard input is not read.
        r = run(cfg, {"whoami"});
        EXPECT_EQ(r.status, 0) << answer << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Identity, TofuPinsWithoutAsking) {
    temp_dir cfg;
    std::string id = keygen(cfg);
    // The "n" on standard input is ignored because --tofu never asks.
    run_result r = run(cfg, {"--tofu", "whoami"}, "n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, id + "\nNICK -\n");
    // The pin file holds one line: the address, a space, the fingerprint and a line feed.
    EXPECT_EQ(read_file(cfg.file("known_servers")), srv_.address() + " " + srv_.fingerprint() + "\n");
    r = run(cfg, {"--json", "whoami"});
    EXPECT_EQ(r.status, 0) << r.err;
    // In machine mode, whoami returns a result object; the nickname is "-" because none is
    // registered.
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"result\",\"id\":\"" + id + "\",\"nickname\":\"-\"}\n");
}

TEST_F(Identity, MachineModeRefusesAnUnpinnedServerWithoutReadingInput) {
    temp_dir cfg;
    keygen(cfg);
    run_options opt;
    opt.env = {{"VENDLE_CONFIG", cfg.path()}, {"VENDLE_HOST", srv_.address()}};
    // timeout_ms bounds the run, so timed_out being false shows that the tool refused without
    // waiting on input.
    opt.close_input = false;  // reading standard input would wait until the time limit
    opt.timeout_ms = 10000;
    run_result r = run_command({VENDLE_BIN, "--json", "whoami"}, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    // Machine mode never prompts: an unpinned server gives the server-untrusted object and status
    // 1, and no pin is written.
    EXPECT_EQ(r.out, error_object("server-untrusted", "server fingerprint is not trusted"));
    EXPECT_EQ(r.err, "");
    struct stat st;
    EXPECT_NE(stat(cfg.file("known_servers").c_str(), &st), 0);
}

TEST_F(Identity, RegisterAndShowNickname) {
    temp_dir cfg;
    std::string id = keygen(cfg);
    // A nickname containing a space is passed as one argument and stored whole.
    run_result r = run(cfg, {"-y", "whoami", "--register", "alice smith"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, id + "\nNICK alice smith\n");
    r = run(cfg, {"--json", "whoami"});
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"result\",\"id\":\"" + id + "\",\"nickname\":\"alice smith\"}\n");

    // 64 bytes are sent; 65 are refused after connecting, like any other wrong form.
    const std::string nick64(64, 'n');
    r = run(cfg, {"--json", "whoami", "--register", nick64});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"schema\":1,\"type\":\"result\",\"id\":\"" + id + "\",\"nickname\":\"" + nick64 + "\"}\n");
    // Each malformed whoami form must give status 2. Human mode prints nothing, and machine mode
    // prints only the invalid-argument object. The last argument labels a failing case.
    struct {
        std::vector<std::string> args;
    } wrong[] = {
        {{"whoami", "--register", nick64 + "n"}},
        {{"whoami", "--register", "two\nlines"}},
        {{"whoami", "--register"}},
        {{"whoami", "--register", "a", "b"}},
        {{"whoami", "--nick", "a"}},
        {{"whoami", "me"}},
    };
    for (const auto &w : wrong) {
        r = run(cfg, w.args);
        EXPECT_EQ(r.status, 2) << w.args.back();
        EXPECT_EQ(r.out + r.err, "") << w.args.back();
        std::vector<std::string> json = w.args;
        json.insert(json.begin(), "--json");
        r = run(cfg, json);
        EXPECT_EQ(r.status, 2) << w.args.back();
        EXPECT_EQ(r.out, error_object("invalid-argument", "invalid command arguments"));
    }

    // A nickname the server refuses: its error line, status 1.
    r = run(cfg, {"whoami", "--register", "-"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.out.rfind(id + "\nERR bad-nick", 0), 0u) << r.out;
    r = run(cfg, {"--json", "whoami", "--register", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("{\"schema\":1,\"type\":\"error\",\"code\":\"bad-nick\",\"message\":", 0), 0u) << r.out;
    // Machine mode prints exactly one line, the server's error object, and no separate id line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// Sends one request line as the identity of cfg, in this process, and returns the
// reply (the server must be pinned there already).
std::string request_as(const temp_dir &cfg, const server_process &srv, const std::string &line) {
    // VENDLE_CONFIG is set in this process so that cfg_identity_load picks up the key of cfg
    // rather than some other folder.
    setenv("VENDLE_CONFIG", cfg.path().c_str(), 1);
    crypto_secret<CFG_IDENTITY_LEN> key;
    EXPECT_EQ(cfg_identity_load(key.data()), 0);
    auto c = std::make_unique<net_conn>();
    char err[NET_ERR_SIZE] = "";
    // The test connects straight to the server's port through the library, so no tool process and
    // no trust prompt are involved.
    EXPECT_EQ(net_connect(c.get(), "127.0.0.1", srv.port(), key.data(), 0, err, sizeof err), NET_OK) << err;
    char reply[512] = "";
    EXPECT_EQ(net_send_line(c.get(), (line + "\n").c_str()), 0);
    // The comparisons with "OK" in the tests rely on the reply coming back without its line
    // ending.
    EXPECT_EQ(net_read_line(c.get(), reply, sizeof reply), 0);
    net_close(c.get());
    // The variable is removed again so that later in-process code does not inherit cfg's folder.
    unsetenv("VENDLE_CONFIG");
    return reply;
}

TEST_F(Identity, AsSelectsADelegatedIdentityOrStops) {
    temp_dir owner_cfg, delegate_cfg, stranger_cfg;
    std::string owner = registered(owner_cfg, "owner");
    std::string delegate = registered(delegate_cfg, "helper");
    registered(stranger_cfg, "stranger");
    // The owner grants the delegate read and write rights. The same DELEGATE line with "none"
    // later revokes them.
    ASSERT_EQ(request_as(owner_cfg, srv_, "DELEGATE " + delegate + " read,write"), "OK");

    // Accepted: the command acts as the owner.
    run_result r = run(delegate_cfg, {"--as", owner, "whoami"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With --as, whoami reports the owner's id and nickname even though the delegate logged in.
    EXPECT_EQ(r.out, owner + "\nNICK owner\n");
    EXPECT_EQ(r.err, "");

    // Refused: stop, and send nothing under the login identity.
    r = run(stranger_cfg, {"--as", owner, "whoami", "--register", "taken-over"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("identity selection failed: ERR forbidden", 0), 0u) << r.err;
    // The refusal is a single line on standard error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    r = run(stranger_cfg, {"whoami"});
    // The stranger's nickname is still "stranger", so the refused --register was never sent under
    // the login identity.
    EXPECT_NE(r.out.find("\nNICK stranger\n"), std::string::npos) << r.out;

    // The same in machine mode, with the options in any order in front of the command:
    // -y pins the server (the first contact of these folders with it is above, so use
    // fresh pins), AS goes first, and a refusal is the server's own error object.
    EXPECT_EQ(remove(delegate_cfg.file("known_servers").c_str()), 0);
    EXPECT_EQ(remove(stranger_cfg.file("known_servers").c_str()), 0);
    // --json placed after --as must still select machine mode.
    r = run(delegate_cfg, {"-y", "--as", owner, "--json", "rooms"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first room object carries the owner's id and nickname, which shows the listing ran as
    // the owner; the last line is the end object.
    EXPECT_EQ(r.out.rfind("{\"schema\":1,\"type\":\"room\",\"id\":\"" + owner + "\",\"nickname\":\"owner\"}\n", 0), 0u)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("{\"schema\":1,\"type\":\"end\"}\n")) << r.out;
    // -y placed after --as must still pin the server.
    r = run(stranger_cfg, {"--as", owner, "-y", "--json", "rooms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("{\"schema\":1,\"type\":\"error\",\"code\":\"forbidden\",\"message\":", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;

    // Revoked: refused again.
    ASSERT_EQ(request_as(owner_cfg, srv_, "DELEGATE " + delegate + " none"), "OK");
    r = run(delegate_cfg, {"--as", owner, "whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("identity selection failed: ERR forbidden", 0), 0u) << r.err;
}

TEST_F(Identity, ChangedServerKeyIsRefused) {
    temp_dir cfg;
    keygen(cfg);
    // The first connection pins the real server's key.
    ASSERT_EQ(run(cfg, {"-y", "whoami"}).status, 0);
    std::string pinned = srv_.fingerprint();
    // The port is kept so the impostor can listen on the same address after the first server
    // stops.
    int port = srv_.port();
    srv_.stop();

    server_process impostor;  // same address, another key
    ASSERT_TRUE(impostor.start(port));
    ASSERT_NE(impostor.fingerprint(), pinned);
    // The exact refusal text is a multi-line message; it names both fingerprints and points to
    // known_servers.
    const std::string text = "SERVER FINGERPRINT CHANGED for 127.0.0.1:" + std::to_string(port) +
                             "\n  pinned: " + pinned + "\n  got:    " + impostor.fingerprint() +
                             "\n  refusing to connect (possible MITM). Remove the pin in known_servers to re-trust.";
    // Neither the prompt nor -y overrides a pin.
    for (const auto &args : std::vector<std::vector<std::string>>{{"whoami"}, {"--tofu", "whoami"}}) {
        // The "y" on standard input must not matter: no prompt is shown for a changed key.
        run_result r = run(cfg, args, "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vendle: " + text + "\n");
    }
    std::string escaped = text;
    for (size_t at; (at = escaped.find('\n')) != std::string::npos;) escaped.replace(at, 1, "\\u000a");
    run_result r = run(cfg, {"--json", "-y", "whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_object("server-key-changed", escaped));
    // The refusal leaves the original pin in place.
    EXPECT_NE(read_file(cfg.file("known_servers")).find(pinned), std::string::npos);
}

TEST_F(Identity, NoServerIsANetworkError) {
    temp_dir cfg;
    keygen(cfg);
    // The port of the stopped server is reused, so nothing listens at that address any more.
    int port = srv_.port();
    srv_.stop();
    std::string address = "127.0.0.1:" + std::to_string(port);
    run_result r = vendle(cfg, address, {"-y", "whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vendle: cannot connect to " + address + "\n");
    r = vendle(cfg, address, {"--json", "-y", "whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_object("network-error", "cannot connect to " + address));
}

// Scripted servers: replies the reference server never gives.

// Greets, then answers the first line with reply (closes at once when reply is
// empty) and records every line it got.
struct scripted {
    // r_ is declared last, so it is constructed after reply_, mu_ and lines_ exist, and the
    // handler it starts can use them.
    explicit scripted(std::string reply)
        : reply_(std::move(reply)), r_([this](responder_conn &c) {
              if (!responder_handshake(c) || !responder_greet(c, "-")) return;
              std::string line;
              // The handler runs while the test thread may call lines(), so every push happens
              // under mu_.
              if (!responder_read_line(c, &line)) return;
              {
                  std::lock_guard<std::mutex> lock(mu_);
                  lines_.push_back(line);
              }
              if (reply_.empty()) return;
              responder_send_line(c, reply_);
              // After the reply, every further line is recorded until the client disconnects, so a
              // test can see anything sent after the reply.
              while (responder_read_line(c, &line)) {
                  std::lock_guard<std::mutex> lock(mu_);
                  lines_.push_back(line);
              }
          }) {}
    std::string address() const { return "127.0.0.1:" + std::to_string(r_.port()); }
    // Returns a copy taken under the lock, so the caller never shares the vector with the handler.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    std::string reply_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    responder r_;
};

TEST(IdentityScripted, AsAnsweredWithAnythingButOkStops) {
    temp_dir cfg;
    keygen(cfg);
    // Any 64-character id works here, because the scripted server never checks it.
    const std::string id(64, 'c');
    {
        scripted s("OK then");
        run_result r = vendle(cfg, s.address(), {"-y", "--as", id, "whoami"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // A reply that only begins with "OK" counts as a refusal, and the reply text is shown as
        // it arrived.
        EXPECT_EQ(r.err, "identity selection failed: OK then\n");
        // Only the AS line reached the server; whoami was not sent after the refusal.
        EXPECT_EQ(s.lines(), std::vector<std::string>{"AS " + id});
    }
    {
        scripted s("");  // the connection ends instead of a reply
        run_result r = vendle(cfg, s.address(), {"-y", "--as", id, "whoami"});
        EXPECT_EQ(r.status, 1);
        // When the connection closes with no reply, the message shows the AS request line itself.
        EXPECT_EQ(r.err, "identity selection failed: AS " + id + "\n");
    }
}

TEST(IdentityScripted, LostConnectionEndsMachineRunWithOneErrorObject) {
    temp_dir cfg;
    keygen(cfg);
    scripted s("");
    run_result r = vendle(cfg, s.address(), {"--json", "-y", "whoami"});
    EXPECT_EQ(r.status, 1);
    // The connection closes right after the WHOAMI request, so machine mode reports one
    // network-error object with status 1.
    EXPECT_EQ(r.out, error_object("network-error", "operation failed or connection closed"));
    EXPECT_EQ(s.lines(), std::vector<std::string>{"WHOAMI"});
}

// connect_client in machine mode, in this process: the --as selection is set once
// for the life of a process, so every case here runs with it.
TEST(IdentityInProcess, MachineModeSelection) {
    server_process srv;
    ASSERT_TRUE(srv.start());
    temp_dir owner_cfg, stranger_cfg;
    std::string owner = keygen(owner_cfg);
    // The owner registers "boss" so that the real server knows this identity.
    ASSERT_EQ(vendle(owner_cfg, srv.address(), {"-y", "whoami", "--register", "boss"}).status, 0);
    keygen(stranger_cfg);
    ASSERT_EQ(vendle(stranger_cfg, srv.address(), {"-y", "whoami", "--register", "nobody"}).status, 0);

    // Machine output is redirected into this temporary file so that each step can inspect exactly
    // what was written.
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    machine_test_output(out);
    // Flushes, reads everything written so far, then rewinds and truncates, so the next call sees
    // only newer output.
    auto take = [out] {
        fflush(out);
        rewind(out);
        std::string s;
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
        rewind(out);
        EXPECT_EQ(ftruncate(fileno(out), 0), 0);
        return s;
    };
    // Sets machine mode, pinning without a prompt, and the --as target once; every connect_client
    // call below runs under these settings.
    vendle_machine = 1;
    vendle_cli_set_tofu(1);
    ASSERT_EQ(vendle_cli_set_as(owner.c_str()), 0);
    setenv("VENDLE_CONFIG", stranger_cfg.path().c_str(), 1);
    auto c = std::make_unique<net_conn>();
    char acting[CLI_ID_BUF];

    // The server's refusal becomes its own error object.
    setenv("VENDLE_HOST", srv.address().c_str(), 1);
    // The real server refuses the stranger acting as the owner. connect_client returns -1, leaves
    // the socket at -1, and writes the server's forbidden object.
    EXPECT_EQ(connect_client(c.get(), acting), -1);
    EXPECT_EQ(c->sock, -1);
    std::string got = take();
    EXPECT_EQ(got.rfind("{\"schema\":1,\"type\":\"error\",\"code\":\"forbidden\",\"message\":", 0), 0u) << got;

    {
        scripted s("OK then");
        setenv("VENDLE_HOST", s.address().c_str(), 1);
        EXPECT_EQ(connect_client(c.get(), acting), -1);
        // The same "OK then" reply that the human test shows verbatim becomes a fixed
        // identity-selection-failed object in machine mode.
        EXPECT_EQ(take(), error_object("identity-selection-failed", "AS did not return OK"));
    }
    {
        scripted s("OK");
        setenv("VENDLE_HOST", s.address().c_str(), 1);
        ASSERT_EQ(connect_client(c.get(), acting), 0);
        // On success, acting holds the selected owner id, and nothing is written to the output.
        EXPECT_EQ(std::string(acting), owner);
        EXPECT_EQ(take(), "");
        net_close(c.get());
    }

    // Machine output, machine mode and the environment are put back so that later tests in this
    // binary start from the defaults.
    machine_test_output(nullptr);
    machine_test_reset();
    vendle_machine = 0;
    unsetenv("VENDLE_CONFIG");
    unsetenv("VENDLE_HOST");
    fclose(out);
}

}  // namespace
