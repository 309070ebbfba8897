// Settings files, server choice, pins, identity and the settings lock.
#include "config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Saves an environment variable and puts it back when the test ends.
struct env_guard {
    std::string name;
    // An empty optional means the variable was unset at construction, so the destructor removes it
    // rather than setting it to an empty string; a variable that was set but empty is kept as ""
    // and restored as "".
    std::optional<std::string> old;
    explicit env_guard(const char *n) : name(n) {
        if (const char *v = std::getenv(n)) old = v;
    }
    ~env_guard() {
        // The overwrite flag 1 is needed because the test may have changed the variable since
        // construction.
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

// Each test gets a fresh configuration directory in $VENDLE_CONFIG.
class Config : public ::testing::Test {
protected:
    // Members are built before SetUp and destroyed after TearDown. Every variable a test touches
    // therefore returns to its earlier value, even when an ASSERT ends the test early.
    env_guard g_config{"VENDLE_CONFIG"}, g_home{"HOME"}, g_profile{"USERPROFILE"},
        g_host{"VENDLE_HOST"};
    // root is the unique directory made by mkdtemp. dir sits one level below it and SetUp does not
    // create it, so tests can check that the code under test makes it.
    fs::path root, dir;

    void SetUp() override {
        // mkdtemp rewrites the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/vendle_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root / "cfg";
        setenv("VENDLE_CONFIG", dir.c_str(), 1);
        // Unsetting the host override makes server lookups see only the config file, unless a case
        // sets the variable itself.
        unsetenv("VENDLE_HOST");
    }
    void TearDown() override {
        std::error_code ec;
        // Owner permissions are restored first because a test may stop while dir is read-only, and
        // remove_all could not then delete its entries. The error_code keeps a missing dir from
        // throwing.
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    void write(const char *name, const std::string &text) {
        fs::create_directories(dir);
        // Binary mode keeps zero bytes and CR bytes exactly as given. The temporary stream closes
        // at the end of the statement, so the data is on disk before the call under test reads it.
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    std::string read(const char *name) {
        std::ifstream in(dir / name, std::ios::binary);
        // A missing file leaves the stream failed, so this returns an empty string rather than
        // throwing.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string get(const char *key) {
        char buf[CFG_KV_FIELD];
        return cfg_get(key, buf, sizeof buf) == 0 ? std::string(buf) : std::string("<none>");
    }
};

TEST_F(Config, DirectoryResolution) {
    // VENDLE_CONFIG wins and is created one level deep.
    char out[CFG_PATH_MAX];
    ASSERT_EQ(cfg_dir(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir.string());
    EXPECT_TRUE(fs::is_directory(dir));
    // The directory is expected to be created with mode 0700, owner access only.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // Empty VENDLE_CONFIG falls back to HOME, then USERPROFILE.
    setenv("VENDLE_CONFIG", "", 1);
    setenv("HOME", root.c_str(), 1);
    // HOME is set, so it must win even though USERPROFILE points at a path that does not exist.
    setenv("USERPROFILE", "/nonexistent", 1);
    ASSERT_EQ(cfg_dir(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), (root / ".vendle").string());
    unsetenv("HOME");
    setenv("USERPROFILE", (root / "p").c_str(), 1);
    // The parent is made by hand because only the last ".vendle" level is created.
    fs::create_directories(root / "p");
    ASSERT_EQ(cfg_dir(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), (root / "p" / ".vendle").string());
    unsetenv("USERPROFILE");
    // With all three variables unset or empty, there is no base directory and the call reports -1.
    EXPECT_EQ(cfg_dir(out, sizeof out), -1);

    // Too long for the buffer.
    setenv("VENDLE_CONFIG", std::string(1100, 'a').c_str(), 1);
    EXPECT_EQ(cfg_dir(out, sizeof out), -1);
    setenv("VENDLE_CONFIG", (root / "abc").c_str(), 1);
    char small[8];
    // The root path alone is longer than 8 bytes, so a valid setting still fails rather than being
    // cut to fit.
    EXPECT_EQ(cfg_dir(small, sizeof small), -1);
}

TEST_F(Config, MissingParentMakesEverythingFail) {
    setenv("VENDLE_CONFIG", (root / "no" / "such").c_str(), 1);
    char buf[CFG_KV_FIELD];
    EXPECT_EQ(cfg_get("host", buf, sizeof buf), -1);
    EXPECT_EQ(cfg_set("host", "x"), -1);
    char host[CFG_HOST_MAX];
    int port = 0;
    cfg_server(host, sizeof host, &port);
    EXPECT_STREQ(host, CFG_DEFAULT_HOST);
    EXPECT_EQ(port, CFG_DEFAULT_PORT);
    char fp[CFG_FP_LEN + 1];
    // An unreachable pin file reads as "no pin" (0), not as an error (-1).
    EXPECT_EQ(cfg_known_server_get("a:1", fp), 0);
    EXPECT_EQ(cfg_known_server_set("a:1", "ff"), -1);
    uint8_t key[32] = {1};
    EXPECT_EQ(cfg_identity_create(key), -1);
    EXPECT_EQ(cfg_identity_load(key), -1);
    EXPECT_FALSE(fs::exists(root / "no"));
}

TEST_F(Config, TokenRules) {
    // Tokens hold at most 127 bytes. The 131-byte token splits into key127 and "REST", which pair
    // up, and the lone "v" after them is dropped as unpaired.
    const std::string key127(127, 'k'), long_tok = key127 + "REST";
    struct {
        const char *name;
        std::string file;
        const char *key;
        const char *want;
    } cases[] = {
        {"simple", "a 1\nb 2\n", "b", "2"},
        {"first pair wins", "a 1\na 2\n", "a", "1"},
        {"case sensitive", "A 1\n", "a", "<none>"},
        {"blank lines and tabs", "\n\n a\t1 \r\n\nb   2", "b", "2"},
        {"single token pairs across lines", "a\n1 b 2\n", "a", "1"},
        {"single token shifts later pairs", "a\n1 b 2\n", "b", "2"},
        {"long token cut", long_tok + " v\n", key127.c_str(), "REST"},
        {"remainder of long token is next", long_tok + " v\n", "v", "<none>"},
        {"final unpaired token ignored", "a 1\nb\n", "b", "<none>"},
        {"pairs before final token kept", "a 1\nb\n", "a", "1"},
        {"no trailing newline", "a 1", "a", "1"},
        {"empty file", "", "a", "<none>"},
        {"binary junk", std::string("\x01\xff\x00 zz\x7f q", 10), "\x01\xff", "zz\x7f"},
    };
    // Every case overwrites the same file, and its name is printed on failure.
    for (auto &c : cases) {
        write("config", c.file);
        EXPECT_EQ(get(c.key), c.want) << c.name;
    }
}

TEST_F(Config, ValueCutToBuffer) {
    write("config", "k abcdef\n");
    char small[4];
    // A 4-byte buffer holds 3 characters plus the terminator, so "abcdef" comes back as "abc" and
    // the call still reports success.
    ASSERT_EQ(cfg_get("k", small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
}

TEST_F(Config, SetKeepsOrderAndChangesFirstOnly) {
    write("config", "a 1\nb 2\na 3\n");
    ASSERT_EQ(cfg_set("a", "x"), 0);
    // Only the first "a" changes. The later duplicate stays, and the line order is kept.
    EXPECT_EQ(read("config"), "a x\nb 2\na 3\n");
    ASSERT_EQ(cfg_set("c", "4"), 0);
    EXPECT_EQ(read("config"), "a x\nb 2\na 3\nc 4\n");
    // The temporary file is checked to be gone after a successful set.
    EXPECT_FALSE(fs::exists(dir / "config.tmp"));

    // A fresh directory gets a new file.
    fs::remove(dir / "config");
    ASSERT_EQ(cfg_set("nick", "bob"), 0);
    EXPECT_EQ(read("config"), "nick bob\n");
}

TEST_F(Config, SetRefusesTextThatWouldNotReadBack) {
    write("config", "a 1\n");
    const std::string key127(127, 'k'), key128(128, 'k');
    struct {
        std::string key, value;
        int want;
    } cases[] = {
        {"nick", "two words", -1}, {"ni ck", "x", -1},      {"nick", "tab\there", -1},
        {"nick", "nl\n", -1},      {"nick", "bell\a", -1},  {"nick", "del\x7f", -1},
        {"", "x", -1},             {"nick", "", -1},        {key128, "x", -1},
        {key127, "x", 0},          {"nick", "h\xc3\xa9llo", 0},
    };
    for (auto &c : cases) {
        std::string before = read("config");
        EXPECT_EQ(cfg_set(c.key.c_str(), c.value.c_str()), c.want) << c.key << "=" << c.value;
        // A refused set must leave the file byte for byte as it was.
        if (c.want != 0) {
            EXPECT_EQ(read("config"), before);
        }
    }
    EXPECT_EQ(get(key127.c_str()), "x");

    // Values are cut to 127 bytes, not refused.
    ASSERT_EQ(cfg_set("long", std::string(200, 'v').c_str()), 0);
    EXPECT_EQ(get("long"), std::string(127, 'v'));
}

TEST_F(Config, CapOf256Pairs) {
    std::string file;
    for (int i = 0; i < 256; ++i) file += "k" + std::to_string(i) + " v\n";
    write("config", file);
    // The file already holds 256 pairs, so a 257th key is refused and the file is left unchanged.
    EXPECT_EQ(cfg_set("k256", "v"), -1);
    EXPECT_EQ(read("config"), file);
    // Replacing an existing pair, whether the last or the first, does not add to the count, so it
    // still succeeds.
    ASSERT_EQ(cfg_set("k255", "new"), 0);
    EXPECT_EQ(get("k255"), "new");
    ASSERT_EQ(cfg_set("k0", "new"), 0);
    EXPECT_EQ(get("k0"), "new");

    // Pairs after the 256th are not read.
    write("config", file + "extra 1\n");
    EXPECT_EQ(get("extra"), "<none>");
    EXPECT_EQ(get("k255"), "v");
}

// A token that begins with a NUL byte reads as an empty text. Written back as it
// is, it would vanish and pair every later pin with the wrong value: the rewrite
// leaves that pair out and keeps the others as they were.
TEST_F(Config, RewriteDropsPairsThatReadAsEmpty) {
    const std::string fp_b(64, 'b'), fp_c(64, 'c');
    // The first part is given an explicit length so its zero bytes stay in the file. a:1 gets a
    // value that starts with a zero byte, and the last pair starts with one.
    write("known_servers", std::string("a:1 \0\nb:2 ", 10) + fp_b + "\n" + std::string("\0x y\n", 5));
    ASSERT_EQ(cfg_known_server_set("c:3", fp_c.c_str()), 0);
    // Both pairs that read as empty are gone, b:2 is kept as it was, and c:3 is appended.
    EXPECT_EQ(read("known_servers"), "b:2 " + fp_b + "\nc:3 " + fp_c + "\n");
    char out[CFG_FP_LEN + 1];
    ASSERT_EQ(cfg_known_server_get("b:2", out), 1);
    EXPECT_EQ(std::string(out), fp_b);
}

TEST_F(Config, UnreadableFilesNeverCrashNorGetReplaced) {
    // config is a directory: reads see nothing, writes fail.
    fs::create_directories(dir / "config");
    // A directory named config reads as having no pairs, and a write to that name fails.
    EXPECT_EQ(get("a"), "<none>");
    EXPECT_EQ(cfg_set("a", "1"), -1);
    fs::remove(dir / "config");

    // Root ignores permission bits, so the unreadable-file checks would not fail as expected and
    // are skipped.
    if (geteuid() != 0) {
        write("config", "a 1\n");
        fs::permissions(dir / "config", fs::perms::none);
        EXPECT_EQ(get("a"), "<none>");
        // Rewriting from an empty view would lose the unreadable pairs.
        EXPECT_EQ(cfg_set("b", "2"), -1);
        fs::permissions(dir / "config", fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read("config"), "a 1\n");

        // A directory that cannot take a temporary file fails the write, old file intact.
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        // With dir read-only, the set is expected to fail and leave the old file as it was.
        EXPECT_EQ(cfg_set("a", "2"), -1);
        fs::permissions(dir, fs::perms::owner_all);
        EXPECT_EQ(read("config"), "a 1\n");
    }
}

TEST_F(Config, ServerChoice) {
    struct {
        const char *name;
        const char *config;  // nullptr: no file
        const char *env;     // nullptr: unset
        const char *host;
        // The cases cover several rules: "12ab" yields its leading digits (12) and "abc" yields 0.
        // The legacy host is redirected to the default only with no port or port 4222. The
        // environment value splits at its last colon, so "a:b:7" gives host "a:b" and port 7. An
        // empty environment value counts as unset, and any environment host turns the legacy
        // redirect off.
        int port;
    } cases[] = {
        {"defaults", nullptr, nullptr, CFG_DEFAULT_HOST, 4222},
        {"configured", "host example.org\nport 5000\n", nullptr, "example.org", 5000},
        {"port digits only", "port 12ab\n", nullptr, CFG_DEFAULT_HOST, 12},
        {"port without digits", "port abc\n", nullptr, CFG_DEFAULT_HOST, 0},
        {"legacy redirected", "host localhost\n", nullptr, CFG_DEFAULT_HOST, 4222},
        {"legacy on 4222 redirected", "host localhost\nport 4222\n", nullptr, CFG_DEFAULT_HOST, 4222},
        {"legacy other port kept", "host localhost\nport 4223\n", nullptr, "localhost", 4223},
        {"env host and port", nullptr, "h.example:5000", "h.example", 5000},
        {"env host keeps config port", "port 6000\n", "h.example", "h.example", 6000},
        {"env host keeps default port", nullptr, "h.example", "h.example", 4222},
        {"env split at last colon", nullptr, "a:b:7", "a:b", 7},
        {"empty env is unset", "host c.example\n", "", "c.example", 4222},
        {"env disables legacy redirect", nullptr, "localhost", "localhost", 4222},
        {"env legacy with port", nullptr, "localhost:4222", "localhost", 4222},
    };
    for (auto &c : cases) {
        fs::remove(dir / "config");
        if (c.config) write("config", c.config);
        if (c.env) setenv("VENDLE_HOST", c.env, 1);
        else unsetenv("VENDLE_HOST");
        char host[CFG_HOST_MAX];
        // The port starts at -1, so a case that never wrote it would fail to match.
        int port = -1;
        cfg_server(host, sizeof host, &port);
        EXPECT_STREQ(host, c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
    }
    // The host is cut to the caller's buffer.
    setenv("VENDLE_HOST", "abcdefgh:1", 1);
    char small[4];
    int port = 0;
    cfg_server(small, sizeof small, &port);
    // "abcdefgh" is cut to "abc" to fit 4 bytes, and the port after the colon is still read.
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(port, 1);
}

TEST_F(Config, PinsAndCarryOver) {
    const std::string fp_a(64, 'a'), builtin = CFG_BUILTIN_FINGERPRINT;
    const std::string def = std::string(CFG_DEFAULT_HOST) + ":4222";
    const std::string legacy = std::string(CFG_LEGACY_HOST) + ":4222";
    char out[CFG_FP_LEN + 1];

    EXPECT_EQ(cfg_known_server_get("x:1", out), 0);
    ASSERT_EQ(cfg_known_server_set("x:1", fp_a.c_str()), 0);
    ASSERT_EQ(cfg_known_server_get("x:1", out), 1);
    EXPECT_EQ(std::string(out), fp_a);
    // Pin keys are case-sensitive.
    EXPECT_EQ(cfg_known_server_get("X:1", out), 0);

    // Values are copied at most 64 characters.
    write("known_servers", "y:1 " + std::string(100, 'b') + "\n");
    ASSERT_EQ(cfg_known_server_get("y:1", out), 1);
    EXPECT_EQ(std::string(out), std::string(64, 'b'));

    struct {
        const char *name;
        std::string file, lookup;
        const char *want;  // nullptr: no pin
    } cases[] = {
        {"legacy builtin carries over", legacy + " " + builtin + "\n", def, builtin.c_str()},
        {"legacy other value does not", legacy + " " + fp_a + "\n", def, nullptr},
        {"other port never carries over", legacy + " " + builtin + "\n",
         std::string(CFG_DEFAULT_HOST) + ":4223", nullptr},
        {"legacy on other port does not", std::string(CFG_LEGACY_HOST) + ":4223 " + builtin + "\n",
         def, nullptr},
        {"any legacy pair counts", legacy + " " + fp_a + "\n" + legacy + " " + builtin + "\n", def,
         builtin.c_str()},
        {"own pin wins", legacy + " " + builtin + "\n" + def + " " + fp_a + "\n", def, fp_a.c_str()},
    };
    for (auto &c : cases) {
        write("known_servers", c.file);
        int r = cfg_known_server_get(c.lookup.c_str(), out);
        EXPECT_EQ(r, c.want ? 1 : 0) << c.name;
        if (c.want) {
            EXPECT_STREQ(out, c.want) << c.name;
        }
        // Carry-over happens only on read: the file must stay byte-identical.
        EXPECT_EQ(read("known_servers"), c.file) << c.name << ": carry-over writes nothing";
    }

    // A pin key too long to store is refused rather than stored cut.
    std::string long_key = std::string(200, 'h') + ":4222";
    EXPECT_EQ(cfg_known_server_set(long_key.c_str(), fp_a.c_str()), -1);
}

TEST_F(Config, IdentityCreateAndLoad) {
    uint8_t key[32], got[32];
    // Each byte is i*7+1 (1, 8, 15, ...), so a shifted or partial copy would fail the memcmp.
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
    EXPECT_EQ(cfg_identity_load(got), -1);
    ASSERT_EQ(cfg_identity_create(key), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "identity").c_str(), &st), 0);
    // The identity file has mode 0600 and holds exactly the 32 key bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(cfg_identity_load(got), 0);
    EXPECT_EQ(std::memcmp(got, key, 32), 0);

    // Never overwritten.
    uint8_t other[32] = {9};
    // Create refuses to replace an existing identity, even with a different key.
    EXPECT_EQ(cfg_identity_create(other), -1);
    ASSERT_EQ(cfg_identity_load(got), 0);
    EXPECT_EQ(std::memcmp(got, key, 32), 0);

    // Short files fail; longer ones give their first 32 bytes.
    write("identity", std::string(31, 'x'));
    // Fewer than 32 bytes fails the load, while 40 bytes load as their first 32.
    EXPECT_EQ(cfg_identity_load(got), -1);
    write("identity", std::string(32, 'y') + std::string(8, 'z'));
    ASSERT_EQ(cfg_identity_load(got), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 32), std::string(32, 'y'));

    EXPECT_EQ(cfg_identity_create(key), -1);
    EXPECT_EQ(read("identity").size(), 40u);
}

TEST_F(Config, PartlyWrittenIdentityIsRemoved) {
    char d[CFG_PATH_MAX];
    // The directory is made in the parent so the child tests only the identity write.
    ASSERT_EQ(cfg_dir(d, sizeof d), 0);
    // A child whose file size limit stops the write after 10 bytes.
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        // Ignoring SIGXFSZ makes the write past the limit fail with an error rather than kill the
        // child, so create can report -1.
        signal(SIGXFSZ, SIG_IGN);
        // The 10-byte limit stops the 32-byte key partway through.
        struct rlimit lim = {10, 10};
        setrlimit(RLIMIT_FSIZE, &lim);
        uint8_t key[32] = {7};
        // _exit skips the test framework's exit handlers in the child. Status 0 means create
        // reported failure.
        _exit(cfg_identity_create(key) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(dir / "identity"));
    uint8_t key[32] = {7};
    // No partial file remains, so a fresh create succeeds.
    EXPECT_EQ(cfg_identity_create(key), 0);
}

TEST_F(Config, ConcurrentWritersLoseNothing) {
    char d[CFG_PATH_MAX];
    // The directory exists before the fork, so the children do not both try to create it.
    ASSERT_EQ(cfg_dir(d, sizeof d), 0);
    constexpr int per_child = 60;
    pid_t kids[2];
    for (int c = 0; c < 2; ++c) {
        kids[c] = fork();
        ASSERT_GE(kids[c], 0);
        if (kids[c] == 0) {
            int bad = 0;
            for (int i = 0; i < per_child; ++i) {
                std::string k = "p" + std::to_string(c) + "_" + std::to_string(i);
                if (cfg_known_server_set(k.c_str(), "v") != 0) ++bad;
            }
            // A child exits 1 if any of its 60 sets failed.
            _exit(bad == 0 ? 0 : 1);
        }
    }
    for (pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(k, &status, 0), k);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    char out[CFG_FP_LEN + 1];
    int found = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < per_child; ++i) {
            std::string k = "p" + std::to_string(c) + "_" + std::to_string(i);
            found += cfg_known_server_get(k.c_str(), out);
        }
    // Each of the 120 distinct keys returns 1 only if no writer's rewrite dropped a pair added by
    // the other.
    EXPECT_EQ(found, 2 * per_child);
}

}  // namespace
