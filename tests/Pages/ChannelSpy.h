#pragma once

#include "Foundation/uEventBus.h"

#include <QString>
#include <QStringList>

#include <mutex>

// The texts posted on a bus channel (status panel 2, the status line) while it lives.
class ChannelSpy
{
public:
    explicit ChannelSpy(const QString &channel)
        : m_sub(EventBus::instance().subscribeChannel(channel, ThreadMode::Posting, [this](const QString &t) {
              std::lock_guard lock(m_mutex);
              m_texts << t;
          }))
    {}

    QStringList Texts() const
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_texts;
    Subscription m_sub; // last: unsubscribed before the list goes
};
