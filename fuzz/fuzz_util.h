#pragma once
// Small helpers shared by the fuzz targets: a private configuration directory for
// targets that work on files, file I/O, and a trap that reports a broken invariant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

// Stops the run with a crash the fuzzer records, naming the broken invariant.
[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

inline void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

// Removes a directory tree (files and folders only, as the targets create them).
inline void remove_tree(const std::string &path) {
    std::string cmd = "rm -rf '" + path + "'";
    (void)std::system(cmd.c_str());
}

// A configuration directory of this process, on a memory file system when there is
// one (every cache append commits to stable storage), removed at exit. Sets
// VENDLE_CONFIG to it. Returns its path.
inline const std::string &config_dir() {
    static const std::string dir = [] {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/vendle-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) fail("cannot create a temporary directory");
        setenv("VENDLE_CONFIG", tmpl.c_str(), 1);
        std::atexit([] { remove_tree(std::getenv("VENDLE_CONFIG")); });
        return tmpl;
    }();
    return dir;
}

inline void write_file(const std::string &path, std::string_view bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write a scratch file");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail("short write");
    std::fclose(f);
}

inline std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

inline bool c_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace fuzz
