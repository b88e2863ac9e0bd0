#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <vector>

// Keeps buttons disabled for a while after they were pressed. A 50 ms timer on the main thread
// counts every registered entry down once per tick; when an entry has 50 ms or less left its
// button is enabled again and the entry removed. Buttons are held through QPointer: one destroyed
// while registered is simply dropped. Objects that are not buttons are timed but never touched.
class TButtonDisabler : public QObject
{
    Q_OBJECT
public:
    static constexpr int TickMs = 50;

    explicit TButtonDisabler(QObject *parent = nullptr);

    // Registers Button for DisabledTime ms and disables it at once when it is a button. Adding an
    // object that is still registered raises "Duplicates not allowed" (the first entry stays).
    void Add(QObject *Button, int DisabledTime);
    int Count() const { return static_cast<int>(FButtons.size()); }

    // One pass of the timer (public for tests).
    void Tick();

    // The tick timer runs right now (only while buttons wait).
    bool TimerActive() const { return FTimer.isActive(); }

private:
    struct Entry
    {
        QPointer<QObject> button; // null once the object is destroyed
        int remainingMs;
    };
    QTimer FTimer;
    std::vector<Entry> FButtons;
};

// The program's one button disabler (created on first use, on the main thread).
TButtonDisabler &ButtonDisabler();
