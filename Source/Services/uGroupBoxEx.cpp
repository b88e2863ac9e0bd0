/*
 * TBrimGroupBox draws its own rounded frame in FrameRect, whose top is the bottom of the style's
 * caption rectangle raised by FCaptionOffset, and then lets the style draw only the caption, with
 * the style's own frame removed. With the caption icon on, the caption is drawn shifted right by
 * CaptionIconSpace and a round mark is painted in CaptionIconRect. TGroupBoxStyle removes the
 * label from plain group boxes whose ControlTag is above 1000. Each setter repaints only when its
 * value really changes.
 */
#include "Services/uGroupBoxEx.h"

#include "Foundation/Widgets/uUtilsUi.h"

#include <QStyleOptionGroupBox>
#include <QStylePainter>

TBrimGroupBox::TBrimGroupBox(QWidget *parent) : QGroupBox(parent) {}

TBrimGroupBox::TBrimGroupBox(const QString &title, QWidget *parent) : QGroupBox(title, parent) {}

void TBrimGroupBox::SetCaptionOffset(int pixels)
{
    if (FCaptionOffset == pixels)
        return;
    FCaptionOffset = pixels;
    update();
}

void TBrimGroupBox::SetTag(int tag)
{
    if (FTag == tag)
        return;
    FTag = tag;
    update();
}

void TBrimGroupBox::SetCaptionIconShown(bool shown)
{
    if (FCaptionIcon == shown)
        return;
    FCaptionIcon = shown;
    // The icon widens minimumSizeHint, so the layout has to ask for it again.
    updateGeometry();
    update();
}

QSize TBrimGroupBox::minimumSizeHint() const
{
    QSize size = QGroupBox::minimumSizeHint();
    if (FCaptionIcon && CaptionShown())
        size.rwidth() += CaptionIconSpace; // the caption moves right by the icon
    return size;
}

int TBrimGroupBox::CaptionStripBottom() const
{
    QStyleOptionGroupBox opt;
    initStyleOption(&opt);
    if (opt.text.isEmpty())
        opt.text = QStringLiteral(" "); // an empty caption still has its strip
    const QRect label = style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, this);
    // bottom() is the last row inside the label rectangle, so adding 1 gives the first row below
    // the strip.
    return label.bottom() + 1;
}

QRect TBrimGroupBox::FrameRect() const
{
    // Example: a strip bottom of 20 with an offset of 8 puts the frame top at 12, so the frame
    // rises into the caption strip.
    const int top = CaptionStripBottom() - FCaptionOffset;
    return QRect(0, top, width(), height() - top);
}

QRect TBrimGroupBox::CaptionIconRect() const
{
    QStyleOptionGroupBox opt;
    initStyleOption(&opt);
    if (opt.text.isEmpty())
        opt.text = QStringLiteral(" ");
    const QRect label = style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, this);
    return QRect(label.topLeft(), QSize(16, 16));
}

void TBrimGroupBox::paintEvent(QPaintEvent *)
{
    QStylePainter p(this);
    QStyleOptionGroupBox opt;
    initStyleOption(&opt);

    // The frame is drawn here: the style's own group-box frame places itself by the title.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Mid));
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1-pixel antialiased pen on pixel centres, so the border stays
    // sharp inside the widget.
    p.drawRoundedRect(QRectF(FrameRect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);

    if (!CaptionShown())
        opt.text.clear();
    // Without this the style would draw its own frame over the one drawn above.
    opt.subControls &= ~QStyle::SC_GroupBoxFrame;
    if (!FCaptionIcon || !CaptionShown()) {
        p.drawComplexControl(QStyle::CC_GroupBox, opt);
        return;
    }
    // The style draws the caption where it would be, moved right past the icon.
    const QRect icon = CaptionIconRect();
    p.save();
    // save and restore keep the shift off the icon drawn afterwards at its unshifted place.
    p.translate(CaptionIconSpace, 0);
    p.drawComplexControl(QStyle::CC_GroupBox, opt);
    p.restore();
    const QColor mark =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Highlight);
    p.setPen(Qt::NoPen);
    p.setBrush(mark);
    // The mark is a circle inset 1 pixel in the 16 x 16 rectangle, then a dot and a short bar on
    // its centre column in a 2-pixel round pen.
    p.drawEllipse(QRectF(icon).adjusted(1, 1, -1, -1));
    p.setPen(QPen(palette().color(QPalette::HighlightedText), 2, Qt::SolidLine, Qt::RoundCap));
    const qreal x = icon.left() + icon.width() / 2.0;
    p.drawPoint(QPointF(x, icon.top() + 4.5));
    p.drawLine(QPointF(x, icon.top() + 7.5), QPointF(x, icon.top() + 11.5));
}

void TGroupBoxStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                                        QPainter *painter, const QWidget *widget) const
{
    const auto *box = qstyleoption_cast<const QStyleOptionGroupBox *>(option);
    if (control == CC_GroupBox && box != nullptr && ControlTag(widget) > 1000) {
        QStyleOptionGroupBox hidden(*box);
        // The text stays in the option, so the frame is placed as with the caption.
        hidden.subControls &= ~SC_GroupBoxLabel;
        QProxyStyle::drawComplexControl(control, &hidden, painter, widget);
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}
