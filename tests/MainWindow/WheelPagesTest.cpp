// The Base and Direct Drive pages inside the main window: the steering angle's box and step, the
// wheel picture's animation test, and the Game Effects roll-out.
#include "MainWindow/MainFormWorld.h"
#include "MainWindow/fMain.h"
#include "MainWindow/fSettings.h"
#include "support/ProcessUntil.h"

#include "Devices/uPacketConsts.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fTestWheelAnim.h"
#include "Pages/fWheelBase.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

class WheelPagesTest : public MainFormWorld
{
protected:
    TFrameBase *Base() const { return m_form->findChild<TFrameBase *>(QStringLiteral("FrameBase")); }
    TFrameDirectDrive *DirectDrive() const
    {
        return m_form->findChild<TFrameDirectDrive *>(QStringLiteral("FrameDirectDrive"));
    }
};

} // namespace

// The angle a base reports shows in the box beside each slider, not the box's default.
TEST_F(WheelPagesTest, AngleBoxesShowTheAnglesTheDirectDriveBaseReported)
{
    TFirmwareDevice plugged = PlugDirectDriveBase(630, 450);
    m_form->show();
    TFrameDirectDrive *dd = DirectDrive();
    ASSERT_TRUE(
        ProcessUntil([&] { return dd->sMaxLockAngle->value() == 450 && dd->sMaxAngle->value() == 630; }));
    EXPECT_EQ(dd->AngleInput1->value(), 630);
    EXPECT_EQ(dd->AngleInput2->value(), 450);
    m_form->close();
}

// "-" and "+" step by the step Preferences set, from the moment OK is pressed; the box beside the
// slider shows where it went. A typed angle still moves the slider.
TEST_F(WheelPagesTest, AngleStepFromPreferencesAppliesAtOnceAndTheBoxFollows)
{
    m_form->show();
    TFrameBase *base = Base();
    TFrameDirectDrive *dd = DirectDrive();
    ASSERT_TRUE(base && dd);
    {
        auto prefs = m_form->CreatePreferencesForm();
        prefs->show();
        prefs->prefWheelAngleStep->setValue(45);
        prefs->btnOK->click();
    }
    ASSERT_EQ(ConfigFile()->Read(Keys::Base::WheelAngleStep), 45);

    struct Row
    {
        const char *what;
        QSlider *slider;
        QSpinBox *box;
        std::function<void(int)> step;
    };
    const Row rows[] = {
        {"Base steering", base->sMaxAngle, base->AngleInput, [base](int d) { base->StepAngle(d); }},
        {"DD steering", dd->sMaxAngle, dd->AngleInput1, [dd](int d) { dd->StepAngle(dd->sMaxAngle, d); }},
        {"DD lock", dd->sMaxLockAngle, dd->AngleInput2, [dd](int d) { dd->StepAngle(dd->sMaxLockAngle, d); }},
    };
    for (const Row &r : rows) {
        r.slider->setValue(900);
        r.step(1);
        EXPECT_EQ(r.slider->value(), 945) << r.what;
        EXPECT_EQ(r.box->value(), 945) << r.what;
        r.step(-1);
        r.step(-1);
        EXPECT_EQ(r.slider->value(), 855) << r.what;
        EXPECT_EQ(r.box->value(), 855) << r.what;
        r.box->setValue(450);
        EXPECT_EQ(r.slider->value(), 450) << r.what;
    }
    // A larger maximum from Preferences: the box may show every angle the slider may take.
    {
        auto prefs = m_form->CreatePreferencesForm();
        prefs->show();
        prefs->prefWheelMaxAngle->setValue(1440);
        prefs->btnOK->click();
    }
    base->sMaxAngle->setValue(1350);
    EXPECT_EQ(base->AngleInput->value(), 1350);
    EXPECT_EQ(base->sMaxAngle->value(), 1350);
}

// A double click on either page's wheel picture opens "Wheel Animation"; Play turns the picture of
// the page it was opened from.
TEST_F(WheelPagesTest, DoubleClickOnEitherWheelPictureOpensTheAnimationTest)
{
    m_form->show();
    struct Row
    {
        const char *page;
        TBaseControls *controls;
        TBaseControls *other;
    };
    TBaseControls *base = Base();
    TBaseControls *dd = DirectDrive();
    const Row rows[] = {{"TabBase", base, dd}, {"TabDD", dd, base}};
    for (const Row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(r.page));
        QString title;
        const int redrawsBefore = r.controls->WheelRedraws();
        const int otherBefore = r.other->WheelRedraws();
        // The test window is modal: it is looked at and closed from inside its own loop.
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *anim = qobject_cast<TFormWheelAnimTest *>(QApplication::activeModalWidget());
            if (!anim)
                return;
            poll.stop();
            title = anim->windowTitle();
            anim->btnPlayTestClick();
            anim->Tick(TFormWheelAnimTest::DurationMs / 8);
            anim->Tick(TFormWheelAnimTest::DurationMs / 4);
            anim->reject();
        });
        poll.start();
        QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(20, 20), QPointF(20, 20), Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(r.controls->DstImg, &dbl);
        poll.stop();
        EXPECT_EQ(title, QStringLiteral("Wheel Animation")) << r.page;
        EXPECT_GT(r.controls->WheelRedraws(), redrawsBefore) << r.page;
        EXPECT_EQ(r.other->WheelRedraws(), otherBefore) << r.page;
        // A quarter of the walk stands at its left end: half the angle the other way.
        EXPECT_EQ(r.controls->PrevWheelPos(), 450) << r.page;
    }
}

namespace {

// Where every named control of a page stands, in the page's coordinates.
QMap<QString, QRect> NamedGeometries(QWidget *page, const QWidget *except)
{
    QMap<QString, QRect> places;
    for (QWidget *w : page->findChildren<QWidget *>()) {
        if (w->objectName().isEmpty() || !w->isVisibleTo(page) || w == except ||
            (except && except->isAncestorOf(w)))
            continue;
        places.insert(w->objectName() + QLatin1Char('@') +
                          QString::fromLatin1(w->parentWidget()->metaObject()->className()),
                      QRect(w->mapTo(page, QPoint(0, 0)), w->size()));
    }
    return places;
}

class GameEffectsTest : public WheelPagesTest,
                        public ::testing::WithParamInterface<std::tuple<const char *, int>>
{
};

} // namespace

// "Game Effects" opens over the wheel group, 3 pixels below its top and at its left edge, as tall as
// the group: every other control keeps its place. The rows read in the layout's order, each
// caption beside its own slider, none over another.
TEST_P(GameEffectsTest, OpenOverTheWheelGroupAndPushNothing)
{
    const auto [pageName, theme] = GetParam();
    m_form->show();
    m_form->ThemeSelect(theme);
    ASSERT_NO_FATAL_FAILURE(ShowPage(pageName));
    QWidget *page = m_form->Page(pageName);
    auto *roll = page->findChild<QToolButton *>(QStringLiteral("btnGameEffects"));
    auto *panel = page->findChild<QWidget *>(QStringLiteral("GameEffects"));
    auto *wheel = page->findChild<QGroupBox *>(QStringLiteral("gWheel"));
    ASSERT_TRUE(roll && panel && wheel);
    const auto geometries = [&] { return NamedGeometries(page, panel); };
    ASSERT_TRUE(ProcessUntilSteady(geometries)) << "the first layout passes";
    const QMap<QString, QRect> closed = geometries();
    EXPECT_FALSE(panel->isVisible());

    roll->click();
    ASSERT_TRUE(ProcessUntil([&] { return panel->isVisible(); }));
    ASSERT_TRUE(ProcessUntilSteady([&] {
        return std::make_pair(geometries(), QRect(panel->mapTo(page, QPoint(0, 0)), panel->size()));
    }));
    EXPECT_EQ(NamedGeometries(page, panel), closed) << pageName << ": opening moved other controls";
    const QRect wheelRect(wheel->mapTo(page, QPoint(0, 0)), wheel->size());
    const QRect panelRect(panel->mapTo(page, QPoint(0, 0)), panel->size());
    EXPECT_EQ(panelRect.topLeft(), wheelRect.topLeft() + QPoint(0, 3)) << pageName;
    EXPECT_EQ(panelRect.width(), wheelRect.width()) << pageName;
    EXPECT_EQ(panelRect.bottom(), wheelRect.bottom()) << pageName;

    const std::pair<const char *, const char *> rows[] = {{"Constant Gain", "sConstantGain"},
                                                          {"Ramp Gain", "sRampGain"},
                                                          {"Spring Gain", "sSpringGain"},
                                                          {"Damper Gain", "sDamperGain"},
                                                          {"Inertia Gain", "sInertiaGain"},
                                                          {"Friction Gain", "sFrictionGain"},
                                                          {"Square Gain", "sSquareGain"},
                                                          {"Triangle Gain", "sTriangleGain"},
                                                          {"Sine Gain", "sSineGain"},
                                                          {"Sawtooth Up", "sSawtoothUpGain"},
                                                          {"Sawtooth Down", "sSawtoothDownGain"}};
    QRect previous;
    for (const auto &[text, name] : rows) {
        auto *slider = panel->findChild<QSlider *>(QString::fromLatin1(name));
        ASSERT_NE(slider, nullptr) << name;
        QLabel *caption = nullptr;
        for (QLabel *l : panel->findChildren<QLabel *>())
            if (l->buddy() == slider)
                caption = l;
        ASSERT_NE(caption, nullptr) << name;
        EXPECT_EQ(caption->text(), QString::fromLatin1(text));
        ASSERT_TRUE(slider->isVisible() && caption->isVisible()) << name;
        const QRect bar = slider->geometry();
        const QRect label = caption->geometry();
        const QRect row = bar.united(label);
        EXPECT_TRUE(panel->contentsRect().contains(row)) << name;
        EXPECT_GE(bar.width(), 60) << name;
        EXPECT_GE(bar.height(), slider->minimumSizeHint().height()) << name;
        EXPECT_GE(label.width(), caption->minimumSizeHint().width()) << name;
        EXPECT_LE(label.right(), bar.left()) << name;
        // Beside each other, and below the row before.
        EXPECT_LT(std::abs(label.center().y() - bar.center().y()), bar.height()) << name;
        if (!previous.isNull()) {
            EXPECT_GE(row.top(), previous.bottom()) << name;
        }
        previous = row;
    }

    roll->click();
    ASSERT_TRUE(ProcessUntil([&] { return !panel->isVisible(); }));
    EXPECT_EQ(NamedGeometries(page, panel), closed) << pageName;
}

INSTANTIATE_TEST_SUITE_P(BothPages, GameEffectsTest,
                         ::testing::Combine(::testing::Values("TabBase", "TabDD"),
                                            ::testing::Values(static_cast<int>(ttDark),
                                                              static_cast<int>(ttLight))),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == ttDark ? "Dark" : "Light");
                         });

// Ctrl+T's panel rests beside the tabs, over the empty end of the menu and tab rows: it covers no
// tab and no page's content, the Debug page's "Statistics" caption included.
TEST_F(WheelPagesTest, TelemetryPanelRestsBesideTheTabs)
{
    m_form->show();
    for (const char *name : {"TabDebug", "TabBase"}) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(name));
        m_form->TelemetryActionExecute();
        auto *panel = m_form->findChild<QWidget *>(QStringLiteral("TelemetryPanel"));
        ASSERT_NE(panel, nullptr);
        const auto sliding = [&] { return !panel->findChildren<QPropertyAnimation *>().isEmpty(); };
        ASSERT_TRUE(ProcessUntil([&] { return panel->isVisible() && !sliding(); }));
        const QRect rect = panel->geometry();
        EXPECT_TRUE(m_form->rect().contains(rect)) << name;
        QWidget *page = m_form->Page(name);
        EXPECT_FALSE(rect.intersects(QRect(page->mapTo(m_form.get(), QPoint(0, 0)), page->size())))
            << name << ": over the page";
        const QTabBar *bar = m_form->PageControl()->tabBar();
        for (int i = 0; i < bar->count(); ++i)
            if (bar->isTabVisible(i)) {
                EXPECT_FALSE(
                    rect.intersects(bar->tabRect(i).translated(bar->mapTo(m_form.get(), QPoint(0, 0)))))
                    << name << ": over tab " << bar->tabText(i).toStdString();
            }
        m_form->TelemetryActionExecute();
        ASSERT_TRUE(ProcessUntil([&] { return !panel->isVisible(); }));
    }
}

// The Motion page fits the window's default size: its nine round actuator buttons stand apart, each
// with its numbers under it, none over a circle.
TEST_F(WheelPagesTest, MotionActuatorsStandApartWithTheirNumbersUnderThem)
{
    m_form->show();
    ASSERT_NO_FATAL_FAILURE(ShowPage("TabMotion"));
    QWidget *page = m_form->Page("TabMotion");
    ASSERT_TRUE(ProcessUntilSteady([&] { return NamedGeometries(page, nullptr); }));
    const auto rectOf = [&](const QString &name) {
        auto *w = page->findChild<QWidget *>(name);
        return w ? QRect(w->mapTo(page, QPoint(0, 0)), w->size()) : QRect();
    };
    for (int i = 0; i < 9; ++i) {
        const QRect circle = rectOf(QStringLiteral("A%1").arg(i));
        const QRect label = rectOf(QStringLiteral("lblA%1").arg(i));
        ASSERT_FALSE(circle.isNull() || label.isNull()) << i;
        EXPECT_GE(label.top(), circle.bottom() + 1) << "lblA" << i << " runs into its circle";
        EXPECT_LE(std::abs(label.center().x() - circle.center().x()), 1) << i;
        for (int j = 0; j < 9; ++j) {
            if (j == i)
                continue;
            EXPECT_FALSE(circle.intersects(rectOf(QStringLiteral("A%1").arg(j))))
                << "A" << i << " touches A" << j;
            EXPECT_FALSE(circle.intersects(rectOf(QStringLiteral("lblA%1").arg(j))))
                << "A" << i << " under lblA" << j;
        }
    }
}
