/*
 * Implements the bounded status-text queue, the status-line format, the panel index table and the
 * fixed-panel status bar widget. Every queue call takes the one mutex, so device threads can push
 * while the GUI timer pops. The widget copies the 96-dpi table into its own vector and works out
 * each panel's position on demand by summing widths from the left, so PanelRect, PanelAt and
 * paintEvent always agree without stored offsets. Owner-drawn panels get only their separator line
 * from the widget and leave the rest to OnDrawPanel.
 */
#include "MainWindow/uStatusBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>
#include <QTime>

void TStatusQueue::Push(const QString &text)
{
    std::lock_guard lock(m_mutex);
    // When the queue already holds 256 texts, the oldest goes before the push, so the size never
    // exceeds Depth and each loss is counted.
    if (m_texts.size() >= Depth) {
        m_texts.pop_front();
        ++m_dropped;
    }
    m_texts.push_back(text);
}

std::optional<QString> TStatusQueue::Pop()
{
    std::lock_guard lock(m_mutex);
    if (m_texts.empty())
        return std::nullopt;
    // Moved out before pop_front, which destroys the emptied front slot.
    QString text = std::move(m_texts.front());
    m_texts.pop_front();
    return text;
}

std::size_t TStatusQueue::Size() const
{
    std::lock_guard lock(m_mutex);
    return m_texts.size();
}

std::size_t TStatusQueue::Dropped() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

QString StatusLine(const QString &text, const QTime &now)
{
    // Example: "Saved" at 14:05:09 gives "[14:05:09] Saved".
    return QLatin1Char('[') + now.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ") + text;
}

TStatusPanelIndexes InitStatusPanelIndexes(int panelCount)
{
    TStatusPanelIndexes ix;
    // With the 14-entry table this gives Version 13, HandbrakeState 11, PedalState 9, ShifterState
    // 7, BaseState 5 and DevCount 4; each state index is the owner-drawn panel just left of its
    // caption.
    ix.Version = panelCount - 1;
    ix.HandbrakeState = panelCount - 3;
    ix.PedalState = panelCount - 5;
    ix.ShifterState = panelCount - 7;
    ix.BaseState = panelCount - 9;
    ix.DevCount = panelCount - 10;
    return ix;
}

QPoint StateImagePos(const QRect &panel, QSize image)
{
    // Right and bottom as the exclusive edges the layout was measured with.
    const int right = panel.left() + panel.width();
    const int bottom = panel.top() + panel.height();
    // Centres the image and shifts it 2 pixels left; e.g. a panel at left 500 and 20 wide with a
    // 16-wide image gives x = (500 + 520 - 16) / 2 - 2 = 500.
    return {(panel.left() + right - image.width()) / 2 - 2, (panel.top() + bottom - image.height()) / 2};
}

QRect CountTextRect(const QRect &panel)
{
    // Widens the rect 3 pixels to the left and moves its top down 1.
    return panel.adjusted(-3, 1, 0, 0);
}

namespace {

// Widths at 96 dpi; Qt scales them for the screen.
const TStatusPanels::Panel kPanels[] = {
    {QString(), 475, false},
    {QStringLiteral("Info"), 50, false},
    {QString(), 100, false},
    {QStringLiteral("DevCnt"), 50, false},
    {QStringLiteral("0"), 20, true},
    {QStringLiteral("Disconnected"), 20, true},
    {QStringLiteral("Base"), 50, false},
    {QStringLiteral("Disconnected"), 20, true},
    {QStringLiteral("Shifter"), 50, false},
    {QStringLiteral("Disconnected"), 20, true},
    {QStringLiteral("Pedal"), 50, false},
    {QStringLiteral("Disconnected"), 20, true},
    {QStringLiteral("Handbrake"), 70, false},
    {QStringLiteral("0.0.0.0"), 50, false},
};

} // namespace

TStatusPanels::TStatusPanels(QWidget *parent)
    : QWidget(parent), m_panels(std::begin(kPanels), std::end(kPanels))
{
    setObjectName(QStringLiteral("StatusBar"));
}

QString TStatusPanels::Text(int index) const
{
    return index >= 0 && index < Count() ? m_panels[index].text : QString();
}

void TStatusPanels::SetText(int index, const QString &text)
{
    // Out-of-range indexes are ignored, and an unchanged text causes no repaint.
    if (index < 0 || index >= Count() || m_panels[index].text == text)
        return;
    m_panels[index].text = text;
    // Repaints only that panel's rectangle.
    update(PanelRect(index));
}

int TStatusPanels::PanelWidth(int index) const
{
    return index >= 0 && index < Count() ? m_panels[index].width : 0;
}

QRect TStatusPanels::PanelRect(int index) const
{
    int left = 0;
    // The left edge is the sum of the earlier widths; an index past the end gives the total width
    // and a width of 0.
    for (int i = 0; i < index && i < Count(); ++i)
        left += m_panels[i].width;
    return {left, 0, PanelWidth(index), height()};
}

int TStatusPanels::PanelAt(int x) const
{
    int sum = 0;
    for (int i = 0; i < Count(); ++i) {
        sum += m_panels[i].width;
        // The strict comparison puts an x on a panel's right edge into the next panel; any
        // negative x gives panel 0.
        if (sum > x)
            return i;
    }
    return -1;
}

QSize TStatusPanels::sizeHint() const
{
    int width = 0;
    for (const Panel &p : m_panels)
        width += p.width;
    // One text line plus 6 pixels of padding.
    return {width, fontMetrics().height() + 6};
}

void TStatusPanels::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    for (int i = 0; i < Count(); ++i) {
        const QRect rect = PanelRect(i);
        painter.setPen(palette().color(QPalette::Mid));
        // Every panel, owner-drawn or not, gets a separator on its right edge.
        painter.drawLine(rect.topRight(), rect.bottomRight());
        if (m_panels[i].ownerDraw) {
            if (OnDrawPanel) {
                // save and restore keep the handler's pen, brush and font changes out of the later
                // panels.
                painter.save();
                OnDrawPanel(painter, i, rect);
                painter.restore();
            }
            continue;
        }
        painter.setPen(palette().color(QPalette::WindowText));
        // The text is inset 2 pixels at the left and 1 at the right, and cut with an ellipsis when
        // it does not fit.
        const QRect textRect = rect.adjusted(2, 0, -1, 0);
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(m_panels[i].text, Qt::ElideRight, textRect.width()));
    }
}

void TStatusPanels::mouseDoubleClickEvent(QMouseEvent *event)
{
    QWidget::mouseDoubleClickEvent(event);
    // Emits -1 for a double-click to the right of the last panel.
    emit DoubleClicked(PanelAt(event->position().toPoint().x()));
}
