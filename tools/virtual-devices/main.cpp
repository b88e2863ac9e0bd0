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

constexpr int LivePatternMs = 150;
constexpr int LiveReportsPerSecond = 50;
constexpr int ScreenshotSettleMs = 3800; // past the selector lock
constexpr int ScreenshotLimitMs = 15000;
constexpr int ShifterStreamMs = 1500;
constexpr int PlugScriptSettleMs = 1000; // a screenshot after a scripted unplug or replug
constexpr int PlugScriptPollMs = 200;

// A device of the profile plugged in with its flash; into a flash still empty goes first what the
// device came with. Over an unplug and replug the flash keeps what was stored, as a device's would.
TFirmwareDevice PlugWithFlash(VirtualHidBackend &backend, const TFirmwareProfile &profile,
                              const std::shared_ptr<TFirmwareFlash> &flash,
                              const std::function<void(TVirtualFirmware &)> &asShipped)
{
    const bool fresh = flash->Empty();
    TFirmwareDevice dev = PlugFirmwareDevice(backend, profile, true, flash);
    if (fresh && asShipped)
        asShipped(*dev.Firmware);
    return dev;
}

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
TFirmwareDevice PlugButtonBox(VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash)
{
    TFirmwareDevice box = PlugWithFlash(backend, ButtonBoxFirmware(), flash, [](TVirtualFirmware &fw) {
        TButtonBoxConfig led;
        led.EnableLED = true;
        led.FadeColor = 0x0000A5FF; // orange, as 0x00BBGGRR
        led.LedBrightness = 200;
        led.LedSpeed = 96;
        led.LEDEffects = (1u << 28) | (1u << 21); // "Rainbow", "Static Color"
        const auto ledBytes = led.Encode();
        fw.SetStoredRecord(1, 0, {ledBytes.begin(), ledBytes.end()});
    });
    box.Firmware->SetVersion({1, 0, 3, 7});
    box.Firmware->SetLiveData(ButtonPattern(0));
    return box;
}

// The steering wheel's live report at a step: a button walking over the 48 lamps with button 1
// held, and the two clutch paddles pulled in turn (the combined clutch follows the deeper one).
std::vector<std::uint8_t> WheelPattern(int step)
{
    const std::uint64_t bits = (1ull << (step % 48)) | 1ull;
    std::vector<std::uint8_t> data(TSteeringWheelReport::Size, 0);
    const std::uint32_t buttons = static_cast<std::uint32_t>(bits);
    const std::uint32_t enc = static_cast<std::uint32_t>(bits >> 32);
    for (int i = 0; i < 4; ++i) {
        data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(buttons >> (8 * i));
        data[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(enc >> (8 * i));
    }
    const double t = step * LivePatternMs / 1000.0;
    const auto left = static_cast<std::uint16_t>(4095 * (0.5 + 0.5 * std::sin(t)));
    const auto right = static_cast<std::uint16_t>(4095 * (0.5 + 0.5 * std::sin(t + 2.0)));
    const auto combined = static_cast<std::uint16_t>(std::max(left, right) * 100 / 4095);
    PutU16LE(data.data() + 8, left);
    PutU16LE(data.data() + 10, right);
    PutU16LE(data.data() + 12, combined);
    return data;
}

// The emulated steering wheel: firmware 1.0.4.2, calibrated ends and dead zones of its own, an LED
// set-up, buttons and clutches streaming.
TFirmwareDevice PlugSteeringWheel(VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash)
{
    TSteeringWheelConfig rec;
    rec.EnableLED = true;
    rec.FadeColor = 0x00FF8000; // blue-ish, as 0x00BBGGRR
    rec.LedBrightness = 180;
    rec.LedSpeed = 64;
    rec.LEDEffects = 1u << 21; // "Static Color"
    rec.lPaddleMin = 212;
    rec.lPaddleMax = 3890;
    rec.lPaddle = 2048;
    rec.rPaddleMin = 198;
    rec.rPaddleMax = 3902;
    rec.rPaddle = 2200;
    rec.lClutchMin = 150;
    rec.lClutchMax = 3950;
    rec.lClutchDzMin = TFrameWheel::DeadZoneToRaw(5);
    rec.lClutchDzMax = TFrameWheel::DeadZoneToRaw(95);
    rec.lClutch = 100;
    rec.rClutchMin = 160;
    rec.rClutchMax = 3940;
    rec.rClutchDzMin = TFrameWheel::DeadZoneToRaw(8);
    rec.rClutchDzMax = TFrameWheel::DeadZoneToRaw(90);
    rec.rClutch = 60;
    rec.cClutchDzMax = TFrameWheel::DeadZoneToRaw(100);
    TFirmwareDevice wheel =
        PlugWithFlash(backend, SteeringWheelFirmware(), flash, [&rec](TVirtualFirmware &fw) {
            const auto bytes = rec.Encode();
            fw.SetStoredRecord(1, 0, {bytes.begin(), bytes.end()});
        });
    wheel.Firmware->SetVersion({1, 0, 4, 2});
    TWheelPosReport pos;
    pos.lClutch = 900;
    pos.rClutch = 1400;
    pos.lPaddle = 300;
    pos.rPaddle = 3600;
    pos.lClutchMin = rec.lClutchMin;
    pos.lClutchMax = rec.lClutchMax;
    pos.rClutchMin = rec.rClutchMin;
    pos.rClutchMax = rec.rClutchMax;
    pos.lPaddleMin = rec.lPaddleMin;
    pos.lPaddleMax = rec.lPaddleMax;
    pos.rPaddleMin = rec.rPaddleMin;
    pos.rPaddleMax = rec.rPaddleMax;
    std::vector<std::uint8_t> posBytes(TWheelPosReport::Size);
    PutRecord(pos, posBytes.data());
    wheel.Firmware->SetRecord(2, 0, posBytes);
    wheel.Firmware->SetLiveData(WheelPattern(0));
    return wheel;
}

template <WireRecord T> std::vector<std::uint8_t> Wire(const T &rec)
{
    std::vector<std::uint8_t> bytes(PayloadSizeOf<T>);
    PutRecord(rec, bytes.data());
    return bytes;
}

// A pedal's travel at a time: pressed and released over about three seconds, 0..65535.
std::uint32_t PedalTravel(double seconds, double phase)
{
    return static_cast<std::uint32_t>(65535 * (0.5 - 0.5 * std::cos(seconds * 2.1 + phase)));
}

// The pedal set's live report: throttle, brake and clutch pressed in turn, the handbrake axis at rest.
std::vector<std::uint8_t> PedalPattern(int step)
{
    const double t = step * LivePatternMs / 1000.0;
    std::vector<std::uint8_t> data(TPedal::Size, 0);
    PutU32LE(data.data() + 0, 0);
    PutU32LE(data.data() + 4, PedalTravel(t, 0));
    PutU32LE(data.data() + 8, PedalTravel(t, 2.0));
    PutU32LE(data.data() + 12, PedalTravel(t, 4.0));
    return data;
}

std::vector<std::uint8_t> HandbrakePattern(int step)
{
    std::vector<std::uint8_t> data(4, 0);
    PutU32LE(data.data(), PedalTravel(step * LivePatternMs / 1000.0, 1.0));
    return data;
}

// A curve record of a built-in shape with a calibrated range of its own.
std::vector<std::uint8_t> CurveRecord(int shape, std::uint16_t axisMin, std::uint16_t axisMax)
{
    TShapingConfig rec = CurveToConfig(BuiltInCurve(shape));
    rec.CalRpt = {axisMin, axisMax};
    rec.RBuf_Count = 8;
    rec.InitAxisMin = 32767;
    rec.InitAxisMax = 32767;
    return Wire(rec);
}

// What a pedal set comes with: throttle, brake and clutch enabled, dead zones and a curve per axis;
// obj names pedals behind a wheel base.
void ShipPedals(TVirtualFirmware &fw, std::optional<std::uint8_t> obj = std::nullopt)
{
    fw.SetStoredRecord(0xC0, 0, Wire(TAxesState{true, true, true, false}), obj);
    TDeadZone dz;
    dz.RXMin = PedalDeadZoneToRaw(2);
    dz.RXMax = PedalDeadZoneToRaw(97);
    dz.RYMin = PedalDeadZoneToRaw(5);
    dz.RYMax = PedalDeadZoneToRaw(90);
    dz.RYLimit = PedalDeadZoneToRaw(85);
    dz.RZMin = PedalDeadZoneToRaw(10);
    dz.RZMax = PedalDeadZoneToRaw(100);
    dz.ZMax = PedalDeadZoneToRaw(100);
    fw.SetStoredRecord(0xC1, 0, Wire(dz), obj);
    fw.SetStoredRecord(1, 1, CurveRecord(ShapingPreset::Linear, 1200, 64100), obj);
    fw.SetStoredRecord(1, 2, CurveRecord(ShapingPreset::Exponential1, 2400, 61800), obj);
    fw.SetStoredRecord(1, 3, CurveRecord(ShapingPreset::Sine1, 900, 63500), obj);
    fw.SetStoredRecord(1, 4, CurveRecord(ShapingPreset::Linear, 0, 65535), obj);
}

// The emulated pedal set: firmware 1.0.5.1, its records as shipped, the pedals pressed in turn.
TFirmwareDevice PlugPedals(VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash)
{
    TFirmwareDevice pedals =
        PlugWithFlash(backend, PedalFirmware(), flash, [](TVirtualFirmware &fw) { ShipPedals(fw); });
    pedals.Firmware->SetVersion({1, 0, 5, 1});
    pedals.Firmware->SetLiveData(PedalPattern(0));
    return pedals;
}

// The emulated handbrake: firmware 1.0.6.0, an "Exponential 2" curve, pulled now and then.
TFirmwareDevice PlugHandbrake(VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash)
{
    TFirmwareDevice hb = PlugWithFlash(backend, HandbrakeFirmware(), flash, [](TVirtualFirmware &fw) {
        fw.SetStoredRecord(1, 0, CurveRecord(ShapingPreset::Exponential2, 3100, 60200));
    });
    hb.Firmware->SetVersion({1, 0, 6, 0});
    hb.Firmware->SetLiveData(HandbrakePattern(0));
    return hb;
}

// The wheel's live X for a time: a slow swing over most of the steering range (a direct-drive base
// reports its position on a scale of 0x800000); the pedals behind the base pressed in turn (Z..RZ).
std::vector<std::uint8_t> WheelSwing(double seconds, bool directDrive = false)
{
    std::vector<std::uint8_t> data(WheelBaseLiveBytes, 0);
    PutU32LE(data.data() + TPedal::JoystickOffset + 4, PedalTravel(seconds, 0));
    PutU32LE(data.data() + TPedal::JoystickOffset + 8, PedalTravel(seconds, 2.0));
    PutU32LE(data.data() + TPedal::JoystickOffset + 12, PedalTravel(seconds, 4.0));
    const double range = directDrive ? 0x600000 : 70000;
    PutU32LE(data.data() + 16,
             static_cast<std::uint32_t>(static_cast<std::int32_t>(range * std::sin(seconds))));
    PutU32LE(data.data() + 20,
             static_cast<std::uint32_t>(static_cast<std::int32_t>(20000 * std::cos(seconds))));
    return data;
}

// An unrequested reply (id 255) of the wheel base, as its debug stream sends them.
template <WireRecord T> void SendDebugReply(TFirmwareDevice &base, std::uint8_t kind, const T &rec)
{
    std::vector<std::uint8_t> report{0x41};
    report.insert(report.end(), base.Firmware->Profile().ReplyLead, 0);
    report.push_back(kind);
    report.push_back(0xFF);
    const auto bytes = Wire(rec);
    report.insert(report.end(), bytes.begin(), bytes.end());
    report.resize(base.Firmware->Profile().InputLength, 0);
    base.Firmware->SendReport(std::move(report));
}

// The wheel base's diagnostics at a time: encoder, PWM, calculated forces, the four biquad filters
// and the force of every effect, moving with the swing.
void SendWheelBaseDiagnostics(TFirmwareDevice &base, double t)
{
    const auto x = static_cast<std::int32_t>(70000 * std::sin(t));
    const auto speed = static_cast<float>(70000 * std::cos(t));
    SendDebugReply(base, TWheelBaseKind::Encoder,
                   TEncoderReport{x, 70000, speed, 70000.0f, 35000.0f, 51200, -48800, 2500, 10000});
    SendDebugReply(base, TWheelBaseKind::PWM, TPWMReport{2, 8400, 1999});
    const auto force = static_cast<float>(-4000 * std::sin(t));
    SendDebugReply(base, TWheelBaseKind::Calculated, TCalculatedData{force, 1500.0f, 0.8f, force / 4});
    for (std::uint8_t id = 0; id < BiquadCount; ++id) {
        TBiquadReport bq;
        bq.ID = id;
        bq.typ = 0;
        bq.Fc = 200.0f + 100.0f * id;
        bq.Q = 0.7071f;
        bq.a0 = 0.0675f + 0.01f * id;
        bq.a1 = 2 * bq.a0;
        bq.a2 = bq.a0;
        bq.b1 = -1.1429f;
        bq.b2 = 0.4128f;
        bq.z1 = static_cast<float>(0.5 * std::sin(t + id));
        bq.z2 = static_cast<float>(0.25 * std::cos(t + id));
        SendDebugReply(base, TWheelBaseKind::Biquad, bq);
    }
    TFFBReport ffb;
    ffb.ConstantForce = static_cast<float>(2000 * std::sin(t));
    ffb.SpringForce = static_cast<float>(-x / 40.0);
    ffb.DamperForce = -speed / 100;
    ffb.FrictionForce = static_cast<float>(speed > 0 ? -300 : 300);
    ffb.SineForce = static_cast<float>(800 * std::sin(6 * t));
    ffb.TotalForce =
        ffb.ConstantForce + ffb.SpringForce + ffb.DamperForce + ffb.FrictionForce + ffb.SineForce;
    SendDebugReply(base, TWheelBaseKind::FFB, ffb);
}

// A stored profile of the emulated direct-drive base: its own angles, lock angle and force range.
TDirectDriveConfig DirectDriveProfile(int i)
{
    TDirectDriveConfig rec;
    rec.SteeringAngle = static_cast<std::uint16_t>(900 - 90 * i);
    rec.SteeringLockAngle = static_cast<std::uint16_t>(1080 - 90 * i);
    rec.StopForce = 1800;
    rec.MinForce = static_cast<std::uint16_t>(500 + 250 * i);
    rec.MaxForce = static_cast<std::uint16_t>(8500 - 500 * i);
    rec.OverAllFilterFc = 1200;
    rec.DamperFilterFc = rec.InertiaFilterFc = rec.FrictionFilterFc = 300;
    rec.TotalForceGain = static_cast<std::uint16_t>(4500 + 1000 * i);
    for (auto *g : {&rec.ConstantGain, &rec.RampGain, &rec.SquareGain, &rec.SineGain, &rec.TriangleGain,
                    &rec.SawtoothUpGain, &rec.SawtoothDownGain, &rec.SpringGain, &rec.DamperGain,
                    &rec.InertiaGain, &rec.FrictionGain})
        *g = 7500;
    rec.ReverseForce = i == 1;
    return rec;
}

// What the emulated wheel base came with: four stored profiles of its own, its hardware set-up,
// general record and tuning records, and the set-up of the H-pattern shifter and the pedals behind it.
void ShipWheelBase(TVirtualFirmware &fw, const QString &variant)
{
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
        fw.SetStoredRecord(TWheelBaseKind::Profile, static_cast<std::uint8_t>(6 + i), Wire(rec));
        if (variant == QLatin1String("dd"))
            fw.SetStoredRecord(TWheelBaseKind::Profile, static_cast<std::uint8_t>(6 + i),
                               Wire(DirectDriveProfile(i)));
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
        fw.SetStoredRecord(TWheelBaseKind::UserEffects, static_cast<std::uint8_t>(6 + i), Wire(fx));
    }
    TJoystickConfig js{-100000, 100000, 0, 65535, 0, 0, 0, 4095, 0, 0, 0, 0};
    fw.SetStoredRecord(TWheelBaseKind::Joystick, HardwareSlot, Wire(js));
    TMotorConfig motor;
    motor.PWMMode = 2;
    motor.PWMFrequency = 8400;
    motor.UseZIndex = true;
    motor.PPR = 2500;
    motor.CtrlDirection = 1;
    motor.Kp = 30;
    motor.Ki = 10;
    motor.Kd = 1;
    motor.SamplingDuration = 1;
    motor.FFBFrequency = 2000;
    motor.Controller = 1;
    motor.PWMPeriod = 1999;
    fw.SetStoredRecord(TWheelBaseKind::Motor, HardwareSlot, Wire(motor));
    fw.SetStoredRecord(TWheelBaseKind::General, HardwareSlot, Wire(TGeneralConfig{1.0f, true, false}));
    fw.SetStoredRecord(TWheelBaseKind::PID, HardwareSlot,
                       Wire(TPIDConfig{0.35f, 120.0f, 0, 0.001f, 24, 48, 0.35f, 120.0f, 0, 0.001f, 24, 48}));
    TServoConfig servo;
    servo.RatedCurrent = 12.5f;
    servo.MaxCurrent = 30;
    servo.RatedTorque = 8;
    servo.MaxTorque = 20;
    servo.RatedRPM = 3000;
    servo.MaxRPM = 4500;
    servo.VolConstant = 0.0571f;
    servo.TorqueConstant = 0.64f;
    servo.LineResistance = 0.38f;
    servo.InductanceD = 0.00121f;
    servo.InductanceQ = 0.00134f;
    servo.RotorInertia = 0.000187f;
    servo.PolePairs = 5;
    servo.EncoderType = 1;
    servo.EncoderCPR = 16384;
    fw.SetStoredRecord(TWheelBaseKind::Servo, HardwareSlot, Wire(servo));
    fw.SetStoredRecord(TWheelBaseKind::FOC, HardwareSlot,
                       Wire(TFOCConfig{-24, 24, 1.5f, 5, 1, 112.5f, 35, 0.0052f, 0.00013f, 0.005f}));
    fw.SetStoredRecord(1, 0, ShifterConfigRecord(ShifterMode::HPattern), TObj::Shifter);
    ShipPedals(fw, TObj::Pedals);
}

// The emulated wheel base of a variant: firmware 1.0.2.7, as it came or as it was last stored.
TFirmwareDevice PlugWheelBase(VirtualHidBackend &backend, const QString &variant,
                              const std::shared_ptr<TFirmwareFlash> &flash)
{
    TFirmwareProfile profile = WheelBaseFirmware(0xA3D6);
    if (variant == QLatin1String("dd"))
        profile = WheelBaseFirmware(0xA3D5);
    else if (variant == QLatin1String("intf2") || variant == QLatin1String("legacy"))
        profile = WheelBaseInterface2Firmware(0xA3D6);
    TFirmwareDevice base = PlugWithFlash(backend, profile, flash,
                                         [&variant](TVirtualFirmware &fw) { ShipWheelBase(fw, variant); });
    base.Firmware->SetVersion({1, 0, 2, 7});
    // The lever of the shifter behind it rests in neutral.
    base.Firmware->SetRecord(2, 0, ShifterRestingPosition(), TObj::Shifter);
    base.Firmware->SetLiveData(WheelSwing(0, variant == QLatin1String("dd")));
    return base;
}

// The emulated motion platform: six linear actuators that start, calibrate and then run; "ARun",
// "AStop", "APark" and "ACalibrate" move it on as a platform would. Its status report moves with it.
class MotionPlatformSim
{
public:
    static constexpr int Actuators = 6;

    void Reset()
    {
        m_status = MotionStatus::Initializing;
        m_online = false;
        m_stepsInStatus = 0;
        m_seen = {};
    }

    // One step of LivePatternMs: takes the commands the firmware received, then the next report.
    std::vector<std::uint8_t> Step(const TVirtualFirmware &fw, int step)
    {
        ++m_stepsInStatus;
        const auto took = [&](std::uint8_t action, std::size_t &seen) {
            const std::size_t n = fw.FramesWith(action).size();
            const bool fresh = n > seen;
            seen = n;
            return fresh;
        };
        if (took(TAction::Stop, m_seen[0]))
            Enter(MotionStatus::Idling, false);
        else if (took(TAction::Park, m_seen[1]))
            Enter(MotionStatus::Parking, false);
        else if (took(TAction::Calibrate, m_seen[2]))
            Enter(MotionStatus::Calibrating, false);
        else if (took(TAction::Run, m_seen[3]))
            Enter(MotionStatus::Running, true);
        // What follows by itself.
        if (m_status == MotionStatus::Initializing && m_stepsInStatus > 6)
            Enter(MotionStatus::Calibrating, false);
        else if (m_status == MotionStatus::Calibrating && m_stepsInStatus > 12)
            Enter(MotionStatus::Running, true);
        else if (m_status == MotionStatus::Parking && m_stepsInStatus > 20)
            Enter(MotionStatus::Park, false);

        TMotionStatusReport r;
        const double t = step * LivePatternMs / 1000.0;
        for (int i = 0; i < MotionActuators; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (i >= Actuators) {
                r.ActuatorStates[at] = ActuatorState::Unused;
                continue;
            }
            const bool settling = m_status == MotionStatus::Initializing ||
                                  (m_status == MotionStatus::Calibrating && i > m_stepsInStatus / 2);
            r.ActuatorStates[at] = settling ? ActuatorState::NotReady : ActuatorState::Ready;
            const double swing = m_online ? 0.5 + 0.5 * std::sin(1.3 * t + i) : 0.05;
            r.MaxPulse[at] = static_cast<std::uint32_t>(12000 + 8000 * swing);
        }
        r.PlatformStatus = m_status;
        r.PlatformOnline = m_online ? 1 : 0;
        std::vector<std::uint8_t> bytes(TMotionStatusReport::Size);
        PutRecord(r, bytes.data());
        return bytes;
    }

private:
    void Enter(std::uint8_t status, bool online)
    {
        m_status = status;
        m_online = online;
        m_stepsInStatus = 0;
    }

    std::uint8_t m_status = MotionStatus::Initializing;
    bool m_online = false;
    int m_stepsInStatus = 0;
    std::array<std::size_t, 4> m_seen{};
};

// The emulated motion platform: firmware 1.0.5.1, six actuators and a tensioner set up.
TFirmwareDevice PlugMotion(VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash)
{
    TFirmwareDevice motion = PlugWithFlash(backend, MotionFirmware(), flash, [](TVirtualFirmware &fw) {
        TMotionDevConfig rec;
        rec.ActuatorCount = MotionPlatformSim::Actuators;
        for (std::size_t i = 0; i < MotionPlatformSim::Actuators; ++i) {
            rec.StrokeStep[i] = static_cast<std::uint8_t>(40 + 5 * i);
            rec.StrokeLength[i] = static_cast<std::uint16_t>(300 + 20 * i);
        }
        rec.PPR = 2500;
        rec.DeadZone = 5;
        rec.PulseFrequency = 4; // "250 kHz"
        rec.ActuatorType = 0;
        rec.CutoffFrequency = 30;
        rec.MaxPulsePerLoop = 4;
        const auto bytes = rec.Encode();
        fw.SetStoredRecord(1, 0, {bytes.begin(), bytes.end()});
        TBeltTensionConfig belt;
        belt.BeltTensionerEnable = true;
        belt.BeltTensionerMode = 1;
        belt.BeltTensionerCount = 2;
        belt.BeltFrequency = 1;
        belt.MinTorqueValue = 10;
        belt.MaxTorqueValue = 80;
        belt.CutoffFrequency = 20;
        belt.MotionPlatformType = 11; // "6DOF_HEXAPOD_6LINEAR_ACTUATORS"
        const auto beltBytes = belt.Encode();
        fw.SetStoredRecord(2, 0, {beltBytes.begin(), beltBytes.end()});
    });
    motion.Firmware->SetVersion({1, 0, 5, 1});
    return motion;
}

// The emulated adapter: firmware 1.0.1.3, a few pins assigned and one code the menu does not know.
TFirmwareDevice PlugAdapter(VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash)
{
    TFirmwareDevice adapter = PlugWithFlash(backend, AdapterFirmware(), flash, [](TVirtualFirmware &fw) {
        TPinData pins;
        pins.SetCode(2, 1);   // PC13 IN_PULLUP
        pins.SetCode(3, 5);   // PC14 OUT_PULLDOWN
        pins.SetCode(10, 29); // PA0 ADC_IN
        pins.SetCode(11, 29); // PA1 ADC_IN
        pins.SetCode(12, 10); // PA2 USART1_TX
        pins.SetCode(13, 11); // PA3 USART1_RX
        pins.SetCode(15, 8);  // PA5 ENCODER_A
        pins.SetCode(16, 9);  // PA6 ENCODER_B
        pins.SetCode(30, 77); // PA9: a function this build does not list
        fw.SetStoredRecord(1, 0, {pins.Pins.begin(), pins.Pins.end()});
    });
    adapter.Firmware->SetVersion({1, 0, 1, 3});
    return adapter;
}

// One emulated device the tool can plug and unplug. Each device type adds its entry to
// EmulatedDevices().
struct EmulatedDevice
{
    QString menuText;
    QString objectName; // of its menu action
    // Plugs it in with its flash, which lives as long as the tool.
    std::function<TFirmwareDevice(VirtualHidBackend &, const std::shared_ptr<TFirmwareFlash> &)> plug;
    // Moves its live state on one step while plugged in (may be empty).
    std::function<void(TFirmwareDevice &, int step)> animate;
};

std::vector<EmulatedDevice> EmulatedDevices(const QString &wheelBaseVariant)
{
    std::vector<EmulatedDevice> devices = {
        {QStringLiteral("Button box"), QStringLiteral("actVirtualButtonBox"), PlugButtonBox,
         [](TFirmwareDevice &box, int step) { box.Firmware->SetLiveData(ButtonPattern(step)); }},
        {QStringLiteral("Steering wheel"), QStringLiteral("actVirtualSteeringWheel"), PlugSteeringWheel,
         [](TFirmwareDevice &wheel, int step) { wheel.Firmware->SetLiveData(WheelPattern(step)); }},
        // Before the wheel base, so that the pedal page picks the pedal set (item 1) by itself.
        {QStringLiteral("Pedals"), QStringLiteral("actVirtualPedals"), PlugPedals,
         [](TFirmwareDevice &pedals, int step) { pedals.Firmware->SetLiveData(PedalPattern(step)); }},
        {QStringLiteral("Handbrake"), QStringLiteral("actVirtualHandbrake"), PlugHandbrake,
         [](TFirmwareDevice &hb, int step) { hb.Firmware->SetLiveData(HandbrakePattern(step)); }},
        {QStringLiteral("H-pattern shifter"), QStringLiteral("actVirtualShifter"), PlugHPatternShifter,
         AnimateShifter},
        {QStringLiteral("Sequential shifter"), QStringLiteral("actVirtualSequentialShifter"),
         PlugSequentialShifter, AnimateShifter},
    };
    auto motion = std::make_shared<MotionPlatformSim>();
    devices.push_back({QStringLiteral("Motion platform"), QStringLiteral("actVirtualMotion"),
                       [motion](VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash) {
                           motion->Reset();
                           TFirmwareDevice dev = PlugMotion(backend, flash);
                           dev.Firmware->SetLiveData(motion->Step(*dev.Firmware, 0));
                           return dev;
                       },
                       [motion](TFirmwareDevice &dev, int step) {
                           dev.Firmware->SetLiveData(motion->Step(*dev.Firmware, step));
                       }});
    devices.push_back({QStringLiteral("Adapter"), QStringLiteral("actVirtualAdapter"), PlugAdapter, {}});
    // The legacy interface comes first, so that it is held when the base beside it is announced.
    if (wheelBaseVariant == QLatin1String("legacy"))
        devices.push_back({QStringLiteral("Legacy wheel-base interface"),
                           QStringLiteral("actVirtualLegacyBase"),
                           [](VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash) {
                               return PlugFirmwareDevice(backend, LegacyWheelBaseFirmware(0xA3D6), true,
                                                         flash);
                           },
                           {}});
    devices.push_back(
        {QStringLiteral("Wheel base"), QStringLiteral("actVirtualWheelBase"),
         [wheelBaseVariant](VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash) {
             return PlugWheelBase(backend, wheelBaseVariant, flash);
         },
         [dd = wheelBaseVariant == QLatin1String("dd")](TFirmwareDevice &base, int step) {
             base.Firmware->SetLiveData(WheelSwing(step * LivePatternMs / 1000.0, dd));
             SendWheelBaseDiagnostics(base, step * LivePatternMs / 1000.0);
         }});
    return devices;
}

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
