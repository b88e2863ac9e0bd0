/*
 * Draws the calibration grid and its draggable gate lines. TShifterGrid keeps a transparent image
 * of the lever's trails: DrawTrail paints into it, and paintEvent fills the background and then
 * lays the image over it. resizeEvent rebuilds that image at the new size, keeping the old trails,
 * and refits every direct TGateLine child. A TGateLine only reports drag begin, move and end in
 * screen coordinates; whoever listens moves it with SetPosition. DrawTrail does nothing until the
 * first resize has created the image.
 */
#include "Pages/uShifterGrid.h"

#include "Devices/uShifter.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <algorithm>

using namespace ShifterGeometry;

namespace {

// The shortest a line gets, so it still crosses a small grid; a grid 700 pixels wide gets 700 + 2
// * LineBand instead.
constexpr int LineLength = 600;

} // namespace

// ---- TGateLine -----------------------------------------------------------------------------------

TGateLine::TGateLine(Qt::Orientation orientation, QWidget *grid) : QWidget(grid), m_orientation(orientation)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // A vertical line is dragged sideways, so it shows the horizontal resize cursor, and the other
    // way round.
    setCursor(orientation == Qt::Vertical ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    m_color = QApplication::palette().color(QPalette::ToolTipBase);
    FitTo(grid->size());
}

int TGateLine::Position() const
{
    // This is the band's edge, not the drawn line: the line sits (LineBand - LineWidth) / 2
    // further in.
    return m_orientation == Qt::Vertical ? x() : y();
}

void TGateLine::SetPosition(int position)
{
    if (m_orientation == Qt::Vertical)
        move(position, y());
    else
        move(x(), position);
}

void TGateLine::SetLineColor(const QColor &color)
{
    m_color = color;
    update();
}

void TGateLine::FitTo(const QSize &gridSize)
{
    // Longer than the grid and starting outside it: the grid's edges cut the line off.
    const int length = std::max(LineLength, std::max(gridSize.width(), gridSize.height()) + 2 * LineBand);
    // Only the position across the line is kept; along its length the band always starts at
    // -LineBand, outside the grid.
    if (m_orientation == Qt::Vertical)
        setGeometry(x(), -LineBand, LineBand, length);
    else
        setGeometry(-LineBand, y(), length, LineBand);
}

void TGateLine::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Centres the line in the band; integer division puts any odd leftover pixel on the far side.
    const int offset = (LineBand - LineWidth) / 2;
    if (m_orientation == Qt::Vertical)
        p.fillRect(QRect(offset, 0, LineWidth, height()), m_color);
    else
        p.fillRect(QRect(0, offset, width(), LineWidth), m_color);
}

void TGateLine::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit DragBegin(event->globalPosition());
}

void TGateLine::mouseMoveEvent(QMouseEvent *event)
{
    // The line has no mouse tracking, so Qt sends moves here only while a button is held.
    emit DragMove(event->globalPosition());
}

void TGateLine::mouseReleaseEvent(QMouseEvent *)
{
    emit DragEnd();
}

// ---- TShifterGrid --------------------------------------------------------------------------------

TShifterGrid::TShifterGrid(QWidget *parent) : QWidget(parent)
{
    // Tracking makes MouseMoved fire with no button pressed.
    setMouseTracking(true);
    // paintEvent fills the whole rect itself.
    setAutoFillBackground(false);
}

void TShifterGrid::DrawTrail(const QPixmap &picture, QPoint at)
{
    if (m_trails.isNull())
        return;
    QPainter p(&m_trails);
    p.drawPixmap(at, picture);
    // Repaints only the area the picture covers.
    update(QRect(at, picture.size()));
}

void TShifterGrid::ClearTrails()
{
    m_trails.fill(Qt::transparent);
    update();
}

void TShifterGrid::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    p.setPen(palette().color(QPalette::Mid));
    // Shrunk by one pixel so the one-pixel frame falls inside the widget.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    if (!m_trails.isNull())
        p.drawImage(0, 0, m_trails);
}

void TShifterGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    QImage trails(size(), QImage::Format_ARGB32_Premultiplied);
    trails.fill(Qt::transparent);
    // The old trails are copied to the top-left corner: shrinking crops them, and growing leaves
    // the new area transparent.
    if (!m_trails.isNull()) {
        QPainter p(&trails);
        p.drawImage(0, 0, m_trails);
    }
    m_trails = trails;
    // Only direct children are refitted, so nested widgets are left alone.
    for (auto *line : findChildren<TGateLine *>(Qt::FindDirectChildrenOnly))
        line->FitTo(size());
}

void TShifterGrid::mouseMoveEvent(QMouseEvent *event)
{
    emit MouseMoved(event->position().toPoint());
}
