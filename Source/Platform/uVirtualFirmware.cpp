/*
 * Simulates a device's firmware at the report level, with one profile per device kind describing
 * its record sizes, writes, fixed slots, attached parts and live-report size. ReceiveOutputReport
 * parses each host output report with ParseFirmwareFrame, lets Handle act on the valid ones, lists
 * the frame, and only then queues the answers that Handle produced. Handle answers reads from the
 * in-memory records, applies writes (with undo copies for parts that do not keep writes), copies
 * stores into a TFirmwareFlash that several firmwares may share, reloads from it on load and
 * restart, and runs axis calibration over the live data. A worker thread started by the
 * constructor sends queued reports in due order, plus streamed record replies, calibration
 * progress replies and live reports at a set rate, each to the report sink. m_mutex guards
 * records, frames and reply controls, m_queueMutex guards the queue and timers, and m_mutex is
 * always released before m_queueMutex is taken.
 */
#include "Platform/uVirtualFirmware.h"

#include "Foundation/uLog.h"
#include "Platform/ThreadName.h"

#include <QByteArray>
#include <QScopeGuard>

#include <boost/crc.hpp>

#include <algorithm>
#include <iterator>

namespace {

// First byte every host frame must carry; a frame with any other first byte is refused.
constexpr std::uint8_t kCommandHeader = 0x14;
// First byte of every reply and debug-text report built here.
constexpr std::uint8_t kReplyReport = 0x41;
// First byte of the live reports that Run builds from the live data.
constexpr std::uint8_t kLiveReport = 0x01;
// Header bytes 0..7 (Header, Psize, ProfileID, Action, RequestType, RequestID, Obj, Size); the
// payload follows at byte 8.
constexpr std::size_t kFrameHeaderBytes = 8;
// Little-endian checksum directly after the payload.
constexpr std::size_t kChecksumBytes = 4;
// Cap on header, payload and checksum together, so a payload holds at most 52 bytes.
constexpr std::size_t kMaxFrameBytes = 64;
// Checksum a read request or an acknowledgement must carry instead of a CRC.
constexpr std::uint32_t kNoChecksum = 0xFFFFFFFF;
// Slot RecordLocked falls back to when no record exists under the exact key, so one record kept
// there answers every ProfileID.
constexpr std::uint8_t kAnyProfile = 0xFF;

// Load replies of the wheel base carry this kind, which the host reads as a force report: one that
// arrives with a load shows zeros on the debug page until the next report.
constexpr std::uint8_t kLoadReplyKind = 0xFE;

// The shaping record: calibrated range, the 21 curve points, then buffering and initial axis values.
constexpr std::uint8_t kCurveKind = 0x01;
// Two 16-bit little-endian values, minimum then maximum, as FinishCalibration writes them.
constexpr TFirmwareField kCalibratedRange{0, 4};
// 21 points of 2 bytes each, at bytes 4..45 of the 52-byte record.
constexpr TFirmwareField kCurvePoints{4, 42};
// Bytes 46..51, the last six of the record.
constexpr TFirmwareField kShapingTail{46, 6};
// Write request type that copies only the shaping tail into the curve record.
constexpr std::uint8_t kPrefsShapingWrite = 0xF9;
// The pedals' manual range of one axis (ProfileID): Min and Max, the calibrated range's layout.
constexpr std::uint8_t kManualRangeWrite = 0xC2;

// Obj of a shifter, and the key under which a wheel base holds the records of a shifter behind it.
constexpr std::uint8_t kShifterObj = 6;
// Obj of a pedal set, and its key among a wheel base's attached parts.
constexpr std::uint8_t kPedalObj = 8;
// Pedals behind a wheel base report their axes in the base's live report: Z, RX, RY, RZ at 24..39.
constexpr std::size_t kBasePedalAxesOffset = 24;
// Slot that KeyOf uses for every kind listed in a part's FixedSlots, whatever ProfileID the frame
// carries.
constexpr std::uint8_t kHardwareSlot = 11;

// Assembles four bytes low byte first; for example, bytes 01 02 00 00 give 0x201, which is 513.
std::uint32_t ReadLe32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Fills the fields every device kind shares: a 4-byte record of kind 0, the version returned to
// reads of request type 0, and the number of live bytes that follow the live report's first byte.
TFirmwareProfile Base(QString name, std::uint16_t productId, QString productName, std::uint8_t obj,
                      std::size_t liveSize)
{
    TFirmwareProfile p;
    p.Name = std::move(name);
    p.ProductId = productId;
    p.ProductName = std::move(productName);
    p.Obj = obj;
    p.Version = {1, 0, 2, 7};
    p.Records.RecordSizes[0] = 4;
    p.LiveSize = liveSize;
    return p;
}

} // namespace

// Because the CRC starts from 0 and skips the final XOR, its values differ from the common CRC-32
// that starts from and XORs with 0xFFFFFFFF, and an empty input gives 0.
std::uint32_t FirmwareCrc(const std::uint8_t *data, std::size_t count)
{
    // Reflected 0x04C11DB7 (0xEDB88320 read backwards), start 0, no final XOR.
    boost::crc_optimal<32, 0x04C11DB7, 0, 0, true, true> crc;
    crc.process_bytes(data, count);
    return crc.checksum();
}

namespace {

// A shifter's records, of a shifter of its own or of one behind a wheel base.
TFirmwareRecords ShifterRecords()
{
    // Sizes of kinds 0, 1 and 2 in bytes; a read of any other kind answers with an empty payload.
    TFirmwareRecords r;
    r.RecordSizes = {{0x00, 4}, {0x01, 34}, {0x02, 12}};
    // Write type 0 replaces the whole kind-1 record with the payload, because an empty field list
    // means no merge.
    r.Writes = {{0x00, {0x01, {}}}};
    // A position request starts a stream of positions that its acknowledgement ends.
    r.StreamedReads = {{0x02, 20}};
    // Each write goes straight to flash, so a later load or restart keeps it.
    r.KeepsWrites = true;
    return r;
}

// The pedals' and the handbrake's shaping record: a curve upload takes only the curve points, the
// preferences' write only the buffering and initial axis values.
void AddShapingWrites(TFirmwareRecords &r)
{
    // 4 bytes of range, 42 of curve points, 6 of tail.
    r.RecordSizes[kCurveKind] = 52;
    r.Writes[0x00] = {kCurveKind, {kCurvePoints}};
    r.Writes[kPrefsShapingWrite] = {kCurveKind, {kShapingTail}};
    r.KeepsWrites = true;
}

// A pedal set's records, of pedals of their own or of pedals behind a wheel base, whose four axes
// stand in the live report from `axesOffset` (Z, RX, RY, RZ).
TFirmwareRecords PedalRecords(std::size_t axesOffset)
{
    TFirmwareRecords r;
    // The manual-range kinds 0xC0 and 0xC1 are read at these sizes; the curve kind is added by
    // AddShapingWrites.
    r.RecordSizes = {{0x00, 4}, {0xC0, 4}, {0xC1, 18}};
    // One curve per axis (the upload's and the read's ProfileID); the preferences' write names no
    // axis, and every axis's curve reads its values.
    AddShapingWrites(r);
    // The tail is also kept once under DeviceFieldsSlot and laid over every axis's curve on each
    // read, so a preferences write with any ProfileID shows on all four axes.
    r.DeviceFields[kCurveKind] = {kShapingTail};
    // The manual range is the axis's calibrated range, as a calibration leaves it.
    r.Writes[kManualRangeWrite] = {kCurveKind, {kCalibratedRange}};
    // Maps ProfileID to the live-data offset of its axis: 1 to RX at +4, 2 to RY at +8, 3 to RZ at
    // +12, 4 to Z at +0; behind a wheel base, ProfileID 4 samples live bytes 24..27.
    r.CalibratedAxes = {{1, axesOffset + 4}, {2, axesOffset + 8}, {3, axesOffset + 12}, {4, axesOffset}};
    return r;
}

} // namespace

// The base's own records are keyed under Obj 0, and its live reports carry 40 bytes after the
// first byte.
TFirmwareProfile WheelBaseFirmware(std::uint16_t productId)
{
    // Live state: X..RZ as 32-bit values at 16..39.
    auto p = Base(QStringLiteral("WheelBase"), productId, QStringLiteral("ZAV Wheelbase"), 0, 40);
    p.ExtraObjs = {1, 2, 3, 4, 5, 0xFF}; // first version read, old-firmware record selectors
    // Kind 0x04 has size 0, so until something sets it a read answers with an empty payload.
    p.Records.RecordSizes.insert({{0x01, 48},
                                  {0x02, 33},
                                  {0x03, 50},
                                  {0x04, 0},
                                  {0x05, 28},
                                  {0x06, 6},
                                  {0xFB, 48},
                                  {0xFC, 50},
                                  {0xFD, 34},
                                  {0xA0, 36},
                                  {0xA1, 5}});
    // One joystick, motor, general and tuning record, kept by the store into slot 11, whatever slot
    // a read or write names (the writes name the profile index + 6 or 0, the reads 11).
    for (std::uint8_t kind : {0x01, 0x02, 0x06, 0xFB, 0xFC, 0xFD})
        p.Records.FixedSlots[kind] = kHardwareSlot;
    // The tuning window writes the FOC limits back, not the values the base measured.
    p.Records.Writes[0xFD] = {0xFD, {{0, 12}, {30, 4}}};
    // Frames naming Obj 6 or 8 are handled against these records and keyed under that Obj instead
    // of the base's.
    p.Attached[kShifterObj] = ShifterRecords();
    p.Attached[kPedalObj] = PedalRecords(kBasePedalAxesOffset);
    // Store and load frames with a nonzero RequestID get an empty reply.
    p.AnswersStores = true;
    return p;
}

TFirmwareProfile WheelBaseInterface2Firmware(std::uint16_t productId)
{
    auto p = WheelBaseFirmware(productId);
    // Puts one zero byte between the reply's first byte and its kind, so every reply byte after
    // the first moves up by one.
    p.ReplyLead = 1;
    return p;
}

TFirmwareProfile LegacyWheelBaseFirmware(std::uint16_t productId)
{
    auto p = WheelBaseFirmware(productId);
    p.Name = QStringLiteral("LegacyWheelBase");
    // Frames must then be exactly 32 bytes long, which limits a payload to 20 bytes, and replies
    // are zero-padded to 32 bytes.
    p.InputLength = 32;
    p.OutputLength = 32;
    // With no live size, a live report carries only the first byte and the live data, padded to
    // the input length.
    p.LiveSize = 0;
    p.AnswersStores = false;
    return p;
}

TFirmwareProfile PedalFirmware(std::uint16_t productId)
{
    auto p = Base(QStringLiteral("Pedal"), productId, QStringLiteral("ZAV Pedals"), kPedalObj, 16);
    // Its curve record is keyed under Obj 8, and its axes begin at live offset 0.
    p.Records = PedalRecords(0);
    return p;
}

TFirmwareProfile HandbrakeFirmware(std::uint16_t productId)
{
    // Obj 7, four live bytes; the curve writes keep to flash through AddShapingWrites.
    auto p = Base(QStringLiteral("Handbrake"), productId, QStringLiteral("ZAV Handbrake"), 7, 4);
    AddShapingWrites(p.Records);
    // The curve is read with ProfileID 0 and uploaded with 4: one curve either way.
    p.Records.FixedSlots[kCurveKind] = 0;
    // Its one axis, RX, is calibrated with ProfileID 0.
    p.Records.CalibratedAxes = {{0, 0}};
    return p;
}

TFirmwareProfile ShifterFirmware(std::uint16_t productId)
{
    // Shares the shifter records of a shifter behind a base, but keys them under its own Obj 6.
    auto p = Base(QStringLiteral("Shifter"), productId, QStringLiteral("ZAV Shifter"), kShifterObj, 2);
    p.Records = ShifterRecords();
    return p;
}

TFirmwareProfile SteeringWheelFirmware(std::uint16_t productId)
{
    auto p = Base(QStringLiteral("Wheel"), productId, QStringLiteral("ZAV Steering Wheel"), 11, 14);
    p.Records.RecordSizes.insert({{0x01, 48}, {0x02, 25}});
    // Write type 0xFA replaces the whole kind-1 record; without KeepsWrites it is undone by a load
    // or restart unless a store keeps it first.
    p.Records.Writes = {{0xFA, {0x01, {}}}};
    return p;
}

TFirmwareProfile ButtonBoxFirmware(std::uint16_t productId)
{
    auto p = Base(QStringLiteral("ButtonBox"), productId, QStringLiteral("ZAV Button Box"), 11, 8);
    // Kind 1 is read at 11 bytes; other kinds besides 0 answer empty.
    p.Records.RecordSizes.insert({{0x01, 11}});
    p.Records.Writes = {{0x00, {0x01, {}}}};
    return p;
}

TFirmwareProfile MotionFirmware(std::uint16_t productId)
{
    // With no Writes entries, a write stores its whole payload under the kind named by its
    // RequestType.
    auto p = Base(QStringLiteral("Motion"), productId, QStringLiteral("ZAV Motion"), 10, 47);
    p.Records.RecordSizes.insert({{0x01, 40}, {0x02, 8}});
    return p;
}

TFirmwareProfile AdapterFirmware(std::uint16_t productId)
{
    // No live size: live reports carry only what SetLiveData supplies.
    auto p = Base(QStringLiteral("Adapter"), productId, QStringLiteral("ZAV Adapter"), 9, 0);
    p.Records.RecordSizes.insert({{0x01, 48}});
    p.Records.Writes = {{0x00, {0x01, {}}}};
    p.Records.KeepsWrites = true;
    return p;
}

// Checks run in order — length, report id, device report length, Psize, frame size, zero padding,
// Obj, checksum — and the first failure ends the parse. For example, Size 4 gives a 16-byte frame:
// Psize must be 16, the checksum sits at bytes 12..15, and every byte from 16 up to the report
// length must be zero.
TFirmwareFrame ParseFirmwareFrame(const std::uint8_t *data, std::size_t len, const TFirmwareProfile &profile)
{
    TFirmwareFrame f;
    // The raw bytes are kept even on a refusal, so a listed invalid frame still shows what was
    // sent.
    f.Bytes.assign(data, data + len);
    // Returns a copy of the frame as far as it was filled, marked invalid with its reason.
    auto refuse = [&f](QString why) {
        f.Valid = false;
        f.Error = std::move(why);
        return f;
    };

    // Makes sure the header and a checksum can be read before any byte is indexed.
    if (len < kFrameHeaderBytes + kChecksumBytes)
        return refuse(QStringLiteral("short report: %1 bytes").arg(len));
    f.Header = data[0];
    f.Psize = data[1];
    f.ProfileID = data[2];
    f.Action = data[3];
    f.RequestType = data[4];
    f.RequestID = data[5];
    f.Obj = data[6];
    f.Size = data[7];
    if (f.Header != kCommandHeader)
        return refuse(QStringLiteral("report id 0x%1").arg(f.Header, 2, 16, QLatin1Char('0')));
    if (len != profile.OutputLength)
        return refuse(
            QStringLiteral("report of %1 bytes, device takes %2").arg(len).arg(profile.OutputLength));
    // Size is at most 255, so this is at most 267 and cannot overflow.
    const std::size_t frameLen = kFrameHeaderBytes + f.Size + kChecksumBytes;
    if (f.Psize != frameLen)
        return refuse(QStringLiteral("Psize %1 for payload %2").arg(f.Psize).arg(f.Size));
    // The second check keeps the checksum read below within the report.
    if (frameLen > kMaxFrameBytes || frameLen > len)
        return refuse(QStringLiteral("frame of %1 bytes").arg(frameLen));
    f.Payload.assign(data + kFrameHeaderBytes, data + kFrameHeaderBytes + f.Size);
    f.Checksum = ReadLe32(data + kFrameHeaderBytes + f.Size);
    // Every byte after the checksum up to the report length must be zero.
    if (std::any_of(data + frameLen, data + len, [](std::uint8_t b) { return b != 0; }))
        return refuse(QStringLiteral("padding not zero"));

    // Motion commands and telemetry carry 0 whatever device gets them.
    const bool objFree = f.Action == FirmwareAction::Telemetry || f.Action == FirmwareAction::Park ||
                         f.Action == FirmwareAction::Run || f.Action == FirmwareAction::Stop;
    // Accepted: the device's own Obj, an extra one, an attached part's, or 0 for motion and
    // telemetry actions.
    const bool objOk = f.Obj == profile.Obj || profile.ExtraObjs.count(f.Obj) ||
                       profile.Attached.count(f.Obj) || (objFree && f.Obj == 0);
    if (!objOk)
        return refuse(QStringLiteral("Obj %1, device is %2").arg(f.Obj).arg(profile.Obj));

    std::uint32_t expected = 0;
    // Reads and acknowledgements carry no payload and the fixed checksum. An acknowledgement must
    // also repeat its action code in RequestType. Telemetry always carries 0. Every other action
    // carries the payload's CRC, or 0 when the payload is empty.
    switch (f.Action) {
    case FirmwareAction::Read:
        if (f.Size != 0)
            return refuse(QStringLiteral("read request with payload"));
        expected = kNoChecksum;
        break;
    case FirmwareAction::Ack:
        if (f.Size != 0 || f.RequestType != FirmwareAction::Ack)
            return refuse(QStringLiteral("malformed acknowledgement"));
        expected = kNoChecksum;
        break;
    case FirmwareAction::Telemetry:
        expected = 0;
        break;
    default:
        expected = f.Size ? FirmwareCrc(f.Payload.data(), f.Payload.size()) : 0;
        break;
    }
    if (f.Checksum != expected)
        return refuse(QStringLiteral("checksum %1, expected %2")
                          .arg(f.Checksum, 8, 16, QLatin1Char('0'))
                          .arg(expected, 8, 16, QLatin1Char('0')));
    f.Valid = true;
    return f;
}

// Replaces any bytes already kept under the key.
void TFirmwareFlash::Keep(const TFirmwareRecordKey &key, std::vector<std::uint8_t> bytes)
{
    std::lock_guard lock(m_mutex);
    m_records[key] = std::move(bytes);
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep records.
TFirmwareFlash::Contents TFirmwareFlash::Records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

bool TFirmwareFlash::Empty() const
{
    std::lock_guard lock(m_mutex);
    return m_records.empty();
}

// With no flash given it starts empty; with a shared one it starts from every record an earlier
// firmware kept. The worker starts last, once every member is set.
TVirtualFirmware::TVirtualFirmware(TFirmwareProfile profile, std::shared_ptr<TFirmwareFlash> flash)
    : m_profile(std::move(profile)), m_flash(flash ? std::move(flash) : std::make_shared<TFirmwareFlash>()),
      m_records(m_flash->Records()), m_version(m_profile.Version)
{
    m_thread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// Asks the worker to stop, wakes it from any wait, and joins it here, so Run has returned before
// any member is destroyed.
TVirtualFirmware::~TVirtualFirmware()
{
    m_thread.request_stop();
    m_queueChanged.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// When off, valid telemetry frames are only counted in m_telemetryFrames and are not listed.
void TVirtualFirmware::SetKeepTelemetryFrames(bool keep)
{
    std::lock_guard lock(m_mutex);
    m_keepTelemetryFrames = keep;
}

// Takes the sink mutex first, in the same order as Run, so a new sink waits until a report being
// delivered has gone out.
void TVirtualFirmware::SetReportSink(ReportSink sink)
{
    std::lock_guard sinkLock(m_sinkMutex);
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
}

// While set on a thread, Schedule collects that thread's reports here instead of queueing them; it
// is null on the worker thread, so Run's own replies go straight to the queue.
thread_local std::vector<TVirtualFirmware::Pending> *TVirtualFirmware::s_answersOfTheFrame = nullptr;

// Invalid frames are listed but never handled.
void TVirtualFirmware::ReceiveOutputReport(const std::uint8_t *data, std::size_t len)
{
    TFirmwareFrame frame = ParseFirmwareFrame(data, len, m_profile);
    const bool telemetry = frame.Valid && frame.Action == FirmwareAction::Telemetry;
    // A frame is listed once the firmware has acted on it, and what it answers goes out after that:
    // whoever sees the frame listed reads the records it left, and sees its answer come after it.
    std::vector<Pending> answers;
    if (frame.Valid) {
        // The scope guard clears the pointer even if Handle throws, so later Schedule calls on
        // this thread queue again.
        s_answersOfTheFrame = &answers;
        const auto stopDeferring = qScopeGuard([] { s_answersOfTheFrame = nullptr; });
        Handle(frame);
    }
    if (telemetry)
        m_telemetryFrames.fetch_add(1);
    {
        std::lock_guard lock(m_mutex);
        if (!telemetry || m_keepTelemetryFrames)
            m_frames.push_back(frame);
    }
    // Wakes WaitForFrames callers once the frame and the records it left are visible together.
    m_framesChanged.notify_all();
    // Queued only after the frame is listed, in the order Handle produced them.
    for (Pending &answer : answers)
        Schedule(std::move(answer.report), answer.due);
}

void TVirtualFirmware::Handle(const TFirmwareFrame &f)
{
    switch (f.Action) {
    case FirmwareAction::Read: {
        // An Obj that names no attached part, such as an extra Obj or 0, reads the device's own
        // records.
        const std::uint8_t obj = PartObj(f.Obj);
        std::vector<std::uint8_t> payload;
        // Request type 0 answers with the four version bytes instead of a record.
        if (f.RequestType == 0) {
            std::lock_guard lock(m_mutex);
            payload.assign(m_version.begin(), m_version.end());
        } else {
            payload = Record(f.RequestType, f.ProfileID, obj);
        }
        Reply(f.RequestType, f.RequestID, payload);
        // A streamed kind keeps replying with the current record every period until an
        // acknowledgement with the same RequestID ends it; a second read with that RequestID
        // replaces the stream. The first streamed reply is due one period after the immediate one.
        const auto &streamed = Part(obj).StreamedReads;
        if (auto it = streamed.find(f.RequestType); it != streamed.end()) {
            {
                std::lock_guard lock(m_queueMutex);
                const auto period = std::chrono::milliseconds(std::max(1, it->second));
                m_replyStreams[f.RequestID] =
                    ReplyStream{obj, f.RequestType, f.ProfileID, period, Clock::now() + period};
                ++m_queueGeneration;
            }
            m_queueChanged.notify_all();
        }
        break;
    }
    case FirmwareAction::Ack: {
        std::lock_guard lock(m_queueMutex);
        m_replyStreams.erase(f.RequestID);
        ++m_queueGeneration;
        break;
    }
    case FirmwareAction::Write:
        Write(f);
        break;
    case FirmwareAction::Store:
        // The reply uses the store's RequestType as its kind and carries no payload.
        Store(f);
        if (m_profile.AnswersStores && f.RequestID != 0)
            Reply(f.RequestType, f.RequestID, {});
        break;
    case FirmwareAction::Load: {
        // The slot as it was stored: what was only applied to it is undone.
        {
            std::lock_guard lock(m_mutex);
            // Only the device's own records in the slot the frame names; records of attached parts
            // and records under a fixed slot are reloaded only when the ProfileID names that slot.
            ReloadLocked([&](const TFirmwareRecordKey &key) {
                return key.Obj == m_profile.Obj && key.Slot == f.ProfileID;
            });
        }
        if (m_profile.AnswersStores && f.RequestID != 0)
            Reply(kLoadReplyKind, f.RequestID, {});
        break;
    }
    case FirmwareAction::Calibrate:
        StartCalibration(f);
        break;
    case FirmwareAction::FinishCalibration:
        FinishCalibration(f);
        break;
    // Reloads every record of the device's own Obj, whatever its slot.
    case FirmwareAction::Restart:
        // Back from flash as after a power cycle; a calibration running is abandoned.
        {
            std::lock_guard lock(m_mutex);
            m_calibration.reset();
            ReloadLocked([this](const TFirmwareRecordKey &key) { return key.Obj == m_profile.Obj; });
        }
        // Called after m_mutex is released, since it takes m_queueMutex.
        StopCalibrationReports();
        break;
    default: // acknowledgements and the other actions are only recorded
        break;
    }
}

// Builds the reply 0x41, ReplyLead zero bytes, kind, requestId, payload, zero-padded to the input
// length; for example, a base with ReplyLead 1 answering kind 2 to request 7 sends 41 00 02 07 and
// then the payload.
void TVirtualFirmware::Reply(std::uint8_t kind, std::uint8_t requestId,
                             const std::vector<std::uint8_t> &payload)
{
    int delayMs = 0;
    {
        std::lock_guard lock(m_mutex);
        // A reply dropped for its request id also uses up one of the counted drops when any are
        // left.
        if (m_dropNext > 0 || m_dropIds.count(requestId)) {
            if (m_dropNext > 0)
                --m_dropNext;
            ++m_repliesDropped;
            return;
        }
        delayMs = m_replyDelayMs;
    }
    std::vector<std::uint8_t> report{kReplyReport};
    report.insert(report.end(), m_profile.ReplyLead, 0);
    report.push_back(kind);
    report.push_back(requestId);
    report.insert(report.end(), payload.begin(), payload.end());
    {
        std::lock_guard lock(m_mutex);
        // Held replies are kept in order without their delay and go out at once when released.
        if (m_holdReplies) {
            m_heldReplies.push_back(Padded(std::move(report)));
            return;
        }
    }
    Schedule(Padded(std::move(report)), Clock::now() + std::chrono::milliseconds(delayMs));
}

// Affects only replies built by Reply; live reports, SendReport and debug text still go out.
void TVirtualFirmware::HoldReplies()
{
    std::lock_guard lock(m_mutex);
    m_holdReplies = true;
}

// Every held reply, in the order held, due now.
void TVirtualFirmware::ReleaseReplies()
{
    std::vector<std::vector<std::uint8_t>> held;
    {
        std::lock_guard lock(m_mutex);
        m_holdReplies = false;
        held.swap(m_heldReplies);
    }
    for (auto &report : held)
        Schedule(std::move(report), Clock::now());
}

// The oldest count replies; a count above the number held releases all of them.
void TVirtualFirmware::ReleaseReplies(std::size_t count)
{
    std::vector<std::vector<std::uint8_t>> released;
    {
        std::lock_guard lock(m_mutex);
        count = std::min(count, m_heldReplies.size());
        released.assign(std::make_move_iterator(m_heldReplies.begin()),
                        std::make_move_iterator(m_heldReplies.begin() + std::ptrdiff_t(count)));
        m_heldReplies.erase(m_heldReplies.begin(), m_heldReplies.begin() + std::ptrdiff_t(count));
    }
    for (auto &report : released)
        Schedule(std::move(report), Clock::now());
}

// An index past the end does nothing; releasing from the middle lets replies go out in a different
// order than they were built.
void TVirtualFirmware::ReleaseReplyAt(std::size_t index)
{
    std::vector<std::uint8_t> released;
    {
        std::lock_guard lock(m_mutex);
        if (index >= m_heldReplies.size())
            return;
        released = std::move(m_heldReplies[index]);
        m_heldReplies.erase(m_heldReplies.begin() + std::ptrdiff_t(index));
    }
    Schedule(std::move(released), Clock::now());
}

std::size_t TVirtualFirmware::HeldReplies() const
{
    std::lock_guard lock(m_mutex);
    return m_heldReplies.size();
}

// Only lengthens: a report already at or above the input length is returned as it is.
std::vector<std::uint8_t> TVirtualFirmware::Padded(std::vector<std::uint8_t> report) const
{
    if (report.size() < m_profile.InputLength)
        report.resize(m_profile.InputLength, 0);
    return report;
}

// Inside ReceiveOutputReport the report is deferred with sequence 0; it gets its real sequence
// number when it is queued afterwards.
void TVirtualFirmware::Schedule(std::vector<std::uint8_t> report, Clock::time_point due)
{
    if (s_answersOfTheFrame) {
        s_answersOfTheFrame->push_back(Pending{due, 0, std::move(report)});
        return;
    }
    {
        std::lock_guard lock(m_queueMutex);
        // Each queued report gets a rising sequence number alongside its due time.
        m_outgoing.push(Pending{due, m_seq++, std::move(report)});
        ++m_queueGeneration;
    }
    m_queueChanged.notify_all();
}

// Keys attached parts under their own Obj and everything else under the device's.
std::uint8_t TVirtualFirmware::PartObj(std::uint8_t obj) const
{
    return m_profile.Attached.count(obj) ? obj : m_profile.Obj;
}

const TFirmwareRecords &TVirtualFirmware::Part(std::uint8_t obj) const
{
    const auto it = m_profile.Attached.find(obj);
    return it == m_profile.Attached.end() ? m_profile.Records : it->second;
}

// Replaces the ProfileID with the part's fixed slot for the kind, if one is listed; for example, a
// wheel-base kind 0x02 with ProfileID 7 is keyed to slot 11.
TFirmwareRecordKey TVirtualFirmware::KeyOf(std::uint8_t obj, std::uint8_t kind, std::uint8_t profileId) const
{
    const auto &fixed = Part(obj).FixedSlots;
    const auto it = fixed.find(kind);
    return {obj, kind, it == fixed.end() ? int(profileId) : int(it->second)};
}

namespace {

// Each field is clamped to both sizes, so a field past the end of either vector copies nothing;
// for example, field {30, 4} from 32 bytes into 36 copies only bytes 30 and 31.
void CopyFields(const std::vector<TFirmwareField> &fields, const std::vector<std::uint8_t> &from,
                std::vector<std::uint8_t> &to)
{
    for (const TFirmwareField &field : fields) {
        const std::size_t end = std::min({field.Offset + field.Length, from.size(), to.size()});
        for (std::size_t i = field.Offset; i < end; ++i)
            to[i] = from[i];
    }
}

} // namespace

// Looks up the exact key first, then the same Obj and kind under slot 0xFF, and otherwise returns
// zeros of the part's size for the kind, or an empty vector for an unknown kind. The shared device
// fields are then laid over whichever record was found.
std::vector<std::uint8_t> TVirtualFirmware::RecordLocked(std::uint8_t obj, std::uint8_t kind,
                                                         std::uint8_t profileId) const
{
    const TFirmwareRecords &part = Part(obj);
    std::vector<std::uint8_t> rec;
    if (auto it = m_records.find(KeyOf(obj, kind, profileId)); it != m_records.end()) {
        rec = it->second;
    } else if (auto any = m_records.find({obj, kind, kAnyProfile}); any != m_records.end()) {
        rec = any->second;
    } else {
        const auto size = part.RecordSizes.find(kind);
        rec.assign(size == part.RecordSizes.end() ? 0 : size->second, 0);
    }
    if (auto fields = part.DeviceFields.find(kind); fields != part.DeviceFields.end())
        if (auto shared = m_records.find({obj, kind, DeviceFieldsSlot}); shared != m_records.end())
            CopyFields(fields->second, shared->second, rec);
    return rec;
}

// Returns the keys it changed: the record's own key first, then the shared device-fields key when
// the kind has one. The shared record only grows, and it takes just the device-field bytes.
std::vector<TFirmwareRecordKey> TVirtualFirmware::SetRecordLocked(std::uint8_t obj, std::uint8_t kind,
                                                                  std::uint8_t profileId,
                                                                  std::vector<std::uint8_t> bytes)
{
    const TFirmwareRecords &part = Part(obj);
    std::vector<TFirmwareRecordKey> changed{KeyOf(obj, kind, profileId)};
    if (auto fields = part.DeviceFields.find(kind); fields != part.DeviceFields.end()) {
        const TFirmwareRecordKey sharedKey{obj, kind, DeviceFieldsSlot};
        auto &shared = m_records[sharedKey];
        shared.resize(std::max(shared.size(), bytes.size()), 0);
        CopyFields(fields->second, bytes, shared);
        changed.push_back(sharedKey);
    }
    m_records[changed.front()] = std::move(bytes);
    return changed;
}

// Every key must already be in m_records, as at() throws otherwise; once kept, the flash copy is
// the baseline, so the undo copy is dropped.
void TVirtualFirmware::KeepLocked(const std::vector<TFirmwareRecordKey> &keys)
{
    for (const auto &key : keys) {
        m_flash->Keep(key, m_records.at(key));
        m_unstored.erase(key);
    }
}

// An unstored key also in flash is left to the flash copy below; one never stored gets back the
// bytes it had before the first write, or is removed if it had none. For example, a wheel write to
// kind 1 in slot 2 that was never stored is erased by a load of slot 2, and later reads answer 48
// zero bytes.
void TVirtualFirmware::ReloadLocked(const std::function<bool(const TFirmwareRecordKey &)> &which)
{
    const TFirmwareFlash::Contents flash = m_flash->Records();
    for (auto it = m_unstored.begin(); it != m_unstored.end();) {
        if (!which(it->first)) {
            ++it;
            continue;
        }
        // Never stored: as it was before the host wrote it.
        if (!flash.count(it->first)) {
            if (it->second)
                m_records[it->first] = *it->second;
            else
                m_records.erase(it->first);
        }
        it = m_unstored.erase(it);
    }
    for (const auto &[key, bytes] : flash)
        if (which(key))
            m_records[key] = bytes;
}

// Sets the record without an undo copy and without touching flash; a load or restart replaces it
// only if flash holds that key.
void TVirtualFirmware::SetRecord(std::uint8_t kind, std::uint8_t profileId, std::vector<std::uint8_t> bytes,
                                 std::optional<std::uint8_t> obj)
{
    std::lock_guard lock(m_mutex);
    SetRecordLocked(obj.value_or(m_profile.Obj), kind, profileId, std::move(bytes));
}

// Also copies the changed keys to flash, so the record survives loads and restarts.
void TVirtualFirmware::SetStoredRecord(std::uint8_t kind, std::uint8_t profileId,
                                       std::vector<std::uint8_t> bytes, std::optional<std::uint8_t> obj)
{
    std::lock_guard lock(m_mutex);
    KeepLocked(SetRecordLocked(obj.value_or(m_profile.Obj), kind, profileId, std::move(bytes)));
}

std::vector<std::uint8_t> TVirtualFirmware::Record(std::uint8_t kind, std::uint8_t profileId,
                                                   std::optional<std::uint8_t> obj) const
{
    std::lock_guard lock(m_mutex);
    return RecordLocked(obj.value_or(m_profile.Obj), kind, profileId);
}

// A write type the part does not list stores its whole payload under the kind named by
// RequestType.
void TVirtualFirmware::Write(const TFirmwareFrame &f)
{
    const std::uint8_t obj = PartObj(f.Obj);
    const TFirmwareRecords &part = Part(obj);
    TFirmwareWrite write{f.RequestType, {}};
    if (auto it = part.Writes.find(f.RequestType); it != part.Writes.end())
        write = it->second;
    std::lock_guard lock(m_mutex);
    std::vector<std::uint8_t> rec = f.Payload;
    // Field offsets index payload and record alike, so the payload must carry each field at its
    // record position; a curve write fills bytes 4..45 only from a payload of at least 46 bytes.
    if (!write.Fields.empty()) {
        // Only the fields the write carries; the rest of the record as the device holds it.
        rec = RecordLocked(obj, write.Kind, f.ProfileID);
        CopyFields(write.Fields, f.Payload, rec);
    }
    ApplyLocked(obj, write.Kind, f.ProfileID, std::move(rec));
}

// Parts that keep writes send every change to flash; the others save an undo copy so that a load
// or restart can put the record back.
void TVirtualFirmware::ApplyLocked(std::uint8_t obj, std::uint8_t kind, std::uint8_t profileId,
                                   std::vector<std::uint8_t> bytes)
{
    const TFirmwareRecords &part = Part(obj);
    if (!part.KeepsWrites) {
        std::vector<TFirmwareRecordKey> keys{KeyOf(obj, kind, profileId)};
        if (part.DeviceFields.count(kind))
            keys.push_back({obj, kind, DeviceFieldsSlot});
        for (const auto &key : keys) {
            // Only the first write since the last store or reload saves the baseline; later writes
            // must not overwrite it.
            if (m_unstored.count(key))
                continue;
            const auto held = m_records.find(key);
            m_unstored[key] = held == m_records.end()
                                  ? std::nullopt
                                  : std::optional<std::vector<std::uint8_t>>(held->second);
        }
    }
    const auto changed = SetRecordLocked(obj, kind, profileId, std::move(bytes));
    if (part.KeepsWrites)
        KeepLocked(changed);
}

// Values above 65535 are clamped; the first sample sets both ends. For example, samples 100, 4000
// and 70000 leave min 100 and max 65535.
void TVirtualFirmware::SampleCalibrationLocked()
{
    if (!m_calibration)
        return;
    Calibration &c = *m_calibration;
    // Live data too short for the axis leaves the range unchanged.
    if (m_liveData.size() < c.offset + 4)
        return;
    const auto value =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(ReadLe32(m_liveData.data() + c.offset), 65535));
    c.min = c.seen ? std::min(c.min, value) : value;
    c.max = c.seen ? std::max(c.max, value) : value;
    c.seen = true;
}

// A ProfileID the part does not calibrate is ignored, and no progress reports start. A new
// calibration replaces any running one, and the current live data gives its first sample at once.
void TVirtualFirmware::StartCalibration(const TFirmwareFrame &f)
{
    const std::uint8_t obj = PartObj(f.Obj);
    const auto &axes = Part(obj).CalibratedAxes;
    const auto axis = axes.find(f.ProfileID);
    if (axis == axes.end())
        return;
    {
        std::lock_guard lock(m_mutex);
        // The frame's RequestType and RequestID become the kind and id of the progress replies.
        m_calibration = Calibration{obj, f.ProfileID, f.RequestType, f.RequestID, axis->second};
        SampleCalibrationLocked();
    }
    {
        std::lock_guard lock(m_queueMutex);
        m_calibrationReports = true;
        m_nextCalibrationReport = Clock::now();
        ++m_queueGeneration;
    }
    m_queueChanged.notify_all();
}

// Only a finish naming the calibrating part ends it, and the range goes to the calibration's
// ProfileID, not the finishing frame's.
void TVirtualFirmware::FinishCalibration(const TFirmwareFrame &f)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_calibration || m_calibration->obj != PartObj(f.Obj))
            return;
        const Calibration c = *m_calibration;
        m_calibration.reset();
        // With no sample seen, nothing is written, but the progress reports still stop.
        if (c.seen) {
            std::vector<std::uint8_t> rec = RecordLocked(c.obj, kCurveKind, c.profileId);
            // For example, min 300 and max 4000 are written as 2C 01 A0 0F at bytes 0..3 of the
            // curve record.
            const std::vector<std::uint8_t> range{std::uint8_t(c.min), std::uint8_t(c.min >> 8),
                                                  std::uint8_t(c.max), std::uint8_t(c.max >> 8)};
            rec.resize(std::max(rec.size(), range.size()), 0);
            std::copy(range.begin(), range.end(), rec.begin() + std::ptrdiff_t(kCalibratedRange.Offset));
            // Goes through ApplyLocked, so a part that keeps writes stores the range in flash and
            // the others get an undo copy.
            ApplyLocked(c.obj, kCurveKind, c.profileId, std::move(rec));
        }
    }
    StopCalibrationReports();
}

void TVirtualFirmware::StopCalibrationReports()
{
    {
        std::lock_guard lock(m_queueMutex);
        m_calibrationReports = false;
        ++m_queueGeneration;
    }
    m_queueChanged.notify_all();
}

bool TVirtualFirmware::Calibrating() const
{
    std::lock_guard lock(m_mutex);
    return m_calibration.has_value();
}

// A record under a fixed slot goes to flash only when the store names that slot.
void TVirtualFirmware::Store(const TFirmwareFrame &f)
{
    // Everything the device holds for the slot goes to flash (with the fields one for the device).
    const std::uint8_t obj = PartObj(f.Obj);
    std::lock_guard lock(m_mutex);
    std::vector<TFirmwareRecordKey> slot;
    for (const auto &[key, bytes] : m_records)
        if (key.Obj == obj && (key.Slot == f.ProfileID || key.Slot == DeviceFieldsSlot))
            slot.push_back(key);
    KeepLocked(slot);
}

// Request ids of the reply streams still running.
std::set<std::uint8_t> TVirtualFirmware::ReplyStreams() const
{
    std::lock_guard lock(m_queueMutex);
    std::set<std::uint8_t> ids;
    for (const auto &entry : m_replyStreams)
        ids.insert(entry.first);
    return ids;
}

void TVirtualFirmware::SetVersion(std::array<std::uint8_t, 4> version)
{
    std::lock_guard lock(m_mutex);
    m_version = version;
}

std::array<std::uint8_t, 4> TVirtualFirmware::Version() const
{
    std::lock_guard lock(m_mutex);
    return m_version;
}

std::vector<TFirmwareFrame> TVirtualFirmware::Frames() const
{
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::vector<TFirmwareFrame> TVirtualFirmware::FramesWith(std::uint8_t action) const
{
    std::lock_guard lock(m_mutex);
    std::vector<TFirmwareFrame> out;
    std::copy_if(m_frames.begin(), m_frames.end(), std::back_inserter(out),
                 [action](const TFirmwareFrame &f) { return f.Valid && f.Action == action; });
    return out;
}

void TVirtualFirmware::ClearFrames()
{
    std::lock_guard lock(m_mutex);
    m_frames.clear();
}

// pred runs with m_mutex held, first at once and then after each listed frame; the result is false
// when the timeout passes with pred still false.
bool TVirtualFirmware::WaitForFrames(const std::function<bool(const std::vector<TFirmwareFrame> &)> &pred,
                                     int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_framesChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return pred(m_frames); });
}

// A negative delay counts as 0.
void TVirtualFirmware::SetReplyDelayMs(int delayMs)
{
    std::lock_guard lock(m_mutex);
    m_replyDelayMs = std::max(0, delayMs);
}

// Replaces the remaining count instead of adding to it; a negative count counts as 0.
void TVirtualFirmware::DropNextReplies(int count)
{
    std::lock_guard lock(m_mutex);
    m_dropNext = std::max(0, count);
}

void TVirtualFirmware::DropRepliesTo(std::uint8_t requestId, bool drop)
{
    std::lock_guard lock(m_mutex);
    if (drop)
        m_dropIds.insert(requestId);
    else
        m_dropIds.erase(requestId);
}

// Every update is sampled, so a running calibration tracks the data even while no live stream
// runs.
void TVirtualFirmware::SetLiveData(std::vector<std::uint8_t> data)
{
    std::lock_guard lock(m_mutex);
    m_liveData = std::move(data);
    SampleCalibrationLocked();
}

// A rate of 0 stops live reports; any other rate sends the first one at once.
void TVirtualFirmware::StartStream(int reportsPerSecond)
{
    {
        std::lock_guard lock(m_queueMutex);
        m_streamRate = std::max(0, reportsPerSecond);
        m_nextLive = Clock::now();
        ++m_queueGeneration;
    }
    m_queueChanged.notify_all();
}

void TVirtualFirmware::StopStream()
{
    StartStream(0);
}

// The report goes out as given, not padded, and is never held or dropped.
void TVirtualFirmware::SendReport(std::vector<std::uint8_t> report, int delayMs)
{
    Schedule(std::move(report), Clock::now() + std::chrono::milliseconds(std::max(0, delayMs)));
}

// Text beyond the input length is cut off, and shorter reports are padded.
void TVirtualFirmware::SendDebugText(const QByteArray &text)
{
    std::vector<std::uint8_t> report{kReplyReport, 0x00, 0xCC};
    report.insert(report.end(), text.begin(), text.end());
    if (report.size() > m_profile.InputLength)
        report.resize(m_profile.InputLength);
    Schedule(Padded(std::move(report)), Clock::now());
}

// Each turn takes one due thing in this order: a queued report, a due reply stream, a calibration
// progress reply, a live report; otherwise it waits. Streams and progress go through Reply, which
// queues them, so they are sent on a later turn.
void TVirtualFirmware::Run(std::stop_token stop)
{
    SetCurrentThreadName(QStringLiteral("fw %1").arg(m_profile.Name));

    std::unique_lock lock(m_queueMutex);
    while (!stop.stop_requested()) {
        const auto now = Clock::now();
        std::vector<std::uint8_t> report;
        bool live = false;
        const auto dueStream = std::find_if(m_replyStreams.begin(), m_replyStreams.end(),
                                            [now](const auto &entry) { return entry.second.next <= now; });
        if (!m_outgoing.empty() && m_outgoing.top().due <= now) {
            report = m_outgoing.top().report;
            m_outgoing.pop();
        } else if (dueStream != m_replyStreams.end()) {
            // The stream moves forward one period; one that is still behind is reset to a period
            // from now, so missed replies are skipped, not sent in a burst.
            ReplyStream &stream = dueStream->second;
            stream.next += stream.period;
            if (stream.next < now) // fell behind: no burst
                stream.next = now + stream.period;
            const std::uint8_t obj = stream.obj;
            const std::uint8_t kind = stream.kind;
            const std::uint8_t profileId = stream.profileId;
            const std::uint8_t requestId = dueStream->first;
            // The queue lock is released first, since Record and Reply take m_mutex.
            lock.unlock();
            // Through Reply, so delays and drops apply as to any reply; sent on the next turn.
            Reply(kind, requestId, Record(kind, profileId, obj));
            lock.lock();
            continue;
        } else if (m_calibrationReports && m_nextCalibrationReport <= now) {
            m_nextCalibrationReport += std::chrono::milliseconds(CalibrationReportMs);
            if (m_nextCalibrationReport < now) // fell behind: no burst
                m_nextCalibrationReport = now + std::chrono::milliseconds(CalibrationReportMs);
            lock.unlock();
            std::optional<Calibration> c;
            {
                std::lock_guard dataLock(m_mutex);
                c = m_calibration;
            }
            // The range so far (once the axis was seen), through Reply like any reply; sent on the
            // next turn.
            if (c && c->seen)
                Reply(c->kind, c->requestId,
                      {std::uint8_t(c->min), std::uint8_t(c->min >> 8), std::uint8_t(c->max),
                       std::uint8_t(c->max >> 8)});
            lock.lock();
            continue;
        } else if (m_streamRate > 0 && m_nextLive <= now) {
            live = true;
            // For example, 250 reports per second give a 4 ms period.
            const auto period = std::chrono::nanoseconds(1'000'000'000LL / m_streamRate);
            m_nextLive += period;
            // Up to ten periods of lag are made up with reports sent back to back; anything more
            // is dropped.
            if (m_nextLive < now - period * 10) // fell far behind: do not burst to catch up
                m_nextLive = now + period;
        } else {
            // Sleeps until the earliest due time, or until a change to the queue or timers raises
            // the generation, or until a stop is requested.
            auto next = Clock::time_point::max();
            if (!m_outgoing.empty())
                next = m_outgoing.top().due;
            if (m_streamRate > 0)
                next = std::min(next, m_nextLive);
            for (const auto &entry : m_replyStreams)
                next = std::min(next, entry.second.next);
            if (m_calibrationReports)
                next = std::min(next, m_nextCalibrationReport);
            const auto generation = m_queueGeneration;
            auto changed = [&] { return m_queueGeneration != generation; };
            if (next == Clock::time_point::max())
                m_queueChanged.wait(lock, stop, changed);
            else
                m_queueChanged.wait_until(lock, stop, next, changed);
            continue;
        }
        lock.unlock();

        // Held during delivery, so SetReportSink waits for a report in flight.
        std::lock_guard sinkLock(m_sinkMutex);
        ReportSink sink;
        {
            std::lock_guard dataLock(m_mutex);
            sink = m_sink;
            // The live report is built when sent, from the current data: the first byte, the data,
            // zeros up to 1 + LiveSize, then padding; a pedal with 8 bytes of data sends 17 bytes
            // before padding.
            if (live) {
                report = {kLiveReport};
                report.insert(report.end(), m_liveData.begin(), m_liveData.end());
                if (report.size() < 1 + m_profile.LiveSize)
                    report.resize(1 + m_profile.LiveSize, 0);
                report = Padded(std::move(report));
            }
        }
        (live ? m_liveSent : m_repliesSent)++;
        // Counted even without a sink; an exception from the sink is logged, so the worker keeps
        // running.
        if (sink) {
            try {
                sink(report);
            } catch (const std::exception &e) {
                LogException(QStringLiteral("VirtualFirmware %1").arg(m_profile.Name), e);
            } catch (...) {
                LogMsg(LogLevel::Error,
                       QStringLiteral("VirtualFirmware %1: unknown exception").arg(m_profile.Name), false);
            }
        }
        lock.lock();
    }
}
