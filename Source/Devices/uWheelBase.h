#pragma once

#include "Devices/uLiveState.h"
#include "Devices/uPacketConsts.h"
#include "Foundation/uRecordFields.h"

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

class TvDevice;

// The wheel base's records, commands and value maps.
//
// Every record is encoded field by field through its field table (packed, little-endian), never by
// copying the struct: MaxForce sits at the odd offset 47 and PWMFrequency at 1.

// Profile record of an ordinary base: "WBaseConf", reply kind 3 (50 bytes).
struct TWheelBaseConfig
{
    float QFactor = 0;
    float PeakGain = 0;
    std::uint16_t SteeringAngle = 0;
    std::uint16_t StopForce = 0;
    std::uint16_t MinForce = 0;
    std::uint16_t OverAllFilterFc = 0;
    std::uint16_t DamperFilterFc = 0;
    std::uint16_t InertiaFilterFc = 0;
    std::uint16_t FrictionFilterFc = 0;
    std::uint16_t TotalForceGain = 0;
    std::uint16_t ConstantGain = 0;
    std::uint16_t RampGain = 0;
    std::uint16_t SquareGain = 0;
    std::uint16_t SineGain = 0;
    std::uint16_t TriangleGain = 0;
    std::uint16_t SawtoothUpGain = 0;
    std::uint16_t SawtoothDownGain = 0;
    std::uint16_t SpringGain = 0;
    std::uint16_t DamperGain = 0;
    std::uint16_t InertiaGain = 0;
    std::uint16_t FrictionGain = 0;
    bool EnableTelemetryFFB = false;
    std::uint16_t MaxForce = 0;
    bool ReverseForce = false;
    bool operator==(const TWheelBaseConfig &) const = default;
};
BRIM_RECORD(TWheelBaseConfig, BRIM_F(QFactor), BRIM_F(PeakGain), BRIM_F(SteeringAngle), BRIM_F(StopForce),
            BRIM_F(MinForce), BRIM_F(OverAllFilterFc), BRIM_F(DamperFilterFc), BRIM_F(InertiaFilterFc),
            BRIM_F(FrictionFilterFc), BRIM_F(TotalForceGain), BRIM_F(ConstantGain), BRIM_F(RampGain),
            BRIM_F(SquareGain), BRIM_F(SineGain), BRIM_F(TriangleGain), BRIM_F(SawtoothUpGain),
            BRIM_F(SawtoothDownGain), BRIM_F(SpringGain), BRIM_F(DamperGain), BRIM_F(InertiaGain),
            BRIM_F(FrictionGain), BRIM_F(EnableTelemetryFFB), BRIM_F(MaxForce), BRIM_F(ReverseForce))
static_assert(PayloadSizeOf<TWheelBaseConfig> == 50);

// Profile record of a direct-drive base: "DDriveConf", reply kind 3 (50 bytes); bytes 4..7 differ.
struct TDirectDriveConfig
{
    float QFactor = 0;
    std::uint8_t reserve0 = 0;
    bool EnableMaxTorque = false;
    std::uint16_t SteeringLockAngle = 0;
    std::uint16_t SteeringAngle = 0;
    std::uint16_t StopForce = 0;
    std::uint16_t MinForce = 0;
    std::uint16_t OverAllFilterFc = 0;
    std::uint16_t DamperFilterFc = 0;
    std::uint16_t InertiaFilterFc = 0;
    std::uint16_t FrictionFilterFc = 0;
    std::uint16_t TotalForceGain = 0;
    std::uint16_t ConstantGain = 0;
    std::uint16_t RampGain = 0;
    std::uint16_t SquareGain = 0;
    std::uint16_t SineGain = 0;
    std::uint16_t TriangleGain = 0;
    std::uint16_t SawtoothUpGain = 0;
    std::uint16_t SawtoothDownGain = 0;
    std::uint16_t SpringGain = 0;
    std::uint16_t DamperGain = 0;
    std::uint16_t InertiaGain = 0;
    std::uint16_t FrictionGain = 0;
    bool EnableTelemetryFFB = false;
    std::uint16_t MaxForce = 0;
    bool ReverseForce = false;
    bool operator==(const TDirectDriveConfig &) const = default;
};
BRIM_RECORD(TDirectDriveConfig, BRIM_F(QFactor), BRIM_F(reserve0), BRIM_F(EnableMaxTorque),
            BRIM_F(SteeringLockAngle), BRIM_F(SteeringAngle), BRIM_F(StopForce), BRIM_F(MinForce),
            BRIM_F(OverAllFilterFc), BRIM_F(DamperFilterFc), BRIM_F(InertiaFilterFc),
            BRIM_F(FrictionFilterFc), BRIM_F(TotalForceGain), BRIM_F(ConstantGain), BRIM_F(RampGain),
            BRIM_F(SquareGain), BRIM_F(SineGain), BRIM_F(TriangleGain), BRIM_F(SawtoothUpGain),
            BRIM_F(SawtoothDownGain), BRIM_F(SpringGain), BRIM_F(DamperGain), BRIM_F(InertiaGain),
            BRIM_F(FrictionGain), BRIM_F(EnableTelemetryFFB), BRIM_F(MaxForce), BRIM_F(ReverseForce))
static_assert(PayloadSizeOf<TDirectDriveConfig> == 50);

// "WUserEffect", reply kind 5 (28 bytes), shared by both bases. The key is spelled EffectCoefficent.
struct TUserEffectConfig
{
    std::uint16_t DamperForce = 0;
    std::uint16_t DamperGain = 0;
    std::uint16_t FrictionForce = 0;
    std::uint16_t FrictionGain = 0;
    std::uint16_t InertiaForce = 0;
    std::uint16_t InertiaGain = 0;
    std::uint16_t SpringForce = 0;
    std::uint16_t SpringGain = 0;
    std::uint16_t EffectOffset = 0;
    std::uint16_t EffectGain = 0;
    std::uint16_t EffectSaturation = 0;
    std::uint16_t EffectCoefficent = 0;
    bool EnableDamper = false;
    bool EnableInertia = false;
    bool EnableFriction = false;
    bool EnableSpring = false;
    bool operator==(const TUserEffectConfig &) const = default;
};
BRIM_RECORD(TUserEffectConfig, BRIM_F(DamperForce), BRIM_F(DamperGain), BRIM_F(FrictionForce),
            BRIM_F(FrictionGain), BRIM_F(InertiaForce), BRIM_F(InertiaGain), BRIM_F(SpringForce),
            BRIM_F(SpringGain), BRIM_F(EffectOffset), BRIM_F(EffectGain), BRIM_F(EffectSaturation),
            BRIM_F(EffectCoefficent), BRIM_F(EnableDamper), BRIM_F(EnableInertia), BRIM_F(EnableFriction),
            BRIM_F(EnableSpring))
static_assert(PayloadSizeOf<TUserEffectConfig> == 28);

// "WMotorConf", reply kind 2 (33 bytes).
struct TMotorConfig
{
    std::uint8_t PWMMode = 0;
    std::uint16_t PWMFrequency = 0;
    bool AbsEncoder = false;
    bool UseZIndex = false;
    bool ReverseEncoder = false;
    std::uint32_t PPR = 0;
    std::uint8_t PIDMode = 0;
    std::uint8_t CtrlDirection = 0;
    float Kp = 0;
    float Ki = 0;
    float Kd = 0;
    float SamplingDuration = 0;
    std::uint16_t FFBFrequency = 0;
    std::uint8_t Controller = 0;
    std::uint16_t PWMPeriod = 0;
    bool operator==(const TMotorConfig &) const = default;
};
BRIM_RECORD(TMotorConfig, BRIM_F(PWMMode), BRIM_F(PWMFrequency), BRIM_F(AbsEncoder), BRIM_F(UseZIndex),
            BRIM_F(ReverseEncoder), BRIM_F(PPR), BRIM_F(PIDMode), BRIM_F(CtrlDirection), BRIM_F(Kp),
            BRIM_F(Ki), BRIM_F(Kd), BRIM_F(SamplingDuration), BRIM_F(FFBFrequency), BRIM_F(Controller),
            BRIM_F(PWMPeriod))
static_assert(PayloadSizeOf<TMotorConfig> == 33);

// "WJoystickConf", reply kind 1 (48 bytes): the logical range of each axis; a maximum of 0 = off.
struct TJoystickConfig
{
    std::int32_t MinX = 0, MaxX = 0, MinY = 0, MaxY = 0, MinZ = 0, MaxZ = 0;
    std::int32_t MinRX = 0, MaxRX = 0, MinRY = 0, MaxRY = 0, MinRZ = 0, MaxRZ = 0;
    bool operator==(const TJoystickConfig &) const = default;
};
BRIM_RECORD(TJoystickConfig, BRIM_F(MinX), BRIM_F(MaxX), BRIM_F(MinY), BRIM_F(MaxY), BRIM_F(MinZ),
            BRIM_F(MaxZ), BRIM_F(MinRX), BRIM_F(MaxRX), BRIM_F(MinRY), BRIM_F(MaxRY), BRIM_F(MinRZ),
            BRIM_F(MaxRZ))
static_assert(PayloadSizeOf<TJoystickConfig> == 48);

// "WGeneralConf", reply kind 6 (6 bytes): the preferences dialog's record.
struct TGeneralConfig
{
    float ForceGainMultiplier = 0;
    bool EnableEncoderPosFix = false;
    bool EnableDebug = false;
    bool operator==(const TGeneralConfig &) const = default;
};
BRIM_RECORD(TGeneralConfig, BRIM_F(ForceGainMultiplier), BRIM_F(EnableEncoderPosFix), BRIM_F(EnableDebug))
static_assert(PayloadSizeOf<TGeneralConfig> == 6);

// Reply kind 0xA1 (5 bytes).
struct TPWMReport
{
    std::uint8_t Mode = 0;
    std::uint16_t Frequency = 0;
    std::int16_t Period = 0;
    bool operator==(const TPWMReport &) const = default;
};
BRIM_RECORD(TPWMReport, BRIM_F(Mode), BRIM_F(Frequency), BRIM_F(Period))
static_assert(PayloadSizeOf<TPWMReport> == 5);

// Reply kind 0xA0 (36 bytes).
struct TEncoderReport
{
    std::int32_t CurrentPos = 0;
    std::int32_t MaxPos = 0;
    float Speed = 0;
    float MaxSpeed = 0;
    float MaxAcceleration = 0;
    std::int32_t ZPositivePos = 0;
    std::int32_t ZNegativePos = 0;
    std::int32_t PPR = 0;
    std::int32_t CPR = 0;
};
BRIM_RECORD(TEncoderReport, BRIM_F(CurrentPos), BRIM_F(MaxPos), BRIM_F(Speed), BRIM_F(MaxSpeed),
            BRIM_F(MaxAcceleration), BRIM_F(ZPositivePos), BRIM_F(ZNegativePos), BRIM_F(PPR), BRIM_F(CPR))
static_assert(PayloadSizeOf<TEncoderReport> == 36);

// Reply kind 0xAF (16 bytes).
struct TCalculatedData
{
    float TotalForce = 0;
    float StopForce = 0;
    float TotalForceGain = 0;
    float UserForce = 0;
};
BRIM_RECORD(TCalculatedData, BRIM_F(TotalForce), BRIM_F(StopForce), BRIM_F(TotalForceGain), BRIM_F(UserForce))
static_assert(PayloadSizeOf<TCalculatedData> == 16);

// The tuning and diagnostic records of the debug windows; floats sit at unaligned offsets.

// "WPIDConf", reply kind 0xFB (48 bytes): the d-axis and q-axis current controllers.
struct TPIDConfig
{
    float Kp_d = 0, Ki_d = 0, Kd_d = 0, Tau_d = 0, iLimit_d = 0, oLimit_d = 0;
    float Kp_q = 0, Ki_q = 0, Kd_q = 0, Tau_q = 0, iLimit_q = 0, oLimit_q = 0;
    bool operator==(const TPIDConfig &) const = default;
};
BRIM_RECORD(TPIDConfig, BRIM_F(Kp_d), BRIM_F(Ki_d), BRIM_F(Kd_d), BRIM_F(Tau_d), BRIM_F(iLimit_d),
            BRIM_F(oLimit_d), BRIM_F(Kp_q), BRIM_F(Ki_q), BRIM_F(Kd_q), BRIM_F(Tau_q), BRIM_F(iLimit_q),
            BRIM_F(oLimit_q))
static_assert(PayloadSizeOf<TPIDConfig> == 48);

// "WServoConf", reply kind 0xFC (50 bytes): the motor's data.
struct TServoConfig
{
    float RatedCurrent = 0;
    float MaxCurrent = 0;
    float RatedTorque = 0;
    float MaxTorque = 0;
    std::uint16_t RatedRPM = 0;
    std::uint16_t MaxRPM = 0;
    float VolConstant = 0;
    float TorqueConstant = 0;
    float LineResistance = 0;
    float InductanceD = 0;
    float InductanceQ = 0;
    float RotorInertia = 0;
    std::uint8_t PolePairs = 0;
    std::uint8_t EncoderType = 0;
    std::uint32_t EncoderCPR = 0;
    bool operator==(const TServoConfig &) const = default;
};
BRIM_RECORD(TServoConfig, BRIM_F(RatedCurrent), BRIM_F(MaxCurrent), BRIM_F(RatedTorque), BRIM_F(MaxTorque),
            BRIM_F(RatedRPM), BRIM_F(MaxRPM), BRIM_F(VolConstant), BRIM_F(TorqueConstant),
            BRIM_F(LineResistance), BRIM_F(InductanceD), BRIM_F(InductanceQ), BRIM_F(RotorInertia),
            BRIM_F(PolePairs), BRIM_F(EncoderType), BRIM_F(EncoderCPR))
static_assert(PayloadSizeOf<TServoConfig> == 50);

// "WFOCConf", reply kind 0xFD (34 bytes): field-oriented control.
struct TFOCConfig
{
    float MinPhaseVolLimit = 0;
    float MaxPhaseVolLimit = 0;
    float VolSensorAlign = 0;
    std::uint8_t PolePairs = 0;
    std::uint8_t SensorDirection = 0;
    float ZeroElectricAngle = 0;
    float PhaseCurrentOverload = 0;
    float Lambda = 0;
    float LdLqDiff = 0;
    float ShuntResistor = 0;
    bool operator==(const TFOCConfig &) const = default;
};
BRIM_RECORD(TFOCConfig, BRIM_F(MinPhaseVolLimit), BRIM_F(MaxPhaseVolLimit), BRIM_F(VolSensorAlign),
            BRIM_F(PolePairs), BRIM_F(SensorDirection), BRIM_F(ZeroElectricAngle),
            BRIM_F(PhaseCurrentOverload), BRIM_F(Lambda), BRIM_F(LdLqDiff), BRIM_F(ShuntResistor))
static_assert(PayloadSizeOf<TFOCConfig> == 34);

// Reply kind 0xB0 (45 bytes): one biquad filter of the force path (ID 0 overall, 1 damper, 2 inertia,
// 3 friction).
struct TBiquadReport
{
    std::uint8_t ID = 0;
    std::int32_t typ = 0;
    float a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0, Fc = 0, Q = 0, peakGain = 0, z1 = 0, z2 = 0;
    bool operator==(const TBiquadReport &) const = default;
};
BRIM_RECORD(TBiquadReport, BRIM_F(ID), BRIM_F(typ), BRIM_F(a0), BRIM_F(a1), BRIM_F(a2), BRIM_F(b1),
            BRIM_F(b2), BRIM_F(Fc), BRIM_F(Q), BRIM_F(peakGain), BRIM_F(z1), BRIM_F(z2))
static_assert(PayloadSizeOf<TBiquadReport> == 45);
inline constexpr int BiquadCount = 4;

// Reply kind 0xFE (48 bytes): the force of every effect.
struct TFFBReport
{
    float ConstantForce = 0, RampForce = 0, SpringForce = 0, DamperForce = 0, InertiaForce = 0,
          FrictionForce = 0, SquareForce = 0, TriangleForce = 0, SineForce = 0, SawUpForce = 0,
          SawDownForce = 0, TotalForce = 0;
    bool operator==(const TFFBReport &) const = default;
};
BRIM_RECORD(TFFBReport, BRIM_F(ConstantForce), BRIM_F(RampForce), BRIM_F(SpringForce), BRIM_F(DamperForce),
            BRIM_F(InertiaForce), BRIM_F(FrictionForce), BRIM_F(SquareForce), BRIM_F(TriangleForce),
            BRIM_F(SineForce), BRIM_F(SawUpForce), BRIM_F(SawDownForce), BRIM_F(TotalForce))
static_assert(PayloadSizeOf<TFFBReport> == 48);

// ---- reply kinds ----
namespace TWheelBaseKind {
inline constexpr std::uint8_t Version = 0x00;
inline constexpr std::uint8_t Joystick = 0x01;
inline constexpr std::uint8_t Motor = 0x02;
inline constexpr std::uint8_t Profile = 0x03;
inline constexpr std::uint8_t Telemetry = 0x04;
inline constexpr std::uint8_t UserEffects = 0x05;
inline constexpr std::uint8_t General = 0x06;
inline constexpr std::uint8_t Encoder = 0xA0;
inline constexpr std::uint8_t PWM = 0xA1;
inline constexpr std::uint8_t Calculated = 0xAF;
inline constexpr std::uint8_t Biquad = 0xB0;
inline constexpr std::uint8_t PID = 0xFB;
inline constexpr std::uint8_t Servo = 0xFC;
inline constexpr std::uint8_t FOC = 0xFD;
inline constexpr std::uint8_t FFB = 0xFE;
} // namespace TWheelBaseKind

// Request ids of the three profile reads and the hardware reads.
namespace TWheelBaseReq {
inline constexpr std::uint8_t Version = 0xE0;
inline constexpr std::uint8_t Joystick = 0xE1;
inline constexpr std::uint8_t Motor = 0xE2;
inline constexpr std::uint8_t BaseConf = 0xE3;    // 227
inline constexpr std::uint8_t UserEffects = 0xE4; // 228
inline constexpr std::uint8_t Telemetry = 0xE5;   // 229
} // namespace TWheelBaseReq

// Capture payload sizes of the tuning records of the debug windows.
inline constexpr std::uint16_t PIDRecordBytes = PayloadSizeOf<TPIDConfig>;
inline constexpr std::uint16_t ServoRecordBytes = PayloadSizeOf<TServoConfig>;
inline constexpr std::uint16_t FOCRecordBytes = PayloadSizeOf<TFOCConfig>;
inline constexpr std::uint16_t FFBRecordBytes = PayloadSizeOf<TFFBReport>;
// The payload bytes a reply of this kind must carry to be decoded; 0 for kinds without a record.
std::size_t WheelBaseReplyBytes(std::uint8_t kind);

// ---- profile slots ----
inline constexpr std::uint8_t UserProfileSlot = 10;
inline constexpr std::uint8_t HardwareSlot = 11;
inline constexpr int DeviceProfileCount = 4;

// The slot of a profile-list index: 6..9 for the four device profiles, 10 for every user profile;
// none for a negative index (nothing selected), which must never address slot 5.
std::optional<std::uint8_t> ProfileSlot(int index);
// The ProfileID of the hardware, general and action commands: the selected index + 6, also for user
// profiles (12 and above), as the firmware has always been sent. None for a negative index.
std::optional<std::uint8_t> HardwareProfileId(int index);

// Old firmware (version byte 0, or 1.0.1.0 to 1.0.1.12) gets a record selector in Obj.
bool IsOldFirmware(const TVersionReport &version);

// ---- value maps between the hardware page's lists and the firmware's values ----
int IndexToPWMMode(int index);
std::uint16_t IndexToPWMFreq(int index);
int PWMFreqToIndex(int value);
std::uint16_t IndexToFFBFreq(int index);
int FFBFreqToIndex(int value);
std::uint16_t IndexToPWMPeriod(int index);
int PWMPeriodToIndex(int value);
// The list position of a value, none when the value is in no table (shown as "Unknown (N)").
std::optional<int> FindPWMFreqIndex(int value);
std::optional<int> FindFFBFreqIndex(int value);
std::optional<int> FindPWMPeriodIndex(int value);
// A motor controller in 1..5 is list index Controller - 1.
std::optional<int> FindControllerIndex(int controller);

QStringList PWMFreqLabels();
QStringList PWMModeLabels();
QStringList MotorControllerLabels();
QStringList FFBFreqLabels();
QStringList PWMPeriodLabels();
// The text of a list entry for a value outside the tables; the value is written back unchanged.
QString UnknownValueText(long long value);
// The PWM mode as the debug page shows it: a listed mode's name, anything else its number.
QString PWMModeText(int mode);

// Gains travel as slider percent x 100: clamped to 0..100 first, so the product fits 16 bits.
std::uint16_t PercentToGain(int percent);
// A whole-number field narrowed to 16 bits after clamping (no wrap-around).
std::uint16_t ClampToWord(long long value);

// ---- live state (input report 1) ----
struct TWheelBaseLive
{
    std::int32_t X = 0;
    std::int32_t Y = 0;
    std::uint32_t Z = 0;
    std::uint32_t RX = 0;
    std::uint32_t RY = 0;
    std::uint32_t RZ = 0;
};
inline constexpr std::size_t WheelBaseLiveBytes = 40;
// False (out untouched) when the report is shorter than 40 data bytes.
bool DecodeWheelBaseLive(std::span<const std::uint8_t> data, TWheelBaseLive &out);

// What the debug page shows, latest value each: written on the poller (live state) and the wheel
// base's handler thread (diagnostic replies), read by the debug page's repaint timer.
struct TWheelBaseDiagnostics
{
    TLiveState<TWheelBaseLive> Live;
    TLiveState<TEncoderReport> Encoder;
    TLiveState<TPWMReport> PWM;
    TLiveState<TCalculatedData> Calculated;
    std::array<TLiveState<TBiquadReport>, BiquadCount> Biquads;
    TLiveState<TFFBReport> Forces;
};

// The wheel picture's angle for a live X: mapped from -A..A (A = 100000, 0x800000 for a
// direct-drive base) onto maxAngle/2 .. -maxAngle/2 and kept inside +-maxAngle/2.
std::int64_t WheelAngle(std::int64_t pos, int maxAngle, bool directDrive);

// ---- replies (input report 0x41) ----
struct TWheelBaseReply
{
    std::uint8_t Kind = 0;
    std::uint8_t RequestID = 0;
    int DataOffset = 0;
    std::span<const std::uint8_t> Payload; // from DataOffset + 2 to the end of the report
};
// Where the payload of a wheel-base reply starts: 1 when Base/IntfNum is 2 or the legacy object
// DataDevice holds a device, else 0; always 0 for live state (Intf 0). Read for each reply, so a
// change of the setting applies to the next one.
int ReplyDataOffset(int Intf);
// None when the report cannot hold the kind and the request id at the offset.
std::optional<TWheelBaseReply> SplitWheelBaseReply(std::span<const std::uint8_t> data, int dataOffset);
// A record from the reply's payload; none when the payload is too short.
template <WireRecord T> std::optional<T> ReplyRecord(const TWheelBaseReply &reply)
{
    if (reply.Payload.size() < PayloadSizeOf<T>)
        return std::nullopt;
    return GetRecord<T>(reply.Payload.data());
}

// The version text of a version reply (kind at byte 0, version at bytes 2..5), with its capture line:
// "[IN][INVALID]" when the first two bytes exceed 10 or the last two 20, else the version record under
// "[%4x][IN][FWVER]". The text stays as it was when the data is too short.
void ParseVersionReport(std::uint16_t productId, std::uint8_t reportId, QString &text, std::uint16_t size,
                        const std::uint8_t *data);

// ---- commands (through the wheel base's device object) ----

// The profile-store flags shared by the base pages and the wheel base's handler thread: false from a
// profile or hardware store until the 3000 ms save delay has passed.
extern std::atomic<bool> SaveDelayElapsed;

// Writes; false when nothing was sent (no device, negative index, failed write).
bool SendWheelBaseConfig(TvDevice &dev, int index, TWheelBaseConfig rec);
bool SendDirectDriveConfig(TvDevice &dev, int index, TDirectDriveConfig rec);
bool SendUserEffects(TvDevice &dev, int index, const TUserEffectConfig &rec);
bool SendJoystickConfig(TvDevice &dev, int index, const TJoystickConfig &rec);
bool SendMotorConfig(TvDevice &dev, int index, const TMotorConfig &rec);
// Reads through Recv (nothing without a device).
void RequestFirmwareVersion(TvDevice &dev);
void RequestJoystickConfig(TvDevice &dev);
void RequestMotorConfig(TvDevice &dev);
// The three profile reads of a slot, then "WheelBase", "UserEffect", "Telemetry" := "1".
void RequestBaseConfig(TvDevice &dev, std::uint8_t slot);
// "Save-<slot>" with reqId (253 or 254) and "Load-<slot>" with 254. The id is marked pending before
// the write, so a fast reply finds it, and goes back to its previous mark when the write fails.
bool SendSaveCommand(TvDevice &dev, std::uint8_t slot, std::uint8_t reqId);
bool SendLoadCommand(TvDevice &dev, std::uint8_t slot);
// "ACenterize", "ACalibrate", "ARestart" for the selected index + 6.
bool SendCenterize(TvDevice &dev, int index);
bool SendCalibrateCommand(TvDevice &dev, int index);
bool SendRestart(TvDevice &dev, int index);
// "AEnterBldr" with the device code of the page on show.
bool SendEnterBootloader(TvDevice &dev, std::uint8_t obj);

// The tuning dialog: "RPIDConf", "RServoConf", "RFOCConf" (slot 11), each sent at once; the three
// writes with ProfileID 0.
void RequestTuningConfig(TvDevice &dev);
bool SendPIDConfig(TvDevice &dev, const TPIDConfig &rec);
bool SendServoConfig(TvDevice &dev, const TServoConfig &rec);
bool SendFOCConfig(TvDevice &dev, const TFOCConfig &rec);
// The preferences dialog: "RGeneralConf" and "WGeneralConf" for the selected index + 6.
bool RequestGeneralConfig(TvDevice &dev, int index);
bool SendGeneralConfig(TvDevice &dev, int index, const TGeneralConfig &rec);

// The calibration warning shown before "ACalibrate".
QString CalibrationWarningText();
