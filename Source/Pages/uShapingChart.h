#pragma once

#include "Devices/uShaping.h"

#include <QChartView>

#include <cstdint>

class QChart;
class QLineSeries;
class QValueAxis;

// A response-curve chart: series 0 the curve (21 points, x the point index, y 0..max), series 1
// the live trace. A point of the curve can be dragged up and down with the mouse; dragging changes
// only the chart (the page's Save sends it).
class TShapingChart : public QChartView
{
    Q_OBJECT

public:
    // A press picks the first point within this many pixels.
    static constexpr int HitRadius = 5;

    explicit TShapingChart(QWidget *parent = nullptr);

    // Fixes the y range of both series to 0..max (the series do not range automatically).
    void SetupShapingChart(int max);
    int YMax() const { return m_max; }

    TCurvePoints Points() const;
    void SetPoints(const TCurvePoints &points);
    // Empties both series.
    void ClearAll();
    // One trace value: appended while the trace holds fewer than 21 points, else the values move
    // one point to the left and the new one goes last.
    void PushChartSample(std::uint16_t value);
    QList<QPointF> TracePoints() const;

    QLineSeries *CurveSeries() const { return m_curve; }
    QLineSeries *TraceSeries() const { return m_trace; }
    // Where a curve point is drawn, in the view's pixels.
    QPointF PointPosition(int index) const;

    // The drag state: the index of the point being dragged (-1 when none).
    int DragIdx = -1;
    bool FDragging = false;

    void ChartMouseDown(const QPointF &pos);
    void ChartMouseMove(const QPointF &pos);
    void ChartMouseUp();

    // Theme colours for the axes' labels and lines.
    void SetTextColor(const QColor &color);

signals:
    void CurveEdited();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QChart *m_chart = nullptr;
    QLineSeries *m_curve = nullptr;
    QLineSeries *m_trace = nullptr;
    QValueAxis *m_x = nullptr;
    QValueAxis *m_y = nullptr;
    int m_max = ShapingYMax;
};
