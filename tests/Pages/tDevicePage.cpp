#include "ButtonBoxWorld.h"

#include "Devices/uDeviceManager.h"
#include "Pages/fAdapter.h"
#include "Pages/fPedal.h"
#include "Pages/fShifterNew.h"
#include "Pages/uDevicePage.h"
#include "support/ProcessUntil.h"

#include <QComboBox>
#include <QEvent>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <array>

namespace {

constexpr std::array<std::uint32_t, 2> FirstIds = {0x7000, 0x7001};
constexpr std::array<std::uint32_t, 1> SecondIds = {0xA3D7};
constexpr std::array<std::uint32_t, 2> ThirdIds = {0x8000, 0x8001};

// A family member with three product-id lists.
class ThreeListPage : public TDevicePage
{
public:
    ThreeListPage()
    {
        auto *selector = new QComboBox(this);
        TFamilySetup setup;
        setup.Type = TDeviceType::typShifter;
        setup.ProductIds = {FirstIds, SecondIds, ThirdIds};
        setup.Selector = selector;
        setup.Placeholder = QStringLiteral("Select Shifter");
        InitFamily(std::move(setup));
    }
};

TEST(DevicePage, EveryProductIdListReachesTheDeviceObjectAndTheTypeCache)
{
    TDeviceManager manager;
    TDeviceManager *const before = DeviceManager;
    DeviceManager = &manager;
    {
        ThreeListPage page;
        const std::vector<std::uint32_t> all = {0x7000, 0x7001, 0xA3D7, 0x8000, 0x8001};
        EXPECT_EQ(page.Device().ProductIds(), all);
        EXPECT_TRUE(page.Device().Match(0x8001));
        EXPECT_EQ(manager.Cache().value(DeviceTypeName(TDeviceType::typShifter)), all);
    }
    DeviceManager = before;
}

// Counts the hide events a widget receives.
struct HideCounter : QObject
{
    int hides = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Hide)
            ++hides;
        return false;
    }
};

TEST(DevicePage, OnShowFollowsTheTabNotTheWindowBeingMinimised)
{
    QTabWidget tabs;
    auto *page = new ThreeListPage;
    tabs.addTab(page, QStringLiteral("Page"));
    tabs.addTab(new QWidget, QStringLiteral("Other"));
    tabs.show();
    EXPECT_TRUE(page->Showing());

    // Minimising hides the window's widgets spontaneously; the page still shows in its tab.
    HideCounter counter;
    page->installEventFilter(&counter);
    tabs.showMinimized();
    ASSERT_TRUE(ProcessUntil([&] { return counter.hides > 0; }));
    EXPECT_TRUE(page->Showing());
    tabs.showNormal();

    tabs.setCurrentIndex(1);
    EXPECT_FALSE(page->Showing());
    tabs.setCurrentIndex(0);
    EXPECT_TRUE(page->Showing());
}

// ---- which device an automatic selection picks --------------------------------------------------

std::uint32_t HeldPid(const TvDevice &dev)
{
    const auto hid = dev.HidDev();
    return hid ? hid->Attributes().ProductID : 0;
}

// A page whose kind has two devices connected: the device it showed is taken out and plugged in
// again while the page shows, and the page shows it again, not the one listed first.
template <class TPage, TDeviceType Type, TFirmwareProfile (*Profile)(std::uint16_t), std::uint16_t Pid>
void ReplugShowsTheSameDevice(DevicePageWorld<TPage, Type, Profile, Pid> &w, const TFirmwareProfile &other)
{
    w.Plug({2, 0, 0, 1});
    ASSERT_TRUE(ProcessUntil([&] { return HeldPid(w.Dev()) == Pid; }));
    TFirmwareDevice second = PlugFirmwareDevice(*w.backend, other);
    second.Firmware->SetVersion({2, 0, 0, 1});
    ASSERT_TRUE(ProcessUntil([&] { return w.page->SelectorModel().Count() == 3; }));
    EXPECT_EQ(HeldPid(w.Dev()), Pid);

    w.backend->unplug(w.box.Device);
    ASSERT_TRUE(ProcessUntil([&] { return !w.Dev().HidDev() && w.page->SelectorModel().Count() == 2; }));
    TFirmwareDevice again = PlugFirmwareDevice(*w.backend, Profile(Pid));
    again.Firmware->SetVersion({2, 0, 0, 1});
    ASSERT_TRUE(ProcessUntil([&] { return w.page->SelectorModel().Count() == 3 && w.Dev().HidDev(); }));
    EXPECT_EQ(HeldPid(w.Dev()), Pid);
    EXPECT_EQ(w.page->SelectorModel().ItemIndex(), 2) << "it came back at the end of the list";
}

TEST(DevicePageSelection, ReplugShowsThePedalsNotTheWheelBase)
{
    DevicePageWorld<TFramePedal, TDeviceType::typPedal, PedalFirmware, 0xA3DF> w;
    ReplugShowsTheSameDevice(w, WheelBaseFirmware(0xA3D6));
}

TEST(DevicePageSelection, ReplugShowsTheSameShifter)
{
    DevicePageWorld<TFrameShifter, TDeviceType::typShifter, ShifterFirmware, 0xA3D7> w;
    ReplugShowsTheSameDevice(w, ShifterFirmware(0xA3D8));
}

TEST(DevicePageSelection, ReplugShowsTheSameAdapter)
{
    DevicePageWorld<TFrameAdapter, TDeviceType::typAdapter, AdapterFirmware, 0xA3DB> w;
    ReplugShowsTheSameDevice(w, AdapterFirmware(0x9000));
}

// A first visit with a wheel base listed before the pedals: the pedals are picked; a base picked
// for want of pedals gives way to them when they come.
TEST(DevicePageSelection, OwnKindBeforeAWheelBaseWhichOnlyStandsIn)
{
    DevicePageWorld<TFramePedal, TDeviceType::typPedal, PedalFirmware, 0xA3DF> w(true, false);
    TFirmwareDevice base = PlugFirmwareDevice(*w.backend, WheelBaseFirmware(0xA3D6));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->SelectorModel().Count() == 2; }));
    TFirmwareDevice pedals = PlugFirmwareDevice(*w.backend, PedalFirmware(0xA3DF));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->SelectorModel().Count() == 3; }));
    EXPECT_EQ(w.Dev().HidDev(), nullptr) << "nothing is picked while the page is hidden";
    w.page->show();
    w.page->SelectPedal(true);
    EXPECT_EQ(HeldPid(w.Dev()), 0xA3DFu);

    // With only the base listed (the user came back to the page meanwhile), the base stands in;
    // the pedals take their place again when they come back.
    w.backend->unplug(pedals.Device);
    ASSERT_TRUE(ProcessUntil([&] { return !w.Dev().HidDev() && w.page->SelectorModel().Count() == 2; }));
    w.page->SelectPedal(true);
    EXPECT_EQ(HeldPid(w.Dev()), 0xA3D6u);
    TFirmwareDevice again = PlugFirmwareDevice(*w.backend, PedalFirmware(0xA3DF));
    ASSERT_TRUE(ProcessUntil([&] { return HeldPid(w.Dev()) == 0xA3DF; }));

    // A base the user picks stays when the pedals come back.
    w.backend->unplug(again.Device);
    ASSERT_TRUE(ProcessUntil([&] { return !w.Dev().HidDev() && w.page->SelectorModel().Count() == 2; }));
    w.page->SelectorModel().SetItemIndex(1);
    w.page->SelectPedal(false);
    ASSERT_EQ(HeldPid(w.Dev()), 0xA3D6u);
    TFirmwareDevice third = PlugFirmwareDevice(*w.backend, PedalFirmware(0xA3DF));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->SelectorModel().Count() == 3; }));
    w.page->SelectPedal(true);
    EXPECT_EQ(HeldPid(w.Dev()), 0xA3D6u);
}

} // namespace
