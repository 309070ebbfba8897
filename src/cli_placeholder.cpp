// Handlers whose commands are not built yet. Each one leaves this file when its
// command is built.
#include "cli.h"

#include <cstdio>

namespace {
int not_built(const char *command) {
    std::fprintf(stderr, "vendle: %s: not built yet\n", command);
    return 1;
}
}  // namespace

int vendle_cli_send(int, char **) { return not_built("send"); }
int vendle_cli_read(int, char **) { return not_built("read"); }
int vendle_cli_follow(int, char **) { return not_built("follow"); }
int vendle_cli_chat(int, char **) { return not_built("chat"); }
