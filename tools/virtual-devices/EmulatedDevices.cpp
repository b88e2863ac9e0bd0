#include "EmulatedDevices.h"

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



} // namespace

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

