#include "Services/NotificationWindows.h"
#include "Services/fNotificationWindow.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

QRect Work()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

QPoint Target(TNotificationWindow *t)
{
    return t->PositionAnimation() ? t->PositionAnimation()->endValue().toPoint() : t->pos();
}

int Duration(TNotificationWindow *t)
{
    return t->PositionAnimation() ? t->PositionAnimation()->duration() : -1;
}

TBrimNotificationWindow *Toast(TNotificationStack &stack, const QString &msg = QStringLiteral("x"),
                               int timeoutMs = 0)
{
    ShowNotification(stack, msg, timeoutMs, false);
    return static_cast<TBrimNotificationWindow *>(stack.List().last());
}

TEST(Toasts, StackNewestAtTheBottomOlderAbove)
{
    TNotificationStack stack;
    const QRect work = Work();
    const int right = work.x() + work.width();
    const int bottom = work.y() + work.height();

    auto *first = Toast(stack);
    const int w = first->frameGeometry().width();
    const int h = first->frameGeometry().height();
    EXPECT_EQ(first->pos().y(), QGuiApplication::primaryScreen()->geometry().bottom() + 1); // starts below
    EXPECT_EQ(Target(first), QPoint(right - w, bottom - h));
    EXPECT_EQ(Duration(first), 1500);
    ASSERT_TRUE(first->AlphaAnimation());
    EXPECT_EQ(first->AlphaAnimation()->endValue().toDouble(), 1.0);
    EXPECT_EQ(first->AlphaAnimation()->duration(), 1800);

    auto *second = Toast(stack);
    EXPECT_EQ(Target(second), QPoint(right - w, bottom - h));
    EXPECT_EQ(Duration(second), 1500);
    EXPECT_EQ(Target(first), QPoint(right - w, bottom - 2 * h));
    EXPECT_EQ(Duration(first), 3000);
}

// More toasts than one column holds: every toast lands inside the work area, in columns from the
// right, each column filled from the bottom.
TEST(Toasts, AShortWorkAreaGetsColumnsInsteadOfToastsOffScreen)
{
    TNotificationStack stack;
    const QRect work = Work();
    const int h = Toast(stack)->frameGeometry().height();
    const int perColumn = work.height() / h;
    while (stack.List().size() < perColumn + 3)
        Toast(stack);
    QSet<int> columns;
    for (TNotificationWindow *t : stack.List()) {
        const QRect place(Target(t), t->frameGeometry().size());
        EXPECT_TRUE(work.contains(place)) << place.x() << "," << place.y();
        columns.insert(place.x());
    }
    EXPECT_EQ(columns.size(), 2);
    // The oldest toast, last in the second column, sits above that column's newer ones.
    const QList<TNotificationWindow *> &list = stack.List();
    EXPECT_LT(Target(list.first()).x(), Target(list.last()).x());
    EXPECT_EQ(Target(list.at(2)).y(), work.y() + work.height() - h);
}

// A work area that changes re-stacks the toasts.
TEST(Toasts, AChangedWorkAreaReStacks)
{
    TNotificationStack stack;
    auto *t = Toast(stack);
    const QPoint place = Target(t);
    t->PositionAnimation()->stop();
    t->move(0, 0);
    QScreen *screen = QGuiApplication::primaryScreen();
    emit screen->availableGeometryChanged(screen->availableGeometry());
    ASSERT_TRUE(t->PositionAnimation());
    EXPECT_EQ(Target(t), place);
}

TEST(Toasts, ClosingTheMiddleOneMovesTheTopOneDown)
{
    TNotificationStack stack;
    auto *top = Toast(stack);
    auto *middle = Toast(stack);
    auto *newest = Toast(stack);
    const QPoint newestPlace = Target(newest);
    const QPoint middlePlace = Target(middle);

    middle->Close();
    EXPECT_EQ(stack.List(), QList<TNotificationWindow *>({top, newest}));
    EXPECT_EQ(Target(newest), newestPlace);
    EXPECT_EQ(Target(top), middlePlace);
    // The closed one slides right and fades out.
    EXPECT_EQ(Target(middle).x(), Work().x() + Work().width());
    ASSERT_TRUE(middle->AlphaAnimation());
    EXPECT_EQ(middle->AlphaAnimation()->endValue().toDouble(), 0.0);
    EXPECT_EQ(middle->AlphaAnimation()->duration(), 300);

    // Closed twice: animated out once.
    QPropertyAnimation *fade = middle->AlphaAnimation();
    middle->Close();
    stack.Close(middle);
    EXPECT_EQ(middle->AlphaAnimation(), fade);

    QPointer<TNotificationWindow> gone(middle);
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 5000));
}

TEST(Toasts, EscAndCloseRequestsCloseTheToast)
{
    TNotificationStack stack;
    auto *byEsc = Toast(stack);
    auto *byRequest = Toast(stack);
    QTest::keyClick(byEsc, Qt::Key_Escape);
    EXPECT_TRUE(byEsc->Closed());
    EXPECT_FALSE(byRequest->close()); // the window stays until faded out
    EXPECT_TRUE(byRequest->Closed());
    EXPECT_TRUE(stack.List().isEmpty());
}

TEST(Toasts, CloseTimeoutArmsTheTimerOnlyWhenPositive)
{
    TNotificationStack stack;
    struct Case
    {
        int timeoutMs;
        bool armed;
    };
    for (const auto &c : {Case{0, false}, Case{-5, false}, Case{5000, true}, Case{20000, true}}) {
        auto *t = Toast(stack, QStringLiteral("x"), c.timeoutMs);
        auto *timer = t->findChild<QTimer *>(QStringLiteral("CloseTimer"));
        ASSERT_TRUE(timer);
        EXPECT_EQ(timer->isActive(), c.armed) << c.timeoutMs;
        if (c.armed) {
            EXPECT_EQ(timer->interval(), c.timeoutMs);
        }
    }
}

TEST(Toasts, TimeoutClosesTheToast)
{
    TNotificationStack stack;
    auto *t = Toast(stack, QStringLiteral("x"), 50);
    EXPECT_TRUE(QTest::qWaitFor([&] { return t->Closed(); }, 5000));
}

// A toast whose own auto-close test first keeps it open, then raises.
struct RaisingToast : TNotificationWindow
{
    mutable std::atomic<int> checks{0};
    bool CanAutoClose() const override
    {
        if (checks++ == 0)
            return false;
        throw std::runtime_error("auto-close test failed");
    }
};

TEST(Toasts, ARaisingAutoCloseTestIsLoggedOnTheRecheck)
{
    RaisingToast t;
    t.SetCloseTimeout(50); // kept open: re-checked after 100 ms, and that check raises
    EXPECT_TRUE(QTest::qWaitFor([&] { return t.checks.load() >= 2; }, 5000));
    EXPECT_FALSE(t.Closed());
}

TEST(Toasts, TextIsPlainAndTheRightLabelShows)
{
    TNotificationStack stack;
    const QString markup = QStringLiteral("<b>Pedals</b> & Co connected");
    auto *plain = Toast(stack, markup);
    EXPECT_EQ(plain->MainLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(plain->MainLabel->text(), markup);
    EXPECT_TRUE(plain->MainLabel->isVisible());
    EXPECT_FALSE(plain->UpdateLabel->isVisible());
    EXPECT_EQ(plain->MainLabel->x(), (plain->frameGeometry().width() - plain->MainLabel->width()) / 2);

    ShowNotification(stack, QStringLiteral("Update available"), 20000, true);
    auto *update = static_cast<TBrimNotificationWindow *>(stack.List().last());
    EXPECT_EQ(update->UpdateLabel->text(), "Update available");
    EXPECT_TRUE(update->UpdateLabel->isVisible());
    EXPECT_FALSE(update->MainLabel->isVisible());

    int clicks = 0;
    TBrimNotificationWindow::SetUpdateHandler([&] { ++clicks; });
    QTest::mouseClick(update->UpdateLabel, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    TBrimNotificationWindow::SetUpdateHandler(nullptr);
}

TEST(Toasts, NeverTakeTheFocus)
{
    QWidget main;
    main.show();
    main.activateWindow();
    // Otherwise the checks below would compare no active window with no active window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return main.isActiveWindow(); }, 5000));
    QWidget *before = QApplication::activeWindow();

    TNotificationStack stack;
    auto *t = Toast(stack);
    QCoreApplication::processEvents();
    EXPECT_TRUE(t->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(QApplication::activeWindow(), before);
    EXPECT_FALSE(t->isActiveWindow());
    // A tool window with a title and a close button, no minimize or maximize.
    const Qt::WindowFlags flags = t->windowFlags();
    EXPECT_EQ(t->windowType(), Qt::Tool);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
}

// A toast appears without the focus; the user who clicks it gives it the focus, and Esc closes it.
TEST(Toasts, AClickedToastClosesOnEsc)
{
    QWidget main;
    main.show();
    main.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return main.isActiveWindow(); }, 5000));
    TNotificationStack stack;
    auto *t = Toast(stack);
    QCoreApplication::processEvents();
    ASSERT_FALSE(t->isActiveWindow());

    QTest::mouseClick(t, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->isActiveWindow(); }, 5000)) << "the click gave it the focus";
    // The key goes where the focus is, as the user's key does.
    ASSERT_NE(QGuiApplication::focusWindow(), nullptr);
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
    EXPECT_TRUE(t->Closed());
    EXPECT_TRUE(stack.List().isEmpty());
}

// A window manager adds its title bar and borders after the toast was placed: the stack places it
// again by its real frame, so no toast hangs off the work area.
TEST(Toasts, AFrameThatGrowsAfterPlacingIsStackedAgain)
{
    TNotificationStack stack;
    const QRect work = Work();
    for (int i = 0; i < 3; ++i)
        Toast(stack);
    for (TNotificationWindow *t : stack.List())
        t->resize(t->width() + 6, t->height() + 26);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (TNotificationWindow *t : stack.List())
                if (!work.contains(QRect(Target(t), t->frameGeometry().size())))
                    return false;
            return true;
        },
        5000));
    // Still one above the other, newest at the bottom, without overlap.
    const QList<TNotificationWindow *> &list = stack.List();
    for (int i = 1; i < list.size(); ++i)
        EXPECT_EQ(Target(list.at(i - 1)).y() + list.at(i - 1)->frameGeometry().height(),
                  Target(list.at(i)).y())
            << i;
}

} // namespace
