// POSIX implementation of the platform services.
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

// getrandom may return fewer bytes than asked or be cut short by a signal, so this loops until all
// four bytes arrive and retries on EINTR. Any other error returns -1 with *out untouched. The
// bytes are combined little-endian, b[0] lowest.
int platform_random_u32(uint32_t *out) {
    unsigned char b[4];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t r = getrandom(b + got, sizeof b - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return 0;
}

int platform_lock(int fd) {
    for (;;) {
        // A flock lock belongs to the open file description, so a second open of the same file
        // gets its own and waits here too.
        if (flock(fd, LOCK_EX) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int platform_unlock(int fd) { return flock(fd, LOCK_UN) == 0 ? 0 : -1; }

int platform_truncate(int fd, int64_t size) {
    // A negative size is refused before the cast to off_t.
    if (size < 0) return -1;
    for (;;) {
        if (ftruncate(fd, static_cast<off_t>(size)) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int platform_commit(int fd) { return fsync(fd) == 0 ? 0 : -1; }

int platform_replace(const char *from, const char *to) { return std::rename(from, to) == 0 ? 0 : -1; }

int platform_mkdir(const char *path) {
    if (mkdir(path, 0700) == 0) return 0;
    // A regular file at path also gives EEXIST; stat, which follows links, accepts only a
    // directory.
    if (errno == EEXIST && platform_path_type(path) == PLATFORM_PATH_DIR) return 0;
    return -1;
}

platform_path_kind platform_path_type(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return PLATFORM_PATH_NONE;
    if (S_ISREG(st.st_mode)) return PLATFORM_PATH_FILE;
    if (S_ISDIR(st.st_mode)) return PLATFORM_PATH_DIR;
    return PLATFORM_PATH_OTHER;
}

long platform_pid() { return static_cast<long>(getpid()); }

FILE *platform_create_exclusive(const char *path) {
    int fd;
    do fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "wb");
    // When fdopen fails, the new empty file is removed, so a later exclusive create of the path
    // can succeed.
    if (!f) {
        close(fd);
        unlink(path);
    }
    return f;
}

int platform_lock_path(const char *path) {
    int fd;
    do fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (platform_lock(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void platform_lock_path_release(int handle) {
    // The -1 from a failed platform_lock_path is ignored. An unlock failure is dropped because
    // close releases the lock anyway.
    if (handle < 0) return;
    (void)platform_unlock(handle);
    close(handle);
}
