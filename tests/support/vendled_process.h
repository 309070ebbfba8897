#pragma once
// The reference server as a child process for the load, fault and secrets tests:
// build/vendled on a free loopback port with its own data directory, plus a
// scratch folder, identities from seeds and a blocking client connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "net.h"
#include "noise_xx.h"
#include "support/hex.h"
#include "support/run.h"

namespace vtest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path &p, const std::string &bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A scratch folder, removed with everything in it. on_memory puts it on a memory
// file system when there is one (a server that commits every message is then not
// bound by the disk). Sets $VENDLE_CONFIG to <root>/cfg and restores it after.
class Scratch {
public:
    explicit Scratch(bool on_memory = false) {
        std::string base = on_memory && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/vendle_harden_XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        if (const char *v = std::getenv("VENDLE_CONFIG")) old_ = v;
        setenv("VENDLE_CONFIG", cfg().c_str(), 1);
    }
    ~Scratch() {
        if (old_) setenv("VENDLE_CONFIG", old_->c_str(), 1);
        else unsetenv("VENDLE_CONFIG");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const fs::path &root() const { return root_; }
    fs::path cfg() const { return root_ / "cfg"; }
    fs::path data() const { return root_ / "data"; }

private:
    fs::path root_;
    std::optional<std::string> old_;
};

// build/vendled --port 0 --data DIR; reads its "listening on HOST:PORT
// fingerprint FP" line.
class Vendled {
public:
    explicit Vendled(const fs::path &data, const std::vector<std::string> &extra = {}) { start(data, extra); }
    ~Vendled() { stop(SIGTERM); }
    Vendled(const Vendled &) = delete;
    Vendled &operator=(const Vendled &) = delete;

    // extra: further options after --port 0 --data DIR.
    void start(const fs::path &data, const std::vector<std::string> &extra = {}) {
        fs::create_directories(data);
        vendled_child c = vendled_spawn(data.string(), extra);
        pid_ = c.pid;
        port_ = c.port;
        fp_ = c.fingerprint;
        first_line_ = c.line;
    }
    // Sends sig and waits; returns the exit status, or 128 + the signal.
    int stop(int sig) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &fp() const { return fp_; }
    // The start-up line as printed.
    const std::string &first_line() const { return first_line_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // A "VmHWM" / "VmRSS" figure of the process in KiB, or -1.
    long status_kib(const char *field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        size_t n = std::strlen(field);
        while (std::getline(in, line))
            if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
        return -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string fp_, first_line_;
};

using ::hex;

// An identity derived from a seed byte, so a test can reconnect as the same user.
struct identity {
    uint8_t key[32];
    std::string id;
    explicit identity(uint8_t seed) {
        for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 1);
        uint8_t pub[32];
        noise_public_key(pub, key);
        id = hex(pub, 32);
    }
};

// One blocking connection of the client's transport.
class Client {
public:
    Client(int port, const identity &who) : c_(std::make_unique<net_conn>()) {
        char err[NET_ERR_SIZE] = "";
        ok_ = net_connect(c_.get(), "127.0.0.1", port, who.key, 1, err, sizeof err) == NET_OK;
        err_ = err;
    }
    ~Client() { net_close(c_.get()); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool ok() const { return ok_; }
    const std::string &err() const { return err_; }
    net_conn *conn() { return c_.get(); }

    bool send(const std::string &bytes) { return net_send(c_.get(), bytes.data(), bytes.size()) == 0; }
    // One line, or "<closed>" when the connection ended.
    std::string line() {
        std::vector<char> buf(25088);
        if (net_read_line(c_.get(), buf.data(), buf.size()) != 0) return "<closed>";
        return buf.data();
    }
    std::string req(const std::string &text) { return send(text + "\n") ? line() : "<send failed>"; }
    // SEND with its body as a second record, as the command-line tool sends it.
    std::string say(const std::string &room, const std::string &body) {
        if (!send("SEND " + room + " " + std::to_string(body.size()) + "\n") || !send(body)) return "<send failed>";
        return line();
    }

private:
    std::unique_ptr<net_conn> c_;
    bool ok_ = false;
    std::string err_;
};

// Child::finish and run give the run_result of support/run.h: status is the exit
// status, 128 + signal, or -1 when the child had to be killed.
using ::run_result;

// A child process with pipes on its three standard streams.
class Child {
public:
    Child(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) close(fd);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }

    void write_stdin(const std::string &bytes) {
        if (in_ >= 0 && !bytes.empty()) (void)!::write(in_, bytes.data(), bytes.size());
    }
    void close_stdin() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Reads whatever output is available within ms milliseconds into out/err.
    void pump(int ms) {
        // A pipe at its end is left out, so that poll still waits for the other.
        pollfd p[2] = {{eof_[0] ? -1 : out_, POLLIN, 0}, {eof_[1] ? -1 : err_, POLLIN, 0}};
        if (poll(p, 2, ms) <= 0) return;
        char buf[65536];
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? res_.out : res_.err).append(buf, size_t(n));
            if (n == 0) eof_[i] = true;
        }
    }
    // Reads output until text appears on standard output or ms pass. True when seen.
    bool wait_for_output(const std::string &text, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (res_.out.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) pump(10);
        return res_.out.find(text) != std::string::npos;
    }
    // Waits for the exit (killing the child after ms), collecting all output.
    run_result finish(int ms = 30000) {
        close_stdin();
        int st = 0;
        bool exited = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            pump(10);
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                exited = true;
                break;
            }
        }
        if (!exited) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        // What is left in the pipes, unless something else still holds them open.
        auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!(eof_[0] && eof_[1]) && std::chrono::steady_clock::now() < drain_until) pump(10);
        res_.status = !exited ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return res_;
    }
    const run_result &so_far() const { return res_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool eof_[2] = {false, false};
    run_result res_;
};

// Runs args to completion with input on standard input and env added.
inline run_result run(const std::vector<std::string> &args, const std::string &input = "",
                      const std::vector<std::string> &env = {}, int ms = 30000) {
    Child c(args, env);
    c.write_stdin(input);
    return c.finish(ms);
}

}  // namespace vtest
