// Scripted input for tests and screenshots: with VENDLE_TEST_INPUT naming a file, the
// host reads that file as it grows and adds one input event per complete line to the
// frame's event list (see luabind.h for the line format). A driver appends lines while
// the window runs; each frame takes what has been appended since the previous one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "luabind.h"
#include "luabind_int.h"

namespace {

constexpr int PATH_MAX_LEN = 1024;
constexpr int LINE_ROOM = 4096;  // longest event line; a longer one is dropped

char g_path[PATH_MAX_LEN];
int g_fd = -1;
char g_buf[LINE_ROOM];
int g_len = 0;
bool g_dropping = false;  // skipping the rest of an over-long line

// Splits off the next space-separated word of *s (NUL-terminating it in place).
char *word(char **s) {
    char *w = *s;
    if (!w) return nullptr;
    char *sp = std::strchr(w, ' ');
    if (sp) {
        *sp = '\0';
        *s = sp + 1;
    } else {
        *s = nullptr;
    }
    return w;
}

int num(char **s) {
    char *w = word(s);
    return w ? std::atoi(w) : 0;
}

void one_line(char *line) {
    if (line[0] == '\0' || line[0] == '#') return;
    char *rest = line;
    const char *kind = word(&rest);
    if (std::strcmp(kind, "key") == 0) {
        char *name = word(&rest);
        int mod = num(&rest);
        if (name) luabind_ev_key(name, mod);
    } else if (std::strcmp(kind, "text") == 0) {
        luabind_ev_text(rest ? rest : "");
    } else if (std::strcmp(kind, "mouse") == 0) {
        char *k = word(&rest);
        int x = num(&rest), y = num(&rest), b = num(&rest), wx = num(&rest), wy = num(&rest);
        if (k) luabind_ev_mouse(k, x, y, b, wx, wy);
    } else if (std::strcmp(kind, "quit") == 0) {
        luabind_ev_quit();
    } else {
        std::fprintf(stderr, "vendle gui: test input: unknown event '%.40s'\n", kind);
    }
}

}  // namespace

void luabind_test_input_open() {
    luabind_test_input_close();
    const char *p = std::getenv("VENDLE_TEST_INPUT");
    if (!p || !p[0]) return;
    std::snprintf(g_path, sizeof g_path, "%s", p);
}

void luabind_test_input_poll() {
    if (!g_path[0]) return;
    if (g_fd < 0) {
        g_fd = open(g_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (g_fd < 0) return;  // not there yet: tried again next frame
    }
    for (;;) {
        ssize_t n = read(g_fd, g_buf + g_len, sizeof g_buf - 1 - g_len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        g_len += int(n);
        g_buf[g_len] = '\0';
        char *start = g_buf;
        char *nl;
        while ((nl = std::strchr(start, '\n')) != nullptr) {
            *nl = '\0';
            if (nl > start && nl[-1] == '\r') nl[-1] = '\0';
            if (!g_dropping) one_line(start);
            g_dropping = false;
            start = nl + 1;
        }
        g_len = int(g_buf + g_len - start);
        std::memmove(g_buf, start, g_len);
        if (g_len == int(sizeof g_buf) - 1) {  // no line end in a full buffer
            g_len = 0;
            g_dropping = true;
        }
    }
}

void luabind_test_input_close() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_path[0] = '\0';
    g_len = 0;
    g_dropping = false;
}
