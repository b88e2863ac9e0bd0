#include "Devices/uDeviceManager.h"
#include "Pages/uDevicePage.h"

#include <QComboBox>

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

} // namespace
