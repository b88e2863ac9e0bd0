// ZAVConfigVirtual: the program on the virtual HID backend, with one emulated device of each type
// built so far plugged in (a button box whose buttons are pressed in turn). Everything but the
// backend is the program's own main window.
//
//   ZAVConfigVirtual                        opens the program on the Button Box page
//   ZAVConfigVirtual --screenshot FILE.png  saves the window once the page has its values, then ends

#include "Devices/uDevTypes.h"
#include "MainWindow/fMain.h"
#include "Pages/fButtonBox.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTimer>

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
    const std::uint64_t bits = (1ull << (step % 64)) | 1ull | (1ull << 40) | (1ull << 63);
    std::vector<std::uint8_t> data(8);
    for (int i = 0; i < 8; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    return data;
}

// The emulated button box: firmware 1.0.3.7, an LED set-up of its own, buttons streaming.
TFirmwareDevice PlugButtonBox(VirtualHidBackend &backend)
{
    TFirmwareDevice box = PlugFirmwareDevice(backend, ButtonBoxFirmware());
    box.Firmware->SetVersion({1, 0, 3, 7});
    TButtonBoxConfig led;
    led.EnableLED = true;
    led.FadeColor = 0x0000A5FF; // orange, as 0x00BBGGRR
    led.LedBrightness = 200;
    led.LedSpeed = 96;
    led.LEDEffects = (1u << 28) | (1u << 21); // "Rainbow", "Static Color"
    const auto ledBytes = led.Encode();
    box.Firmware->SetRecord(1, 0, {ledBytes.begin(), ledBytes.end()});
    box.Firmware->SetLiveData(ButtonPattern(0));
    box.Firmware->StartStream(LiveReportsPerSecond);
    return box;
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
    const auto at = args.indexOf(QStringLiteral("--screenshot"));
    if (at > 0 && at + 1 < args.size())
        screenshot = args[at + 1];

    auto backend = std::make_shared<VirtualHidBackend>();
    TFirmwareDevice buttonBox = PlugButtonBox(*backend);
    int step = 0;
    QTimer pressTimer;
    pressTimer.setInterval(LivePatternMs);
    QObject::connect(&pressTimer, &QTimer::timeout,
                     [&] { buttonBox.Firmware->SetLiveData(ButtonPattern(++step)); });
    pressTimer.start();

    TMainForm::Options options;
    options.hidBackend = backend;
    TMainForm mainForm(options);
    mainForm.show();
    if (QWidget *page = mainForm.Page("TabButtonBox"))
        mainForm.PageControl()->setCurrentWidget(page);

    QTimer shotTimer;
    QElapsedTimer shotClock;
    if (!screenshot.isEmpty()) {
        shotClock.start();
        shotTimer.setInterval(100);
        QObject::connect(&shotTimer, &QTimer::timeout, &mainForm, [&] {
            const bool ready = ButtonBoxDevice && !ButtonBoxDevice->VersionString().isEmpty() &&
                               ButtonBoxDevice->RequestQ.Value(QStringLiteral("242")) == QLatin1String("0");
            if (!ready && shotClock.elapsed() < ScreenshotLimitMs)
                return;
            shotTimer.stop();
            QTimer::singleShot(ScreenshotSettleMs, &mainForm, [&] {
                const bool saved = mainForm.grab().save(screenshot);
                std::fprintf(stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(screenshot));
                QCoreApplication::exit(saved ? 0 : 1);
            });
        });
        shotTimer.start();
    }

    const int rc = app.exec();
    pressTimer.stop();
    buttonBox.Firmware->StopStream();
    return rc;
}
