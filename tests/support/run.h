#pragma once
// Running the real executables from tests.
//
//     temp_dir cfg;
//     run_options opt;
//     opt.env = {{"VENDLE_CONFIG", cfg.path()}};
//     run_result r = run_command({VENDLE_BIN, "--json", "rooms"}, opt);
//     EXPECT_EQ(r.status, 2);
//
//     server_process srv;                  // vendled on 127.0.0.1, free port, own data folder
//     ASSERT_TRUE(srv.start());
//     opt.env = srv.client_env(cfg);       // VENDLE_CONFIG and VENDLE_HOST
//     r = run_command({VENDLE_BIN, "-y", "whoami"}, opt);
//
// Children never inherit the test's VENDLE_* variables unless a test sets them.
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

using env_list = std::vector<std::pair<std::string, std::string>>;

struct run_options {
    env_list env;                   // set on top of the test's environment (VENDLE_* removed first)
    std::vector<std::string> unset; // further variables to remove
    std::string input;              // written to standard input, which is then closed
    bool close_input = true;        // false: standard input stays open (and empty) until the child ends
    int timeout_ms = 30000;         // the child is killed after this
};

struct run_result {
    int status = -1;         // exit status; 128 + signal number when killed; -1 when it could not start
    bool timed_out = false;  // killed at the time limit
    std::string out;         // everything written to standard output
    std::string err;         // everything written to standard error
};

// Runs argv[0] (a path) with argv and waits for it to end, feeding input and
// collecting both output streams without deadlock.
run_result run_command(const std::vector<std::string> &argv, const run_options &opt = {});

// A child that keeps running in the background, with its standard output readable
// line by line. The destructor stops it (SIGTERM, then SIGKILL) and reaps it.
struct background_process {
    background_process() = default;
    ~background_process();
    background_process(const background_process &) = delete;
    background_process &operator=(const background_process &) = delete;

    // Starts argv (standard input /dev/null, standard error inherited). False on failure.
    bool start(const std::vector<std::string> &argv, const run_options &opt = {});
    // Reads one line of standard output (without its newline). False at end of
    // output or after timeout_ms.
    bool read_line(std::string *line, int timeout_ms = 10000);
    // Stops the child and returns its status as run_result::status does.
    int stop();
    pid_t pid() const { return pid_; }

   private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string pending_;
};

// Reads vendled's start-up line "vendled listening on HOST:PORT fingerprint FP".
// False (port and fp untouched) when the line is not of that form.
bool parse_vendled_line(const std::string &line, int *port, std::string *fp);

// vendled as a bare child, for tests and benchmarks that drive it themselves
// (signals, /proc figures, a seeded data folder): VENDLED_BIN --port 0 --data DATA
// followed by extra, with the caller's environment; its start-up line is read
// before this returns.
struct vendled_child {
    pid_t pid = -1;           // -1 when it could not start
    int out_fd = -1;          // the rest of its standard output when keep_output, else -1
    int port = 0;             // 0 unless the start-up line was read
    std::string fingerprint;  // empty unless the start-up line was read
    std::string line;         // the first line it printed, without its newline
};
vendled_child vendled_spawn(const std::string &data, const std::vector<std::string> &extra = {},
                            bool keep_output = false);

// The reference server vendled on 127.0.0.1 with port 0 and a data folder of its
// own, read from its start-up line "vendled listening on HOST:PORT fingerprint FP".
struct server_process {
    // Starts the server; port 0 picks a free one. A second server started with the
    // port of a stopped one answers on the same address with another key.
    bool start(int port = 0);
    void stop() { proc_.stop(); }
    int port() const { return port_; }
    const std::string &fingerprint() const { return fp_; }
    const std::string &data_dir() const { return data_.path(); }
    // "127.0.0.1:<port>", the form of VENDLE_HOST and of the pin keys.
    std::string address() const;
    // VENDLE_CONFIG=<config> and VENDLE_HOST=<address()>, ready for run_options.env.
    env_list client_env(const temp_dir &config) const;

   private:
    temp_dir data_;
    background_process proc_;
    int port_ = 0;
    std::string fp_;
};
