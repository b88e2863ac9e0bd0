#pragma once

#include <QColor>
#include <QToolButton>
#include <QTransform>

// A flat tool button whose caption can be drawn at an angle: TextAngle degrees counter-clockwise
// (a value above 360 counts as 0), in TextColor (invalid = the style's text colour for the
// button's state). With VerticalCaption the caption runs along the button: its origin (the top
// left corner before rotation) is (caption height, 5) instead of (5, 3), which suits TextAngle 270.
class TBrimButton : public QToolButton
{
    Q_OBJECT
    Q_PROPERTY(int TextAngle READ TextAngle WRITE SetTextAngle)
    Q_PROPERTY(QColor TextColor READ TextColor WRITE SetTextColor)
    Q_PROPERTY(bool VerticalCaption READ VerticalCaption WRITE SetVerticalCaption)
public:
    explicit TBrimButton(QWidget *parent = nullptr);

    int TextAngle() const { return FTextAngle; }
    void SetTextAngle(int degrees);
    QColor TextColor() const { return FTextColor; }
    void SetTextColor(const QColor &color);
    bool VerticalCaption() const { return FVerticalCaption; }
    void SetVerticalCaption(bool on);

    // The angle actually drawn and the transform from caption to button coordinates.
    int EffectiveTextAngle() const;
    QTransform CaptionTransform() const;
    QColor CaptionColor() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int FTextAngle = 0;
    QColor FTextColor; // invalid = style colour
    bool FVerticalCaption = false;
};
