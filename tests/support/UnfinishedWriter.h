#pragma once

#include "support/ProcessUntil.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>

// A writer in another process (tests/helpers/unfinished_write) stopped in the middle of its write,
// with its unfinished file or folder on disk and its lock held.
class TUnfinishedWriter
{
public:
    TUnfinishedWriter() = default;
    TUnfinishedWriter(const TUnfinishedWriter &) = delete;
    TUnfinishedWriter &operator=(const TUnfinishedWriter &) = delete;
    ~TUnfinishedWriter() { Kill(); }

    // A whole-file write of text to path, or an Add of numbered folder n under base; answers once it
    // holds its unfinished write (false when it never got there).
    bool StartFile(const QString &path, const QString &text) { return Start({"file", path, text}); }
    bool StartFolder(const QString &base, int n) { return Start({"folder", base, QString::number(n)}); }

    // The writer's environment (a preloaded library, say); before Start.
    void SetEnvironment(const QProcessEnvironment &env) { m_process.setProcessEnvironment(env); }

    // Lets it finish: "written", or "failed: <why>".
    QString Finish()
    {
        m_process.write("go\n");
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(ProcessLimitMs))
            return QStringLiteral("did not end");
        return QString::fromUtf8(m_process.readAllStandardOutput()).trimmed();
    }

    // A kill: what the writer leaves is a dead writer's leftover.
    void Kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(ProcessLimitMs);
    }

private:
    bool Start(const QStringList &arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/unfinished_write_probe"),
                        arguments);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProcessLimitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_process.canReadLine())
                return m_process.readLine().trimmed() == "holding";
            if (!m_process.waitForReadyRead(1000) && m_process.state() == QProcess::NotRunning)
                return false;
        }
        return false;
    }

    QProcess m_process;
};
