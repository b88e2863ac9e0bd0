// ZAVConfigVirtual: the device pages on the virtual HID backend, with one emulated device of each
// type built so far plugged in (a button box whose buttons are pressed in turn). The HID intake,
// the registry and the device objects are the program's own; only the backend differs.
//
//   ZAVConfigVirtual                        opens the window
//   ZAVConfigVirtual --screenshot FILE.png  saves the window once the page has its values, then ends

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uPacketSender.h"
#include "Devices/uRateLimiter.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uSettingKeys.h"
#include "MainWindow/uHidIntake.h"
#include "Pages/fButtonBox.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

namespace {

constexpr int LivePatternMs = 150;
constexpr int LiveReportsPerSecond = 50;
constexpr int ScreenshotSettleMs = 3800; // past the selector lock
constexpr int ScreenshotLimitMs = 15000;

// A person pressing the box's buttons one after the other, with button 1 and the encoder
// buttons 41 and 64 held down.
std::vector<std::uint8_t> ButtonPattern(int step)
{
    std::uint64_t bits = (1ull << (step % 64)) | 1ull | (1ull << 40) | (1ull << 63);
    std::vector<std::uint8_t> data(8);
    for (int i = 0; i < 8; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    return data;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZAVConfigVirtual"));
    QApplication::setOrganizationName(QStringLiteral("ZAV"));

    QString screenshot;
    const QStringList args = QCoreApplication::arguments();
    const int at = static_cast<int>(args.indexOf(QStringLiteral("--screenshot")));
    if (at > 0 && at + 1 < args.size())
        screenshot = args[at + 1];

    // Settings, loggers and the capture switches as the program has them.
    TBrimConfig store;
    SetConfigFile(&store);
    SetupFileLoggers();
    LoadConfig();
    LoadCaptureSwitches(store);

    auto backend = std::make_shared<VirtualHidBackend>();
    TDeviceManager deviceManager;
    deviceManager.SetVendorIds({VendorIds});
    DeviceManager = &deviceManager;

    TRateLimiter rateLimiter;
    rateLimiter.SetLimit(store.Read(Keys::Packets::Limit));
    rateLimiter.SetEnabled(store.Read(Keys::Packets::RateLimitEnabled));
    rateLimiter.Start();
    TDevicePage::SetRateLimitTest([&rateLimiter](const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                                 const std::uint8_t *Data, std::uint16_t Size) {
        return IsRateLimited(&rateLimiter, HidDev, ReportID, Data, Size);
    });

    // The window and its pages come first: a device object offers its product ids to the registry
    // when its page creates it, and the intake routes by them.
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("ZAV UI - virtual devices"));
    auto *pages = new QTabWidget(&window);
    pages->setObjectName(QStringLiteral("PageControl"));
    auto *tabButtonBox = new QWidget(pages);
    tabButtonBox->setObjectName(QStringLiteral("TabButtonBox"));
    auto *frameButtonBox = new TFrameButtonBox(tabButtonBox);
    (new QVBoxLayout(tabButtonBox))->addWidget(frameButtonBox);
    pages->addTab(tabButtonBox, QStringLiteral("Button Box"));
    window.setCentralWidget(pages);

    auto *versionLabel = new QLabel(&window);
    window.statusBar()->addPermanentWidget(versionLabel);
    Subscription status = EventBus::instance().subscribeChannel(
        QStringLiteral("Status"), ThreadMode::Main,
        [&window](const QString &text) { window.statusBar()->showMessage(text, 3000); });
    QTimer versionTimer;
    versionTimer.setInterval(1000);
    QObject::connect(&versionTimer, &QTimer::timeout, &window, [versionLabel] {
        if (ButtonBoxDevice)
            versionLabel->setText(QStringLiteral("FW ") + ButtonBoxDevice->VersionString());
    });
    versionTimer.start();

    // Showing a device page selects its device.
    QObject::connect(pages, &QTabWidget::currentChanged, &window, [pages, tabButtonBox](int) {
        try {
            if (pages->currentWidget() == tabButtonBox && ButtonBoxDevice)
                ButtonBoxDevice->SelectDevice(true);
        } catch (const std::exception &e) {
            LogException(QStringLiteral("PageControlChange"), e);
        }
    });

    TJvHidDeviceController controller(backend);
    HIDCtl = &controller;
    THidIntakeHost host;
    host.ActivePageTag = [] { return TFrameButtonBox::PageTag; };
    THidIntake intake(std::move(host), deviceManager, &rateLimiter);
    intake.Connect(controller);

    // The emulated devices.
    TFirmwareDevice buttonBox = PlugFirmwareDevice(*backend, ButtonBoxFirmware());
    buttonBox.Firmware->SetVersion({1, 0, 3, 7});
    TButtonBoxConfig led;
    led.EnableLED = true;
    led.FadeColor = 0x0000A5FF; // orange
    led.LedBrightness = 200;
    led.LedSpeed = 96;
    led.LEDEffects = (1u << 28) | (1u << 21);
    const auto ledBytes = led.Encode();
    buttonBox.Firmware->SetRecord(1, 0, {ledBytes.begin(), ledBytes.end()});
    buttonBox.Firmware->SetLiveData(ButtonPattern(0));
    buttonBox.Firmware->StartStream(LiveReportsPerSecond);
    int step = 0;
    QTimer pressTimer;
    pressTimer.setInterval(LivePatternMs);
    QObject::connect(&pressTimer, &QTimer::timeout, &window,
                     [&] { buttonBox.Firmware->SetLiveData(ButtonPattern(++step)); });
    pressTimer.start();

    window.resize(1000, 620);
    window.show();

    QTimer shotTimer;
    QElapsedTimer shotClock;
    if (!screenshot.isEmpty()) {
        shotClock.start();
        shotTimer.setInterval(100);
        QObject::connect(&shotTimer, &QTimer::timeout, &window, [&] {
            const bool ready = ButtonBoxDevice && !ButtonBoxDevice->VersionString().isEmpty() &&
                               ButtonBoxDevice->RequestQ.Value(QStringLiteral("242")) == QLatin1String("0");
            if (!ready && shotClock.elapsed() < ScreenshotLimitMs)
                return;
            shotTimer.stop();
            QTimer::singleShot(ScreenshotSettleMs, &window, [&] {
                const bool saved = window.grab().save(screenshot);
                std::fprintf(stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(screenshot));
                QCoreApplication::exit(saved ? 0 : 1);
            });
        });
        shotTimer.start();
    }

    const int rc = app.exec();

    pressTimer.stop();
    buttonBox.Firmware->StopStream();
    intake.Disconnect();
    ShuttingDown = true;
    delete frameButtonBox;
    for (auto dev : controller.List())
        if (dev->IsCheckedOut())
            controller.CheckIn(dev);
    TDevicePage::SetRateLimitTest({});
    HIDCtl = nullptr;
    DeviceManager = nullptr;
    StopFileLoggers();
    return rc;
}
