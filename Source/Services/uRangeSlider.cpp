/*
 * A two-thumb slider painted by hand. XOf turns a value into a pixel x and ValueAt turns an x back
 * into a value; both work over the width less one thumb, so the thumb centres stay inside the
 * widget. A press picks the thumb to drag (m_dragging 1 or 2) and is then handled as a move. A
 * move sets that thumb through its clamping setter, which emits PositionsChanged, and emits
 * UserChanged only when a position changed.
 */
#include "Services/uRangeSlider.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

namespace {
constexpr int ThumbWidth = 10;
constexpr int GrooveHeight = 6;
} // namespace

TRangeSlider::TRangeSlider(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
}

void TRangeSlider::SetRange(int min, int max)
{
    m_min = min;
    m_max = std::max(min, max);
    m_pos1 = std::clamp(m_pos1, m_min, m_max);
    m_pos2 = std::clamp(m_pos2, m_pos1, m_max);
    update();
}

void TRangeSlider::SetPosition1(int value)
{
    value = std::clamp(value, m_min, m_pos2);
    if (value == m_pos1)
        return;
    m_pos1 = value;
    update();
    emit PositionsChanged(m_pos1, m_pos2);
}

void TRangeSlider::SetPosition2(int value)
{
    value = std::clamp(value, m_pos1, m_max);
    if (value == m_pos2)
        return;
    m_pos2 = value;
    update();
    emit PositionsChanged(m_pos1, m_pos2);
}

QSize TRangeSlider::sizeHint() const
{
    return {160, 22};
}

QSize TRangeSlider::minimumSizeHint() const
{
    return {4 * ThumbWidth, 22};
}

int TRangeSlider::XOf(int value) const
{
    const int span = std::max(1, width() - ThumbWidth);
    const int range = std::max(1, m_max - m_min);
    // Example: width 110 and range 0..100 give span 100, so value 50 maps to 5 + 50 * 100 / 100 =
    // 55. An empty range counts as 1, so it draws both thumbs at the left end.
    return ThumbWidth / 2 + (value - m_min) * span / range;
}

int TRangeSlider::ValueAt(int x) const
{
    const int span = std::max(1, width() - ThumbWidth);
    const int range = m_max - m_min;
    // Adding span / 2 rounds to the nearest value: at width 110, x 55 gives 0 + (50 * 100 + 50) /
    // 100 = 50. An empty range makes the product 0, so the result is m_min. The clamp catches
    // presses beyond the thumb centres.
    const int v = m_min + ((x - ThumbWidth / 2) * range + span / 2) / span;
    return std::clamp(v, m_min, m_max);
}

void TRangeSlider::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int cy = height() / 2;
    const QPalette &pal = palette();
    p.setPen(Qt::NoPen);
    p.setBrush(pal.color(QPalette::Mid));
    p.drawRoundedRect(QRect(ThumbWidth / 2, cy - GrooveHeight / 2, width() - ThumbWidth, GrooveHeight), 3, 3);
    const int x1 = XOf(m_pos1);
    const int x2 = XOf(m_pos2);
    p.setBrush(pal.color(isEnabled() ? QPalette::Highlight : QPalette::Dark));
    p.drawRect(QRect(x1, cy - GrooveHeight / 2, x2 - x1, GrooveHeight));
    p.setPen(pal.color(QPalette::Shadow));
    p.setBrush(pal.color(QPalette::Button));
    for (int x : {x1, x2})
        p.drawRoundedRect(QRect(x - ThumbWidth / 2, 2, ThumbWidth, height() - 4), 2, 2);
}

void TRangeSlider::mousePressEvent(QMouseEvent *event)
{
    const int x = static_cast<int>(event->position().x());
    // Both thumbs on one spot: the side of the press picks the one that can move that way.
    const int d1 = std::abs(x - XOf(m_pos1));
    const int d2 = std::abs(x - XOf(m_pos2));
    // Example: with both thumbs at 50 (x 55), a press at x 50 picks thumb 1, which can move down,
    // and a press at x 60 picks thumb 2.
    m_dragging = d1 < d2 || (d1 == d2 && x < XOf(m_pos1)) ? 1 : 2;
    mouseMoveEvent(event);
}

void TRangeSlider::mouseMoveEvent(QMouseEvent *event)
{
    const int v = ValueAt(static_cast<int>(event->position().x()));
    const QPoint before = Positions();
    if (m_dragging == 1)
        SetPosition1(v);
    else if (m_dragging == 2)
        SetPosition2(v);
    if (Positions() != before)
        emit UserChanged();
}

void TRangeSlider::mouseReleaseEvent(QMouseEvent *)
{
    m_dragging = 0;
}

void TRangeSlider::SetPositions(int position1, int position2)
{
    SetPosition2(m_max);
    SetPosition1(position1);
    SetPosition2(position2);
}

TRangeSlider *TRangeSlider::CreatePercent(const QString &name, QWidget *parent)
{
    auto *r = new TRangeSlider(parent);
    r->setObjectName(name);
    r->SetRange(0, 100);
    r->SetPositions(0, 100);
    return r;
}
