/*
 * Tests TFadeLabel. SetLines splits text into lines at \r\n or \n and strips a known <TitleN>
 * mark, turning it into a font index for that line. The fade runs only while the label is on
 * screen, repainting at the pace of FrameMs. Title colours are checked on grabbed pixels.
 */
#include "Services/uFadeLabel.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(FadeLabel, FontMarksChooseTheFontOfTheirLine)
{
    TFadeLabel label;
    // <Title4> is not a known mark, so it stays in the text of its line.
    label.SetLines(QStringLiteral("<Title1>Big\r\n<Title3>Medium\r\nplain\n<Title2>Second\r\n<Title4>kept"));
    EXPECT_EQ(label.Lines(),
              QStringList({QStringLiteral("Big"), QStringLiteral("Medium"), QStringLiteral("plain"),
                           QStringLiteral("Second"), QStringLiteral("<Title4>kept")}));
    // Title1 maps to font 0, Title3 to 2, and plain lines, Title2 and the unknown mark all use
    // font 1.
    const int fonts[] = {0, 2, 1, 1, 1};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(label.LineFont(i), fonts[i]) << i;
    // The size follows the largest line of each font.
    const QSize before = label.sizeHint();
    QFont bigger = label.Font(0);
    bigger.setPixelSize(40);
    // Making font 0 larger raises the height, because the "Big" line uses it.
    label.SetFont(0, bigger);
    EXPECT_GT(label.sizeHint().height(), before.height());
}

TEST(FadeLabel, FadesOnlyWhileShown)
{
    QWidget window;
    auto *label = new TFadeLabel(&window);
    label->SetLines(QStringLiteral("<Title1>Banner"));
    // Not fading until the window is shown.
    EXPECT_FALSE(label->Fading());
    window.show();
    EXPECT_TRUE(label->Fading());
    EXPECT_TRUE(QTest::qWaitFor([&] { return label->Opacity() < 0.9; }, 5000));
    window.hide();
    EXPECT_FALSE(label->Fading());
    // Hiding stops the fade and puts the opacity back at exactly 1.0.
    EXPECT_EQ(label->Opacity(), 1.0);
    window.show();
    EXPECT_TRUE(label->Fading());
    // Minimized: nothing of it is on screen.
    window.showMinimized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !label->Fading(); }, 5000));
    window.showNormal();
    EXPECT_TRUE(QTest::qWaitFor([&] { return label->Fading(); }, 5000));
}

// The fade is drawn by the label itself, a frame at a time: no graphics effect renders the widget
// again on every animation tick.
TEST(FadeLabel, PaintsAFewFramesASecond)
{
    QWidget window;
    auto *label = new TFadeLabel(&window);
    label->SetLines(QStringLiteral("<Title1>Banner"));
    label->resize(label->sizeHint());
    // No graphics effect is attached to the label.
    EXPECT_EQ(label->graphicsEffect(), nullptr);
    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            // Counts only Paint events reaching the label, and returns false so painting still
            // happens.
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The filter goes in after the window is exposed, so the first paints on showing are not
    // counted.
    label->installEventFilter(&counter);
    QElapsedTimer clock;
    clock.start();
    double lowest = 1.0;
    // Paints are counted over a second of the fade, not timed.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            lowest = std::min(lowest, label->Opacity());
            return clock.elapsed() >= 1000;
        },
        5000));
    const double seconds = clock.elapsed() / 1000.0;
    // At most one paint per FrameMs over the measured time, plus two for slack, with 1000 /
    // FrameMs taken as integer division.
    EXPECT_LE(counter.paints, 1000 / TFadeLabel::FrameMs * seconds + 2) << seconds;
    EXPECT_GE(counter.paints, 2);
    EXPECT_LT(lowest, 0.9); // and it did fade
}

TEST(FadeLabel, TitleColoursDrawTheirLines)
{
    QWidget window;
    auto *label = new TFadeLabel(&window);
    // Wide letters give many coloured pixels to count.
    label->SetLines(QStringLiteral("<Title1>MMMMMMMM"));
    label->resize(label->sizeHint());
    // An invalid colour means the palette's text colour is used.
    EXPECT_FALSE(label->FontColor(0).isValid()); // the palette's until set
    label->SetFontColor(0, Qt::red);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QImage shot = label->grab().toImage();
    int red = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            // The limits allow for antialiased edges, while still counting only clearly red,
            // visible pixels.
            red += c.alpha() > 0 && c.red() > 150 && c.green() < 60 && c.blue() < 60;
        }
    EXPECT_GT(red, 20);
}

} // namespace
