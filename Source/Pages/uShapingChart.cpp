#include "Pages/uShapingChart.h"

#include <QChart>
#include <QLineSeries>
#include <QMouseEvent>
#include <QValueAxis>

#include <algorithm>

namespace {

// Share of an axis's span left free at each end: the marker of a point at an end stays whole down
// to the chart's smallest size.
constexpr double kEndRoom = 0.04;

} // namespace

// The view is given its chart at construction: a chart set later would orphan the one the view
// made for itself, which nobody deletes.
TShapingChart::TShapingChart(QWidget *parent) : QChartView(new QChart(), parent)
{
    m_chart = chart();
    m_chart->legend()->hide();
    m_chart->setBackgroundVisible(false);
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_curve = new QLineSeries(m_chart);
    m_curve->setObjectName(QStringLiteral("CurveSeries"));
    m_curve->setPointsVisible(true);
    m_curve->setMarkerSize(8);
    m_trace = new QLineSeries(m_chart);
    m_trace->setObjectName(QStringLiteral("TraceSeries"));
    m_chart->addSeries(m_curve);
    m_chart->addSeries(m_trace);
    m_x = new QValueAxis(m_chart);
    // The plot reaches a little past the first and the last point: the chart clips what lies
    // outside it, and a point at an end would show only half its marker.
    m_x->setRange(-kEndRoom * (ShapingPoints - 1), (1 + kEndRoom) * (ShapingPoints - 1));
    m_x->setTickType(QValueAxis::TicksDynamic);
    m_x->setTickAnchor(0);
    m_x->setTickInterval(2); // every other point: 21 labels do not fit
    m_x->setLabelFormat(QStringLiteral("%d"));
    m_y = new QValueAxis(m_chart);
    m_y->setLabelFormat(QStringLiteral("%d"));
    m_chart->addAxis(m_x, Qt::AlignBottom);
    m_chart->addAxis(m_y, Qt::AlignLeft);
    for (QLineSeries *s : {m_curve, m_trace}) {
        s->attachAxis(m_x);
        s->attachAxis(m_y);
    }
    setRenderHint(QPainter::Antialiasing);
    // The region a series asks to repaint when it changes does not cover its point markers: a
    // cleared curve would leave its points on the screen.
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    setMinimumSize(360, 240);
    SetupShapingChart(ShapingYMax);
}

void TShapingChart::SetupShapingChart(int max)
{
    m_max = max;
    // Room above the highest and below the lowest value, as for the ends of the x axis; the ticks
    // stay on 0 and max.
    m_y->setRange(-kEndRoom * max, (1 + kEndRoom) * max);
    m_y->setTickType(QValueAxis::TicksDynamic);
    m_y->setTickAnchor(0);
    m_y->setTickInterval(std::max(1, max) / 5.0);
}

TCurvePoints TShapingChart::Points() const
{
    TCurvePoints out;
    for (const QPointF &p : m_curve->points())
        out.push_back(p.y());
    return out;
}

void TShapingChart::SetPoints(const TCurvePoints &points)
{
    QList<QPointF> list;
    list.reserve(static_cast<qsizetype>(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i)
        list.append(QPointF(static_cast<double>(i), points[i]));
    m_curve->replace(list);
}

void TShapingChart::ClearAll()
{
    m_curve->clear();
    m_trace->clear();
}

void TShapingChart::PushChartSample(std::uint16_t value)
{
    QList<QPointF> pts = m_trace->points();
    if (pts.size() < ShapingPoints) {
        pts.append(QPointF(pts.size(), value));
    } else {
        for (qsizetype i = 0; i + 1 < pts.size(); ++i)
            pts[i].setY(pts[i + 1].y());
        pts.last().setY(value);
    }
    m_trace->replace(pts);
}

QList<QPointF> TShapingChart::TracePoints() const
{
    return m_trace->points();
}

QPointF TShapingChart::PointPosition(int index) const
{
    const QPointF inChart = m_chart->mapToPosition(m_curve->at(index), m_curve);
    return mapFromScene(m_chart->mapToScene(inChart));
}

void TShapingChart::ChartMouseDown(const QPointF &pos)
{
    DragIdx = -1;
    for (int i = 0; i < m_curve->count(); ++i) {
        const QPointF p = PointPosition(i);
        const double dx = p.x() - pos.x();
        const double dy = p.y() - pos.y();
        if (dx * dx + dy * dy <= HitRadius * HitRadius) {
            DragIdx = i;
            FDragging = true;
            return;
        }
    }
}

void TShapingChart::ChartMouseMove(const QPointF &pos)
{
    if (!FDragging || DragIdx < 0 || DragIdx >= m_curve->count())
        return;
    const QPointF inChart = m_chart->mapFromScene(mapToScene(pos.toPoint()));
    const double y = std::clamp(m_chart->mapToValue(inChart, m_curve).y(), 0.0, static_cast<double>(m_max));
    m_curve->replace(DragIdx, QPointF(m_curve->at(DragIdx).x(), y));
    emit CurveEdited();
}

void TShapingChart::ChartMouseUp()
{
    FDragging = false;
}

void TShapingChart::SetTextColor(const QColor &color)
{
    for (QValueAxis *a : {m_x, m_y}) {
        a->setLabelsColor(color);
        a->setLinePenColor(color);
    }
}

void TShapingChart::mousePressEvent(QMouseEvent *event)
{
    ChartMouseDown(event->position());
    QChartView::mousePressEvent(event);
}

void TShapingChart::mouseMoveEvent(QMouseEvent *event)
{
    ChartMouseMove(event->position());
    QChartView::mouseMoveEvent(event);
}

void TShapingChart::mouseReleaseEvent(QMouseEvent *event)
{
    ChartMouseUp();
    QChartView::mouseReleaseEvent(event);
}
