// ZAVConfigVirtual: the program on the virtual HID backend, with one emulated device of each type
// built so far plugged in (a button box whose buttons are pressed in turn). Everything but the
// backend, the "Virtual devices" menu and the options below is the program's own main window.
//
//   ZAVConfigVirtual                        opens the program on the Button Box page
//   ZAVConfigVirtual --page TabPedal        opens the page of that object name
//   ZAVConfigVirtual --screenshot FILE.png  saves the window once the page has its values, then ends
//   ZAVConfigVirtual --unplug-after 3000    unplugs every emulated device 3 s after the start ...
//                    --replug-after 2000    ... and plugs them in again 2 s later
//   ZAVConfigVirtual --rate 1000            every emulated device streams 1000 live reports a second
//
// The "Virtual devices" menu plugs and unplugs each emulated device by hand.

#include "Devices/uDevTypes.h"
#include "MainWindow/fMain.h"
#include "Pages/fButtonBox.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
    return box;
}

// One emulated device the tool can plug and unplug. Each device type adds its entry to
// EmulatedDevices().
struct EmulatedDevice
{
    QString menuText;
    QString objectName; // of its menu action
    std::function<TFirmwareDevice(VirtualHidBackend &)> plug;
    // Moves its live state on one step while plugged in (may be empty).
    std::function<void(TFirmwareDevice &, int step)> animate;
};

std::vector<EmulatedDevice> EmulatedDevices()
{
    return {
        {QStringLiteral("Button box"), QStringLiteral("actVirtualButtonBox"), PlugButtonBox,
         [](TFirmwareDevice &box, int step) { box.Firmware->SetLiveData(ButtonPattern(step)); }},
    };
}

// The emulated devices on one backend, each plugged in or not.
class VirtualDevices
{
public:
    // Every plugged device streams its live state at liveRate reports a second.
    VirtualDevices(std::shared_ptr<VirtualHidBackend> backend, int liveRate)
        : m_backend(std::move(backend)), m_liveRate(liveRate)
    {
        for (EmulatedDevice &def : EmulatedDevices())
            m_slots.push_back(Slot{std::move(def), std::nullopt});
    }
    ~VirtualDevices()
    {
        for (std::size_t i = 0; i < m_slots.size(); ++i)
            Unplug(i);
    }

    std::size_t Count() const { return m_slots.size(); }
    const EmulatedDevice &Definition(std::size_t i) const { return m_slots[i].def; }
    bool IsPlugged(std::size_t i) const { return m_slots[i].plugged.has_value(); }

    void Plug(std::size_t i)
    {
        if (IsPlugged(i))
            return;
        m_slots[i].plugged = m_slots[i].def.plug(*m_backend);
        // Telemetry comes at 1000 frames a second: counted, not kept.
        m_slots[i].plugged->Firmware->SetKeepTelemetryFrames(false);
        m_slots[i].telemetrySeen = 0;
        m_slots[i].plugged->Firmware->StartStream(m_liveRate);
    }
    void Unplug(std::size_t i)
    {
        if (!IsPlugged(i))
            return;
        TFirmwareDevice &dev = *m_slots[i].plugged;
        dev.Firmware->StopStream();
        m_backend->unplug(dev.Device);
        m_slots[i].plugged.reset();
    }
    void SetAll(bool plugged)
    {
        for (std::size_t i = 0; i < m_slots.size(); ++i)
            plugged ? Plug(i) : Unplug(i);
    }
    // "WTmData" frames each plugged device received since the last call, per second over `seconds`.
    QString TelemetryRates(double seconds)
    {
        QStringList parts;
        for (Slot &slot : m_slots) {
            if (!slot.plugged)
                continue;
            const std::uint64_t total = slot.plugged->Firmware->TelemetryFramesReceived();
            parts << QStringLiteral("%1 %2/s")
                         .arg(slot.def.menuText)
                         .arg(double(total - slot.telemetrySeen) / seconds, 0, 'f', 0);
            slot.telemetrySeen = total;
        }
        return QStringLiteral("Telemetry frames: ") +
               (parts.isEmpty() ? QStringLiteral("no device") : parts.join(QStringLiteral(", ")));
    }
    void Animate(int step)
    {
        for (Slot &slot : m_slots)
            if (slot.plugged && slot.def.animate)
                slot.def.animate(*slot.plugged, step);
    }

private:
    struct Slot
    {
        EmulatedDevice def;
        std::optional<TFirmwareDevice> plugged;
        std::uint64_t telemetrySeen = 0;
    };
    std::shared_ptr<VirtualHidBackend> m_backend;
    int m_liveRate;
    std::vector<Slot> m_slots;
};

// "Virtual devices": one check item per emulated device, checked while it is plugged in.
QMenu *AddDeviceMenu(QMainWindow &window, VirtualDevices &devices)
{
    QMenu *menu = window.menuBar()->addMenu(QStringLiteral("&Virtual devices"));
    menu->setObjectName(QStringLiteral("mnuVirtualDevices"));
    for (std::size_t i = 0; i < devices.Count(); ++i) {
        QAction *action = menu->addAction(devices.Definition(i).menuText);
        action->setObjectName(devices.Definition(i).objectName);
        action->setCheckable(true);
        action->setChecked(devices.IsPlugged(i));
        QObject::connect(action, &QAction::toggled, menu,
                         [&devices, i](bool on) { on ? devices.Plug(i) : devices.Unplug(i); });
    }
    // The telemetry rate each emulated device receives, refreshed every second.
    menu->addSeparator();
    QAction *rates = menu->addAction(devices.TelemetryRates(1.0));
    rates->setObjectName(QStringLiteral("actTelemetryRates"));
    rates->setEnabled(false);
    auto *timer = new QTimer(menu);
    timer->setInterval(1000);
    QObject::connect(timer, &QTimer::timeout, menu,
                     [&devices, rates] { rates->setText(devices.TelemetryRates(1.0)); });
    timer->start();
    return menu;
}

// After a scripted plug or unplug the menu's check marks follow the devices.
void SyncMenu(QMenu *menu, const VirtualDevices &devices)
{
    for (std::size_t i = 0; i < devices.Count(); ++i) {
        if (auto *action = menu->findChild<QAction *>(devices.Definition(i).objectName)) {
            const QSignalBlocker block(action);
            action->setChecked(devices.IsPlugged(i));
        }
    }
}

struct Options
{
    QString screenshot;
    QString page = QStringLiteral("TabButtonBox");
    int unplugAfterMs = -1;
    int replugAfterMs = -1;
    int liveRate = LiveReportsPerSecond;
};

// Reads the options; ends the program with a message on a bad one.
Options ParseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("ZAV UI on emulated devices"));
    parser.addHelpOption();
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"),
        QStringLiteral("Save the window to FILE once the page is filled, then end."), QStringLiteral("FILE"));
    const QCommandLineOption page(
        QStringLiteral("page"),
        QStringLiteral("Open the page of that object name (TabButtonBox, TabPedal, ...)."),
        QStringLiteral("NAME"));
    const QCommandLineOption unplugAfter(
        QStringLiteral("unplug-after"), QStringLiteral("Unplug every emulated device MS ms after the start."),
        QStringLiteral("MS"));
    const QCommandLineOption replugAfter(
        QStringLiteral("replug-after"),
        QStringLiteral("Plug them in again MS ms after the unplug (with --unplug-after)."),
        QStringLiteral("MS"));
    const QCommandLineOption rate(
        QStringLiteral("rate"),
        QStringLiteral("Live reports a second each emulated device streams (1 to 1000, default %1).")
            .arg(LiveReportsPerSecond),
        QStringLiteral("N"));
    parser.addOptions({screenshot, page, unplugAfter, replugAfter, rate});
    parser.process(app);

    const auto milliseconds = [&](const QCommandLineOption &option) {
        if (!parser.isSet(option))
            return -1;
        bool ok = false;
        const int ms = parser.value(option).toInt(&ok);
        if (!ok || ms < 0) {
            std::fprintf(stderr, "--%s needs a number of milliseconds\n", qPrintable(option.names().first()));
            std::exit(2);
        }
        return ms;
    };
    Options options;
    options.screenshot = parser.value(screenshot);
    if (parser.isSet(page))
        options.page = parser.value(page);
    options.unplugAfterMs = milliseconds(unplugAfter);
    options.replugAfterMs = milliseconds(replugAfter);
    if (parser.isSet(rate)) {
        bool ok = false;
        options.liveRate = parser.value(rate).toInt(&ok);
        if (!ok || options.liveRate < 1 || options.liveRate > 1000) {
            std::fprintf(stderr, "--rate needs a number of reports a second from 1 to 1000\n");
            std::exit(2);
        }
    }
    return options;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZAVConfigVirtual"));
    QApplication::setOrganizationName(QStringLiteral("ZAV"));
    const Options options = ParseOptions(app);

    auto backend = std::make_shared<VirtualHidBackend>();
    auto devices = std::make_unique<VirtualDevices>(backend, options.liveRate);
    devices->SetAll(true);
    int step = 0;
    QTimer pressTimer;
    pressTimer.setInterval(LivePatternMs);
    QObject::connect(&pressTimer, &QTimer::timeout, [&] { devices->Animate(++step); });
    pressTimer.start();

    TMainForm::Options formOptions;
    formOptions.hidBackend = backend;
    TMainForm mainForm(formOptions);
    QMenu *deviceMenu = AddDeviceMenu(mainForm, *devices);
    mainForm.show();

    QWidget *page = mainForm.Page(options.page.toLatin1().constData());
    if (!page) {
        std::fprintf(stderr, "no page named %s\n", qPrintable(options.page));
        return 2;
    }
    // A page whose tab is hidden by default (Debug, Scripting) is shown when asked for.
    QTabWidget *pages = mainForm.PageControl();
    pages->setTabVisible(pages->indexOf(page), true);
    pages->setCurrentWidget(page);

    if (options.unplugAfterMs >= 0) {
        QTimer::singleShot(options.unplugAfterMs, &mainForm, [&] {
            devices->SetAll(false);
            SyncMenu(deviceMenu, *devices);
            if (options.replugAfterMs < 0)
                return;
            QTimer::singleShot(options.replugAfterMs, &mainForm, [&] {
                devices->SetAll(true);
                SyncMenu(deviceMenu, *devices);
            });
        });
    }

    QTimer shotTimer;
    QElapsedTimer shotClock;
    if (!options.screenshot.isEmpty()) {
        shotClock.start();
        shotTimer.setInterval(100);
        const bool buttonBoxPage = options.page == QLatin1String("TabButtonBox");
        QObject::connect(&shotTimer, &QTimer::timeout, &mainForm, [&, buttonBoxPage] {
            // The button box page is ready once its request chain has been answered; other pages
            // have no emulated device yet and are taken after the same settling time.
            const bool ready = !buttonBoxPage ||
                               (ButtonBoxDevice && !ButtonBoxDevice->VersionString().isEmpty() &&
                                ButtonBoxDevice->RequestQ.Value(QStringLiteral("242")) == QLatin1String("0"));
            if (!ready && shotClock.elapsed() < ScreenshotLimitMs)
                return;
            shotTimer.stop();
            QTimer::singleShot(ScreenshotSettleMs, &mainForm, [&] {
                const bool saved = mainForm.grab().save(options.screenshot);
                std::fprintf(stderr, "%s %s\n", saved ? "saved" : "could not save",
                             qPrintable(options.screenshot));
                QCoreApplication::exit(saved ? 0 : 1);
            });
        });
        shotTimer.start();
    }

    const int rc = app.exec();
    pressTimer.stop();
    devices.reset();
    return rc;
}
