/*
 * Decodes what the wheel base sends and routes it: live reports update the shared live stores and
 * the rate counter, and replies to requests are checked, logged and dispatched by record kind.
 * Profile and user-effect records go to this page, or, on a Direct Drive base, out on the event
 * bus for the Direct Drive page. Every other kind is handled in HandleHardwareAndSharedPkts. Work
 * for the GUI runs through PostToPage. After dispatch, a requested reply is counted and
 * acknowledged, and a load-or-store reply then waits for the save delay and restarts the base.
 */
#include "Pages/fWheelBase.h"

#include "Devices/uPacketSender.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uConfig.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Pages/fHardware.h"

namespace {

constexpr int kConnectingAcks = 5;
const QString kWarningOldFirmware = QStringLiteral(
    "This firmware may not work correctly with UI 2.7+. Please use UI 2.6 or update your firmware");

} // namespace

// ---- reports ---------------------------------------------------------------------------------------

void TFrameBase::HandleWheelBaseReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                       const std::uint8_t *Data, std::uint16_t Size, int Intf)
{
    // Reports on interface 0 are delivered under LiveReportId whatever id they came with; those on
    // other interfaces keep their own id.
    DeliverReport(HidDev, Intf == 0 ? LiveReportId : ReportID, Data, Size);
}

void TFrameBase::HandleLiveReport(const TJvHidDevicePtr &, std::span<const std::uint8_t> data)
{
    TWheelBaseLive live;
    // A live report that fails to decode is dropped before it reaches the stores or the rate
    // counter.
    if (!DecodeWheelBaseLive(data, live))
        return;
    m_live.Store(live);
    m_host.Diagnostics->Live.Store(live);
    Base().Stats.IncCounter();
    Base().Stats.CalcRate();
}
void TFrameBase::Capture(const char *tag, std::span<const std::uint8_t> data, int payloadBegin,
                         int payloadSize) const
{
    // Writes nothing unless received-packet capture is on; the dump marks the payload span given
    // by the caller.
    if (!CaptureRecvPkts())
        return;
    WritePacketTrace(QString::fromLatin1(tag) + FormatPacketDump(ReplyReportId, data.data(),
                                                                 static_cast<std::uint16_t>(data.size()),
                                                                 payloadBegin, payloadSize, false));
}

template <class T> void TFrameBase::LogJson(const char *tag, const T &rec) const
{
    // Only while file logging is enabled, and then as the record's JSON form after the tag.
    if (Config.EnableFileLog.load())
        WritePacketTrace(QString::fromLatin1(tag) + Trec4Json<T>::Rec2J(rec));
}

void TFrameBase::CountConnectingAck()
{
    // Counts only while the host has a connecting flag that is set and an ack counter.
    if (!m_host.WheelBaseConnecting || !m_host.WheelBaseConnecting->load() || !m_host.AckCount)
        return;
    // fetch_add returns the count before this ack, so adding 1 gives this ack's number: with
    // kConnectingAcks at 5, the sixth ack while connecting ends the connecting state and sets the
    // counter back to 0.
    if (m_host.AckCount->fetch_add(1) + 1 > kConnectingAcks) {
        m_host.WheelBaseConnecting->store(false);
        m_host.AckCount->store(0);
    }
}

void TFrameBase::WaitForSaveDelay()
{
    // Ends on the handler's check-in and on the device object's own stop (page gone, removal, exit).
    const std::stop_token own = Base().StopToken();
    // Polls in 1 ms steps until the save-delay timer sets SaveDelayElapsed, leaving early if the
    // HID stop token cuts the delay short.
    while (!SaveDelayElapsed.load())
        if (own.stop_requested() || !DelayMs(1, CurrentHidStopToken()))
            return;
}

void TFrameBase::HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t, std::span<const std::uint8_t> data)
{
    // Both settings are read for each reply: a change in Preferences or in the file applies to the
    // next one, without a replug.
    const int offset = ReplyDataOffset(1);
    // The payload starts two bytes past the reply's data offset; this is used only to frame the
    // dumps.
    const int payloadBegin = offset + 2;
    const TBrimConfig *config = ConfigFile();
    // Falls back to the key's default when there is no settings file.
    if (config ? config->Read(Keys::Packets::CaptureRawRecvPkts)
               : Keys::Packets::CaptureRawRecvPkts.Default())
        WritePacketTrace(QStringLiteral("[IN][RPT-1]") +
                         FormatPacketDump(ReplyReportId, data.data(), static_cast<std::uint16_t>(data.size()),
                                          payloadBegin, static_cast<int>(data.size()) - payloadBegin, false));
    const auto reply = SplitWheelBaseReply(data, offset);
    // A reply that cannot be split is neither shown nor acknowledged.
    if (!reply)
        return;
    TWheelBaseDevice &dev = Base();
    // Taken before the pending check: a record shown only once the user's values went out (or
    // another load began) would stand on the page over them.
    const std::uint64_t epoch = dev.ValuesEpoch();
    const auto stillCurrent = [this, epoch] { return Base().ValuesEpoch() == epoch; };
    // A reply with id 255 is shown but never acknowledged, counted or allowed to start a load.
    const bool unrequested = reply->RequestID == TReqId::Always;
    // A requested reply whose id is no longer pending is dropped whole, so it is neither shown nor
    // acknowledged twice.
    if (!unrequested && !dev.RequestQ.IsPending(reply->RequestID))
        return;
    // A reply too short for its record is dropped unacknowledged, as a broken one.
    if (reply->Payload.size() < WheelBaseReplyBytes(reply->Kind)) {
        DebugLog(
            QStringLiteral("Wheelbase: reply kind %1 of %2 bytes dropped").arg(reply->Kind).arg(data.size()));
        return;
    }

    switch (reply->Kind) {
    case TWheelBaseKind::Profile:
        Capture("[IN][WBCONF]", data, payloadBegin, 50);
        // On a Direct Drive base, the record reaches its page only through the event bus, and only
        // if no new values epoch began since this reply came in.
        if (dev.IsDirectDrive()) {
            const auto rec = *ReplyRecord<TDirectDriveConfig>(*reply);
            // Posted on the GUI thread, where the Direct Drive page takes it at once.
            PostToPage([rec, stillCurrent] {
                if (stillCurrent())
                    EventBus::instance().post(TDataEvent<TDirectDriveConfig>(rec),
                                              QStringLiteral("DirectDriveConfig"));
            });
            LogJson("[DirectDriveReport]", rec);
        } else {
            const auto rec = *ReplyRecord<TWheelBaseConfig>(*reply);
            // The Base page shows the record through m_chosen->ShowRecord, and the epoch check
            // taken above is handed to PostRecord with it.
            PostRecord(
                TWheelBaseKind::Profile, HidDev,
                [this, rec] { m_chosen->ShowRecord([&] { UpdateWheelBaseUI(rec); }); }, stillCurrent);
            LogJson("[WheelbaseReport]", rec);
        }
        break;
    case TWheelBaseKind::UserEffects: {
        Capture("[IN][WBUSER]", data, payloadBegin, 28);
        const auto rec = *ReplyRecord<TUserEffectConfig>(*reply);
        if (dev.IsDirectDrive()) {
            PostToPage([rec, stillCurrent] {
                if (stillCurrent())
                    EventBus::instance().post(TDataEvent<TUserEffectConfig>(rec),
                                              QStringLiteral("UserEffects"));
            });
        } else {
            PostRecord(
                TWheelBaseKind::UserEffects, HidDev,
                [this, rec] { m_chosen->ShowRecord([&] { UpdateUserEffectUI(rec); }); }, stillCurrent);
            LogJson("[UserEffectReport]", rec);
        }
        break;
    }
    // Telemetry shows nothing here, but a requested one is still counted and acknowledged below.
    case TWheelBaseKind::Telemetry:
        break;
    default:
        HandleHardwareAndSharedPkts(HidDev, *reply, data, unrequested);
        break;
    }

    // Replies with id Always end here, after being shown.
    if (unrequested)
        return;
    CountConnectingAck();
    dev.Ack(reply->RequestID, TObj::WheelBase);
    // Only the load-or-store reply leads to a restart, and only after it has been acknowledged.
    if (reply->RequestID == TReqId::LoadOrHwStore) {
        WaitForSaveDelay();
        // A stop requested while waiting for the save delay leaves the base without a restart and
        // the page without HardwareSaveDone.
        if (CurrentHidStopToken().stop_requested())
            return;
        // m_profileIndex follows the bound selector through the connection made in BindProfiles,
        // so the restart uses its current index.
        dev.Restart([&] { SendRestart(dev, m_profileIndex.load()); });
        PostToPage([this] { HardwareSaveDone(); });
    }
}

void TFrameBase::HandleHardwareAndSharedPkts(const TJvHidDevicePtr &HidDev, const TWheelBaseReply &reply,
                                             std::span<const std::uint8_t> data, bool unrequested)
{
    // Same offset as in HandleReply: two bytes past the reply's data offset.
    const int payloadBegin = reply.DataOffset + 2;
    TWheelBaseDevice &dev = Base();
    switch (reply.Kind) {
    case TWheelBaseKind::Version: {
        Capture("[IN][FWVER]", data, payloadBegin, 4);
        const auto version = ReplyRecord<TVersionReport>(reply);
        // A version reply that does not parse changes neither the device's version nor its string.
        if (!version)
            return;
        dev.SetVersion(*version);
        dev.SetVersionString(version->ToString());
        LogMsg(LogLevel::Info, QStringLiteral("FW Version: ") + version->ToString(), true);
        // A version number of 0 gets the old-firmware warning in red, on top of the info line.
        if (version->version == 0)
            PostLogEvent(LogLevel::Warn, kWarningOldFirmware + QStringLiteral("\r\n"), LogColorRed, false,
                         true);
        // An unrequested version reply updates and logs the version but starts no reads.
        if (unrequested)
            return;
        // A version-only read ends here: the flag is cleared and the connecting state ends. Any
        // other version read goes on to the profile load and the hardware reads.
        if (dev.RequestQ.Value(QStringLiteral("VersionOnly")) == QLatin1String("1")) {
            dev.RequestQ.SetValue(QStringLiteral("VersionOnly"), QStringLiteral("0"));
            if (m_host.WheelBaseConnecting)
                m_host.WheelBaseConnecting->store(false);
        } else {
            // Reads the profile list and writes the settings: the GUI thread's work.
            PostToPage([this] {
                const TDeviceSelector *profiles = Base().Profiles();
                // The bound selector's index wins; without a selector, the profile list's current
                // entry is used.
                LoadProfileSettings(profiles ? profiles->ItemIndex() : SelectedProfile());
                RequestJoystickConfig(Base());
                RequestMotorConfig(Base());
            });
        }
        break;
    }
    case TWheelBaseKind::Joystick:
        Capture("[IN][JOYSTICK]", data, payloadBegin, 48);
        // Without a hardware page, the joystick record is not posted at all.
        if (const auto rec = ReplyRecord<TJoystickConfig>(reply); rec && m_hardware)
            PostRecord(TWheelBaseKind::Joystick, HidDev,
                       [this, r = *rec] { m_hardware->ShowJoystickConfig(r); });
        break;
    case TWheelBaseKind::Motor:
        Capture("[IN][MOTOR]", data, payloadBegin, 33);
        if (const auto rec = ReplyRecord<TMotorConfig>(reply)) {
            if (m_hardware)
                PostRecord(TWheelBaseKind::Motor, HidDev,
                           [this, r = *rec] { m_hardware->ShowMotorConfig(r); });
            LogJson("[motorReport]", *rec);
        }
        break;
    case TWheelBaseKind::General:
        Capture("[IN][WBGENE]", data, payloadBegin, 6);
        if (const auto rec = ReplyRecord<TGeneralConfig>(reply)) {
            PostToPage([this, r = *rec] {
                emit GeneralConfigReceived(r.ForceGainMultiplier, r.EnableEncoderPosFix, r.EnableDebug);
            });
            // The waiting flag clears on the reply thread once the record has parsed, before the
            // GUI has emitted it.
            if (m_host.WaitingGeneralConfig)
                m_host.WaitingGeneralConfig->store(false);
        }
        break;
    // The debug page's records: the latest of each is kept for its repaint timer.
    case TWheelBaseKind::Encoder:
        Capture("[IN][WENCODER]", data, payloadBegin, 36);
        if (const auto rec = ReplyRecord<TEncoderReport>(reply)) {
            m_host.Diagnostics->Encoder.Store(*rec);
            LogJson("[encoderReport]", *rec);
        }
        break;
    case TWheelBaseKind::PWM:
        Capture("[IN][WBPWM]", data, payloadBegin, 5);
        if (const auto rec = ReplyRecord<TPWMReport>(reply)) {
            m_host.Diagnostics->PWM.Store(*rec);
            LogJson("[pwmReport]", *rec);
        }
        break;
    case TWheelBaseKind::Calculated:
        if (const auto rec = ReplyRecord<TCalculatedData>(reply)) {
            m_host.Diagnostics->Calculated.Store(*rec);
            LogJson("[calculatedData]", *rec);
        }
        break;
    case TWheelBaseKind::Biquad:
        // A filter id outside the four rows shows nothing.
        if (const auto rec = ReplyRecord<TBiquadReport>(reply); rec && rec->ID < BiquadCount)
            m_host.Diagnostics->Biquads[rec->ID].Store(*rec);
        break;
    case TWheelBaseKind::PID:
        Capture("[IN][WBPID]", data, payloadBegin, PIDRecordBytes);
        if (const auto rec = ReplyRecord<TPIDConfig>(reply))
            PostToPage([this, r = *rec] { emit PIDConfigReceived(r); });
        break;
    case TWheelBaseKind::Servo:
        Capture("[IN][WBSERV]", data, payloadBegin, ServoRecordBytes);
        if (const auto rec = ReplyRecord<TServoConfig>(reply))
            PostToPage([this, r = *rec] { emit ServoConfigReceived(r); });
        break;
    case TWheelBaseKind::FOC:
        Capture("[IN][WBFOC]", data, payloadBegin, FOCRecordBytes);
        if (const auto rec = ReplyRecord<TFOCConfig>(reply))
            PostToPage([this, r = *rec] { emit FOCConfigReceived(r); });
        break;
    case TWheelBaseKind::FFB:
        Capture("[IN][WBFFB]", data, payloadBegin, FFBRecordBytes);
        if (const auto rec = ReplyRecord<TFFBReport>(reply)) {
            m_host.Diagnostics->Forces.Store(*rec);
            // Every report is logged, also those the page's repaint never shows.
            LogJson("[ffbReport]", *rec);
        }
        break;
    // Kinds not listed are ignored here, but HandleReply still counts and acknowledges them when
    // requested.
    default: // unknown kinds
        break;
    }
}
