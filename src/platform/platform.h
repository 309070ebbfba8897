#pragma once
// The few operating-system services that the rest of vendle needs, behind one small
// interface so that a port touches only this folder. Nothing here prints.
#include <cstdint>
#include <cstdio>

// Draws one 32-bit value from the system's cryptographic random source into *out.
// Returns 0, or -1 when the source fails (*out is then unspecified). There is no
// fallback to a weaker source.
[[nodiscard]] int platform_random_u32(uint32_t *out);

// Takes an exclusive lock on the whole open file, waiting until it is free.
// The lock belongs to this open file and is released by platform_unlock or by
// closing it; a second open of the same file in this process waits too.
// Returns 0 or -1.
[[nodiscard]] int platform_lock(int fd);
int platform_unlock(int fd);

// Cuts (or extends) the open file to exactly size bytes. Returns 0 or -1.
[[nodiscard]] int platform_truncate(int fd, int64_t size);

// Commits the open file's data to stable storage. Returns 0 or -1.
[[nodiscard]] int platform_commit(int fd);

// Moves from over to, replacing an existing file in one step. Returns 0 or -1.
[[nodiscard]] int platform_replace(const char *from, const char *to);

// Creates one directory with owner-only access (0700). Returns 0 when it was
// created or already exists as a directory, -1 otherwise.
[[nodiscard]] int platform_mkdir(const char *path);

enum platform_path_kind {
    PLATFORM_PATH_NONE = 0,   // nothing there, or it cannot be queried
    PLATFORM_PATH_FILE = 1,
    PLATFORM_PATH_DIR = 2,
    PLATFORM_PATH_OTHER = 3,
};

// Says what is at path, following symbolic links.
[[nodiscard]] platform_path_kind platform_path_type(const char *path);

// The current process id.
[[nodiscard]] long platform_pid();

// Creates path exclusively (it must not exist yet) with owner-only access (0600)
// and opens it for binary writing. Returns the open stream, or nullptr when the
// path exists or cannot be created.
[[nodiscard]] FILE *platform_create_exclusive(const char *path);

// Opens (creating it with mode 0600 if needed) the lock file at path and takes an
// exclusive lock on it, waiting until it is free. Returns a handle for
// platform_lock_path_release, or -1. The lock file itself is never removed, so
// every process always locks the same file.
[[nodiscard]] int platform_lock_path(const char *path);
void platform_lock_path_release(int handle);
