#pragma once

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// A pseudo-terminal pair standing in for a serial device: the code under test opens the slave path,
// the test talks through the master side. The master is non-blocking.
class PtyPair
{
public:
    PtyPair()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        char name[128] = {};
        if (::ptsname_r(m_master, name, sizeof(name)) == 0)
            m_slavePath = QString::fromLocal8Bit(name);
    }
    ~PtyPair()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool valid() const { return m_master >= 0 && !m_slavePath.isEmpty(); }
    QString slavePath() const { return m_slavePath; }

    bool write(const QByteArray &bytes) const
    {
        return ::write(m_master, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
    // What has arrived so far (empty when nothing).
    QByteArray readAvailable() const
    {
        QByteArray out;
        char buf[256];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, n);
        }
        return out;
    }
    // The device goes away: the slave side sees a hang-up.
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }
    // True when no one holds the slave side open any more (a read on the master then fails with EIO).
    bool slaveClosed() const
    {
        char c;
        const ssize_t n = ::read(m_master, &c, 1);
        return n < 0 && errno == EIO;
    }

private:
    int m_master = -1;
    QString m_slavePath;
};
