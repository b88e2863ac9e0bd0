#pragma once

#include <QImage>
#include <QWidget>

// An image control. With Transparent set, the parent shows through wherever the bitmap leaves
// the background uncovered; a tiled or stretched bitmap covers everything, so it then clears its
// background as usual.
class TImage32 : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool Transparent READ Transparent WRITE SetTransparent)
public:
    enum TBitmapAlign { baTopLeft, baCenter, baTile };
    enum TScaleMode { smNormal, smStretch };

    explicit TImage32(QWidget *parent = nullptr);

    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool value);

    const QImage &Bitmap() const { return FBitmap; }
    void SetBitmap(const QImage &image);
    TBitmapAlign BitmapAlign() const { return FBitmapAlign; }
    void SetBitmapAlign(TBitmapAlign align);
    TScaleMode ScaleMode() const { return FScaleMode; }
    void SetScaleMode(TScaleMode mode);

protected:
    void paintEvent(QPaintEvent *event) override;
    // Clears the background unless the parent is to show through.
    virtual void DoPaintBackground(class QPainter &painter);

private:
    bool FTransparent = false;
    QImage FBitmap;
    TBitmapAlign FBitmapAlign = baTopLeft;
    TScaleMode FScaleMode = smNormal;
};
