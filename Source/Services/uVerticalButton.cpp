/*
 * Draws a flat tool button whose caption the button paints itself at an angle and in a chosen
 * colour. The style draws the frame with the text removed, then CaptionTransform (origin, then
 * rotation) and CaptionColor place and colour the caption. Each setter repaints only when its
 * value changes.
 */
#include "Services/uVerticalButton.h"

#include <QStyleOptionToolButton>
#include <QStylePainter>

TBrimButton::TBrimButton(QWidget *parent) : QToolButton(parent)
{
    setAutoRaise(true);
}

void TBrimButton::SetTextAngle(int degrees)
{
    if (FTextAngle == degrees)
        return;
    FTextAngle = degrees;
    update();
}

void TBrimButton::SetTextColor(const QColor &color)
{
    if (FTextColor == color)
        return;
    FTextColor = color;
    update();
}

void TBrimButton::SetVerticalCaption(bool on)
{
    if (FVerticalCaption == on)
        return;
    FVerticalCaption = on;
    update();
}

int TBrimButton::EffectiveTextAngle() const
{
    // A value of 370 or 450 draws unrotated; negative angles pass through unchanged.
    return FTextAngle > 360 ? 0 : FTextAngle;
}

QTransform TBrimButton::CaptionTransform() const
{
    const QPointF origin = FVerticalCaption ? QPointF(fontMetrics().height(), 5) : QPointF(5, 3);
    QTransform t;
    t.translate(origin.x(), origin.y());
    // Screen y grows downwards, so a counter-clockwise angle is a negative rotation.
    t.rotate(-EffectiveTextAngle());
    return t;
}

QColor TBrimButton::CaptionColor() const
{
    if (FTextColor.isValid())
        return FTextColor;
    return palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
}

void TBrimButton::paintEvent(QPaintEvent *)
{
    QStylePainter p(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    const QString caption = opt.text;
    // With the text cleared the style draws no caption of its own, leaving only the rotated one.
    opt.text.clear();
    p.drawComplexControl(QStyle::CC_ToolButton, opt);
    if (caption.isEmpty())
        return;
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(CaptionColor());
    // With combine set, the caption transform applies on top of the painter's existing transform.
    p.setTransform(CaptionTransform(), true);
    const QFontMetrics fm = fontMetrics();
    // The rectangle starts at the transformed origin, so the rotation pivots around the caption's
    // top-left corner.
    const QRect textRect(0, 0, fm.horizontalAdvance(caption) + 1, fm.height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic, caption);
}
