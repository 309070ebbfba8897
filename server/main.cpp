// vendled: the reference server. Options, start-up and clean stop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server.h"
#include "store.h"

namespace {

// Parses the options, opens the data store, starts listening and runs the server loop until SIGINT
// or SIGTERM sets the stop flag, then closes the listener and the store. Every option is a flag
// followed by a value. An unknown flag, a missing value or a bad number exits with 2; a store or
// listen failure exits with 1. The signal handler only writes the two globals, and srv_run watches
// g_stop through its address.
volatile sig_atomic_t g_stop_signal = 0;
volatile int g_stop = 0;

// g_stop_signal is read only after srv_run returns, to report which signal ended the run.
void on_signal(int sig) {
    g_stop_signal = sig;
    g_stop = 1;
}

const char usage[] =
    "usage: vendled [--host HOST] [--port PORT] [--data DIR] [--max-open-logs N]\n"
    "  --host HOST  address to listen on (default 127.0.0.1)\n"
    "  --port PORT  TCP port, 0 picks a free one (default 4222)\n"
    "  --data DIR   data directory (default $HOME/.vendled)\n"
    "  --max-open-logs N  room log files kept open at once (default 256)\n";

// Decimal 0 to 65535.
bool parse_port(const char *s, int *out) {
    // The five-digit limit keeps v within int before the range check: "99999" parses to 99999 and
    // then fails the check against 65535. An empty string is refused.
    if (!*s || strlen(s) > 5) return false;
    int v = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    if (v > 65535) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    srv_options opt;
    std::string data;
    int max_logs = static_cast<int>(STORE_OPEN_LOGS_MAX);
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            fputs(usage, stdout);
            return 0;
        }
        // A known flag in the last position has no value, so it is rejected here together with
        // unknown flags.
        if (i + 1 >= argc ||
            (strcmp(a, "--host") && strcmp(a, "--port") && strcmp(a, "--data") && strcmp(a, "--max-open-logs"))) {
            fputs(usage, stderr);
            return 2;
        }
        const char *v = argv[++i];
        if (!strcmp(a, "--host")) {
            opt.host = v;
        } else if (!strcmp(a, "--port")) {
            if (!parse_port(v, &opt.port)) {
                fprintf(stderr, "vendled: invalid port: %.32s\n", v);
                return 2;
            }
        } else if (!strcmp(a, "--max-open-logs")) {
            // The log count reuses the port parser, so it is limited to 1 to 65535; "0" parses but
            // is refused by the max_logs < 1 test.
            if (!parse_port(v, &max_logs) || max_logs < 1) {
                fprintf(stderr, "vendled: invalid log count: %.32s\n", v);
                return 2;
            }
        } else {
            // Only --data can reach this branch, because every other flag was rejected or handled
            // above.
            data = v;
        }
    }
    if (data.empty()) {
        const char *home = getenv("HOME");
        if (!home || !*home) {
            fputs("vendled: HOME is not set; give --data DIR\n", stderr);
            return 2;
        }
        data = std::string(home) + "/.vendled";
    }
    umask(077);
    signal(SIGPIPE, SIG_IGN);
    // Room for every connection plus the open logs; the soft limit is often only 1024.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_cur < rl.rlim_max) {
        // Raises the soft limit to 4096, or to the hard limit when that is lower. A failure is
        // ignored and the old limit stays.
        rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }

    // SIGINT and SIGTERM stay blocked except while the loop waits, so a stop request
    // is never lost between a check of the flag and the wait.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    static store st;   // large and long-lived
    st.open_logs_max = static_cast<size_t>(max_logs);
    char err[512];
    if (store_open(&st, data.c_str(), err, sizeof err) != 0) {
        fprintf(stderr, "vendled: %s\n", err);
        return 1;
    }
    int port = 0;
    int lfd = srv_listen(opt.host, opt.port, &port, err, sizeof err);
    if (lfd < 0) {
        fprintf(stderr, "vendled: %s\n", err);
        store_close(&st);
        return 1;
    }
    // A colon marks an IPv6 host, printed in brackets so the port stays separate, for example
    // [::1]:4222.
    bool v6 = strchr(opt.host, ':') != nullptr;
    printf("vendled listening on %s%s%s:%d fingerprint %s\n", v6 ? "[" : "", opt.host, v6 ? "]" : "", port, st.fp);
    fflush(stdout);

    int rc = srv_run(&st, lfd, &g_stop);
    close(lfd);
    store_close(&st);
    if (g_stop_signal) fprintf(stderr, "vendled: stopped by signal %d\n", static_cast<int>(g_stop_signal));
    // Any nonzero result from srv_run becomes exit status 1.
    return rc == 0 ? 0 : 1;
}
