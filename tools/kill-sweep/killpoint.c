// Preloaded into the kill sweep's driver: counts the main thread's file-system steps under one folder
// (mkdir, rename, unlink, rmdir, remove, fsync, fdatasync, flock) and kills the process with
// SIGKILL just before step ZAV_KILL_AT (0: never). Each step counted is appended to ZAV_KILL_LOG as
// "<n> <step> <path>". ZAV_KILL_DIR is the folder (absolute, as the program names it).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Number of counted steps so far. s_killAt stays -1 and s_log -2 until setUp has run; s_log -1
// means no log.
static long s_count;
static long s_killAt = -1;
static const char *s_dir;
static size_t s_dirLength;
static int s_log = -2;

static void setUp(void)
{
    // Reading the environment happens once, on the first intercepted call.
    if (s_killAt >= 0)
        return;
    const char *at = getenv("ZAV_KILL_AT");
    // A missing ZAV_KILL_AT gives 0; the count starts at 1, so the process is never killed.
    s_killAt = at ? atol(at) : 0;
    s_dir = getenv("ZAV_KILL_DIR");
    s_dirLength = s_dir ? strlen(s_dir) : 0;
    const char *log = getenv("ZAV_KILL_LOG");
    // The log is opened for appending, so several runs add to one file; O_CLOEXEC keeps it out of
    // programs this process starts.
    s_log =
        log ? (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
}

static int underFolder(const char *path)
{
    // Prefix match on a path-component boundary: with folder "/tmp/a", "/tmp/a" and "/tmp/a/x"
    // match but "/tmp/ab" does not.
    return s_dirLength > 0 && path && strncmp(path, s_dir, s_dirLength) == 0 &&
           (path[s_dirLength] == '/' || path[s_dirLength] == '\0');
}

// The path a descriptor (or a path relative to it) names.
static const char *pathAt(int fd, const char *name, char *buffer, size_t size)
{
    // Absolute names and names relative to the working directory are returned as given, so a
    // relative name matches only if it is spelled like ZAV_KILL_DIR.
    if (name && (name[0] == '/' || fd == AT_FDCWD))
        return name;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not add a terminating NUL, hence size - 1 and the explicit terminator. When
    // the joined name would not fit, the folder's path alone is returned.
    const ssize_t n = readlink(link, buffer, size - 1);
    if (n < 0)
        return NULL;
    buffer[n] = '\0';
    if (name && (size_t)n + 1 + strlen(name) < size) {
        strcat(buffer, "/");
        strcat(buffer, name);
    }
    return buffer;
}

static void step(const char *what, const char *path)
{
    setUp();
    // Only the main thread, whose thread id equals the process id, is counted, so steps taken by
    // other threads do not shift the numbering.
    if (syscall(SYS_gettid) != getpid() || !underFolder(path))
        return;
    ++s_count;
    if (s_log >= 0) {
        char line[PATH_MAX + 64];
        const int n = snprintf(line, sizeof line, "%ld %s %s\n", s_count, what, path);
        // snprintf returns the untruncated length, so the write is capped at what the buffer
        // holds.
        if (n > 0)
            (void)!write(s_log, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
    // The kill comes before the real call, so step ZAV_KILL_AT itself never happens.
    if (s_count == s_killAt)
        kill(getpid(), SIGKILL);
}

// The C library's own function of that name.
#define REAL(name)                                                                                           \
    static __typeof__(&name) real_##name;                                                                    \
    if (!real_##name)                                                                                        \
    real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int mkdir(const char *path, mode_t mode)
{
    // The next definition after this library is looked up on the first call and kept in a static.
    REAL(mkdir);
    step("mkdir", path);
    return real_mkdir(path, mode);
}

int mkdirat(int fd, const char *path, mode_t mode)
{
    REAL(mkdirat);
    char buffer[PATH_MAX];
    step("mkdir", pathAt(fd, path, buffer, sizeof buffer));
    return real_mkdirat(fd, path, mode);
}

int rename(const char *from, const char *to)
{
    REAL(rename);
    // A rename is counted and logged under its destination path; renameat and renameat2 do the
    // same.
    step("rename", to);
    return real_rename(from, to);
}

int renameat(int fromFd, const char *from, int toFd, const char *to)
{
    REAL(renameat);
    char buffer[PATH_MAX];
    step("rename", pathAt(toFd, to, buffer, sizeof buffer));
    return real_renameat(fromFd, from, toFd, to);
}

int renameat2(int fromFd, const char *from, int toFd, const char *to, unsigned int flags)
{
    REAL(renameat2);
    char buffer[PATH_MAX];
    step("rename", pathAt(toFd, to, buffer, sizeof buffer));
    return real_renameat2(fromFd, from, toFd, to, flags);
}

int unlink(const char *path)
{
    REAL(unlink);
    step("unlink", path);
    return real_unlink(path);
}

int unlinkat(int fd, const char *path, int flags)
{
    REAL(unlinkat);
    char buffer[PATH_MAX];
    // unlinkat with AT_REMOVEDIR is counted as "rmdir", otherwise as "unlink".
    step((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", pathAt(fd, path, buffer, sizeof buffer));
    return real_unlinkat(fd, path, flags);
}

int rmdir(const char *path)
{
    REAL(rmdir);
    step("rmdir", path);
    return real_rmdir(path);
}

int remove(const char *path)
{
    REAL(remove);
    step("remove", path);
    return real_remove(path);
}

int fsync(int fd)
{
    REAL(fsync);
    char buffer[PATH_MAX];
    // Calls that take only a descriptor are matched by the path /proc reports for it.
    step("fsync", pathAt(fd, NULL, buffer, sizeof buffer));
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync);
    char buffer[PATH_MAX];
    step("fdatasync", pathAt(fd, NULL, buffer, sizeof buffer));
    return real_fdatasync(fd);
}

int flock(int fd, int operation)
{
    REAL(flock);
    char buffer[PATH_MAX];
    step("flock", pathAt(fd, NULL, buffer, sizeof buffer));
    return real_flock(fd, operation);
}
