#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>

#include <vector>

class QPropertyAnimation;
class QScreen;
class QWidget;
class TFormLog;

// Keeps log windows docked at their owner's right side: whenever the owner moves or changes size,
// each of its log windows slides to its target place with a short elastic animation. A new move
// restarts the slide from wherever the window is, so two quick moves end at the second target.
// The owner and its shown log windows stay on the owner's screen: each show of either, and each
// change of that screen's available area, moves the owner as little as needed for the pair to fit
// (the owner's own moves are left to the user; the log window then docks where it stays visible).
class TAQPStickyTools : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultDurationMs = 350;

    explicit TAQPStickyTools(QObject *parent = nullptr);

    // Adds a log window to the work set (once).
    void Attach(TFormLog *window);
    // Installs the move listener on the owner of every window in the work set; an owner gets one
    // listener however often this runs.
    void Autorun();
    // Moves the owner so that it and its shown log windows lie on its screen's available area;
    // true when it moved (its log windows then slide after it).
    bool KeepOnScreen(QWidget *owner);

    int DurationMs() const { return m_durationMs; }
    void SetDurationMs(int ms) { m_durationMs = ms; }
    // The running slide of a window, if any.
    QPropertyAnimation *Animation(const TFormLog *window) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Docked
    {
        QPointer<TFormLog> window;
        QPointer<QPropertyAnimation> animation;
    };
    void Dock(Docked &docked);
    void WatchScreen(QScreen *screen);
    void ScreenAreaChanged(QScreen *screen);

    std::vector<Docked> m_work;
    QSet<QObject *> m_listening;
    QSet<QScreen *> m_screens;
    int m_durationMs = DefaultDurationMs;
};
