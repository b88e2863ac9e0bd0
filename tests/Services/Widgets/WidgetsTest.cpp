/*
 * Tests several widgets. TForm and TFormBase<QMainWindow> follow the theme cursor. TBrimButton
 * places and rotates its caption by angle. TBrimGroupBox hides its caption by Tag and raises its
 * frame by an offset. TImage32 shows its parent through when set transparent.
 */
#include "Services/GR32_ImageTransparent.h"
#include "Services/uFormCursor.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uVerticalButton.h"

#include <QMainWindow>
#include <QPixmap>

#include <gtest/gtest.h>

TEST(FormCursor, WindowsFollowTheThemeCursor)
{
    const int oldSlot = ThemeCursor();
    // Two slots with distinct shapes, so the current one can be told apart; the old slot is
    // restored at the end.
    SetCursorSlot(71, QCursor(Qt::CrossCursor));
    SetCursorSlot(72, QCursor(Qt::PointingHandCursor));
    SetThemeCursor(71);
    TForm form;
    TFormBase<QMainWindow> main;
    EXPECT_EQ(form.cursor().shape(), Qt::CrossCursor);
    EXPECT_EQ(main.cursor().shape(), Qt::CrossCursor);
    SetThemeCursor(72);
    EXPECT_EQ(form.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(main.cursor().shape(), Qt::PointingHandCursor);
    SetThemeCursor(oldSlot);
}

TEST(BrimButton, CaptionAngleAndOrigin)
{
    TBrimButton b;
    b.setText(QStringLiteral("PA0"));
    const struct
    {
        int angle, effective;
        QPointF xAxis; // where the caption's baseline direction points
    } cases[] = {{0, 0, {1, 0}}, {90, 90, {0, -1}}, {270, 270, {0, 1}}, {360, 360, {1, 0}}, {400, 0, {1, 0}}};
    for (const auto &c : cases) {
        b.SetTextAngle(c.angle);
        EXPECT_EQ(b.EffectiveTextAngle(), c.effective) << c.angle;
        const QTransform t = b.CaptionTransform();
        // Taking the difference of two mapped points removes the translation and leaves only the
        // baseline direction.
        const QPointF dir = t.map(QPointF(1, 0)) - t.map(QPointF(0, 0));
        EXPECT_NEAR(dir.x(), c.xAxis.x(), 1e-9) << c.angle;
        EXPECT_NEAR(dir.y(), c.xAxis.y(), 1e-9) << c.angle;
    }
    // A horizontal caption starts at (5, 3), while a vertical one starts one font height in from
    // the left and 5 down.
    EXPECT_EQ(b.CaptionTransform().map(QPointF(0, 0)), QPointF(5, 3));
    b.SetVerticalCaption(true);
    EXPECT_EQ(b.CaptionTransform().map(QPointF(0, 0)), QPointF(b.fontMetrics().height(), 5));

    // Until SetTextColor is called, the caption uses the palette's active ButtonText colour.
    EXPECT_EQ(b.CaptionColor(), b.palette().color(QPalette::Active, QPalette::ButtonText));
    b.SetTextColor(Qt::red);
    EXPECT_EQ(b.CaptionColor(), QColor(Qt::red));
    b.resize(30, 80);
    EXPECT_FALSE(b.grab().isNull()); // paints at every angle without trouble
}

TEST(BrimGroupBox, TagHidesTheCaptionAndOffsetRaisesTheFrame)
{
    auto render = [](int tag, const QString &title, int offset) {
        TBrimGroupBox box(title);
        box.SetTag(tag);
        box.SetCaptionOffset(offset);
        box.resize(160, 90);
        return box.grab().toImage();
    };
    // With Tag 1001 the title changes nothing; with 1000 it is drawn; an offset changes the image
    // even without a caption.
    EXPECT_EQ(render(1001, QStringLiteral("Devices"), 0), render(1001, QString(), 0));
    EXPECT_NE(render(1000, QStringLiteral("Devices"), 0), render(1000, QString(), 0));
    EXPECT_NE(render(1001, QString(), 10), render(1001, QString(), 0));

    TBrimGroupBox box(QStringLiteral("Devices"));
    box.resize(160, 90);
    EXPECT_TRUE(box.CaptionShown());
    box.SetTag(1001);
    EXPECT_FALSE(box.CaptionShown());
    const int strip = box.CaptionStripBottom();
    // A hidden caption still keeps its strip, so the frame starts below it.
    EXPECT_GT(strip, 0);
    EXPECT_EQ(box.FrameRect().top(), strip);
    box.SetCaptionOffset(10);
    // The offset moves the frame's top up by 10 and grows its height by 10, so the bottom stays at
    // 90: for strip S the rect is (0, S - 10, 160, 100 - S).
    EXPECT_EQ(box.FrameRect(), QRect(0, strip - 10, 160, 90 - strip + 10));
}

TEST(Image32, TransparentShowsTheParent)
{
    QWidget parent;
    parent.resize(40, 40);
    parent.setAutoFillBackground(true);
    QPalette pal = parent.palette();
    // The parent is filled red and the image's own palette is blue, so a pixel shows whose
    // background was painted.
    pal.setColor(QPalette::Window, QColor(200, 0, 0));
    parent.setPalette(pal);
    auto *image = new TImage32(&parent);
    image->setGeometry(10, 10, 20, 20);
    QPalette own = image->palette();
    own.setColor(QPalette::Window, QColor(0, 0, 200));
    image->setPalette(own);

    const struct
    {
        bool transparent;
        TImage32::TBitmapAlign align;
        QColor seen;
    } cases[] = {{false, TImage32::baTopLeft, QColor(0, 0, 200)},
                 {true, TImage32::baTopLeft, QColor(200, 0, 0)},
                 {true, TImage32::baTile, QColor(0, 0, 200)}};
    for (const auto &c : cases) {
        image->SetTransparent(c.transparent);
        image->SetBitmapAlign(c.align);
        EXPECT_EQ(image->Transparent(), c.transparent);
        // Point (20, 20) of the parent is the middle of the image placed at 10..30.
        EXPECT_EQ(parent.grab().toImage().pixelColor(20, 20), c.seen) << c.transparent << c.align;
    }
}
