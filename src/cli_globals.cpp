// Process-wide identity and trust settings, written once while the command line
// is read and kept for the life of the process.
#include <cstring>

#include "cli.h"

namespace {
char g_effective[65];  // selected identity: 64 lowercase hex digits, or "" when none
int g_tofu = 0;        // trust an unpinned server on first use without asking
}  // namespace

int vendle_cli_set_as(const char *id) {
    if (!id || strlen(id) != 64) return -1;
    for (const char *p = id; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return -1;
    memcpy(g_effective, id, 65);
    return 0;
}

void vendle_cli_set_tofu(int on) { g_tofu = on; }

const char *vendle_cli_effective() { return g_effective; }

int vendle_cli_tofu() { return g_tofu; }
