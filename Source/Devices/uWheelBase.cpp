/*
 * Bridges the wheel base's settings pages and its wire protocol. Small tables translate combo-box
 * indices to the frequencies and periods the firmware stores, and back. Senders pick a command
 * spec by identifier, choose the frame layout from the firmware version and map a page index to a
 * slot byte before handing the frame to TvDevice. Readers queue requests, and SplitWheelBaseReply,
 * WheelBaseReplyBytes and ParseVersionReport take replies apart. Shared state lives in RequestQ
 * and LoadingFlags, which are marked before sending so that early replies find their entries.
 */
#include "Devices/uWheelBase.h"

#include "Devices/uDevTypes.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"

#include <QLocale>

#include <algorithm>
#include <iterator>

std::atomic<bool> SaveDelayElapsed{true};

namespace {

// Order matters: each index is also the position of the matching combo label in the *Labels
// functions below.
constexpr std::array<std::uint16_t, 6> kPWMFreqs = {16800, 8400, 5600, 4200, 3360, 2800};
constexpr std::array<std::uint16_t, 7> kFFBFreqs = {1000, 1500, 2000, 2500, 3000, 3500, 4000};
constexpr std::array<std::uint16_t, 11> kPWMPeriods = {9999, 4999, 2499, 1999, 1249, 999,
                                                       624,  499,  399,  249,  199};
// FFBFreqToIndex and PWMPeriodToIndex return this on a miss, whereas PWMFreqToIndex returns 0.
constexpr int kMapMiss = 2500; // what the firmware maps have always answered for a value outside them
constexpr int kControllerCount = 5;
// Raw wheel position spanning -range..range maps to the full angle in WheelAngle. Direct-drive
// bases use the wider range.
constexpr std::int64_t kLiveRange = 100000;
constexpr std::int64_t kDirectDriveLiveRange = 0x800000;

template <std::size_t N> std::optional<int> IndexIn(const std::array<std::uint16_t, N> &table, int value)
{
    // Returns the first match. A value not in the table yields nothing instead of an index.
    const auto it = std::find(table.begin(), table.end(), value);
    if (it == table.end())
        return std::nullopt;
    return static_cast<int>(std::distance(table.begin(), it));
}

template <std::size_t N>
std::uint16_t ValueAt(const std::array<std::uint16_t, N> &table, int index, int other)
{
    // Out-of-range indices, including negatives, yield the caller's fallback instead of reading
    // past the table.
    if (index < 0 || index >= static_cast<int>(N))
        return static_cast<std::uint16_t>(other);
    return table[static_cast<std::size_t>(index)];
}

const TCommandSpec &Spec(std::string_view identifier)
{
    return CommandSpec(TCmdDevice::WheelBase, identifier);
}

bool Old(const TvDevice &dev)
{
    // Decides which frame layout the spec builders produce for this device.
    return IsOldFirmware(dev.Version());
}

template <WireRecord T>
bool SendRecord(TvDevice &dev, std::string_view identifier, std::uint8_t profile, const T &rec)
{
    const TCommandSpec &spec = Spec(identifier);
    // The profile byte goes into both the frame and the identifier, so replies and logs can tell
    // slots apart.
    return dev.Send(BuildWriteFromSpec(spec, rec, profile, Old(dev)), SpecIdentifier(spec, profile), false);
}

void Read(TvDevice &dev, std::string_view identifier, std::uint8_t profile,
          std::optional<std::uint8_t> obj = {})
{
    const TCommandSpec &spec = Spec(identifier);
    // Obj defaults from the spec and the firmware age unless the caller gives one.
    dev.Recv(SpecProfile(spec, profile), spec.RequestType, SpecObj(spec, Old(dev), obj), spec.RequestID,
             SpecIdentifier(spec, profile));
}

bool SendAction(TvDevice &dev, std::string_view identifier, std::uint8_t profile,
                std::optional<std::uint8_t> obj = {})
{
    const TCommandSpec &spec = Spec(identifier);
    return dev.Send(BuildFromSpec(spec, profile, Old(dev), obj), SpecIdentifier(spec, profile), false);
}

bool SendIndexAction(TvDevice &dev, std::string_view identifier, int index)
{
    const auto profile = HardwareProfileId(index);
    return profile && SendAction(dev, identifier, *profile);
}

bool SendTracked(TvDevice &dev, std::string_view identifier, std::uint8_t slot, std::uint8_t reqId)
{
    // RequestQ is keyed by the request id in decimal. It is marked before sending so that a quick
    // reply finds it pending, and its old value is restored if the send fails.
    const QString name = QString::number(reqId);
    const QString before = dev.RequestQ.Value(name);
    dev.RequestQ.SetValue(name, QStringLiteral("1"));
    const TCommandSpec &spec = Spec(identifier);
    TCommand<TEmpty> frame = BuildFromSpec(spec, slot, Old(dev));
    frame.RequestID = reqId;
    const bool sent = dev.Send(frame, SpecIdentifier(spec, slot), false);
    if (!sent)
        dev.RequestQ.SetValue(name, before);
    return sent;
}

} // namespace

std::optional<std::uint8_t> ProfileSlot(int index)
{
    if (index < 0)
        return std::nullopt;
    // Indices 0..DeviceProfileCount-1 map to slot index + 6 (index 0 goes to 6). Any larger index
    // shares UserProfileSlot, and negatives give nothing.
    return index < DeviceProfileCount ? static_cast<std::uint8_t>(index + 6) : UserProfileSlot;
}

std::optional<std::uint8_t> HardwareProfileId(int index)
{
    // The id must fit in a byte: index 249 gives 255, and index 250 gives nothing.
    if (index < 0 || index + 6 > 0xFF)
        return std::nullopt;
    return static_cast<std::uint8_t>(index + 6);
}

bool IsOldFirmware(const TVersionReport &v)
{
    return v.version == 0 || (v.version == 1 && v.major == 0 && v.minor == 1 && v.release <= 12);
}

int IndexToPWMMode(int index)
{
    // Modes 1..3 pass through, and everything else, including negatives, becomes None (0).
    return index >= 1 && index <= 3 ? index : 0;
}

std::uint16_t IndexToPWMFreq(int index)
{
    // An out-of-range index falls back to the first frequency, 16800.
    return ValueAt(kPWMFreqs, index, kPWMFreqs[0]);
}

int PWMFreqToIndex(int value)
{
    return FindPWMFreqIndex(value).value_or(0);
}

std::uint16_t IndexToFFBFreq(int index)
{
    // The fallback 2500 is itself in the table, at index 3.
    return ValueAt(kFFBFreqs, index, 2500);
}

int FFBFreqToIndex(int value)
{
    return FindFFBFreqIndex(value).value_or(kMapMiss);
}

std::uint16_t IndexToPWMPeriod(int index)
{
    return ValueAt(kPWMPeriods, index, 0);
}

int PWMPeriodToIndex(int value)
{
    return FindPWMPeriodIndex(value).value_or(kMapMiss);
}

std::optional<int> FindPWMFreqIndex(int value)
{
    return IndexIn(kPWMFreqs, value);
}

std::optional<int> FindFFBFreqIndex(int value)
{
    return IndexIn(kFFBFreqs, value);
}

std::optional<int> FindPWMPeriodIndex(int value)
{
    return IndexIn(kPWMPeriods, value);
}

std::optional<int> FindControllerIndex(int controller)
{
    // Controllers are numbered 1..5 and map to indices 0..4.
    if (controller < 1 || controller > kControllerCount)
        return std::nullopt;
    return controller - 1;
}

QStringList PWMFreqLabels()
{
    return {QStringLiteral("16.8 kHz"), QStringLiteral("8.4 kHz"),  QStringLiteral("5.6 kHz"),
            QStringLiteral("4.2 kHz"),  QStringLiteral("3.36 kHz"), QStringLiteral("2.8 kHz")};
}

QStringList PWMModeLabels()
{
    return {QStringLiteral("None"), QStringLiteral("Signal +/-"), QStringLiteral("Signal & Dir"),
            QStringLiteral("Signal 0..50..100")};
}

QStringList MotorControllerLabels()
{
    return {QStringLiteral("PWM"), QStringLiteral("Internal DAC"), QStringLiteral("External DAC"),
            QStringLiteral("CAN"), QStringLiteral("CANopen")};
}

QStringList FFBFreqLabels()
{
    return {QStringLiteral("1 kHz"),   QStringLiteral("1.5 kHz"), QStringLiteral("2 kHz"),
            QStringLiteral("2.5 kHz"), QStringLiteral("3 kHz"),   QStringLiteral("3.5 kHz"),
            QStringLiteral("4 kHz")};
}

QStringList PWMPeriodLabels()
{
    QStringList out;
    // Built from kPWMPeriods itself, so the labels always match the table index for index.
    for (auto p : kPWMPeriods)
        out << QString::number(p);
    return out;
}

QString UnknownValueText(long long value)
{
    return QStringLiteral("Unknown (%1)").arg(value);
}

QString PWMModeText(int mode)
{
    const QStringList labels = PWMModeLabels();
    // Modes without a label are shown as their bare number.
    return mode >= 0 && mode < labels.size() ? labels.at(mode) : QString::number(mode);
}

std::uint16_t PercentToGain(int percent)
{
    // The result is in hundredths of a percent: 37 gives 3700, and 150 is clamped to 100 and gives
    // 10000.
    return static_cast<std::uint16_t>(std::clamp(percent, 0, 100) * 100);
}

std::uint16_t ClampToWord(long long value)
{
    // For example, -5 gives 0 and 70000 gives 65535.
    return static_cast<std::uint16_t>(std::clamp<long long>(value, 0, 0xFFFF));
}

bool DecodeWheelBaseLive(std::span<const std::uint8_t> data, TWheelBaseLive &out)
{
    // On a short buffer, out is left untouched.
    if (data.size() < WheelBaseLiveBytes)
        return false;
    const std::uint8_t *p = data.data();
    // Six 4-byte little-endian fields start at byte 16. X and Y are signed and the rest are
    // unsigned.
    out.X = GetI32LE(p + 16);
    out.Y = GetI32LE(p + 20);
    out.Z = GetU32LE(p + 24);
    out.RX = GetU32LE(p + 28);
    out.RY = GetU32LE(p + 32);
    out.RZ = GetU32LE(p + 36);
    return true;
}

std::int64_t WheelAngle(std::int64_t pos, int maxAngle, bool directDrive)
{
    const std::int64_t range = directDrive ? kDirectDriveLiveRange : kLiveRange;
    const std::int64_t half = maxAngle / 2;
    // The output range is reversed, so a positive position gives a negative angle. With maxAngle
    // 900 the half is 450, and pos +range maps to -450.
    const std::int64_t angle = MapRangeInt(pos, -range, range, half, -half);
    // Using abs keeps the clamp bounds ordered when maxAngle is negative. Positions beyond the
    // range are clamped to ±half.
    return std::clamp(angle, -std::abs(half), std::abs(half));
}

std::size_t WheelBaseReplyBytes(std::uint8_t kind)
{
    switch (kind) {
    case TWheelBaseKind::Version:
        return PayloadSizeOf<TVersionReport>;
    case TWheelBaseKind::Joystick:
        return PayloadSizeOf<TJoystickConfig>;
    case TWheelBaseKind::Motor:
        return PayloadSizeOf<TMotorConfig>;
    case TWheelBaseKind::Profile:
        return PayloadSizeOf<TWheelBaseConfig>;
    case TWheelBaseKind::UserEffects:
        return PayloadSizeOf<TUserEffectConfig>;
    case TWheelBaseKind::General:
        return PayloadSizeOf<TGeneralConfig>;
    case TWheelBaseKind::Encoder:
        return PayloadSizeOf<TEncoderReport>;
    case TWheelBaseKind::PWM:
        return PayloadSizeOf<TPWMReport>;
    case TWheelBaseKind::Calculated:
        return PayloadSizeOf<TCalculatedData>;
    case TWheelBaseKind::Biquad:
        return PayloadSizeOf<TBiquadReport>;
    case TWheelBaseKind::PID:
        return PIDRecordBytes;
    case TWheelBaseKind::Servo:
        return ServoRecordBytes;
    case TWheelBaseKind::FOC:
        return FOCRecordBytes;
    case TWheelBaseKind::FFB:
        return FFBRecordBytes;
    default:
        // Unknown kinds report 0 bytes.
        return 0;
    }
}

int ReplyDataOffset(int Intf)
{
    // Only interface 1 ever gets the one-byte shift. Without a config file, the key's default
    // stands in for the setting.
    if (Intf != 1)
        return 0;
    const TBrimConfig *config = ConfigFile();
    const int intfNum = config ? config->Read(Keys::Base::IntfNum) : Keys::Base::IntfNum.Default();
    return intfNum == 2 || (DataDevice && DataDevice->HidDev()) ? 1 : 0;
}

std::optional<TWheelBaseReply> SplitWheelBaseReply(std::span<const std::uint8_t> data, int dataOffset)
{
    // A negative offset is treated as 0. Two bytes past it are needed for kind and request id.
    const auto begin = static_cast<std::size_t>(std::max(0, dataOffset));
    if (data.size() < begin + 2)
        return std::nullopt;
    TWheelBaseReply reply;
    reply.Kind = data[begin];
    reply.RequestID = data[begin + 1];
    reply.DataOffset = static_cast<int>(begin);
    // The payload may be empty. With offset 1 and three bytes, kind is data[1], the id is data[2],
    // and nothing follows.
    reply.Payload = data.subspan(begin + 2);
    return reply;
}

void ParseVersionReport(std::uint16_t productId, std::uint8_t reportId, QString &text, std::uint16_t size,
                        const std::uint8_t *data)
{
    try {
        // Failures, including this size check, are only logged by the catch below and never reach
        // the caller, so text stays unchanged.
        if (!data || size < 6)
            throw std::runtime_error("version reply of " + std::to_string(size) + " bytes");
        // The record starts after the two header bytes, kind and request id.
        const auto version = GetRecord<TVersionReport>(data + 2);
        text = version.ToString();
        // Text is filled before this check, so it is set even when packet capture is off.
        if (!CaptureRecvPkts())
            return;
        // Any number past these limits is traced as an invalid dump instead of a parsed version.
        if (version.version > 10 || version.major > 10 || version.minor > 20 || version.release > 20) {
            WritePacketTrace(QStringLiteral("[IN][INVALID]") +
                             FormatPacketDump(reportId, data, size, 2, 4, false));
            return;
        }
        const QString tag = QStringLiteral("[%1][IN][FWVER]")
                                .arg(QString::number(productId, 16).toUpper(), 4, QLatin1Char(' '));
        TPacketLogger<TVersionReport>::Log(version, tag, reportId, data, size, 2, false);
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QStringLiteral("ParseVersion-") + QString::fromUtf8(e.what()), true);
    }
}

bool SendWheelBaseConfig(TvDevice &dev, int index, TWheelBaseConfig rec)
{
    const auto slot = ProfileSlot(index);
    if (!slot)
        return false;
    // These fields are overwritten on the local copy taken by value, so the caller's record keeps
    // its own values.
    rec.PeakGain = 1.0f;
    rec.EnableTelemetryFFB = false;
    return SendRecord(dev, "WBaseConf", *slot, rec);
}

bool SendDirectDriveConfig(TvDevice &dev, int index, TDirectDriveConfig rec)
{
    const auto slot = ProfileSlot(index);
    if (!slot)
        return false;
    rec.QFactor = 0.0f;
    rec.reserve0 = 0;
    rec.EnableTelemetryFFB = false;
    return SendRecord(dev, "DDriveConf", *slot, rec);
}

bool SendUserEffects(TvDevice &dev, int index, const TUserEffectConfig &rec)
{
    const auto slot = ProfileSlot(index);
    // User effects address ProfileSlot, so indices past the device profiles go to the user slot.
    // Joystick and motor below use HardwareProfileId instead.
    return slot && SendRecord(dev, "WUserEffect", *slot, rec);
}

bool SendJoystickConfig(TvDevice &dev, int index, const TJoystickConfig &rec)
{
    const auto profile = HardwareProfileId(index);
    return profile && SendRecord(dev, "WJoystickConf", *profile, rec);
}

bool SendMotorConfig(TvDevice &dev, int index, const TMotorConfig &rec)
{
    const auto profile = HardwareProfileId(index);
    return profile && SendRecord(dev, "WMotorConf", *profile, rec);
}

void RequestFirmwareVersion(TvDevice &dev)
{
    // Twice: first with the probe code, then with Obj 0. The first reply acknowledges 0xE0, so
    // the second finds it no longer pending.
    Read(dev, "RFWVer", HardwareSlot, TObj::VersionProbe);
    Read(dev, "RFWVer", HardwareSlot, TObj::WheelBase);
}

void RequestJoystickConfig(TvDevice &dev)
{
    Read(dev, "RJoystick", HardwareSlot);
}

void RequestMotorConfig(TvDevice &dev)
{
    Read(dev, "RMotorConf", HardwareSlot);
}

void RequestBaseConfig(TvDevice &dev, std::uint8_t slot)
{
    // Without a HID device nothing is read and the loading flags are left as they were.
    if (!dev.HidDev())
        return;
    // Marked before the reads go out: a fast acknowledgement must find its part awaited.
    LoadingFlags.SetValue(QStringLiteral("WheelBase"), QStringLiteral("1"));
    LoadingFlags.SetValue(QStringLiteral("UserEffect"), QStringLiteral("1"));
    LoadingFlags.SetValue(QStringLiteral("Telemetry"), QStringLiteral("1"));
    Read(dev, "RBaseConf", slot);
    Read(dev, "RUserEffects", slot);
    Read(dev, "RTelemetry", slot);
}

bool SendSaveCommand(TvDevice &dev, std::uint8_t slot, std::uint8_t reqId)
{
    // Save takes the caller's request id, while Load always uses the fixed one.
    return SendTracked(dev, "Save-", slot, reqId);
}

bool SendLoadCommand(TvDevice &dev, std::uint8_t slot)
{
    return SendTracked(dev, "Load-", slot, TReqId::LoadOrHwStore);
}

bool SendCenterize(TvDevice &dev, int index)
{
    return SendIndexAction(dev, "ACenterize", index);
}

bool SendCalibrateCommand(TvDevice &dev, int index)
{
    return SendIndexAction(dev, "ACalibrate", index);
}

bool SendRestart(TvDevice &dev, int index)
{
    return SendIndexAction(dev, "ARestart", index);
}

bool SendEnterBootloader(TvDevice &dev, std::uint8_t obj)
{
    const TCommandSpec &spec = CommandSpec(TCmdDevice::ActivePage, "AEnterBldr");
    // Built from the active page's spec with profile 0 and the new frame layout, whatever the
    // firmware version.
    return dev.Send(BuildFromSpec(spec, 0, false, obj), SpecIdentifier(spec), false);
}

void RequestTuningConfig(TvDevice &dev)
{
    Read(dev, "RPIDConf", HardwareSlot);
    Read(dev, "RServoConf", HardwareSlot);
    Read(dev, "RFOCConf", HardwareSlot);
}

bool SendPIDConfig(TvDevice &dev, const TPIDConfig &rec)
{
    // Tuning records are always written to profile 0.
    return SendRecord(dev, "WPIDConf", 0, rec);
}

bool SendServoConfig(TvDevice &dev, const TServoConfig &rec)
{
    return SendRecord(dev, "WServoConf", 0, rec);
}

bool SendFOCConfig(TvDevice &dev, const TFOCConfig &rec)
{
    return SendRecord(dev, "WFOCConf", 0, rec);
}

bool RequestGeneralConfig(TvDevice &dev, int index)
{
    const auto profile = HardwareProfileId(index);
    // False means no read was queued: either no HID device or an index with no profile id.
    if (!profile || !dev.HidDev())
        return false;
    Read(dev, "RGeneralConf", *profile);
    return true;
}

bool SendGeneralConfig(TvDevice &dev, int index, const TGeneralConfig &rec)
{
    const auto profile = HardwareProfileId(index);
    return profile && SendRecord(dev, "WGeneralConf", *profile, rec);
}

QString CalibrationWarningText()
{
    return QStringLiteral(
        "Please be careful with calibration function. The wheel is going to spin with high "
        "speed and may cause serious injury. Tell your children to stay away from the wheel "
        "before continuing. Are you sure you want to continue?");
}
