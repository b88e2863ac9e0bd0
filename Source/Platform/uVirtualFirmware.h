#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

// Emulated device firmware for the virtual HID backend: the device side of the command frames.
//
// It parses every output report on its own (deliberately not through the program's frame builder, so
// that tests cross-check the encoder), refuses frames whose length, device code or checksum is wrong,
// answers read requests with input report 0x41 (byte 0 the reply kind = the request type, byte 1 the
// request id, the record from byte 2), takes the fields a write carries so that the next read returns
// them, keeps what a store puts into its flash, records acknowledgements and actions, streams input
// report 1 at a set rate and can delay or drop replies. Every frame received is kept, valid or not.
//
// Input reports go to a sink (report id first, padded to the input report length). They are sent from
// the firmware's own thread, never from inside ReceiveOutputReport, as a real device answers after the
// host's write has returned.

// One output report as the firmware saw it.
struct TFirmwareFrame
{
    std::vector<std::uint8_t> Bytes; // the whole report as written, report id first
    bool Valid = false;
    QString Error; // why the frame was refused; empty when valid

    std::uint8_t Header = 0;
    std::uint8_t Psize = 0;
    std::uint8_t ProfileID = 0;
    std::uint8_t Action = 0;
    std::uint8_t RequestType = 0;
    std::uint8_t RequestID = 0;
    std::uint8_t Obj = 0;
    std::uint8_t Size = 0;
    std::uint32_t Checksum = 0;
    std::vector<std::uint8_t> Payload;
};

namespace FirmwareAction {
inline constexpr std::uint8_t Read = 0x00;
inline constexpr std::uint8_t Write = 0x01;
inline constexpr std::uint8_t Load = 0x02;
inline constexpr std::uint8_t Store = 0x03;
inline constexpr std::uint8_t Calibrate = 0x06;
inline constexpr std::uint8_t FinishCalibration = 0x07;
inline constexpr std::uint8_t Telemetry = 0x09;
inline constexpr std::uint8_t Ack = 0x90;
inline constexpr std::uint8_t Park = 0xA0;
inline constexpr std::uint8_t Run = 0xA1;
inline constexpr std::uint8_t Stop = 0xA2;
inline constexpr std::uint8_t Restart = 0xFF;
} // namespace FirmwareAction

// A run of bytes in a record.
struct TFirmwareField
{
    std::size_t Offset = 0;
    std::size_t Length = 0;
};

// What one write request type changes: the fields of one record that the write carries (taken from
// the payload at the same offsets). The record's other bytes stay as the device holds them.
struct TFirmwareWrite
{
    std::uint8_t Kind = 0;              // the read kind whose record the write changes
    std::vector<TFirmwareField> Fields; // none: the write replaces the whole record
};

// The records behind one device code.
struct TFirmwareRecords
{
    std::map<std::uint8_t, std::size_t> RecordSizes; // read kind -> record bytes (kind 0 is the version)
    // Write request type -> what it changes; a type not listed replaces the record of its own kind.
    std::map<std::uint8_t, TFirmwareWrite> Writes;
    // Kinds the device holds once, whatever ProfileID a request carries, under the slot whose store
    // keeps them (the wheel base's hardware and general records, the handbrake's one curve).
    std::map<std::uint8_t, std::uint8_t> FixedSlots;
    // Fields of a kind's record that are one for the whole device: every slot's record reads them,
    // a write through any slot changes them (the pedals' buffering and initial axis values).
    std::map<std::uint8_t, std::vector<TFirmwareField>> DeviceFields;
    // Read kinds whose reply repeats every so many ms, with the record as it is then, until the
    // request id is acknowledged (the shifter's position stream).
    std::map<std::uint8_t, int> StreamedReads;
    // Without a store command a device keeps what a write changed at once, over a replug too.
    bool KeepsWrites = false;
    // Axes a calibration measures, by the ProfileID of its start: the offset of the axis's 32-bit
    // value in the live report. While it runs the device reports the range the axis went through
    // (reply kind = the start's request type, its request id); its finish makes that range the
    // calibrated range (bytes 0..3) of the curve record (kind 1) of that ProfileID.
    std::map<std::uint8_t, std::size_t> CalibratedAxes;
};

// What one kind of device looks like from the host.
struct TFirmwareProfile
{
    QString Name; // "Pedal", for thread names and failures
    std::uint16_t VendorId = 0x6699;
    std::uint16_t ProductId = 0;
    QString ProductName;
    std::uint8_t Obj = 0;                  // the device code frames must carry
    std::set<std::uint8_t> ExtraObjs;      // also accepted (wheel base: 0xFF, old-firmware selectors)
    std::array<std::uint8_t, 4> Version{}; // the firmware-version record (reply kind 0)
    TFirmwareRecords Records;              // the records of Obj and of the extra codes
    // Other device codes the device answers, each with records of its own (a wheel base answers a
    // shifter's requests).
    std::map<std::uint8_t, TFirmwareRecords> Attached;
    bool AnswersStores = false;    // a store or load with a request id gets a reply
    std::size_t LiveSize = 0;      // data bytes of input report 1
    std::size_t InputLength = 64;  // input report length, report id included
    std::size_t OutputLength = 64; // output report length, report id included
    std::size_t ReplyLead = 0;     // zero bytes before a reply's kind (a wheel base on interface 2)
};

// Where the device keeps one record: device code, read kind, slot (the fields that are one for the
// whole device sit in slot DeviceFieldsSlot).
struct TFirmwareRecordKey
{
    std::uint8_t Obj = 0;
    std::uint8_t Kind = 0;
    int Slot = 0;
    auto operator<=>(const TFirmwareRecordKey &) const = default;
};
inline constexpr int DeviceFieldsSlot = -1;

// The device's flash: what its stores (on a device without a store command, its writes) put there.
// It outlives the firmware of one plug: the firmware of the next plug of the same device starts
// from it, while what was only written and not stored is gone.
class TFirmwareFlash
{
public:
    using Contents = std::map<TFirmwareRecordKey, std::vector<std::uint8_t>>;

    void Keep(const TFirmwareRecordKey &key, std::vector<std::uint8_t> bytes);
    Contents Records() const;
    bool Empty() const;

private:
    mutable std::mutex m_mutex;
    Contents m_records;
};

// The device types the pages talk to. Records start zeroed except the version.
TFirmwareProfile WheelBaseFirmware(std::uint16_t productId = 0xA3D5);
// The wheel base variants: replies one byte further on (a base on interface 2, or the command
// interface of a legacy base), and the legacy base's second interface with 32-byte reports, which the
// program holds but never writes to.
TFirmwareProfile WheelBaseInterface2Firmware(std::uint16_t productId = 0xA3D6);
TFirmwareProfile LegacyWheelBaseFirmware(std::uint16_t productId = 0xA3D6);
TFirmwareProfile PedalFirmware(std::uint16_t productId = 0x8000);
TFirmwareProfile HandbrakeFirmware(std::uint16_t productId = 0xA3DE);
TFirmwareProfile ShifterFirmware(std::uint16_t productId = 0xA3D7);
TFirmwareProfile SteeringWheelFirmware(std::uint16_t productId = 0xA3D9);
TFirmwareProfile ButtonBoxFirmware(std::uint16_t productId = 0xA3DC);
TFirmwareProfile MotionFirmware(std::uint16_t productId = 0xA3DD);
TFirmwareProfile AdapterFirmware(std::uint16_t productId = 0xA3DB);

// The frame checksum: reflected CRC-32 (0xEDB88320), start 0, no final XOR.
std::uint32_t FirmwareCrc(const std::uint8_t *data, std::size_t count);

// Parses and checks one output report against a profile; never throws.
TFirmwareFrame ParseFirmwareFrame(const std::uint8_t *data, std::size_t len, const TFirmwareProfile &profile);

class TVirtualFirmware
{
public:
    using ReportSink = std::function<void(const std::vector<std::uint8_t> &report)>;
    using Clock = std::chrono::steady_clock;

    // Starts with the records the flash holds; without one, with a flash of its own, empty.
    explicit TVirtualFirmware(TFirmwareProfile profile, std::shared_ptr<TFirmwareFlash> flash = {});
    ~TVirtualFirmware();
    TVirtualFirmware(const TVirtualFirmware &) = delete;
    TVirtualFirmware &operator=(const TVirtualFirmware &) = delete;

    const TFirmwareProfile &Profile() const { return m_profile; }

    // Where input reports go; without a sink they are counted as sent and lost.
    void SetReportSink(ReportSink sink);

    // The device side of one output report as the host wrote it (report id first).
    void ReceiveOutputReport(const std::uint8_t *data, std::size_t len);

    // Records answered to read requests, by reply kind and profile slot (0xFF: any slot without a
    // record of its own), of the device's own code or of an attached one.
    void SetRecord(std::uint8_t kind, std::uint8_t profileId, std::vector<std::uint8_t> bytes,
                   std::optional<std::uint8_t> obj = std::nullopt);
    std::vector<std::uint8_t> Record(std::uint8_t kind, std::uint8_t profileId,
                                     std::optional<std::uint8_t> obj = std::nullopt) const;
    // A record as the device came with it: held and kept in the flash.
    void SetStoredRecord(std::uint8_t kind, std::uint8_t profileId, std::vector<std::uint8_t> bytes,
                         std::optional<std::uint8_t> obj = std::nullopt);
    const std::shared_ptr<TFirmwareFlash> &Flash() const { return m_flash; }
    void SetVersion(std::array<std::uint8_t, 4> version);
    std::array<std::uint8_t, 4> Version() const;

    // Everything received, in order.
    std::vector<TFirmwareFrame> Frames() const;
    std::vector<TFirmwareFrame> FramesWith(std::uint8_t action) const; // valid frames of one action
    void ClearFrames();
    // Waits until pred holds for the frames received so far; false after timeoutMs.
    bool WaitForFrames(const std::function<bool(const std::vector<TFirmwareFrame> &)> &pred,
                       int timeoutMs) const;

    // Reply control: every reply waits delayMs; the next `count` replies are dropped; replies to one
    // request id are always dropped.
    void SetReplyDelayMs(int delayMs);
    void DropNextReplies(int count);
    void DropRepliesTo(std::uint8_t requestId, bool drop = true);
    // A gate for tests of interleavings: while held, replies wait (in order) until released.
    void HoldReplies();
    void ReleaseReplies();
    // Sends the oldest `count` held replies and goes on holding the rest (a late answer among others).
    void ReleaseReplies(std::size_t count);
    // Sends the held reply at `index` (0 the oldest) ahead of those held before it (an answer that
    // overtakes an earlier one) and goes on holding the rest.
    void ReleaseReplyAt(std::size_t index);
    std::size_t HeldReplies() const;

    // Input report 1.
    void SetLiveData(std::vector<std::uint8_t> data);
    void StartStream(int reportsPerSecond);
    void StopStream();

    // Unsolicited input reports (tests: malformed and short reports); len is what is sent.
    void SendReport(std::vector<std::uint8_t> report, int delayMs = 0);
    // A firmware debug text: report 0x41 whose byte 1 is 0xCC.
    void SendDebugText(const QByteArray &text);

    // Valid telemetry frames ("WTmData") received, kept or not.
    std::uint64_t TelemetryFramesReceived() const { return m_telemetryFrames.load(); }
    // A long telemetry run (1000 frames a second) need not fill Frames(); they are still counted.
    void SetKeepTelemetryFrames(bool keep);

    // Request ids whose reply is being repeated now (StreamedReads).
    std::set<std::uint8_t> ReplyStreams() const;
    // A calibration runs (started, not finished, no restart or replug since).
    bool Calibrating() const;
    // How often a running calibration reports its range.
    static constexpr int CalibrationReportMs = 100;

    std::uint64_t RepliesSent() const { return m_repliesSent.load(); }
    std::uint64_t LiveReportsSent() const { return m_liveSent.load(); }
    std::uint64_t RepliesDropped() const { return m_repliesDropped.load(); }

private:
    struct Pending
    {
        Clock::time_point due;
        std::uint64_t seq;
        std::vector<std::uint8_t> report;
        bool operator>(const Pending &o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    // While a received frame is handled, on the thread that received it: what it answers, scheduled
    // once the frame is listed.
    static thread_local std::vector<Pending> *s_answersOfTheFrame;

    void Handle(const TFirmwareFrame &frame);
    // The code whose records a frame's Obj addresses.
    std::uint8_t PartObj(std::uint8_t obj) const;
    const TFirmwareRecords &Part(std::uint8_t obj) const;
    TFirmwareRecordKey KeyOf(std::uint8_t obj, std::uint8_t kind, std::uint8_t profileId) const;
    std::vector<std::uint8_t> RecordLocked(std::uint8_t obj, std::uint8_t kind, std::uint8_t profileId) const;
    // Sets a record; answers the keys it changed (the slot's and the device fields').
    std::vector<TFirmwareRecordKey> SetRecordLocked(std::uint8_t obj, std::uint8_t kind,
                                                    std::uint8_t profileId, std::vector<std::uint8_t> bytes);
    void Write(const TFirmwareFrame &frame);
    // A record the host changed: kept at once on a device without a store command, otherwise held
    // until a store, a load or a restart.
    void ApplyLocked(std::uint8_t obj, std::uint8_t kind, std::uint8_t profileId,
                     std::vector<std::uint8_t> bytes);
    void Store(const TFirmwareFrame &frame);
    void StartCalibration(const TFirmwareFrame &frame);
    void FinishCalibration(const TFirmwareFrame &frame);
    void StopCalibrationReports();
    // Load and restart: the device's own records that match take what the flash holds again; those
    // written and never stored are gone. The records of attached devices stay.
    void ReloadLocked(const std::function<bool(const TFirmwareRecordKey &)> &which);
    void KeepLocked(const std::vector<TFirmwareRecordKey> &keys);
    void Reply(std::uint8_t kind, std::uint8_t requestId, const std::vector<std::uint8_t> &payload);
    void Schedule(std::vector<std::uint8_t> report, Clock::time_point due);
    std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> report) const;
    void Run(std::stop_token stop);

    const TFirmwareProfile m_profile;

    mutable std::mutex m_mutex; // guards everything below except the atomics
    mutable std::condition_variable m_framesChanged;
    std::vector<TFirmwareFrame> m_frames;
    const std::shared_ptr<TFirmwareFlash> m_flash;
    TFirmwareFlash::Contents m_records;
    std::array<std::uint8_t, 4> m_version;
    int m_replyDelayMs = 0;
    int m_dropNext = 0;
    std::set<std::uint8_t> m_dropIds;
    bool m_holdReplies = false;
    std::vector<std::vector<std::uint8_t>> m_heldReplies;
    std::vector<std::uint8_t> m_liveData;
    ReportSink m_sink;
    // Records the host changed since they were last kept in the flash, with what they held before
    // its first change (none: nothing); a load or restart puts that back where the flash has none.
    std::map<TFirmwareRecordKey, std::optional<std::vector<std::uint8_t>>> m_unstored;
    struct Calibration
    {
        std::uint8_t obj = 0;
        std::uint8_t profileId = 0;
        std::uint8_t kind = 0;
        std::uint8_t requestId = 0;
        std::size_t offset = 0; // of the axis in the live report
        bool seen = false;      // a value of the axis was seen since the start
        std::uint16_t min = 0;
        std::uint16_t max = 0;
    };
    std::optional<Calibration> m_calibration;
    void SampleCalibrationLocked();

    mutable std::mutex m_queueMutex; // guards the outgoing queue and the streams
    std::condition_variable_any m_queueChanged;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> m_outgoing;
    std::uint64_t m_seq = 0;
    std::uint64_t m_queueGeneration = 0; // wakes the sender when the queue or the stream changes
    int m_streamRate = 0;
    Clock::time_point m_nextLive{};
    struct ReplyStream
    {
        std::uint8_t obj = 0;
        std::uint8_t kind = 0;
        std::uint8_t profileId = 0;
        std::chrono::milliseconds period{0};
        Clock::time_point next{};
    };
    std::map<std::uint8_t, ReplyStream> m_replyStreams; // by request id
    bool m_calibrationReports = false;
    Clock::time_point m_nextCalibrationReport{};

    std::mutex m_sinkMutex; // one report at a time into the sink, in order
    std::atomic<std::uint64_t> m_repliesSent{0};
    std::atomic<std::uint64_t> m_liveSent{0};
    std::atomic<std::uint64_t> m_repliesDropped{0};
    std::atomic<std::uint64_t> m_telemetryFrames{0};
    bool m_keepTelemetryFrames = true; // guarded by m_mutex

    std::jthread m_thread; // last: started after everything above exists
};
