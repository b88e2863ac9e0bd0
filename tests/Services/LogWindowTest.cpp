/*
 * Tests for the log window: log events posted on the event bus go into the window's bounded queue,
 * and each appender tick writes a batch of them into the text box, one line per event, each with a
 * bracketed time prefix and drawn in the event's colour. The first fixture's SetUp calls
 * SetOpen(false) on the appender, so each test runs ticks itself through LogAppenderTimer, and
 * Drain repeats ticks until the queue is empty. The dock tests attach the log window to an owner
 * widget through the sticky tools, then use ProcessUntil to wait until any slide has stopped
 * before checking positions. The last test keeps the appender's own timer and checks that a post
 * starts it and an empty queue stops it.
 */
#include "Services/AQPStickyTools.h"
#include "Services/fLogWindow.h"

#include "Foundation/uEventBus.h"
#include "Foundation/uLog.h"
#include "support/ProcessUntil.h"

#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Posts go through the process-wide event bus, not to a form directly; the tests rely on the form
// under test receiving them. Defaults are silver, not continuous, Info level.
void Post(const QString &text, std::uint32_t color = LogColorSilver, bool continuous = false)
{
    EventBus::instance().post(TLogEvent(text, color, continuous, LogLevel::Info));
}

// The window with its own tick held back: the tests drive the tick.
struct LogWindowFixture : ::testing::Test
{
    std::unique_ptr<TFormLog> form = std::make_unique<TFormLog>(nullptr);
    void SetUp() override { form->LogAppender().SetOpen(false); }
    void Drain()
    {
        // This loop ends only because each tick removes at least one queued event.
        while (form->LogEventQueue().Size() > 0)
            form->LogAppenderTimer();
    }
    // Each CR LF ends a block, so when no event is continuous, block n holds the nth posted line.
    QString Line(int n) const { return form->Syslog()->document()->findBlockByNumber(n).text(); }
    // The colour of the character at `offset` within line n.
    QColor ColorAt(int n, int offset) const
    {
        QTextCursor c(form->Syslog()->document()->findBlockByNumber(n));
        // charFormat reports the format of the character just before the cursor, so moving offset
        // + 1 places from the block start reads the character at offset.
        c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, offset + 1);
        return c.charFormat().foreground().color();
    }
};

const QRegularExpression kPrefix(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));

TEST_F(LogWindowFixture, EachEventInItsColourThenSilverWithATimePrefix)
{
    Post(QStringLiteral("red\r\n"), LogColorRed);
    Post(QStringLiteral("plain\r\n"));
    Drain();
    ASSERT_TRUE(kPrefix.match(Line(0)).hasMatch()) << Line(0).toStdString();
    EXPECT_TRUE(Line(0).endsWith(QStringLiteral("] red")));
    EXPECT_TRUE(Line(1).endsWith(QStringLiteral("] plain")));
    EXPECT_EQ(ColorAt(0, 12), QColor(255, 0, 0));
    EXPECT_EQ(ColorAt(1, 12), QColor(0xC0, 0xC0, 0xC0));
}

TEST_F(LogWindowFixture, AContinuousEventCompletesTheOpenLine)
{
    Post(QStringLiteral("first "));
    // Being continuous, this event joins the still open "first " line with no new prefix and keeps
    // its own red colour.
    Post(QStringLiteral("second\r\n"), LogColorRed, true);
    Post(QStringLiteral("next\r\n"));
    Drain();
    const QString line = Line(0);
    ASSERT_TRUE(kPrefix.match(line).hasMatch());
    EXPECT_EQ(line.mid(11), QStringLiteral("first second"));
    // "first " is 6 characters, so 11 + 6 is the 's' of "second", the first red character.
    EXPECT_EQ(ColorAt(0, 11 + 6), QColor(255, 0, 0));
    EXPECT_TRUE(Line(1).endsWith(QStringLiteral("] next")));
}

TEST_F(LogWindowFixture, MarkupIsShownAsText)
{
    Post(QStringLiteral("<b>x</b>\r\n"));
    Drain();
    EXPECT_TRUE(Line(0).endsWith(QStringLiteral("] <b>x</b>")));
}

TEST_F(LogWindowFixture, AWorkerBlocksWhenTheQueueIsFullAndEveryEventAppearsInOrder)
{
    constexpr int kCount = 300;
    std::atomic<int> posted{0};
    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i) {
            Post(QStringLiteral("event %1\r\n").arg(i));
            ++posted;
        }
    });
    // With no tick running, 256 posts fill the queue, and the worker then waits inside its next
    // Post.
    ASSERT_TRUE(ProcessUntil([&] { return form->LogEventQueue().Full() && posted.load() == 256; }));
    EXPECT_EQ(posted.load(), 256); // the 257th waits for room
    ASSERT_TRUE(ProcessUntil([&] {
        // Each poll runs one tick, and each tick frees room for the waiting worker.
        form->LogAppenderTimer();
        return posted.load() == kCount && form->LogEventQueue().Size() == 0;
    }));
    worker.join();
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(Line(i).endsWith(QStringLiteral("] event %1").arg(i))) << i;
}

TEST_F(LogWindowFixture, AMainThreadPostIntoAFullQueueReturnsWithOrderKept)
{
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i)
        Post(QStringLiteral("event %1\r\n").arg(i));
    // A post on the main thread must not wait here, because only the main thread runs ticks. The
    // test checks only that the queue stays within QueueDepth and that Drain then shows every
    // event in order.
    EXPECT_LE(form->LogEventQueue().Size(), TFormLog::QueueDepth);
    Drain();
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(Line(i).endsWith(QStringLiteral("] event %1").arg(i))) << i;
}

TEST_F(LogWindowFixture, ATickWritesABoundedBatch)
{
    for (int i = 0; i < 100; ++i)
        Post(QStringLiteral("event %1\r\n").arg(i));
    const std::size_t before = form->LogEventQueue().Size();
    form->LogAppenderTimer();
    // This assumes the 100 posts leave at least BatchSize events queued; with fewer, the unsigned
    // subtraction would wrap.
    EXPECT_EQ(form->LogEventQueue().Size(), before - TFormLog::BatchSize);
}

TEST_F(LogWindowFixture, TheBoxKeepsTheNewestLinesUpToItsLimit)
{
    // 50 lines beyond the limit force the oldest lines out of the box.
    const int total = TFormLog::MaxLines + 50;
    for (int i = 0; i < total; ++i)
        Post(QStringLiteral("event %1\r\n").arg(i));
    Drain();
    const QTextDocument *doc = form->Syslog()->document();
    EXPECT_LE(doc->blockCount(), TFormLog::MaxLines);
    // The document ends with the empty line the last CR LF opened.
    EXPECT_TRUE(doc->lastBlock().previous().text().endsWith(QStringLiteral("] event %1").arg(total - 1)));
}

TEST_F(LogWindowFixture, ClosingHidesAndKeepsTheLines)
{
    form->show();
    Post(QStringLiteral("kept\r\n"));
    Drain();
    // Closing hides the window and keeps its document, so events posted while it is hidden still
    // go in.
    form->close();
    EXPECT_FALSE(form->isVisible());
    Post(QStringLiteral("while hidden\r\n"));
    Drain();
    form->show();
    EXPECT_TRUE(Line(0).endsWith(QStringLiteral("] kept")));
    EXPECT_TRUE(Line(1).endsWith(QStringLiteral("] while hidden")));
}

TEST(LogEventQueue, CloseReleasesAWaitingPoster)
{
    // Capacity 1: the first Push fills the queue, so the second Push waits.
    TLogEventQueue queue(1);
    ASSERT_TRUE(queue.Push(TLogEvent()));
    std::atomic<int> result{-1};
    std::thread poster([&] { result = queue.Push(TLogEvent()) ? 1 : 0; });
    // Close may run before or after the poster starts waiting; in both cases the test expects that
    // Push to return false.
    queue.Close();
    poster.join();
    EXPECT_EQ(result.load(), 0);
}

// Docking: an owner window and its log window, with a short slide, on a screen with room for both
// (the test screen is 800 pixels wide).
struct DockFixture : ::testing::Test
{
    // The owner's window is 300 wide, the gap is 5 and the log window is 200 wide. Ignoring frame
    // borders, the pair needs 505 of the 800 pixels.
    std::unique_ptr<QWidget> owner = std::make_unique<QWidget>();
    TFormLog *log = nullptr;
    TAQPStickyTools tools;

    void SetUp() override
    {
        owner->setGeometry(10, 100, 300, 300);
        owner->show();
        log = new TFormLog(owner.get());
        log->resize(200, 300);
        // The test below expects showing to replace this x with the docked one and keep y at 40.
        log->move(0, 40);
        log->show();
        // A 20 ms slide keeps each ProcessUntil wait short.
        tools.SetDurationMs(20);
        tools.Attach(log);
        tools.Autorun();
        // Autorun runs twice on purpose; the second call must add no second listener.
        tools.Autorun(); // a second attachment adds no second listener
    }
    QPoint Beside() const
    {
        // The docked spot is 5 pixels right of the owner's frame, with the tops aligned.
        const QRect f = owner->frameGeometry();
        return QPoint(f.x() + f.width() + 5, f.y());
    }
    QRect Area() const { return owner->screen()->availableGeometry(); }
    // Right of the owner, or at its left side.
    int Right() const { return Area().x() + Area().width(); }
    int PairWidth() const { return owner->frameGeometry().width() + 5 + log->frameGeometry().width(); }
    bool Settled() const
    {
        QPropertyAnimation *a = tools.Animation(log);
        // A window that has never been animated counts as settled.
        return a == nullptr || a->state() == QAbstractAnimation::Stopped;
    }
};

TEST_F(DockFixture, ShowingPlacesOnlyTheLeftEdge)
{
    EXPECT_EQ(log->x(), owner->frameGeometry().x() + owner->frameGeometry().width() + 5);
    EXPECT_EQ(log->y(), 40);
}

TEST_F(DockFixture, FollowsTheOwnersMovesAndSizeChanges)
{
    owner->move(150, 120);
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == Beside(); }));
    owner->resize(400, 300);
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == Beside(); }));
    EXPECT_EQ(log->x(), owner->frameGeometry().x() + owner->frameGeometry().width() + 5);
    ASSERT_TRUE(tools.Animation(log));
    EXPECT_EQ(tools.Animation(log)->easingCurve().type(), QEasingCurve::InElastic);
}

TEST_F(DockFixture, TwoQuickMovesEndAtTheSecondTarget)
{
    owner->move(150, 120);
    // The second move comes before the first slide ends, and the slide must retarget to it.
    owner->move(220, 160);
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == Beside(); }));
    EXPECT_EQ(log->pos(), Beside());
}

TEST_F(DockFixture, DraggedAwayItReturnsAtTheOwnersNextMove)
{
    owner->move(150, 120);
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == Beside(); }));
    // A direct move of the log window starts no slide and is not pulled back until the owner
    // moves.
    log->move(10, 10);
    QCoreApplication::processEvents();
    EXPECT_TRUE(Settled());
    EXPECT_EQ(log->pos(), QPoint(10, 10));
    owner->move(160, 130);
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == Beside(); }));
}

// The owner moved near the screen's right edge: the log window docks at its left side; with no room
// on either side it stays inside the screen's edge.
TEST_F(DockFixture, ItDocksWhereItStaysOnTheScreen)
{
    // With the owner 20 pixels from the right edge, the 205 pixels the log window needs on that
    // side are missing.
    owner->move(Right() - owner->frameGeometry().width() - 20, 120);
    const QPoint left(owner->frameGeometry().x() - 5 - log->frameGeometry().width(),
                      owner->frameGeometry().y());
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == left; }));

    // With an 800-wide area and no frame borders, the owner spans 60 to 710. That leaves 90 pixels
    // on the right and 60 on the left, too few for 205 on either side, so the log window is held
    // at the right edge.
    owner->setGeometry(60, 120, Area().width() - 150, 300);
    const QPoint inside(Right() - log->frameGeometry().width(), owner->frameGeometry().y());
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == inside; }));
    EXPECT_TRUE(Area().contains(log->frameGeometry()));
}

// Showing either window brings the owner back far enough for the pair to fit on the screen.
TEST_F(DockFixture, ShowingTheLogWindowMakesRoomForIt)
{
    log->hide();
    // The owner sits flush with the right edge while the log window is hidden.
    owner->move(Right() - owner->frameGeometry().width(), 120);
    log->show();
    // For example, 800 - 505 = 295 when frames add no borders.
    EXPECT_EQ(owner->frameGeometry().x(), Right() - PairWidth());
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == Beside(); }));
    EXPECT_TRUE(Area().contains(log->frameGeometry()));
}

TEST_F(DockFixture, ShowingTheOwnerMakesRoomForItsLogWindow)
{
    owner->hide();
    // Only 100 pixels of the owner stay on the screen.
    owner->move(Right() - 100, 120);
    owner->show();
    EXPECT_EQ(owner->frameGeometry().x(), Right() - PairWidth());
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == Beside(); }));
}

// A change of the screen's available area (a resolution change, a panel added) keeps the pair on it.
TEST_F(DockFixture, AChangedScreenAreaKeepsThePairOnIt)
{
    owner->move(Right() - owner->frameGeometry().width() - 20, 120);
    ASSERT_TRUE(ProcessUntil([&] { return Settled(); }));
    QScreen *screen = owner->screen();
    // The signal is emitted with the unchanged area. The re-fit alone must pull the owner, which
    // sits 20 pixels from the edge, back to Right() - PairWidth().
    emit screen->availableGeometryChanged(screen->availableGeometry());
    EXPECT_EQ(owner->frameGeometry().x(), Right() - PairWidth());
    ASSERT_TRUE(ProcessUntil([&] { return Settled() && log->pos() == Beside(); }));
}

// The appender runs only while events wait: posted from any thread, they start it, and it sleeps
// once it has written them.
TEST(LogWindow, TheAppenderRunsOnlyWhileEventsWait)
{
    // This test builds the form without the fixture, so its appender timer is left as the form
    // sets it.
    TFormLog form(nullptr);
    QCoreApplication::processEvents();
    EXPECT_FALSE(form.LogAppender().isActive());
    // The thread is joined before any events are processed, so all three events wait in the queue
    // before the appender is checked.
    std::thread([] {
        for (int i = 0; i < 3; ++i)
            Post(QStringLiteral("from a thread %1\r\n").arg(i));
    }).join();
    ASSERT_TRUE(ProcessUntil([&] { return form.LogAppender().isActive(); }));
    ASSERT_TRUE(ProcessUntil([&] { return !form.LogAppender().isActive(); }));
    EXPECT_EQ(form.LogEventQueue().Size(), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(form.Syslog()->document()->findBlockByNumber(i).text().endsWith(
            QStringLiteral("] from a thread %1").arg(i)));
    // A post on the main thread wakes it too.
    Post(QStringLiteral("main\r\n"));
    // This check runs with no event processing in between, so a main-thread post starts the timer
    // at once.
    EXPECT_TRUE(form.LogAppender().isActive());
    ASSERT_TRUE(ProcessUntil([&] { return !form.LogAppender().isActive(); }));
    EXPECT_TRUE(form.Syslog()->document()->findBlockByNumber(3).text().endsWith(QStringLiteral("] main")));
}

} // namespace
