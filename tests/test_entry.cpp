// The process entry, run as the real binary: usage texts, global flags, identity
// and trust options, refusals, version, the window start and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace {

const std::string ID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string INVALID =
    "{\"schema\":1,\"type\":\"error\",\"code\":\"invalid-argument\",\"message\":\"invalid command arguments\"}\n";
const std::string VERSION_OBJECT =
    "{\"schema\":1,\"type\":\"result\",\"binary_version\":\"0.2.4\",\"schema_versions\":[1],"
    "\"capabilities\":[\"json-output\",\"follow-offset\",\"no-cache\",\"sent\",\"delegation\"]}\n";

class Entry : public ::testing::Test {
   protected:
    run_result vendle(std::vector<std::string> args, env_list env = {}) {
        args.insert(args.begin(), VENDLE_BIN);
        env.push_back({"VENDLE_CONFIG", cfg_.path()});
        run_options opt;
        opt.env = env;
        return run_command(args, opt);
    }
    // The full usage text, as "--help" prints it.
    std::string full_usage() {
        run_result r = vendle({"--help"});
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
    temp_dir cfg_;
};

int count_lines(const std::string &s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST_F(Entry, ShortUsageWithoutCommand) {
    for (auto args : std::vector<std::vector<std::string>>{{}, {"--debug"}, {"--lua-dev", cfg_.path()}}) {
        run_result r = vendle(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // 446 bytes and the newline printed after them.
        ASSERT_EQ(r.out.size(), 447u);
        EXPECT_EQ(count_lines(r.out), 12);
        EXPECT_EQ(r.out.rfind("vendle - messaging client\n\nusage: vendle <command> [options]\n", 0), 0u);
        EXPECT_NE(r.out.find("\n  vendle send <id> [text...]          send a message\n"), std::string::npos);
        EXPECT_TRUE(r.out.ends_with("\n  vendle --help                      show full help\n"));
    }
}

TEST_F(Entry, FullUsageOnStandardOutputForHelpWords) {
    std::string full = full_usage();
    ASSERT_EQ(full.size(), 1305u);
    EXPECT_EQ(count_lines(full), 24);
    EXPECT_EQ(full.rfind("usage:\n  vendle keygen                        create identity\n", 0), 0u);
    EXPECT_NE(full.find("\n  vendle history                     merge inbox and discovered sent history\n"),
              std::string::npos);
    EXPECT_NE(full.find("\n         -y/--tofu auto-trust new server fingerprint\n"), std::string::npos);
    EXPECT_TRUE(full.ends_with("\n  env:   VENDLE_HOST=host[:port] override server\n"));

    for (auto args : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--json", "-h"}, {"-y", "help"}}) {
        run_result r = vendle(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, full) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST_F(Entry, CommandLinesAndTheirStatus) {
    const std::string full = full_usage();
    const std::string lua_dev = "vendle: --lua-dev requires a directory\n";
    auto unknown = [&](const std::string &word) { return "vendle: unknown command: " + word + "\n" + full; };
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"version"}, 0, "vendle 0.2.4\n", ""},
        {{"--json", "version"}, 0, VERSION_OBJECT, ""},
        {{"-y", "--as", ID, "--tofu", "version"}, 0, "vendle 0.2.4\n", ""},
        {{"version", "now"}, 2, "", unknown("version")},
        {{"--json", "version", "now"}, 2, INVALID, unknown("version")},
        {{"bogus", "x"}, 2, "", unknown("bogus")},
        {{"--json", "bogus"}, 2, INVALID, unknown("bogus")},
        {{"-x"}, 2, "", unknown("-x")},
        {{"Version"}, 2, "", unknown("Version")},
        // Machine mode with nothing to do, and the window with a command.
        {{"--json"}, 2, INVALID, ""},
        {{"--json", "--gui"}, 2, INVALID, ""},
        {{"--gui", "version"}, 2, "", ""},
        {{"--json", "--gui", "version"}, 2, INVALID, ""},
        {{"--lua-dev"}, 2, "", lua_dev},
        {{"--json", "--lua-dev"}, 2, INVALID, lua_dev},
        // Identity and trust options without a command, or with a bad id.
        {{"--as"}, 2, "", ""},
        {{"--as", ID}, 2, "", full},
        {{"--json", "--as", ID}, 2, INVALID, full},
        {{"--as", ID.substr(1), "version"}, 2, "", ""},
        {{"--as", ID + "0", "version"}, 2, "", ""},
        {{"--as", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", "version"}, 2, "", ""},
        {{"--json", "--as", "me", "version"}, 2, INVALID, ""},
        {{"--as", ID, "--as", "me", "version"}, 2, "", ""},
        {{"-y"}, 2, "", full},
        {{"--tofu", "--tofu"}, 2, "", full},
        {{"--json", "-y"}, 2, INVALID, full},
        {{"-y", "--as", ID}, 2, "", full},
        // Commands refused in machine mode; "-h" is not.
        {{"--json", "history"}, 2, INVALID, ""},
        {{"--json", "chat", "room"}, 2, INVALID, ""},
        {{"--json", "help"}, 2, INVALID, ""},
        {{"--json", "--help"}, 2, INVALID, ""},
        // After the command word, "--json" is an argument of the command.
        {{"keygen", "--json"}, 2, "", ""},
        {{"rooms", "--json"}, 2, "", ""},
        // A delegated identity has no whoami in machine mode: refused before connecting,
        // wherever --as, -y and --json stand in front of the command.
        {{"-y", "--as", ID, "--json", "whoami"}, 2, INVALID, ""},
        {{"--as", ID, "-y", "--json", "whoami"}, 2, INVALID, ""},
        {{"--json", "--tofu", "--as", ID, "whoami"}, 2, INVALID, ""},
    };
    for (const auto &c : cases) {
        std::string name;
        for (const auto &a : c.args) name += a + " ";
        run_result r = vendle(c.args);
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.err, c.err) << name;
    }
}

TEST_F(Entry, MachineRunFailsWhenStandardOutputCannotBeWritten) {
    std::string cmd = std::string(VENDLE_BIN) + " --json version >/dev/full";
    run_result r = run_command({"/bin/sh", "-c", cmd});
    EXPECT_EQ(r.status, 1);
    // The same with the error object of a refused command.
    cmd = std::string(VENDLE_BIN) + " --json history >/dev/full";
    r = run_command({"/bin/sh", "-c", cmd});
    EXPECT_EQ(r.status, 1);
}

TEST_F(Entry, GuiFlagStartsTheWindowClient) {
    env_list env = {{"SDL_VIDEODRIVER", "dummy"}, {"VENDLE_PROBE_STARTUP", "1"}};
    for (auto args : std::vector<std::vector<std::string>>{{"--gui"}, {"--gui", "--debug"}, {"--debug", "--gui"}}) {
        run_result r = vendle(args, env);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.err.find("probe: main enter"), std::string::npos) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The --lua-dev folder reaches the window client, which reads its scripts there.
    temp_dir scripts;
    run_result r = vendle({"--lua-dev", scripts.path(), "--gui"}, env);
    EXPECT_NE(r.err.find("probe: main enter"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(scripts.path() + "/"), std::string::npos) << r.err;
}

}  // namespace
