#include "Devices/uDeviceManager.h"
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

} // namespace
