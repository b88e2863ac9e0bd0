// The Base and Direct Drive pages inside the main window: the steering angle's box and step, the
// wheel picture's animation test, and the Game Effects roll-out.
#include "MainWindow/MainFormWorld.h"
#include "MainWindow/fMain.h"
#include "MainWindow/fSettings.h"
#include "support/ProcessUntil.h"

#include "Devices/uPacketConsts.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fTestWheelAnim.h"
#include "Pages/fWheelBase.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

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
    void ShowPage(const char *name)
    {
        QTabWidget *pages = m_form->PageControl();
        QWidget *page = m_form->Page(name);
        pages->setTabVisible(pages->indexOf(page), true);
        pages->setCurrentWidget(page);
        ASSERT_TRUE(ProcessUntil([&] { return page->isVisible(); }));
    }
};

} // namespace

// The angle a base reports shows in the box beside each slider, not the box's default.
TEST_F(WheelPagesTest, AngleBoxesShowTheAnglesTheDirectDriveBaseReported)
{
    TFirmwareDevice plugged = PlugFirmwareDevice(*m_backend, WheelBaseFirmware(0xA3D5));
    TDirectDriveConfig profile;
    profile.SteeringAngle = 630;
    profile.SteeringLockAngle = 450;
    std::vector<std::uint8_t> bytes(PayloadSizeOf<TDirectDriveConfig>);
    PutRecord(profile, bytes.data());
    plugged.Firmware->SetRecord(3, 6, bytes);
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
        ShowPage(r.page);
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
