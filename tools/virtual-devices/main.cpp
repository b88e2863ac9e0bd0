// ZAVConfigVirtual: the program on the virtual HID backend, with one emulated device of each type
// built so far plugged in (a button box whose buttons are pressed in turn, a wheel base whose wheel
// swings from side to side, a steering wheel whose buttons and clutches move, pedals pressed in turn,
// a handbrake pulled now and then, a motion platform that calibrates, runs, stops and parks as it is
// told, an adapter with some pins assigned, an H-pattern and a sequential shifter whose levers go
// through their gears). Everything but the
// backend, the "Virtual devices" menu and the options below is the program's own main window.
//
//   ZAVConfigVirtual                        opens the program on the Button Box page
//   ZAVConfigVirtual --page TabPedal        opens the page of that object name
//   ZAVConfigVirtual --wheelbase VARIANT    normal (default), dd (direct drive 0xA3D5), intf2 (replies
//                                           one byte further on) or legacy (a 32-byte interface beside
//                                           the command interface)
//   ZAVConfigVirtual --screenshot FILE.png  saves the window once the page has its values, then ends
//   ZAVConfigVirtual --unplug-after 3000    unplugs every emulated device 3 s after the start ...
//                    --replug-after 2000    ... and plugs them in again 2 s later (a screenshot waits
//                                           for both and is taken a second after the last)
//   ZAVConfigVirtual --rate 1000            every emulated device streams 1000 live reports a second
//   ZAVConfigVirtual --window NAME          also opens a window over the page: Preferences, PIDConfig,
//                                           Axes or WheelAnimation (which plays); a screenshot shows both
//   ZAVConfigVirtual --game-effects         opens the Game Effects roll-out of the Base or Direct Drive page
//
// The "Virtual devices" menu plugs and unplugs each emulated device by hand. What a device stored is
// back when it is plugged in again (each keeps its flash until the tool ends).

#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uPedal.h"
#include "Devices/uShaping.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uAtomicFile.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "MainWindow/fMain.h"
#include "MainWindow/fSettings.h"
#include "MainWindow/uApplication.h"
#include "Pages/fAdapter.h"
#include "Pages/fAxes.h"
#include "Pages/fButtonBox.h"
#include "Pages/fHiddenConfig.h"
#include "Pages/fMotion.h"
#include "Pages/fPedal.h"
#include "Pages/fShifterNew.h"
#include "Pages/fTestWheelAnim.h"
#include "Pages/fWheel.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uSingleInstance.h"
#include "Platform/uVirtualFirmwareDevice.h"
#include "EmulatedDevices.h"
#include "VirtualShifter.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int LiveReportsPerSecond = 50;
constexpr int ScreenshotSettleMs = 3800; // past the selector lock
constexpr int ScreenshotLimitMs = 15000;
constexpr int ShifterStreamMs = 1500;
constexpr int PlugScriptSettleMs = 1000; // a screenshot after a scripted unplug or replug
constexpr int PlugScriptPollMs = 200;

// The emulated devices on one backend, each plugged in or not.
class VirtualDevices
{
public:
    // Every plugged device streams its live state at liveRate reports a second.
    VirtualDevices(std::shared_ptr<VirtualHidBackend> backend, int liveRate, const QString &wheelBaseVariant)
        : m_backend(std::move(backend)), m_liveRate(liveRate)
    {
        for (EmulatedDevice &def : EmulatedDevices(wheelBaseVariant))
            m_slots.push_back(Slot{std::move(def), std::nullopt, std::make_shared<TFirmwareFlash>()});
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
        m_slots[i].plugged = m_slots[i].def.plug(*m_backend, m_slots[i].flash);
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
        // What the device stored, kept while it is unplugged; gone when the tool ends.
        std::shared_ptr<TFirmwareFlash> flash;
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
    int pageAfterMs = -1;
    int liveRate = LiveReportsPerSecond;
    QString wheelBase = QStringLiteral("normal");
    QString window;
    bool gameEffects = false;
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
    const QCommandLineOption pageAfter(
        QStringLiteral("page-after"),
        QStringLiteral("Show the Button Box page first and open --page MS ms after the start, as a click "
                       "on its tab does."),
        QStringLiteral("MS"));
    const QCommandLineOption rate(
        QStringLiteral("rate"),
        QStringLiteral("Live reports a second each emulated device streams (1 to 1000, default %1).")
            .arg(LiveReportsPerSecond),
        QStringLiteral("N"));
    const QCommandLineOption wheelBase(
        QStringLiteral("wheelbase"),
        QStringLiteral("The emulated wheel base: normal (default), dd, intf2 or legacy."),
        QStringLiteral("VARIANT"));
    const QCommandLineOption window(
        QStringLiteral("window"),
        QStringLiteral("Also open a window over the page: Preferences, PIDConfig, Axes or WheelAnimation."),
        QStringLiteral("NAME"));
    const QCommandLineOption gameEffects(
        QStringLiteral("game-effects"),
        QStringLiteral("Open the Game Effects roll-out of the Base or Direct Drive page."));
    parser.addOptions(
        {screenshot, page, pageAfter, unplugAfter, replugAfter, rate, wheelBase, window, gameEffects});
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
    options.gameEffects = parser.isSet(gameEffects);
    if (parser.isSet(page))
        options.page = parser.value(page);
    options.unplugAfterMs = milliseconds(unplugAfter);
    options.replugAfterMs = milliseconds(replugAfter);
    options.pageAfterMs = milliseconds(pageAfter);
    if (parser.isSet(rate)) {
        bool ok = false;
        options.liveRate = parser.value(rate).toInt(&ok);
        if (!ok || options.liveRate < 1 || options.liveRate > 1000) {
            std::fprintf(stderr, "--rate needs a number of reports a second from 1 to 1000\n");
            std::exit(2);
        }
    }
    if (parser.isSet(wheelBase)) {
        options.wheelBase = parser.value(wheelBase);
        if (!QStringList{"normal", "dd", "intf2", "legacy"}.contains(options.wheelBase)) {
            std::fprintf(stderr, "--wheelbase is one of normal, dd, intf2, legacy\n");
            std::exit(2);
        }
    }
    if (options.page == QLatin1String("TabDD") && options.wheelBase != QLatin1String("dd")) {
        std::fprintf(stderr, "the Direct Drive page shows a direct-drive base: add --wheelbase dd\n");
        std::exit(2);
    }
    if (parser.isSet(window)) {
        options.window = parser.value(window);
        if (!QStringList{"Preferences", "PIDConfig", "Axes", "WheelAnimation"}.contains(options.window)) {
            std::fprintf(stderr, "--window is one of Preferences, PIDConfig, Axes, WheelAnimation\n");
            std::exit(2);
        }
    }
    return options;
}

// The window of a name, made by the main window and shown without a modal loop.
std::unique_ptr<QDialog> OpenWindow(TMainForm &mainForm, const QString &name)
{
    std::unique_ptr<QDialog> dialog;
    if (name == QLatin1String("Preferences"))
        dialog = mainForm.CreatePreferencesForm();
    else if (name == QLatin1String("PIDConfig"))
        dialog = mainForm.CreatePIDControllerForm();
    else if (name == QLatin1String("Axes"))
        dialog = mainForm.CreateAxisConfigForm();
    else if (name == QLatin1String("WheelAnimation"))
        dialog = mainForm.CreateWheelAnimTest();
    if (!dialog)
        return dialog;
    dialog->show();
    // The sweep is caught a second in, at its left end.
    if (auto *anim = qobject_cast<TFormWheelAnimTest *>(dialog.get()))
        QTimer::singleShot(ScreenshotSettleMs - 1000, anim, [anim] { anim->btnPlayTestClick(); });
    // The wheel base's tab shows what the base reported.
    if (auto *prefs = qobject_cast<TFormSettings *>(dialog.get()))
        prefs->PageControl->setCurrentWidget(prefs->tabWheelBase);
    return dialog;
}

// Encodes the picture in memory (in the format its suffix names) and writes the file in one go: a
// full disk is then a failed file write, not a failure inside the image writer, which leaks.
bool SaveImage(const QImage &image, const QString &path)
{
    QByteArray format = QFileInfo(path).suffix().toLatin1();
    if (format.isEmpty())
        format = "png";
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format.constData()))
        return false;
    return WriteFileAtomically(path, bytes).isEmpty();
}

// The main window with an open window drawn over it where it stands.
QImage Screenshot(QWidget &mainForm, QWidget *window)
{
    const QImage main = mainForm.grab().toImage();
    if (!window)
        return main;
    const QPoint origin = mainForm.mapToGlobal(QPoint(0, 0));
    const QRect windowRect(window->mapToGlobal(QPoint(0, 0)) - origin, window->size());
    const QRect all = QRect(QPoint(0, 0), main.size()).united(windowRect);
    QImage shot(all.size(), QImage::Format_ARGB32);
    shot.fill(Qt::transparent);
    QPainter painter(&shot);
    painter.drawImage(-all.topLeft(), main);
    painter.drawPixmap(windowRect.topLeft() - all.topLeft(), window->grab());
    return shot;
}

int Run(QApplication &app, const Options &options, TSingleInstance &instance)
{
    auto backend = std::make_shared<VirtualHidBackend>();
    auto devices = std::make_unique<VirtualDevices>(backend, options.liveRate, options.wheelBase);
    devices->SetAll(true);
    int step = 0;
    QTimer pressTimer;
    pressTimer.setInterval(LivePatternMs);
    QObject::connect(&pressTimer, &QTimer::timeout, [&] { devices->Animate(++step); });
    pressTimer.start();

    TMainForm::Options formOptions;
    formOptions.hidBackend = backend;
    TMainForm mainForm(formOptions);
    RaiseOnRequest(instance, mainForm);
    // A base on interface 2 is told apart by the setting, as on a real machine; the devices are
    // announced from the event loop, after this.
    // A full disk fails the write: the program goes on with the value in memory, as the real one does.
    if (TBrimConfig *config = ConfigFile())
        CatchAndLog("ZAVConfigVirtual: Base/IntfNum", [&] {
            config->Write(Keys::Base::IntfNum, options.wheelBase == QLatin1String("intf2") ? 2 : 1);
        });
    QMenu *deviceMenu = AddDeviceMenu(mainForm, *devices);
    mainForm.show();

    QWidget *page = mainForm.Page(options.page.toLatin1().constData());
    if (!page) {
        std::fprintf(stderr, "no page named %s\n", qPrintable(options.page));
        return 2;
    }
    // A page whose tab is hidden by default (Debug, Scripting) is shown when asked for. The Direct
    // Drive tab is the program's own to show, once it has announced the direct-drive base; shown
    // earlier it would stand beside the Base tab.
    QTabWidget *pages = mainForm.PageControl();
    const bool directDrivePage = options.page == QLatin1String("TabDD");
    if (!directDrivePage)
        pages->setTabVisible(pages->indexOf(page), true);
    // A later switch goes through the tab bar, as a user's click does: the page's requests then go
    // out while the program has long settled on the first page.
    bool pageOpened = false;
    std::function<void()> openPage = [&] {
        if (!pages->isTabVisible(pages->indexOf(page))) {
            QTimer::singleShot(PlugScriptPollMs, &mainForm, openPage);
            return;
        }
        pages->tabBar()->setCurrentIndex(pages->indexOf(page));
        // The Direct Drive page does not remember its animation switch: tick it, so the wheel turns.
        if (directDrivePage)
            if (auto *animate = page->findChild<QCheckBox *>(QStringLiteral("chkAnimate")))
                animate->setChecked(true);
        pageOpened = true;
    };
    if (options.pageAfterMs < 0) {
        openPage();
    } else {
        pages->setCurrentWidget(mainForm.Page("TabButtonBox"));
        QTimer::singleShot(options.pageAfterMs, &mainForm, openPage);
    }

    if (options.gameEffects)
        if (auto *roll = page->findChild<QToolButton *>(QStringLiteral("btnGameEffects")))
            roll->setChecked(true);

    // A screenshot shows what the page shows after the scripted unplug (and replug), not before.
    bool plugScriptDone = options.unplugAfterMs < 0;
    if (options.unplugAfterMs >= 0) {
        QTimer::singleShot(options.unplugAfterMs, &mainForm, [&] {
            devices->SetAll(false);
            SyncMenu(deviceMenu, *devices);
            if (options.replugAfterMs < 0) {
                plugScriptDone = true;
                return;
            }
            QTimer::singleShot(options.replugAfterMs, &mainForm, [&] {
                devices->SetAll(true);
                SyncMenu(deviceMenu, *devices);
                plugScriptDone = true;
            });
        });
    }

    std::unique_ptr<QDialog> window;
    // Without a screenshot the window opens once the devices had time to arrive.
    if (!options.window.isEmpty() && options.screenshot.isEmpty())
        QTimer::singleShot(ScreenshotSettleMs, &mainForm,
                           [&] { window = OpenWindow(mainForm, options.window); });

    QTimer shotTimer;
    QElapsedTimer shotClock;
    std::function<void()> grab;
    bool plugScriptSettled = options.unplugAfterMs < 0;
    bool pedalAxisAgain = false;
    if (!options.screenshot.isEmpty()) {
        shotClock.start();
        shotTimer.setInterval(100);
        QObject::connect(&shotTimer, &QTimer::timeout, &mainForm, [&] {
            // The page's requests go out once it opens; its time to fill counts from then.
            if (!pageOpened) {
                shotClock.restart();
                return;
            }
            // A page is ready once its last request has been answered (the button box's, the steering
            // wheel's and the handbrake's 242, the Base page's 229, the Hardware page's 226, the pedals'
            // 248, the motion platform's 192, the adapter's 146); other pages have no emulated device yet
            // and are taken after the same settling time.
            const auto answered = [](TvDevice *dev, const char *reqId) {
                return dev && dev->RequestQ.Value(QString::fromLatin1(reqId)) == QLatin1String("0");
            };
            bool ready = true;
            if (options.page == QLatin1String("TabButtonBox"))
                ready = ButtonBoxDevice && !ButtonBoxDevice->VersionString().isEmpty() &&
                        answered(ButtonBoxDevice, "242");
            else if (options.page == QLatin1String("TabWheel"))
                ready =
                    WheelDevice && !WheelDevice->VersionString().isEmpty() && answered(WheelDevice, "242");
            else if (options.page == QLatin1String("TabBase") || directDrivePage)
                // The base announced (its version in the status bar) and its profile loaded.
                ready = WheelBaseDevice && !WheelBaseDevice->VersionString().isEmpty() &&
                        !mainForm.WheelBaseConnecting.load() &&
                        LoadingFlags.Value(QStringLiteral("Loading")) != QLatin1String("1") &&
                        answered(WheelBaseDevice, "229");
            else if (options.page == QLatin1String("TabHardware"))
                ready = answered(WheelBaseDevice, "226");
            else if (options.page == QLatin1String("TabHandbrake"))
                ready = answered(HandbrakeDevice, "242");
            else if (options.page == QLatin1String("TabPedal"))
                // Also past the wheel base's arrival, which selects the pedals again (axis back to none).
                ready = answered(PedalDevice, "248") && WheelBaseDevice && WheelBaseDevice->HidDev() &&
                        !mainForm.WheelBaseConnecting.load();
            else if (options.page == QLatin1String("TabMotion"))
                ready = answered(MotionDevice, "192");
            else if (options.page == QLatin1String("TabAdapter"))
                ready = answered(AdapterDevice, "146");
            else if (options.page == QLatin1String("TabShifter"))
                ready = ShifterDevice && !ShifterDevice->VersionString().isEmpty() &&
                        answered(ShifterDevice, "243");
            if (!ready && shotClock.elapsed() < ScreenshotLimitMs)
                return;
            shotTimer.stop();
            if (!options.window.isEmpty())
                window = OpenWindow(mainForm, options.window);
            QTimer::singleShot(ScreenshotSettleMs, &mainForm, [&] {
                grab = [&] {
                    // After a scripted unplug or replug: once it happened, and a moment later.
                    if (!plugScriptDone) {
                        QTimer::singleShot(PlugScriptPollMs, &mainForm, [&] { grab(); });
                        return;
                    }
                    if (!plugScriptSettled) {
                        // A replug: the devices come one after another, the toasts' cooldown apart;
                        // the page is taken once all are back and its requests are through.
                        const bool replugged = options.replugAfterMs >= 0;
                        if (replugged && DeviceManager && DeviceManager->Count() < int(devices->Count()) &&
                            shotClock.elapsed() < 4 * ScreenshotLimitMs) {
                            QTimer::singleShot(PlugScriptPollMs, &mainForm, [&] { grab(); });
                            return;
                        }
                        plugScriptSettled = true;
                        QTimer::singleShot(replugged ? ScreenshotSettleMs : PlugScriptSettleMs, &mainForm,
                                           [&] { grab(); });
                        return;
                    }
                    // The replug selected the pedals again with no axis: the brake's curve again.
                    auto *pedal = page->findChild<TFramePedal *>();
                    if (options.page == QLatin1String("TabPedal") && pedal && pedal->Axis() == 0 &&
                        options.replugAfterMs >= 0 && !std::exchange(pedalAxisAgain, true)) {
                        pedal->cPedalAxis->setCurrentIndex(2);
                        pedal->cPedalAxisChange();
                        QTimer::singleShot(ScreenshotSettleMs, &mainForm, [&] { grab(); });
                        return;
                    }
                    // One round of the status-bar jobs for the picture, whatever their timers did.
                    mainForm.TimerDevMonTimer();
                    mainForm.TimerAppCtlTimer();
                    const bool saved = SaveImage(Screenshot(mainForm, window.get()), options.screenshot);
                    std::fprintf(stderr, "%s %s\n", saved ? "saved" : "could not save",
                                 qPrintable(options.screenshot));
                    QCoreApplication::exit(saved ? 0 : 1);
                };
                // The pedal picture shows the brake's curve with its trace: picked once the
                // selection has settled, then given time to fill.
                auto *pedal = page->findChild<TFramePedal *>();
                if (options.page == QLatin1String("TabPedal") && pedal && pedal->Axis() == 0) {
                    pedal->cPedalAxis->setCurrentIndex(2);
                    pedal->cPedalAxisChange();
                    QTimer::singleShot(ScreenshotSettleMs, &mainForm, grab);
                    return;
                }
                // The shifter's lever shows on the grid while its positions stream, switched on as a
                // user would: after a Refresh once every device has arrived (the wheel base's arrival
                // selects the shifter again, and its connection drops the shifter's replies meanwhile).
                auto *shifter = page->findChild<TFrameShifter *>();
                if (!shifter || !ShifterDevice) {
                    grab();
                    return;
                }
                auto *streamTimer = new QTimer(&mainForm);
                auto *since = new QElapsedTimer;
                auto *step = new int(0);
                streamTimer->setInterval(100);
                QObject::connect(streamTimer, &QTimer::timeout, &mainForm, [=, &shotClock] {
                    const bool late = shotClock.elapsed() > 3 * ScreenshotLimitMs;
                    if (*step == 0 && WheelBaseDevice && WheelBaseDevice->HidDev()) {
                        shifter->btnShifterRefreshClick();
                        *step = 1;
                    } else if (*step == 1 && ShifterDevice->RequestQ.Value(QStringLiteral("243")) == "0") {
                        shifter->comboDebugStat->setCurrentIndex(1);
                        shifter->comboDebugStatChange();
                        since->start();
                        *step = 2;
                    } else if ((*step == 2 && since->elapsed() >= ShifterStreamMs) || late) {
                        streamTimer->stop();
                        delete since;
                        delete step;
                        grab();
                    }
                });
                streamTimer->start();
            });
        });
        shotTimer.start();
    }

    const int rc = app.exec();
    window.reset();
    pressTimer.stop();
    devices.reset();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    TZavApplication::PreferX11();
    TZavApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZAVConfigVirtual"));
    QApplication::setOrganizationName(QStringLiteral("ZAV"));
    const Options options = ParseOptions(app);
    // As the program: one copy per data folder, so two never write into one settings file or log.
    TSingleInstance instance(AppDir());
    if (const std::optional<int> exitCode = ClaimDataFolder(instance))
        return *exitCode;
    try {
        return Run(app, options, instance);
    } catch (const std::exception &e) {
        // The last entry point: say why instead of ending through std::terminate.
        LogException(QStringLiteral("main"), e);
        std::fprintf(stderr, "ZAVConfigVirtual ended on an error: %s\n", e.what());
        return 1;
    }
}
