// The NFS client takes a flock as a lock of the whole file on the server, which checks it against
// the file's open mode: an exclusive lock through a descriptor open only for reading (a shared one
// through a descriptor open only for writing) is refused with EBADF. This flock does the same on any
// file system, for the tests that run a process as it would run on a network home.
#include <cerrno>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

extern "C" int flock(int fd, int operation)
{
    using TFlock = int (*)(int, int);
    static const auto real = reinterpret_cast<TFlock>(::dlsym(RTLD_NEXT, "flock"));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        const int access = flags & O_ACCMODE;
        if (((operation & LOCK_EX) && access == O_RDONLY) || ((operation & LOCK_SH) && access == O_WRONLY)) {
            errno = EBADF;
            return -1;
        }
    }
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, operation);
}
