/*
 * Collects, for a test, what the log front end sends to the log window and what reaches
 * application.log after the capture is made. The constructor first waits up to 2000 ms for the
 * file loggers to write out their queued lines, then takes the file's current size as the starting
 * offset, so earlier lines are left out. It also subscribes a handler that appends each event's
 * text to a Window shared through a shared_ptr. The window readers lock that Window's mutex.
 * fileText waits for the loggers again and reads from the saved offset.
 */
#include "support/LogCapture.h"

#include "Foundation/uConsts.h"
#include "Foundation/uLogFileProvider.h"

#include <QFile>

#include <chrono>

namespace {

QString applicationLogPath()
{
    return AppDir() + QStringLiteral("logs/application.log");
}

} // namespace

LogCapture::LogCapture()
{
    DrainFileLoggers(std::chrono::milliseconds(2000));
    m_fileStart = QFile(applicationLogPath()).size();
    // The lambda holds its own copy of the shared_ptr, so a handler call still running while the
    // capture is destroyed writes into a Window that is still alive.
    m_subscription = EventBus::instance().subscribe<TLogEvent>(QString(), ThreadMode::Posting,
                                                               [window = m_window](const TLogEvent &e) {
                                                                   std::lock_guard lock(window->mutex);
                                                                   window->texts << e.GetText();
                                                               });
}

QStringList LogCapture::windowTexts() const
{
    std::lock_guard lock(m_window->mutex);
    return m_window->texts;
}

int LogCapture::windowCount(const QString &needle) const
{
    std::lock_guard lock(m_window->mutex);
    // An empty needle counts every collected text, not just the matching ones.
    if (needle.isEmpty())
        return static_cast<int>(m_window->texts.size());
    int n = 0;
    for (const QString &t : m_window->texts)
        if (t.contains(needle))
            ++n;
    return n;
}

QString LogCapture::fileText() const
{
    DrainFileLoggers(std::chrono::milliseconds(2000));
    QFile file(applicationLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reads from the offset saved at construction, so only lines written since then are returned.
    file.seek(m_fileStart);
    return QString::fromUtf8(file.readAll());
}
