// Running the real executables from tests.
#include "support/run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

// The child's environment: the test's own, without VENDLE_* (so a developer's
// settings never leak in) and without the names in unset, then opt.env on top.
std::vector<std::string> child_env(const run_options &opt) {
    std::vector<std::string> out;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('='));
        if (name.rfind("VENDLE_", 0) == 0) continue;
        bool drop = false;
        for (const auto &u : opt.unset) drop = drop || u == name;
        // Names that opt.env sets are dropped here and appended below, so each appears once: with
        // HOME=/h and VENDLE_HOST=x inherited and opt.env {VENDLE_CONFIG=/c}, the child gets
        // HOME=/h and VENDLE_CONFIG=/c.
        for (const auto &p : opt.env) drop = drop || p.first == name;
        if (!drop) out.push_back(kv);
    }
    for (const auto &p : opt.env) out.push_back(p.first + "=" + p.second);
    return out;
}

// The pointers point into the strings of v, so v must outlive the result; the trailing null ends
// the list as execve requires.
std::vector<char *> c_vector(const std::vector<std::string> &v) {
    std::vector<char *> out;
    for (const auto &s : v) out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

int wait_status(pid_t pid) {
    int st = 0;
    // Retries when interrupted; a normal exit gives its status and death by a signal gives 128
    // plus the signal number, so SIGKILL reads as 137.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Forks and execs argv with the given descriptors as standard input, output and
// error (-1: /dev/null for input, inherited for the others); the child keeps no
// other descriptor of the test. Everything the child
// needs is prepared before the fork: only async-signal-safe calls follow it.
pid_t spawn(const std::vector<std::string> &argv, const run_options &opt, int in_fd, int out_fd, int err_fd) {
    std::vector<std::string> env = child_env(opt);
    std::vector<char *> cargv = c_vector(argv), cenv = c_vector(env);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Here in the child, a missing input descriptor becomes /dev/null, so the program never reads
    // the test's own standard input.
    if (in_fd < 0) in_fd = open("/dev/null", O_RDONLY);
    dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    close_range(3, ~0U, 0);
    // An ignored SIGPIPE would survive execve, so the default disposition is restored before it.
    signal(SIGPIPE, SIG_DFL);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
}

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

temp_dir::temp_dir() {
    const char *base = getenv("TMPDIR");
    // TMPDIR is used when set and non-empty; mkdtemp replaces the six X characters in the buffer
    // in place.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vendle-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        abort();
    }
    path_ = buf.data();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

run_result run_command(const std::vector<std::string> &argv, const run_options &opt) {
    run_result r;
    // Standard input is a socket so that writing to a child that has already
    // ended fails with EPIPE (MSG_NOSIGNAL) instead of signalling the test.
    int in[2], out[2], err[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return r;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    pid_t pid = spawn(argv, opt, in[1], out[1], err[1]);
    // The parent closes the child's ends, so reading out and err gives end of stream once the
    // child and anything holding its copies are gone.
    close(in[1]);
    close(out[1]);
    close(err[1]);
    int in_fd = in[0], out_fd = out[0], err_fd = err[0];
    if (pid < 0) {
        close_fd(&in_fd);
        close_fd(&out_fd);
        close_fd(&err_fd);
        return r;
    }
    // Non-blocking, so a child that stops reading cannot stall the loop inside send.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    // With no input to send, the write side is shut at once so the child reads end of stream
    // immediately.
    if (opt.input.empty() && opt.close_input) shutdown(in_fd, SHUT_WR);

    auto deadline = steady::now() + std::chrono::milliseconds(opt.timeout_ms);
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd p[3];
        int n = 0;
        if (out_fd >= 0) p[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) p[n++] = {err_fd, POLLIN, 0};
        bool want_write = written < opt.input.size();
        if (want_write) p[n++] = {in_fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        // The deadline is checked every round; on timeout the child is killed and wait_status
        // below reports 137.
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(p, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; i++) {
            if (!p[i].revents) continue;
            if (p[i].fd == in_fd) {
                ssize_t k = send(in_fd, opt.input.data() + written, opt.input.size() - written, MSG_NOSIGNAL);
                if (k > 0) written += static_cast<size_t>(k);
                // Any error other than EAGAIN or EINTR marks all input as sent, so the socket is
                // no longer polled for writing.
                if (k < 0 && errno != EAGAIN && errno != EINTR) written = opt.input.size();  // child gone
                // Shutting down the write half after the last byte lets the child see end of
                // input, and only when close_input is set.
                if (written == opt.input.size() && opt.close_input) shutdown(in_fd, SHUT_WR);
                continue;
            }
            char buf[8192];
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            if (k > 0) {
                (p[i].fd == out_fd ? r.out : r.err).append(buf, static_cast<size_t>(k));
            } else if (k == 0 || errno != EINTR) {
                // End of stream or a read error closes that stream, which removes it from later
                // polls and lets the loop end.
                close_fd(p[i].fd == out_fd ? &out_fd : &err_fd);
            }
        }
    }
    close_fd(&in_fd);
    close_fd(&out_fd);
    close_fd(&err_fd);
    r.status = wait_status(pid);
    return r;
}

background_process::~background_process() { stop(); }

bool background_process::start(const std::vector<std::string> &argv, const run_options &opt) {
    // Any running child is stopped first, so one object holds at most one process.
    stop();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = spawn(argv, opt, -1, out[1], -1);
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return false;
    }
    out_fd_ = out[0];
    pending_.clear();
    return true;
}

bool background_process::read_line(std::string *line, int timeout_ms) {
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // pending_ keeps text after the first newline for the next call; a trailing partial line
        // stays there and is never returned.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        if (out_fd_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return false;
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t k = read(out_fd_, buf, sizeof buf);
        if (k > 0)
            pending_.append(buf, static_cast<size_t>(k));
        else if (k == 0 || errno != EINTR)
            close_fd(&out_fd_);
    }
}

int background_process::stop() {
    // -1 means no process was running or its status could not be read.
    int status = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Give it a moment to end cleanly, then force it.
        for (int i = 0; i < 200; i++) {
            int st = 0;
            pid_t w = waitpid(pid_, &st, WNOHANG);
            if (w == pid_) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            status = wait_status(pid_);
            pid_ = -1;
        }
    }
    close_fd(&out_fd_);
    return status;
}

bool parse_vendled_line(const std::string &line, int *port, std::string *fp) {
    const std::string head = "vendled listening on ", mid = " fingerprint ";
    if (line.rfind(head, 0) != 0) return false;
    size_t fp_at = line.find(mid, head.size());
    if (fp_at == std::string::npos) return false;
    size_t colon = line.rfind(':', fp_at);
    if (colon == std::string::npos || colon < head.size()) return false;
    *port = atoi(line.c_str() + colon + 1);
    *fp = line.substr(fp_at + mid.size());
    return true;
}

vendled_child vendled_spawn(const std::string &data, const std::vector<std::string> &extra, bool keep_output) {
    vendled_child c;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return c;
    std::vector<std::string> args = {VENDLED_BIN, "--port", "0", "--data", data};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        // dup2 clears close-on-exec on descriptor 1, so the pipe survives execv only as standard
        // output; standard input and error are inherited.
        dup2(out[1], 1);
        execv(VENDLED_BIN, argv.data());
        _exit(127);
    }
    close(out[1]);
    if (c.pid < 0) {
        close(out[0]);
        return c;
    }
    // Reading one byte at a time consumes nothing past the first newline, so with keep_output the
    // rest of the output stays in out_fd for the caller.
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') c.line += ch;
    if (keep_output) c.out_fd = out[0];
    else close(out[0]);
    // A line that does not parse, including an empty one when the child exits before printing,
    // leaves port 0 and an empty fingerprint.
    if (!parse_vendled_line(c.line, &c.port, &c.fingerprint)) {
        c.port = 0;
        c.fingerprint.clear();
    }
    return c;
}

bool server_process::start(int port) {
    if (!proc_.start({VENDLED_BIN, "--host", "127.0.0.1", "--port", std::to_string(port), "--data", data_.path()}))
        return false;
    std::string line;
    if (!proc_.read_line(&line)) return false;
    // "vendled listening on 127.0.0.1:PORT fingerprint FP"
    if (line.rfind("vendled listening on 127.0.0.1:", 0) != 0) return false;
    if (!parse_vendled_line(line, &port_, &fp_)) return false;
    // A fingerprint of any length other than 64 or a port of 0 counts as a failed start.
    return port_ > 0 && fp_.size() == 64;
}

std::string server_process::address() const { return "127.0.0.1:" + std::to_string(port_); }

env_list server_process::client_env(const temp_dir &config) const {
    return {{"VENDLE_CONFIG", config.path()}, {"VENDLE_HOST", address()}};
}
