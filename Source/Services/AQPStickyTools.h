#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>

#include <vector>

class QPropertyAnimation;
class TFormLog;

// Keeps log windows docked at their owner's right side: whenever the owner moves or changes size,
// each of its log windows slides to its target place with a short elastic animation. A new move
// restarts the slide from wherever the window is, so two quick moves end at the second target.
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

    std::vector<Docked> m_work;
    QSet<QObject *> m_listening;
    int m_durationMs = DefaultDurationMs;
};
