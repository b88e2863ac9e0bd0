/*
 * Opens POSIX shared memory objects under a process-wide name prefix, maps them read-write and
 * records each full name so UnlinkSharedMemoryBlocks can remove them all at once. One mutex guards
 * the prefix and the name list, so Open, the prefix accessors and the unlink may be called from
 * any thread. Open first tries to create the object exclusively, then falls back to opening an
 * existing one, and checks owner, mode and size before mapping it.
 */
#include "Platform/SharedMemory.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_mutex;
QString g_prefix = QStringLiteral("/");
std::vector<std::string> g_names; // every object opened, for the unlink at exit

// Builds "<what> <name>: <system text for err>", e.g. "mmap /a: " followed by the reason, and
// throws it as std::runtime_error.
[[noreturn]] void Fail(const QString &name, const char *what, int err)
{
    throw std::runtime_error(
        QStringLiteral("%1 %2: %3")
            .arg(QString::fromLatin1(what), name, QString::fromLocal8Bit(std::strerror(err)))
            .toStdString());
}

} // namespace

QString SharedMemoryPrefix()
{
    std::lock_guard lock(g_mutex);
    return g_prefix;
}

void SetSharedMemoryPrefix(const QString &prefix)
{
    std::lock_guard lock(g_mutex);
    g_prefix = prefix;
}

QString SharedMemoryPath(const QString &name)
{
    // The prefix sits between /dev/shm and the name: the default prefix "/" and name "x" give
    // "/dev/shm/x".
    return QStringLiteral("/dev/shm") + SharedMemoryPrefix() + name;
}

TSharedMemoryBlock::TSharedMemoryBlock(QString name, std::uint8_t *data, std::size_t size, bool created)
    : m_name(std::move(name)), m_data(data), m_size(size), m_created(created)
{}

TSharedMemoryBlock::~TSharedMemoryBlock() = default;

std::unique_ptr<TSharedMemoryBlock> TSharedMemoryBlock::Open(const QString &name, std::size_t size)
{
    const QString full = SharedMemoryPrefix() + name;
    const QByteArray path = full.toLocal8Bit();
    bool created = true;
    // O_EXCL tells whether this call created the object; on EEXIST the second open adopts the
    // existing one and created turns false.
    int fd = ::shm_open(path.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::shm_open(path.constData(), O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        Fail(full, "shm_open", errno);

    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        Fail(full, "fstat", err);
    }
    // An object left by someone else is not ours to feed: its owner could read or replace it.
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        Fail(full, "shm_open", EACCES);
    }
    // An adopted object with any group or other permission bits is narrowed to 0600; the result of
    // fchmod is not checked.
    if (!created && (st.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
    // The object only grows: an existing larger object keeps its size, and just the first size
    // bytes are mapped.
    if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int err = errno;
        ::close(fd);
        Fail(full, "ftruncate", err);
    }
    void *view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd); // the mapping keeps the object
    if (view == MAP_FAILED)
        Fail(full, "mmap", err);
    auto *data = static_cast<std::uint8_t *>(view);
    if (created)
        std::memset(data, 0, size);
    {
        std::lock_guard lock(g_mutex);
        const std::string n = path.toStdString();
        // A name opened twice is recorded once, so it is unlinked once.
        if (std::find(g_names.begin(), g_names.end(), n) == g_names.end())
            g_names.push_back(n);
    }
    return std::unique_ptr<TSharedMemoryBlock>(new TSharedMemoryBlock(full, data, size, created));
}

void UnlinkSharedMemoryBlocks()
{
    std::lock_guard lock(g_mutex);
    // Each name is unlinked whether or not another process still maps it; the list is then
    // emptied, so a second call does nothing until more blocks are opened.
    for (const std::string &n : g_names)
        ::shm_unlink(n.c_str());
    g_names.clear();
}
