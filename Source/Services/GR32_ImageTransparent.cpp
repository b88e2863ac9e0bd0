/*
 * Paints a bitmap stretched over the widget, tiled, centered or at the top left, checked in that
 * order so stretch wins over any alignment, after an optional background fill; each setter stores
 * its value and schedules a repaint.
 */
#include "Services/GR32_ImageTransparent.h"

#include <QPainter>

TImage32::TImage32(QWidget *parent) : QWidget(parent) {}

void TImage32::SetTransparent(bool value)
{
    if (FTransparent == value)
        return;
    FTransparent = value;
    // Only this setter skips the repaint when the value is unchanged; the others always repaint.
    update();
}

void TImage32::SetBitmap(const QImage &image)
{
    FBitmap = image;
    update();
}

void TImage32::SetBitmapAlign(TBitmapAlign align)
{
    FBitmapAlign = align;
    update();
}

void TImage32::SetScaleMode(TScaleMode mode)
{
    FScaleMode = mode;
    update();
}

void TImage32::DoPaintBackground(QPainter &painter)
{
    // Qt paints the parent beneath a child that does not fill itself, so "transparent" is simply
    // not clearing.
    const bool seeThrough =
        FTransparent && parentWidget() != nullptr && FBitmapAlign != baTile && FScaleMode != smStretch;
    if (!seeThrough)
        painter.fillRect(rect(), palette().window());
}

void TImage32::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    DoPaintBackground(painter);
    // A null bitmap leaves just the background, or nothing at all when see-through.
    if (FBitmap.isNull())
        return;
    if (FScaleMode == smStretch) {
        painter.drawImage(rect(), FBitmap);
    } else if (FBitmapAlign == baTile) {
        painter.drawTiledPixmap(rect(), QPixmap::fromImage(FBitmap));
    } else if (FBitmapAlign == baCenter) {
        // A bitmap larger than the widget gets a negative offset, e.g. 300 wide in 200 gives x =
        // -50, so it is cropped evenly on both sides.
        painter.drawImage(QPoint((width() - FBitmap.width()) / 2, (height() - FBitmap.height()) / 2),
                          FBitmap);
    } else {
        painter.drawImage(QPoint(0, 0), FBitmap);
    }
}
