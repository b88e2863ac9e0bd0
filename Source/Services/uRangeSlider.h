#pragma once

#include <QPoint>
#include <QWidget>

// A horizontal slider with two thumbs, Position1 (lower) and Position2 (upper), over Min..Max.
// The thumbs never cross; a press moves the nearer thumb.
class TRangeSlider : public QWidget
{
    Q_OBJECT
    // Both thumbs as one value (x the lower, y the upper), so that the pair is read and set whole.
    Q_PROPERTY(QPoint Positions READ Positions WRITE SetPositions USER true)

public:
    explicit TRangeSlider(QWidget *parent = nullptr);

    int Min() const { return m_min; }
    int Max() const { return m_max; }
    void SetRange(int min, int max);

    int Position1() const { return m_pos1; }
    int Position2() const { return m_pos2; }
    // Each is clamped to the range and to the other thumb.
    void SetPosition1(int value);
    void SetPosition2(int value);
    // Both thumbs, whatever they stood at before (the upper one goes to the top first, so the old
    // upper thumb never holds the new lower one back).
    void SetPositions(int position1, int position2);
    QPoint Positions() const { return {m_pos1, m_pos2}; }
    void SetPositions(const QPoint &positions) { SetPositions(positions.x(), positions.y()); }

    // A percent selector (0..100) at 0 and 100, named `name`.
    static TRangeSlider *CreatePercent(const QString &name, QWidget *parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void PositionsChanged(int position1, int position2);
    // The user dragged a thumb to a new position (never raised by the setters).
    void UserChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    int ValueAt(int x) const;
    int XOf(int value) const;

    int m_min = 0;
    int m_max = 100;
    int m_pos1 = 0;
    int m_pos2 = 100;
    int m_dragging = 0; // 1 or 2 while a thumb is dragged
};
