#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <QTime>
#include <QWidget>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// The status texts waiting for the status line. Any thread pushes, the GUI thread's status timer
// pops one per tick. A push never waits: a device thread that waited here would hold up its
// device's replies (and deadlock against a GUI thread waiting for it), so when the queue is full
// the oldest text goes; the log keeps every line anyway.
class TStatusQueue
{
public:
    static constexpr std::size_t Depth = 256;

    void Push(const QString &text);
    std::optional<QString> Pop();
    std::size_t Size() const;
    // Texts dropped for room since the start.
    std::size_t Dropped() const;

private:
    mutable std::mutex m_mutex;
    std::deque<QString> m_texts;
    std::size_t m_dropped = 0;
};

// "[hh:mm:ss] text", the status line's form.
QString StatusLine(const QString &text, const QTime &now);

// The special panels' indexes, computed from the panel count so that the table can grow.
struct TStatusPanelIndexes
{
    int Status = 0;
    int Version = -1;
    int HandbrakeState = -1;
    int PedalState = -1;
    int ShifterState = -1;
    int BaseState = -1;
    int DevCount = -1;
};
TStatusPanelIndexes InitStatusPanelIndexes(int panelCount);

// Where an owner-drawn panel puts its image and its count text.
QPoint StateImagePos(const QRect &panel, QSize image);
QRect CountTextRect(const QRect &panel);

// A status bar of fixed panels (text, width, owner drawing), painted left to right. Panels are
// addressed by index as the program's table gives them; tests read the texts.
class TStatusPanels : public QWidget
{
    Q_OBJECT
public:
    struct Panel
    {
        QString text;
        int width = 0;
        bool ownerDraw = false;
    };

    explicit TStatusPanels(QWidget *parent = nullptr);

    int Count() const { return static_cast<int>(m_panels.size()); }
    QString Text(int index) const;
    void SetText(int index, const QString &text);
    int PanelWidth(int index) const;
    QRect PanelRect(int index) const;
    // The panel under x: the widths are summed until the sum exceeds x; -1 past the last one.
    int PanelAt(int x) const;

    // Paints an owner-drawn panel.
    std::function<void(QPainter &painter, int index, const QRect &rect)> OnDrawPanel;

    QSize sizeHint() const override;

signals:
    void DoubleClicked(int panel);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    std::vector<Panel> m_panels;
};
