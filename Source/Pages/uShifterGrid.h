#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QWidget>

class QPixmap;

// One gate line of the calibration grid: a 20-pixel band that can be grabbed, with a 3-pixel line
// drawn in its middle. Its position is the band's left (vertical) or top (horizontal) edge. The
// page decides where a drag may take it; the line only reports the mouse in screen coordinates.
class TGateLine : public QWidget
{
    Q_OBJECT

public:
    static constexpr int LineWidth = 3;

    TGateLine(Qt::Orientation orientation, QWidget *grid);

    Qt::Orientation Orientation() const { return m_orientation; }
    int Position() const;
    void SetPosition(int position);
    QColor LineColor() const { return m_color; }
    void SetLineColor(const QColor &color);
    // Spans the grid along its length.
    void FitTo(const QSize &gridSize);

signals:
    void DragBegin(QPointF globalPos);
    void DragMove(QPointF globalPos);
    void DragEnd();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    Qt::Orientation m_orientation;
    QColor m_color;
};

// The square calibration grid. The lever's trails are painted into an image kept until they are
// cleared; the gate lines, gear labels and cursor pictures are its children, so it clips them.
class TShifterGrid : public QWidget
{
    Q_OBJECT

public:
    explicit TShifterGrid(QWidget *parent = nullptr);

    void DrawTrail(const QPixmap &picture, QPoint at);
    void ClearTrails();
    // For tests: the trails painted so far.
    const QImage &Trails() const { return m_trails; }

signals:
    // The mouse in grid coordinates.
    void MouseMoved(QPoint pos);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QImage m_trails;
};
