#include "Services/uButtonDisabler.h"

#include "Foundation/uLog.h"

#include <QAbstractButton>
#include <QCoreApplication>

#include <stdexcept>

TButtonDisabler::TButtonDisabler(QObject *parent) : QObject(parent)
{
    FTimer.setInterval(TickMs);
    connect(&FTimer, &QTimer::timeout, this, [this] {
        try {
            Tick();
        } catch (const std::exception &e) {
            LogException(QStringLiteral("ButtonDisabler:"), e);
        }
    });
}

void TButtonDisabler::Add(QObject *Button, int DisabledTime)
{
    if (Button == nullptr)
        return;
    for (const Entry &e : FButtons) {
        // A destroyed object's entry reads null, so a new object at its address is no duplicate.
        if (e.button == Button)
            throw std::runtime_error("Duplicates not allowed");
    }
    FButtons.push_back({Button, DisabledTime});
    // The timer ticks only while buttons wait.
    if (!FTimer.isActive())
        FTimer.start();
    if (auto *button = qobject_cast<QAbstractButton *>(Button))
        button->setEnabled(false);
}

void TButtonDisabler::Tick()
{
    // Each entry is handled exactly once per tick; removal does not disturb the others. Buttons are
    // enabled after the pass, so a handler that reacts by adding a button cannot upset it.
    std::vector<QPointer<QObject>> expired;
    for (auto it = FButtons.begin(); it != FButtons.end();) {
        if (it->button.isNull()) {
            it = FButtons.erase(it);
        } else if (it->remainingMs > TickMs) {
            it->remainingMs -= TickMs;
            ++it;
        } else {
            expired.push_back(it->button);
            it = FButtons.erase(it);
        }
    }
    if (FButtons.empty())
        FTimer.stop();
    for (const QPointer<QObject> &object : expired) {
        if (auto *button = qobject_cast<QAbstractButton *>(object.data()))
            button->setEnabled(true);
    }
}

TButtonDisabler &ButtonDisabler()
{
    static QPointer<TButtonDisabler> instance;
    if (instance.isNull())
        instance = new TButtonDisabler(QCoreApplication::instance());
    return *instance;
}
