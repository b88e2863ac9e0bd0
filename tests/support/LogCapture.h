#pragma once

#include "Foundation/LogEventIntf.h"
#include "Foundation/uEventBus.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

// Collects what the log front end sends to the log window while it lives, and reads what
// reached application.log since it was made (the file loggers must be running).
class LogCapture
{
public:
    LogCapture();

    QStringList windowTexts() const;
    int windowCount(const QString &needle = QString()) const;
    bool windowHas(const QString &needle) const { return windowCount(needle) > 0; }

    // application.log lines written since construction (waits for the queued lines).
    QString fileText() const;
    bool fileHas(const QString &needle) const { return fileText().contains(needle); }

private:
    // Shared with the handler, so a call that outlasts the subscription's wait writes into live text.
    struct Window
    {
        std::mutex mutex;
        QStringList texts;
    };
    std::shared_ptr<Window> m_window = std::make_shared<Window>();
    qint64 m_fileStart = 0;
    Subscription m_subscription;
};
