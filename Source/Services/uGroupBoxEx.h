#pragma once

#include <QGroupBox>
#include <QProxyStyle>
#include <QRect>

// A group box whose frame starts CaptionOffset pixels above the bottom of its caption strip (so
// stacked boxes can overlap their strips), and that shows no caption when its Tag is above 1000.
class TBrimGroupBox : public QGroupBox
{
    Q_OBJECT
    Q_PROPERTY(int CaptionOffset READ CaptionOffset WRITE SetCaptionOffset)
    Q_PROPERTY(int Tag READ Tag WRITE SetTag)
public:
    explicit TBrimGroupBox(QWidget *parent = nullptr);
    explicit TBrimGroupBox(const QString &title, QWidget *parent = nullptr);

    int CaptionOffset() const { return FCaptionOffset; }
    void SetCaptionOffset(int pixels);
    int Tag() const { return FTag; }
    void SetTag(int tag);

    bool CaptionShown() const { return FTag <= 1000 && !title().isEmpty(); }
    // An information icon at the left end of the caption, the text after it: a group whose caption
    // icon shows a hint balloon when clicked.
    bool CaptionIconShown() const { return FCaptionIcon; }
    void SetCaptionIconShown(bool shown);
    static constexpr int CaptionIconSize = 16;
    static constexpr int CaptionIconSpace = CaptionIconSize + 4;
    // The bottom of the caption strip (the strip keeps its height when the caption is hidden) and
    // the rectangle the frame is drawn in.
    int CaptionStripBottom() const;
    QRect FrameRect() const;
    // Where the caption's 16 x 16 icon sits: at the left end of the caption.
    QRect CaptionIconRect() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int FCaptionOffset = 0;
    int FTag = 0;
    bool FCaptionIcon = false;
};

// Gives every plain group box the caption hiding of TBrimGroupBox: a Tag above 1000 hides the
// caption while its strip keeps its height. (TBrimGroupBox paints itself.)
class TGroupBoxStyle : public QProxyStyle
{
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
};
