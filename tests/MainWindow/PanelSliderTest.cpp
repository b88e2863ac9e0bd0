/*
 * Tests for the panel slider, driven by hand: its timer ticks are called directly and its clock is
 * the fixture's nowMs, so nothing waits on real time. StepToward is checked for its rounding and
 * its arrival tolerance. The fixture's panel is slid between 852 (in view) and 1082 (out of view),
 * then sent back from there. The tests cover when Run may start, how Stop cancels, the auto-close
 * after 15000 ms, and destruction in mid-move.
 */
#include "MainWindow/uAnimation.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct StepCase
{
    float pos, target, step;
    bool moves;
    float expected;
};

TEST(PanelSliderStep, RoundsHalfToEvenAndMovesAtLeastOnePixel)
{
    // Each case gives the start, target, step and tolerance outcome: whether StepToward reports a
    // move, and where pos ends up after it.
    const StepCase cases[] = {
        {0, 30, 2.5f, true, 2},       // half to even: 2, where rounding away from zero gives 3
        {0, 30, 3.5f, true, 4},       // half to even upward
        {0, 10, 0.3f, true, 1},       // at least one pixel
        {10, 0, 2.5f, true, 8},       // downward
        {852.5f, 852, 9, false, 852}, // within tolerance: arrived, snapped
        {851, 852, 0.1f, true, 852},  // exactly one away is not within tolerance
    };
    for (const StepCase &c : cases) {
        float pos = c.pos;
        EXPECT_EQ(TPanelSlider::StepToward(pos, c.target, c.step, 1.0f), c.moves)
            << c.pos << "->" << c.target;
        EXPECT_EQ(pos, c.expected) << c.pos << "->" << c.target;
    }
}

// A panel inside a wide parent, slid horizontally between 852 and 1082.
struct SliderFixture : ::testing::Test
{
    std::int64_t nowMs = 0;
    QWidget parent;
    QWidget *panel = new QWidget(&parent);
    // The slider is declared after parent, so it is destroyed first and never outlives the panel
    // it moves. Its clock reads nowMs, which only the tests advance.
    std::unique_ptr<TPanelSlider> slider = std::make_unique<TPanelSlider>(nullptr, [this] { return nowMs; });

    void SetUp() override
    {
        parent.resize(1300, 600);
        panel->setGeometry(1082, 30, 200, 55);
        slider->SetMaxPos(1082);
        slider->SetMinPos(852);
        slider->SetDirection(TSlideDirection::sdHorizontal);
        slider->SetPanel(panel);
    }
    // Ticks one direction to its end; answers the per-tick moves and the tick that finished.
    std::vector<int> Drive(bool out, int &finishTick)
    {
        std::vector<int> moves;
        for (int tick = 1; tick < 200; ++tick) {
            const int before = panel->x();
            out ? slider->TimerOutTick() : slider->TimerInTick();
            if (!(out ? slider->SlidingOut() : slider->SlidingIn())) {
                finishTick = tick;
                return moves;
            }
            moves.push_back(std::abs(panel->x() - before));
        }
        finishTick = -1;
        return moves;
    }
};

TEST_F(SliderFixture, SlidesIntoViewByAFifthAndBackByATwelfth)
{
    slider->Run();
    ASSERT_TRUE(slider->SlidingOut());
    EXPECT_TRUE(slider->TimerOut().isActive());
    int finish = 0;
    const std::vector<int> out = Drive(true, finish);
    // Each move is a fifth of the distance left, rounded half to even. The first is 230 / 5 = 46,
    // leaving 184, and 184 / 5 = 36.8 gives 37. Near the end, the one-pixel minimum takes over.
    const std::vector<int> expected = {46, 37, 29, 24, 19, 15, 12, 10, 8, 6, 5,
                                       4,  3,  2,  2,  2,  1,  1,  1,  1, 1, 1};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(finish, 23);
    EXPECT_EQ(panel->x(), 852);
    EXPECT_TRUE(slider->Showing());
    EXPECT_FALSE(slider->TimerOut().isActive());

    slider->Run();
    ASSERT_TRUE(slider->SlidingIn());
    const std::vector<int> back = Drive(false, finish);
    EXPECT_EQ(back.size(), 46u);
    // On the way back each tick covers a twelfth of the distance left: 230 / 12 ≈ 19.2, which
    // rounds to 19.
    EXPECT_EQ(back.front(), 19);
    EXPECT_EQ(finish, 47);
    EXPECT_EQ(panel->x(), 1082);
}

TEST_F(SliderFixture, RunStartsOnlyFromEitherEnd)
{
    struct Case
    {
        int x;
        bool in, out;
    };
    // At 852 the panel is in view, so Run slides it in; at 1082 it slides it out; at 900, between
    // the two, Run starts neither.
    for (const Case &c : {Case{852, true, false}, Case{1082, false, true}, Case{900, false, false}}) {
        TPanelSlider s;
        s.SetMaxPos(1082);
        s.SetMinPos(852);
        s.SetDirection(TSlideDirection::sdHorizontal);
        s.SetPanel(panel);
        panel->move(c.x, 30);
        s.Run();
        EXPECT_EQ(s.SlidingIn(), c.in) << c.x;
        EXPECT_EQ(s.SlidingOut(), c.out) << c.x;
    }
    // With no panel set, Run does not start.
    TPanelSlider none;
    none.Run();
    EXPECT_FALSE(none.Running());
}

TEST_F(SliderFixture, ASecondRunWhileMovingDoesNothingAndStopCancelsBoth)
{
    slider->Run();
    slider->TimerOutTick();
    const int x = panel->x();
    slider->Run();
    EXPECT_TRUE(slider->SlidingOut());
    EXPECT_FALSE(slider->SlidingIn());
    slider->Stop();
    slider->TimerOutTick();
    slider->TimerInTick();
    EXPECT_EQ(panel->x(), x);
    EXPECT_FALSE(slider->TimerOut().isActive());
    EXPECT_FALSE(slider->TimerIn().isActive());
}

TEST_F(SliderFixture, ReturnsByItself15000MsAfterItCameIntoView)
{
    slider->SetAutoClose(true);
    slider->Activate();
    EXPECT_TRUE(slider->CloseTimer().isActive());
    slider->Run();
    int finish = 0;
    Drive(true, finish);
    const std::int64_t arrived = nowMs;
    // Drive never advances nowMs, so the panel arrives at time 0. Every tick before 15000 ms must
    // leave it in view.
    for (std::int64_t t = arrived; t < arrived + 15000; t += TPanelSlider::TickMs) {
        nowMs = t;
        slider->CloseTimerTick();
        ASSERT_FALSE(slider->SlidingIn()) << t - arrived;
    }
    nowMs = arrived + 15000;
    slider->CloseTimerTick();
    EXPECT_TRUE(slider->SlidingIn());
    EXPECT_TRUE(slider->TimerIn().isActive());
}

TEST_F(SliderFixture, WithoutAutoCloseItStaysInView)
{
    slider->SetAutoClose(false);
    slider->Activate();
    EXPECT_FALSE(slider->CloseTimer().isActive());
    slider->Run();
    int finish = 0;
    Drive(true, finish);
    nowMs += 60000;
    slider->CloseTimerTick();
    EXPECT_FALSE(slider->SlidingIn());
    EXPECT_EQ(panel->x(), 852);
}

TEST_F(SliderFixture, DestroyedWhileMoving)
{
    slider->Run();
    slider->TimerOutTick();
    slider.reset();
    // Destroying the slider leaves the panel where the first tick put it, with no snap to either
    // end.
    EXPECT_EQ(panel->x(), 1082 - 46);
}

} // namespace
