#pragma once
// Users and a running vendled for tests of the command-line tool:
//
//     class RoomsServer : public cli_server_test {};
//     TEST_F(RoomsServer, ...) {
//         user alice;
//         registered(&alice, "alice");          // keygen, then whoami --register
//         run_result r = vendle(alice, {"rooms"});  // vendle -y rooms against srv
//     }
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/run.h"

inline run_options with_env(env_list env) {
    run_options o;
    o.env = std::move(env);
    return o;
}

// One user: a configuration folder with an identity key.
struct user {
    temp_dir cfg;
    std::string id;
};

// The lines of text, without their newlines.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Runs vendle with -y in front of args, with cfg as configuration and the server
// at address.
inline run_result vendle_at(const std::string &address, const temp_dir &cfg, std::vector<std::string> args) {
    std::vector<std::string> argv{VENDLE_BIN, "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, with_env({{"VENDLE_CONFIG", cfg.path()}, {"VENDLE_HOST", address}}));
}

// Gives u an identity key (vendle keygen) and its id.
inline void make_key(user *u) {
    run_result r = run_command({VENDLE_BIN, "keygen"}, with_env({{"VENDLE_CONFIG", u->cfg.path()}}));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 65u) << r.out;
    u->id = r.out.substr(0, 64);
}

// A fresh vendled for each test.
class cli_server_test : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(srv.start()); }

    run_result vendle(const user &u, std::vector<std::string> args) {
        return vendle_at(srv.address(), u.cfg, std::move(args));
    }
    // A user with a key and a registered nickname.
    void registered(user *u, const std::string &nick) {
        make_key(u);
        run_result r = vendle(*u, {"whoami", "--register", nick});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    server_process srv;
};
