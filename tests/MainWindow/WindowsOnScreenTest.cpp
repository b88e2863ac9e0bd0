#include "MainWindow/MainFormWorld.h"
#include "MainWindow/fMain.h"
#include "MainWindow/uAnimation.h"
#include "MainWindow/uStatusBar.h"
#include "support/ProcessUntil.h"

#include "Devices/uDeviceManager.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fWheelBase.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"
#include "Services/uFadeLabel.h"
#include "Services/uGroupBoxEx.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// ---- first activation on screens of several sizes (the program in its own process) --------------

struct Frames
{
    QRect main, log;
};

// Starts the program's window on a screen of the given size and reads back where the main window
// and its log window settled after the first activation.
std::optional<Frames> FirstActivationOn(const QSize &screen)
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("screen.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return std::nullopt;
    file.write(QStringLiteral(R"({"windowFrameMargins": false, "screens": [{"name": "probe", "x": 0, "y": 0,
        "width": %1, "height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                   .arg(screen.width())
                   .arg(screen.height())
                   .toUtf8());
    file.close();

    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    probe.setProcessEnvironment(env);
    probe.start(QCoreApplication::applicationDirPath() + QStringLiteral("/window_probe"), {});
    if (!probe.waitForFinished(90000) || probe.exitCode() != 0) {
        ADD_FAILURE() << "probe: exit " << probe.exitCode() << " "
                      << probe.readAllStandardError().toStdString();
        return std::nullopt;
    }
    Frames frames;
    for (const QString &line :
         QString::fromLocal8Bit(probe.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QStringList f = line.split(QLatin1Char(' '));
        if (f.size() != 5)
            continue;
        const QRect r(f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt());
        (f[0] == QLatin1String("main") ? frames.main : frames.log) = r;
    }
    return frames;
}

TEST(FirstActivation, TheMainWindowAndTheLogWindowAreCentredTogether)
{
    const struct
    {
        QSize screen;
        int mainLeft;
        int logWidth;
    } table[] = {
        {QSize(1920, 1080), 255, 330}, // (1920 - 1080 - 330) / 2
        {QSize(1600, 1000), 95, 330},  // the log window's right edge at 1510
        {QSize(1366, 768), 0, 281},    // too narrow for 330: the log window narrows to fit beside
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.screen.width());
        const std::optional<Frames> frames = FirstActivationOn(row.screen);
        ASSERT_TRUE(frames.has_value());
        EXPECT_EQ(frames->main.size(), QSize(1080, 630));
        EXPECT_EQ(frames->log.width(), row.logWidth);
        EXPECT_EQ(frames->main.x(), row.mainLeft);
        const QRect screen(QPoint(0, 0), row.screen);
        EXPECT_TRUE(screen.contains(frames->main));
        EXPECT_TRUE(screen.contains(frames->log));
        EXPECT_EQ(frames->log.y(), frames->main.y());
        // Beside the main window, never over it.
        EXPECT_EQ(frames->log.x(), frames->main.x() + 1080 + 5);
    }
}

// ---- the window on this test screen (800 x 600) ---------------------------------------------------

class WindowsOnScreenTest : public MainFormWorld
{
protected:
    QString LabelText(int i) const
    {
        auto *label = Find<QLabel>(QStringLiteral("genDev%1dev").arg(i));
        return label ? label->text() : QString();
    }
};

// Swallows the window's activations, as on a desktop where the program starts without the focus
// (autostart, a second monitor).
struct NoActivation : QObject
{
    bool blocked = true;
    bool eventFilter(QObject *, QEvent *event) override
    {
        return blocked && event->type() == QEvent::WindowActivate;
    }
};

TEST_F(WindowsOnScreenTest, DevicesArrivingBeforeTheFirstActivationGetPanelsAndLamps)
{
    NoActivation noActivation;
    m_form->installEventFilter(&noActivation);
    m_form->show();
    auto pedal = PlugFirmwareDevice(*m_backend, PedalFirmware());
    auto handbrake = PlugFirmwareDevice(*m_backend, HandbrakeFirmware());
    ASSERT_TRUE(ProcessUntil([&] {
        return DeviceManager->Count() == 2 && Find<QWidget>(QStringLiteral("genDev1panel")) != nullptr;
    }));
    EXPECT_FALSE(m_form->FormActivated);
    const TStatusPanelIndexes &ix = m_form->PanelIndexes();
    TStatusPanels &bar = *m_form->StatusPanels();
    // The device monitor keeps the status bar's lamps and count from the first show on.
    EXPECT_TRUE(m_form->TimerDevMon->isActive());
    ASSERT_TRUE(ProcessUntil([&] { return bar.Text(ix.DevCount) == QStringLiteral("2"); }));

    // Later the user clicks the window and presses F6: the panels name the devices.
    noActivation.blocked = false;
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(m_form.get(), &activate);
    ASSERT_TRUE(m_form->FormActivated);
    QTest::keyClick(m_form.get(), Qt::Key_F6);
    EXPECT_TRUE(m_form->SlidersRunning());
    QStringList names = DeviceManager->Devices().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    names.sort();
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(LabelText(0), names.at(0));
    EXPECT_EQ(LabelText(1), names.at(1));
}

// The slid-in panels cover what lies under them, in both themes.
TEST_F(WindowsOnScreenTest, SidePanelsAreOpaqueInBothThemes)
{
    m_form->show();
    auto *panel = Find<TBrimGroupBox>(QStringLiteral("genDev0panel"));
    ASSERT_NE(panel, nullptr);
    const TPanelSlider &slider = *m_form->Sliders().at(0);
    panel->move(slider.MinPos(), panel->y()); // in view
    // Something bright under the panel, as the wheel picture or a chart would be.
    auto *under = new QWidget(m_form.get());
    under->setGeometry(panel->geometry());
    under->setAutoFillBackground(true);
    QPalette red = under->palette();
    red.setColor(QPalette::Window, Qt::red);
    under->setPalette(red);
    under->show();
    panel->raise();
    for (int theme : {ttDark, ttLight}) {
        m_form->ThemeSelect(theme);
        EXPECT_TRUE(panel->autoFillBackground());
        const QImage shot = m_form->grab(panel->geometry()).toImage();
        // The top right corner: no caption, picture or text there.
        const QColor pixel = shot.pixelColor(shot.width() - 4, 3);
        EXPECT_NE(pixel, QColor(Qt::red)) << theme;
        EXPECT_EQ(pixel, panel->palette().color(QPalette::Window)) << theme;
    }
}

// Without a window manager the fixed size can be changed from outside: the panels keep to the edge
// the window has, whether out of view or in view.
TEST_F(WindowsOnScreenTest, SidePanelsFollowTheWindowsCurrentWidth)
{
    auto pedal = PlugFirmwareDevice(*m_backend, PedalFirmware());
    auto handbrake = PlugFirmwareDevice(*m_backend, HandbrakeFirmware());
    m_form->show();
    ASSERT_TRUE(ProcessUntil([&] { return m_form->Sliders().size() == 2; }));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    auto *shown = Find<QWidget>(QStringLiteral("genDev0panel"));
    auto *hidden = Find<QWidget>(QStringLiteral("genDev1panel"));
    ASSERT_TRUE(shown && hidden);
    shown->move(m_form->Sliders()[0]->MinPos(), shown->y());

    m_form->setMinimumSize(0, 0);
    m_form->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    for (int width : {1300, 1200}) {
        m_form->resize(width, 630);
        EXPECT_EQ(m_form->width(), width);
        for (const auto &slider : m_form->Sliders()) {
            EXPECT_EQ(slider->MaxPos(), width + 2);
            EXPECT_EQ(slider->MinPos(), width + 2 - 200 - 30);
        }
        EXPECT_EQ(shown->x(), width + 2 - 200 - 30);
        EXPECT_EQ(hidden->x(), width + 2);
    }
    // A run brings the hidden one in at the new edge.
    m_form->Sliders()[1]->Run();
    while (m_form->Sliders()[1]->Running())
        m_form->Sliders()[1]->TimerOutTick();
    EXPECT_EQ(hidden->x(), 1200 + 2 - 200 - 30);
}

// The main window's banner (on the Base page) and the Direct Drive page's are one fading label
// class with the program's banner text; the theme colours their title fonts.
TEST_F(WindowsOnScreenTest, TheMainWindowHasTheFadingBanner)
{
    auto *base = m_form->Page("TabBase")->findChild<TFadeLabel *>(QStringLiteral("InfoText"));
    auto *dd = m_form->Page("TabDD")->findChild<TFadeLabel *>(QStringLiteral("InfoText"));
    ASSERT_TRUE(base && dd);
    for (TFadeLabel *banner : {base, dd}) {
        EXPECT_EQ(banner->Lines(),
                  QStringList({QStringLiteral("Zav Simulation Configuration UI"),
                               QStringLiteral("Zav Simulation"), QStringLiteral("(c) 2020-2023")}));
        EXPECT_EQ(banner->LineFont(0), 0);
        EXPECT_EQ(banner->LineFont(1), 2);
        EXPECT_EQ(banner->LineFont(2), 1);
    }
    m_form->show();
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabBase"));
    EXPECT_TRUE(base->isVisible());
    EXPECT_TRUE(base->Fading());
    for (const auto &[theme, colour] :
         {std::pair{ttLight, QColor(Qt::black)}, std::pair{ttDark, QColor(Qt::white)}}) {
        m_form->ThemeSelect(theme);
        for (TFadeLabel *banner : {base, dd}) {
            EXPECT_EQ(banner->FontColor(0), colour);
            EXPECT_EQ(banner->FontColor(2), colour);
        }
    }
}

} // namespace
