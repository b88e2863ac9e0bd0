// The wheel base's arrivals and departures swap the Base and Direct Drive tabs: the page the user
// chose stays (or its twin), and no tab moves under the pointer.
#include "MainWindow/MainFormWorld.h"
#include "MainWindow/uClickAudit.h"
#include "Pages/WheelBaseWorld.h"
#include "support/ProcessUntil.h"

#include "Devices/uDevTypes.h"
#include "Devices/uDeviceEventIntf.h"

#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int WaitMs = 20000;

struct StartCase
{
    const char *page; // the page the user is on when the base comes
};
void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.page;
}

class BaseTabsTest : public MainFormWorld, public ::testing::WithParamInterface<StartCase>
{
protected:
    QTabWidget *Pages() const { return m_form->PageControl(); }
    QWidget *Twin(QWidget *page) const
    {
        if (page == m_form->Page("TabBase"))
            return m_form->Page("TabDD");
        if (page == m_form->Page("TabDD"))
            return m_form->Page("TabBase");
        return page;
    }
    // The page whose tab is at `pos` of the tab bar (none between tabs).
    QWidget *PageAt(const QPoint &pos) const
    {
        const int index = Pages()->tabBar()->tabAt(pos);
        return index < 0 ? nullptr : Pages()->widget(index);
    }

    // The base plugged; done once the main window has announced it (its version read went out).
    TFirmwareDevice Arrive(std::uint16_t productId)
    {
        TFirmwareDevice plugged = PlugFirmwareDevice(*m_backend, WheelBaseFirmware(productId));
        EXPECT_TRUE(ProcessUntil(
            [&] {
                for (const auto &f : plugged.Firmware->Frames())
                    if (Describe(f) == QLatin1String("R00/E0@11"))
                        return true;
                return false;
            },
            WaitMs));
        return plugged;
    }
    void Leave(TFirmwareDevice &plugged)
    {
        m_backend->unplug(plugged.Device);
        EXPECT_TRUE(ProcessUntil([&] { return !WheelBaseDevice->HidDev(); }, WaitMs));
    }
};

} // namespace

// The user's page, the Base page or another, through a base's arrival, departure, a direct-drive
// base's arrival and departure and the first base again, each followed by the control tick.
TEST_P(BaseTabsTest, TheUsersPageAndTheTabUnderThePointerStay)
{
    m_form->resize(1200, 800);
    m_form->show();
    ASSERT_NO_FATAL_FAILURE(ShowPage(GetParam().page));
    QWidget *chosen = m_form->Page(GetParam().page);
    QTabBar *bar = Pages()->tabBar();
    // Where the user points: the left and right ends and the middle of the chosen page's tab.
    const QRect tab = bar->tabRect(Pages()->indexOf(chosen));
    const std::vector<QPoint> pointer = {tab.topLeft() + QPoint(2, tab.height() / 2), tab.center(),
                                         tab.topRight() + QPoint(-2, tab.height() / 2)};

    const auto check = [&](const char *step) {
        SCOPED_TRACE(step);
        QWidget *current = Pages()->currentWidget();
        EXPECT_TRUE(current == chosen || current == Twin(chosen)) << current->objectName().toStdString();
        EXPECT_TRUE(current->isVisible());
        EXPECT_TRUE(Pages()->isTabVisible(Pages()->indexOf(current)));
        for (const QPoint &p : pointer) {
            QWidget *under = PageAt(p);
            EXPECT_TRUE(under == chosen || under == Twin(chosen))
                << "at " << p.x() << ": " << (under ? under->objectName().toStdString() : "no tab");
        }
    };
    const auto tick = [&](const char *step) {
        check(step);
        m_form->TimerAppCtlTimer();
        QCoreApplication::processEvents();
        check((std::string(step) + ", then the control tick").c_str());
    };

    TFirmwareDevice base = Arrive(0xA3D6);
    tick("a base arrived");
    Leave(base);
    tick("the base left");
    TFirmwareDevice dd = Arrive(0xA3D5);
    tick("a direct-drive base arrived");
    Leave(dd);
    tick("the direct-drive base left");
    base = Arrive(0xA3D6);
    tick("the base arrived again");
    Leave(base);
    tick("it left again");
}

INSTANTIATE_TEST_SUITE_P(BaseTabs, BaseTabsTest,
                         ::testing::Values(StartCase{"TabBase"}, StartCase{"TabHardware"},
                                           StartCase{"TabDebug"}, StartCase{"TabPedal"}),
                         [](const auto &info) { return std::string(info.param.page); });

// A click on the base's side panel brings its page to the front: the Direct Drive page while a
// direct-drive base is held, whose tab shows, never the hidden Base page or another.
TEST_F(BaseTabsTest, TheBasesSidePanelShowsThePageWhoseTabShows)
{
    m_form->show();
    ASSERT_NO_FATAL_FAILURE(ShowPage("TabHardware"));
    for (std::uint16_t productId : {0xA3D5, 0xA3D6}) {
        SCOPED_TRACE(productId);
        TFirmwareDevice base = Arrive(productId);
        QWidget *shown = m_form->Page(productId == 0xA3D5 ? "TabDD" : "TabBase");
        ASSERT_EQ(Pages()->currentWidget(), m_form->Page("TabHardware"));
        const QString name = WheelBaseDevice->HidDev()->ProductName() + QStringLiteral(" [") +
                             QString::number(productId, 16).toUpper() + QLatin1Char(']');
        PostSelectRequest(TDeviceType::typWheelBase, name);
        ASSERT_TRUE(
            ProcessUntil([&] { return Pages()->currentWidget() != m_form->Page("TabHardware"); }, WaitMs));
        EXPECT_EQ(Pages()->currentWidget(), shown) << Pages()->currentWidget()->objectName().toStdString();
        EXPECT_TRUE(shown->isVisible());
        m_form->TimerAppCtlTimer();
        EXPECT_EQ(Pages()->currentWidget(), shown);
        Leave(base);
        m_form->TimerAppCtlTimer();
        ASSERT_NO_FATAL_FAILURE(ShowPage("TabHardware"));
    }
}

// A click on a tab is logged as one on the page control, under the page it shows.
TEST_F(BaseTabsTest, AClickOnATabIsLoggedAsOneOnThePageControl)
{
    EXPECT_EQ(ClickAuditLines(Pages()->tabBar(), QStringLiteral("Base")),
              QStringList{QStringLiteral("[MainForm][PageControl][Base] Clicked")});
}
