#pragma once

#include <QObject>

// Installed on the application: a key, a mouse button, a wheel turn or a drag anywhere, and a window
// shown, hidden or resized, wake the timers that keep controls in step (TWakeTimer::WakeOnActivity).
// A mouse moving with no button held changes nothing and wakes nothing.
class TUserActivityFilter : public QObject
{
    Q_OBJECT
public:
    explicit TUserActivityFilter(QObject *parent = nullptr) : QObject(parent) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
