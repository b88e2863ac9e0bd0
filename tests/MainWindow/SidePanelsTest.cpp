/*
 * Tests the main window's device side panels, which are built as one set of group box, name label,
 * picture and slider per registered device under the names genDevNpanel, genDevNdev, genDevNimg
 * and genDevNslider. With no device a single placeholder panel says so. The tests plug emulated
 * firmware devices into the virtual HID backend and poll with ProcessUntil until the device
 * manager and the rebuilt panels have caught up. They then check titles, tags, positions, image
 * indexes, slider ranges and the select request a label click posts on the event bus. A last table
 * test checks the device type to picture index mapping on its own.
 */
#include "MainWindow/MainFormWorld.h"
#include "MainWindow/fMain.h"
#include "MainWindow/uAnimation.h"
#include "support/ProcessUntil.h"

#include "Devices/uDeviceEventIntf.h"
#include "Devices/uDeviceManager.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uLog.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"
#include "Services/uGroupBoxEx.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

class SidePanelsTest : public MainFormWorld
{
protected:
    void SetUp() override
    {
        MainFormWorld::SetUp();
        // Arrivals rebuild the panels once the window has been shown.
        m_form->show();
    }
    // Gives an empty string when no label exists for index i, so a check made after a panel has
    // gone fails cleanly instead of dereferencing null.
    QString LabelText(int i) const
    {
        auto *label = Find<QLabel>(QStringLiteral("genDev%1dev").arg(i));
        return label ? label->text() : QString();
    }
};

// The placeholder panel is parked two pixels past the window's right edge at y 30, and its picture
// has no pixmap and index -1.
TEST_F(SidePanelsTest, WithoutDevicesOnePanelSaysSo)
{
    auto *panel = Find<TBrimGroupBox>(QStringLiteral("genDev0panel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->title(), QStringLiteral("Devices"));
    EXPECT_EQ(panel->Tag(), 1000);
    EXPECT_EQ(panel->y(), 30);
    EXPECT_EQ(panel->x(), m_form->width() + 2); // out of view
    EXPECT_EQ(LabelText(0), QStringLiteral("No device connected."));
    auto *img = Find<QLabel>(QStringLiteral("genDev0img"));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->property("ImageIndex").toInt(), -1);
    EXPECT_TRUE(img->pixmap().isNull());
    ASSERT_EQ(m_form->Sliders().size(), 1u);
    const TPanelSlider &slider = *m_form->Sliders()[0];
    EXPECT_EQ(slider.objectName(), QStringLiteral("genDev0slider"));
    // The slider moves the panel 230 pixels to the left of its parked position; in an 800 pixel
    // wide window it runs between 802 and 572.
    EXPECT_EQ(slider.MaxPos(), m_form->width() + 2);
    EXPECT_EQ(slider.MinPos(), m_form->width() + 2 - 200 - 30);
    EXPECT_EQ(slider.Direction(), TSlideDirection::sdHorizontal);
    EXPECT_TRUE(slider.AutoClose());
}

// Panels are stacked 55 pixels apart (y 30 then 85), tagged 1000 plus their index, and only the
// first one carries the "Devices" title.
TEST_F(SidePanelsTest, PanelsFollowArrivalsAndRemovals)
{
    auto pedal = PlugFirmwareDevice(*m_backend, PedalFirmware());
    auto handbrake = PlugFirmwareDevice(*m_backend, HandbrakeFirmware());
    ASSERT_TRUE(ProcessUntil([&] {
        return DeviceManager->Count() == 2 && Find<QWidget>(QStringLiteral("genDev1panel")) != nullptr;
    }));
    // The manager lists device names separated by CRLF; sorting them gives the order in which the
    // panels are expected to show them.
    QStringList names = DeviceManager->Devices().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    names.sort();
    auto *first = Find<TBrimGroupBox>(QStringLiteral("genDev0panel"));
    auto *second = Find<TBrimGroupBox>(QStringLiteral("genDev1panel"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->title(), QStringLiteral("Devices"));
    EXPECT_EQ(second->title(), QStringLiteral("Dev-1"));
    EXPECT_EQ(first->Tag(), 1000);
    EXPECT_EQ(second->Tag(), 1001);
    EXPECT_EQ(first->y(), 30);
    EXPECT_EQ(second->y(), 85);
    EXPECT_EQ(second->height(), 42);
    EXPECT_EQ(second->CaptionOffset(), 10);
    EXPECT_FALSE(second->CaptionShown());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(LabelText(i), names.at(i));
        TDeviceType type{};
        ASSERT_TRUE(DeviceManager->GetDeviceType(names.at(i), type));
        auto *img = Find<QLabel>(QStringLiteral("genDev%1img").arg(i));
        // Pedals use picture 2 and handbrakes use picture 3, the same values the DeviceImages
        // table below expects.
        const int expected = type == TDeviceType::typPedal ? 2 : 3;
        EXPECT_EQ(img->property("ImageIndex").toInt(), expected) << names.at(i).toStdString();
    }
    EXPECT_EQ(m_form->Sliders().size(), 2u);

    // Once both devices are gone the rebuild falls back to the single placeholder panel and drops
    // the second panel and its slider.
    m_backend->unplug(handbrake.Device);
    m_backend->unplug(pedal.Device);
    ASSERT_TRUE(ProcessUntil([&] { return LabelText(0) == QStringLiteral("No device connected."); }));
    EXPECT_EQ(Find<QWidget>(QStringLiteral("genDev1panel")), nullptr);
    EXPECT_EQ(m_form->Sliders().size(), 1u);
}

TEST_F(SidePanelsTest, ARebuildRemovesStrayPanelsAndLeavesAMovingOneWhereItIs)
{
    // A child whose name differs from the panel pattern only in case must still be removed by the
    // rebuild.
    auto *stray = new QWidget(m_form.get());
    stray->setObjectName(QStringLiteral("GENDEV7panel"));
    // Run followed by one timer tick moves the placeholder one step into view, so it is mid-slide
    // when the rebuild starts.
    m_form->Sliders()[0]->Run();
    m_form->Sliders()[0]->TimerOutTick();
    auto *panel = Find<QWidget>(QStringLiteral("genDev0panel"));
    ASSERT_NE(panel, nullptr);
    const int x = panel->x();
    ASSERT_LT(x, m_form->width() + 2);
    m_form->UpdateDevices();
    EXPECT_EQ(Find<QWidget>(QStringLiteral("GENDEV7panel")), nullptr);
    // The rebuild keeps the same widget, its position and its slide state, and does not create a
    // duplicate panel under the same name.
    EXPECT_EQ(Find<QWidget>(QStringLiteral("genDev0panel")), panel);
    EXPECT_EQ(panel->x(), x);
    EXPECT_TRUE(m_form->Sliders()[0]->SlidingOut());
    EXPECT_EQ(m_form->findChildren<QWidget *>(QStringLiteral("genDev0panel")).size(), 1);
}

// The wheel base is registered by the intake, not by a device object's arrival: it has its panel too.
TEST_F(SidePanelsTest, EveryRegisteredDeviceHasAPanelTheWheelBaseToo)
{
    // The pedal's panel is awaited first, so the base arrives second and is expected to take panel
    // 1.
    auto pedal = PlugFirmwareDevice(*m_backend, PedalFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return LabelText(0) == QStringLiteral("ZAV Pedals [8000]"); }));
    auto base = PlugFirmwareDevice(*m_backend, WheelBaseFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return DeviceManager->Count() == 2; }));
    ASSERT_TRUE(ProcessUntil([&] { return m_form->Sliders().size() == 2; }));
    EXPECT_EQ(LabelText(0), QStringLiteral("ZAV Pedals [8000]"));
    EXPECT_EQ(LabelText(1), QStringLiteral("ZAV Wheelbase [A3D5]"));
    // The wheel base uses picture 0.
    EXPECT_EQ(Find<QLabel>(QStringLiteral("genDev1img"))->property("ImageIndex").toInt(), 0);

    // Unplugging the base removes only its panel and leaves the pedal's panel at index 0.
    m_backend->unplug(base.Device);
    ASSERT_TRUE(ProcessUntil([&] { return m_form->Sliders().size() == 1; }));
    EXPECT_EQ(Find<QWidget>(QStringLiteral("genDev1panel")), nullptr);
    EXPECT_EQ(LabelText(0), QStringLiteral("ZAV Pedals [8000]"));
}

TEST_F(SidePanelsTest, ALongNameIsCutWithAnEllipsisAndShownWholeInTheTip)
{
    TFirmwareProfile profile = PedalFirmware();
    // The name is long enough to be elided inside the panel's width; the full device name adds the
    // " [8000]" suffix seen in the other tests.
    profile.ProductName = QStringLiteral("ZAV Pedals with a product name far too long for its panel");
    const QString name = profile.ProductName + QStringLiteral(" [8000]");
    auto pedal = PlugFirmwareDevice(*m_backend, profile);
    ASSERT_TRUE(ProcessUntil([&] { return DeviceManager->Count() == 1 && !LabelText(0).startsWith("No"); }));
    auto *panel = Find<QWidget>(QStringLiteral("genDev0panel"));
    auto *label = Find<QLabel>(QStringLiteral("genDev0dev"));
    // U+2026 is the ellipsis character; what comes before it must be a prefix of the full name,
    // and the label must end inside the panel.
    EXPECT_TRUE(LabelText(0).endsWith(QChar(0x2026))) << LabelText(0).toStdString();
    EXPECT_TRUE(name.startsWith(LabelText(0).chopped(1)));
    EXPECT_LE(label->geometry().right(), panel->width() - 1);
    EXPECT_EQ(label->toolTip(), name);

    // A click still names the whole device.
    std::optional<TvMessage> seen;
    // The subscription lives only as long as sub, so it ends when the test returns.
    Subscription sub = EventBus::instance().subscribe<TDeviceMessage>(
        DataContext(TDeviceType::typPedal), ThreadMode::Posting, [&](const TDeviceMessage &m) {
            if (m.Msg().MsgId == TvMessage::SelectRequest)
                seen = m.Msg();
        });
    // The select request carries the full name and not the elided text that the label shows.
    QTest::mouseClick(label, Qt::LeftButton);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->Msg, name);
}

TEST_F(SidePanelsTest, AClickOnADeviceLabelAsksItsDeviceObjectToSelectIt)
{
    auto pedal = PlugFirmwareDevice(*m_backend, PedalFirmware());
    ASSERT_TRUE(ProcessUntil([&] {
        return DeviceManager->Count() == 1 && LabelText(0) != QStringLiteral("No device connected.");
    }));
    std::optional<TvMessage> seen;
    // Only select requests are recorded, so any other pedal message posted during the clicks is
    // ignored.
    Subscription sub = EventBus::instance().subscribe<TDeviceMessage>(
        DataContext(TDeviceType::typPedal), ThreadMode::Posting, [&](const TDeviceMessage &m) {
            if (m.Msg().MsgId == TvMessage::SelectRequest)
                seen = m.Msg();
        });
    // The panel and its picture do nothing.
    QTest::mouseClick(Find<QWidget>(QStringLiteral("genDev0panel")), Qt::LeftButton);
    QTest::mouseClick(Find<QWidget>(QStringLiteral("genDev0img")), Qt::LeftButton);
    EXPECT_FALSE(seen.has_value());
    QTest::mouseClick(Find<QWidget>(QStringLiteral("genDev0dev")), Qt::LeftButton);
    ASSERT_TRUE(seen.has_value());
    // The filter accepts only SelectRequest, so this check also pins that message id to 0.
    EXPECT_EQ(seen->MsgId, 0);
    EXPECT_EQ(seen->DeviceType, TDeviceType::typPedal);
    EXPECT_EQ(seen->Msg, LabelText(0));
}

TEST_F(SidePanelsTest, DeviceNamesAreShownAsPlainText)
{
    auto *label = Find<QLabel>(QStringLiteral("genDev0dev"));
    ASSERT_NE(label, nullptr);
    // Plain text keeps a device name containing markup characters from being rendered as rich
    // text.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(DeviceImages, ByType)
{
    // -1 means no picture (adapter, unknown); wheel and direct drive share the wheel base's
    // picture 0.
    const std::pair<TDeviceType, int> table[] = {
        {TDeviceType::typWheelBase, 0}, {TDeviceType::typShifter, 1},     {TDeviceType::typPedal, 2},
        {TDeviceType::typHandbrake, 3}, {TDeviceType::typAdapter, -1},    {TDeviceType::typMotion, 4},
        {TDeviceType::typWheel, 0},     {TDeviceType::typDirectDrive, 0}, {TDeviceType::typButtonBox, 5},
        {TDeviceType::typUnknown, -1},
    };
    for (const auto &[type, index] : table)
        EXPECT_EQ(DeviceImageIndex(type), index) << int(type);
}

} // namespace
