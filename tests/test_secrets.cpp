// Secrets on disk and in output: the identity file is created owner-only and is
// the only place its key appears; no run of the program prints any part of the
// private key (raw bytes or hex, either case) in either mode, with --debug too,
// nor writes it into any other file; the server keeps its own key the same way.
#include "support/vendled_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vtest;

namespace {

// The parts of a key that must never show: every 8-byte run of the raw key, and
// every 16-digit run of its hex form in lower and upper case.
std::vector<std::string> key_pieces(const std::string &raw) {
    std::vector<std::string> pieces;
    std::string lower = hex(reinterpret_cast<const uint8_t *>(raw.data()), raw.size()), upper = lower;
    for (char &c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (size_t i = 0; i + 8 <= raw.size(); i++) pieces.push_back(raw.substr(i, 8));
    for (size_t i = 0; i + 16 <= lower.size(); i++) {
        pieces.push_back(lower.substr(i, 16));
        pieces.push_back(upper.substr(i, 16));
    }
    return pieces;
}

// Names the first piece of the key found in text, or "".
std::string leak_in(const std::string &text, const std::vector<std::string> &pieces) {
    for (const std::string &p : pieces)
        if (text.find(p) != std::string::npos) return p.size() == 8 ? "raw bytes" : "hex digits " + p;
    return "";
}

mode_t mode_of(const fs::path &p) {
    struct stat sb {};
    if (stat(p.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 07777;
}

TEST(Secrets, IdentityIsOwnerOnlyAndItsKeyNeverShows) {
    Scratch dir;
    Vendled server(dir.data());
    ASSERT_GT(server.port(), 0);
    const std::vector<std::string> env = {"VENDLE_HOST=" + server.addr()};

    run_result kg = run({VENDLE_BIN, "keygen"}, "", env);
    ASSERT_EQ(kg.status, 0) << kg.err;
    const fs::path id_file = dir.cfg() / "identity";
    EXPECT_EQ(mode_of(id_file), mode_t(0600));
    const std::string key = slurp(id_file);
    ASSERT_EQ(key.size(), 32u);
    const std::vector<std::string> pieces = key_pieces(key);
    ASSERT_NE(leak_in("x" + hex(reinterpret_cast<const uint8_t *>(key.data()), 32) + "y", pieces), "");
    const std::string me = kg.out.substr(0, 64);

    // A second keygen refuses and leaves the file alone.
    run_result again = run({VENDLE_BIN, "keygen"}, "", env);
    EXPECT_NE(again.status, 0);
    EXPECT_EQ(slurp(id_file), key);

    std::vector<run_result> runs = {kg, again};
    std::vector<std::string> names = {"keygen", "keygen again"};
    const std::vector<std::vector<std::string>> commands = {
        {"-y", "whoami", "--register", "alice"},
        {"whoami"},
        {"send", me, "hello"},
        {"send", me, "second message"},
        {"read", me, "0"},
        {"read", "--raw", me, "0"},
        {"rooms"},
        {"meta", me},
        {"keygen"},
        {"version"},
        {"send"},          // bad arguments: usage text
        {"nonsense"},
    };
    for (const char *mode : {"", "--json", "--debug"}) {
        for (const auto &cmd : commands) {
            std::vector<std::string> args = {VENDLE_BIN};
            if (*mode) args.push_back(mode);
            args.insert(args.end(), cmd.begin(), cmd.end());
            runs.push_back(run(args, "", env));
            std::string name = mode;
            for (const std::string &a : cmd) name += " " + a;
            names.push_back(name);
        }
    }
    // The commands really ran: a few of them must have succeeded.
    int ok = 0;
    for (size_t i = 0; i < runs.size(); i++) {
        ok += runs[i].status == 0;
        EXPECT_EQ(leak_in(runs[i].out, pieces), "") << names[i] << ": standard output";
        EXPECT_EQ(leak_in(runs[i].err, pieces), "") << names[i] << ": standard error";
    }
    EXPECT_GE(ok, 15);

    // No other file of the configuration directory holds it (cache, pins, settings).
    for (const auto &entry : fs::recursive_directory_iterator(dir.cfg())) {
        if (!entry.is_regular_file() || entry.path() == id_file) continue;
        EXPECT_EQ(leak_in(slurp(entry.path()), pieces), "") << entry.path();
    }
    EXPECT_EQ(mode_of(id_file), mode_t(0600));
}

TEST(Secrets, ServerKeyIsOwnerOnlyAndNeverShows) {
    Scratch dir;
    Child server({VENDLED_BIN, "--port", "0", "--data", dir.data().string()});
    ASSERT_TRUE(server.wait_for_output("fingerprint", 30000)) << server.so_far().err;
    const fs::path key_file = dir.data() / "server.key";
    EXPECT_EQ(mode_of(key_file), mode_t(0600));
    const std::string key = slurp(key_file);
    ASSERT_EQ(key.size(), 32u);
    kill(server.pid(), SIGTERM);
    run_result r = server.finish(10000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(leak_in(r.out + r.err, key_pieces(key)), "") << r.out << r.err;
}

}  // namespace
