// ZAVConfigVirtual: the program on the virtual HID backend, with one emulated device of each type
// built so far plugged in (a button box whose buttons are pressed in turn, a wheel base whose wheel
// swings from side to side). Everything but the backend is the program's own main window.
//
//   ZAVConfigVirtual                        opens the program on the Button Box page
//   ZAVConfigVirtual --page TabBase         opens it on another page (TabBase, TabHardware, ...)
//   ZAVConfigVirtual --wheelbase VARIANT    normal (default), dd (direct drive 0xA3D5), intf2 (replies
//                                           one byte further on) or legacy (a 32-byte interface beside
//                                           the command interface)
//   ZAVConfigVirtual --screenshot FILE.png  saves the window once the page has its values, then ends

#include "Devices/uDevTypes.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "MainWindow/fMain.h"
#include "Pages/fButtonBox.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTimer>

#include <cmath>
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

template <WireRecord T> std::vector<std::uint8_t> Wire(const T &rec)
{
    std::vector<std::uint8_t> bytes(PayloadSizeOf<T>);
    PutRecord(rec, bytes.data());
    return bytes;
}

// The wheel's live X for a time: a slow swing over most of the steering range.
std::vector<std::uint8_t> WheelSwing(double seconds)
{
    std::vector<std::uint8_t> data(WheelBaseLiveBytes, 0);
    PutU32LE(data.data() + 16,
             static_cast<std::uint32_t>(static_cast<std::int32_t>(70000 * std::sin(seconds))));
    PutU32LE(data.data() + 20,
             static_cast<std::uint32_t>(static_cast<std::int32_t>(20000 * std::cos(seconds))));
    return data;
}

// The emulated wheel base: firmware 1.0.2.7, four stored profiles of its own, its hardware set-up,
// the wheel swinging.
std::vector<TFirmwareDevice> PlugWheelBase(VirtualHidBackend &backend, const QString &variant)
{
    std::vector<TFirmwareDevice> plugged;
    TFirmwareProfile profile = WheelBaseFirmware(0xA3D6);
    if (variant == QLatin1String("dd"))
        profile = WheelBaseFirmware(0xA3D5);
    else if (variant == QLatin1String("intf2") || variant == QLatin1String("legacy"))
        profile = WheelBaseInterface2Firmware(0xA3D6);
    if (variant == QLatin1String("legacy"))
        plugged.push_back(PlugFirmwareDevice(backend, LegacyWheelBaseFirmware(0xA3D6)));
    TFirmwareDevice base = PlugFirmwareDevice(backend, profile);
    base.Firmware->SetVersion({1, 0, 2, 7});
    for (int i = 0; i < 4; ++i) {
        TWheelBaseConfig rec;
        rec.QFactor = 0.7071f;
        rec.PeakGain = 1.0f;
        rec.SteeringAngle = static_cast<std::uint16_t>(900 - 90 * i);
        rec.StopForce = 1500;
        rec.MinForce = static_cast<std::uint16_t>(200 * i);
        rec.MaxForce = 10000;
        rec.DamperFilterFc = rec.InertiaFilterFc = rec.FrictionFilterFc = 200;
        rec.TotalForceGain = static_cast<std::uint16_t>(6000 + 1000 * i);
        for (auto *g : {&rec.ConstantGain, &rec.RampGain, &rec.SquareGain, &rec.SineGain, &rec.TriangleGain,
                        &rec.SawtoothUpGain, &rec.SawtoothDownGain, &rec.SpringGain, &rec.DamperGain,
                        &rec.InertiaGain, &rec.FrictionGain})
            *g = 8000;
        base.Firmware->SetRecord(TWheelBaseKind::Profile, static_cast<std::uint8_t>(6 + i), Wire(rec));
        TUserEffectConfig fx;
        fx.DamperForce = 6000;
        fx.DamperGain = 5000;
        fx.FrictionForce = 3000;
        fx.FrictionGain = 4000;
        fx.InertiaForce = 2000;
        fx.InertiaGain = 3000;
        fx.SpringForce = 8000;
        fx.SpringGain = 7000;
        fx.EffectGain = fx.EffectSaturation = fx.EffectCoefficent = 10000;
        fx.EnableDamper = fx.EnableFriction = true;
        fx.EnableSpring = i % 2 == 0;
        base.Firmware->SetRecord(TWheelBaseKind::UserEffects, static_cast<std::uint8_t>(6 + i), Wire(fx));
    }
    TJoystickConfig js{-100000, 100000, 0, 65535, 0, 0, 0, 4095, 0, 0, 0, 0};
    base.Firmware->SetRecord(TWheelBaseKind::Joystick, HardwareSlot, Wire(js));
    TMotorConfig motor;
    motor.PWMMode = 2;
    motor.PWMFrequency = 8400;
    motor.UseZIndex = true;
    motor.PPR = 2500;
    motor.PIDMode = 0;
    motor.CtrlDirection = 1;
    motor.Kp = 30;
    motor.Ki = 10;
    motor.Kd = 1;
    motor.SamplingDuration = 1;
    motor.FFBFrequency = 2000;
    motor.Controller = 1;
    motor.PWMPeriod = 1999;
    base.Firmware->SetRecord(TWheelBaseKind::Motor, HardwareSlot, Wire(motor));
    base.Firmware->SetLiveData(WheelSwing(0));
    base.Firmware->StartStream(LiveReportsPerSecond);
    plugged.push_back(base);
    return plugged;
}

QString Option(const QStringList &args, const QString &name, const QString &fallback = {})
{
    const auto at = args.indexOf(name);
    return at > 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZAVConfigVirtual"));
    QApplication::setOrganizationName(QStringLiteral("ZAV"));

    const QStringList args = QCoreApplication::arguments();
    const QString screenshot = Option(args, QStringLiteral("--screenshot"));
    const QString pageName = Option(args, QStringLiteral("--page"), QStringLiteral("TabButtonBox"));

    auto backend = std::make_shared<VirtualHidBackend>();
    TFirmwareDevice buttonBox = PlugButtonBox(*backend);
    int step = 0;
    QTimer pressTimer;
    pressTimer.setInterval(LivePatternMs);
    QObject::connect(&pressTimer, &QTimer::timeout,
                     [&] { buttonBox.Firmware->SetLiveData(ButtonPattern(++step)); });
    pressTimer.start();

    const QString variant = Option(args, QStringLiteral("--wheelbase"), QStringLiteral("normal"));
    std::vector<TFirmwareDevice> wheelBase = PlugWheelBase(*backend, variant);
    QElapsedTimer swingClock;
    swingClock.start();
    QTimer swingTimer;
    swingTimer.setInterval(20);
    QObject::connect(&swingTimer, &QTimer::timeout, [&] {
        wheelBase.back().Firmware->SetLiveData(WheelSwing(swingClock.elapsed() / 1000.0));
    });
    swingTimer.start();

    TMainForm::Options options;
    options.hidBackend = backend;
    TMainForm mainForm(options);
    // A base on interface 2 is told apart by the setting, as on a real machine; the devices are
    // announced from the event loop, after this.
    if (TBrimConfig *config = ConfigFile())
        config->Write(Keys::Base::IntfNum, variant == QLatin1String("intf2") ? 2 : 1);
    mainForm.show();
    if (QWidget *page = mainForm.Page(pageName.toLatin1().constData()))
        mainForm.PageControl()->setCurrentWidget(page);

    QTimer shotTimer;
    QElapsedTimer shotClock;
    if (!screenshot.isEmpty()) {
        shotClock.start();
        shotTimer.setInterval(100);
        QObject::connect(&shotTimer, &QTimer::timeout, &mainForm, [&] {
            bool ready = false;
            if (pageName == QLatin1String("TabBase"))
                ready = WheelBaseDevice &&
                        WheelBaseDevice->RequestQ.Value(QStringLiteral("229")) == QLatin1String("0");
            else if (pageName == QLatin1String("TabHardware"))
                ready = WheelBaseDevice &&
                        WheelBaseDevice->RequestQ.Value(QStringLiteral("226")) == QLatin1String("0");
            else
                ready = ButtonBoxDevice && !ButtonBoxDevice->VersionString().isEmpty() &&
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
    swingTimer.stop();
    buttonBox.Firmware->StopStream();
    for (auto &dev : wheelBase)
        dev.Firmware->StopStream();
    return rc;
}
