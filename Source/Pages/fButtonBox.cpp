/*
 * Builds the button box page: a device group, an LED panel with Apply and Save, and an 8×8 lamp
 * grid. It also holds the byte codec for the two records. InitFamily receives the family setup,
 * with the request chain "RFWVer" then "RBBConf". Live input reports are decoded on the handler
 * thread into m_live. RepaintLive on the GUI thread paints only a report newer than the last
 * sequence it showed. Configuration replies are decoded, logged and posted to the LED panel. Apply
 * writes the LED block with "ButtonBoxConf", and Save also sends the "SaveButtonBox" store.
 */
#include "Pages/fButtonBox.h"

#include "Devices/uPacketSender.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "Pages/fLedPanel.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Reply kinds: 1 carries the configuration record, 0 the firmware version; HandleReply ignores
// every other kind.
constexpr std::uint8_t ConfigKind = 1;
constexpr std::uint8_t VersionKind = 0;
} // namespace

// Both records go through their field tables, the same codec that builds the write frames.
std::optional<TButtonBoxConfig> TButtonBoxConfig::Decode(std::span<const std::uint8_t> bytes)
{
    return DecodeRecord<TButtonBoxConfig>(bytes);
}

std::array<std::uint8_t, TButtonBoxConfig::Size> TButtonBoxConfig::Encode() const
{
    return EncodeRecord(*this);
}

std::optional<TButtonList> TButtonList::Decode(std::span<const std::uint8_t> bytes)
{
    return DecodeRecord<TButtonList>(bytes);
}

TFrameButtonBox::TFrameButtonBox(QWidget *parent) : TDevicePage(parent)
{
    setObjectName(QStringLiteral("FrameButtonBox"));

    // The family setup below uses the selector and VID/PID label pointers that this call fills.
    auto *deviceGroup =
        CreateDeviceGroup(this, QStringLiteral("gButtonBoxDevice"), QStringLiteral("cButtonBoxSelector"),
                          QStringLiteral("ButtonBoxVIDPID"), cButtonBoxSelector, ButtonBoxVIDPID);

    LedGroup = new QWidget(this);
    LedGroup->setObjectName(QStringLiteral("LedGroup"));
    Leds = new TLedPanel(LedGroup);
    auto *ledLayout = new QVBoxLayout(LedGroup);
    ledLayout->setContentsMargins(0, 0, 0, 0);
    ledLayout->addWidget(Leds);
    Leds->ShowApplySave(true);

    gWheelButton = new QGroupBox(QStringLiteral("Buttons"), this);
    gWheelButton->setObjectName(QStringLiteral("gWheelButton"));
    CreateButtonGrid(gWheelButton, Buttons, GridColumns, GridRows, LampSize);

    auto *left = new QVBoxLayout;
    left->addWidget(deviceGroup);
    left->addWidget(LedGroup);
    left->addStretch(1);
    auto *outer = new QHBoxLayout(this);
    outer->addLayout(left);
    outer->addWidget(gWheelButton, 1);

    TFamilySetup setup;
    setup.Type = TDeviceType::typButtonBox;
    setup.ProductIds = {ButtonBoxIds};
    setup.Selector = cButtonBoxSelector;
    setup.Placeholder = QStringLiteral("Select ButtonBox");
    setup.VidPid = ButtonBoxVIDPID;
    setup.Obj = TObj::ButtonBox;
    setup.Chain = {ChainStep(TCmdDevice::ButtonBox, "RFWVer"), ChainStep(TCmdDevice::ButtonBox, "RBBConf")};
    setup.KeepVidPidWhileCalibrating = true;
    setup.Global = &ButtonBoxDevice;
    InitFamily(std::move(setup));
    RepaintOn(m_live);

    connect(Leds->btnLedApply, &QPushButton::clicked, this,
            [this] { Guard(QStringLiteral("btnLedApplyClick"), [this] { btnLedApplyClick(); }); });
    connect(Leds->btnLedSave, &QPushButton::clicked, this,
            [this] { Guard(QStringLiteral("btnLedSaveClick"), [this] { btnLedSaveClick(); }); });
    // The LED block is the configuration record's; Apply and Save send it back.
    GateOnRecords({ConfigKind}, {Leds, Leds->btnLedApply, Leds->btnLedSave});

    for (QObject *component : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), component);
}

TFrameButtonBox::~TFrameButtonBox()
{
    DetachDevice();
}

void TFrameButtonBox::SetButtonState(const TButtonList &report)
{
    // Buttons holds buttons 0..31 and EncButtons holds 32..63 of the grid's lamps.
    SetLampStates(Buttons, report.Buttons, report.EncButtons);
}

void TFrameButtonBox::ShowButtonBoxConfig(const TButtonBoxConfig &rec)
{
    Leds->ShowLedBlock(rec);
}

TButtonBoxConfig TFrameButtonBox::ReadButtonBoxConfig() const
{
    // Starts from the default record; ReadLedBlock takes the LED fields from the panel.
    TButtonBoxConfig rec;
    Leds->ReadLedBlock(rec);
    return rec;
}

void TFrameButtonBox::ApplyButtonBoxConfig()
{
    // SendWrite builds the frame from the record's field table, the same one Encode uses.
    SendWrite(TCmdDevice::ButtonBox, "ButtonBoxConf", ReadButtonBoxConfig());
}

void TFrameButtonBox::btnLedApplyClick()
{
    ApplyButtonBoxConfig();
}

void TFrameButtonBox::btnLedSaveClick()
{
    // The write goes out before the store request, so the store follows the values just sent.
    ApplyButtonBoxConfig();
    SendStore(QStringLiteral("SaveButtonBox"));
}

void TFrameButtonBox::EsImage1Click()
{
    Leds->EsImage1Click();
}

void TFrameButtonBox::HandleButtonBoxReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                            const std::uint8_t *Data, std::uint16_t Size)
{
    DeliverReport(HidDev, ReportID, Data, Size);
}

void TFrameButtonBox::HandleLiveReport(const TJvHidDevicePtr &, std::span<const std::uint8_t> data)
{
    // A report shorter than TButtonList::Size decodes to empty and is dropped; m_live keeps the
    // previous report.
    if (const auto list = TButtonList::Decode(data))
        m_live.Store(*list);
}

void TFrameButtonBox::RepaintLive()
{
    TButtonList report;
    // Paints only when m_live holds a report newer than the sequence in m_liveShown; otherwise the
    // lamps stay as they are.
    if (m_live.TakeIfNewer(report, m_liveShown))
        SetButtonState(report);
}

void TFrameButtonBox::ShowNoDevice()
{
    // A last report still waiting for the repaint must not light the lamps again.
    m_live.Reset();
    // Marks the current sequence as shown so RepaintLive has nothing to paint; the empty list then
    // turns every lamp off.
    m_liveShown = m_live.Sequence();
    SetButtonState(TButtonList{});
}

void TFrameButtonBox::HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                                  std::span<const std::uint8_t> data)
{
    if (kind == VersionKind) {
        HandleVersionReply(HidDev, data);
        return;
    }
    if (kind != ConfigKind)
        return;
    // A reply too short for the record returns here, before SendQueue is reached.
    if (!HasPayload(data, TButtonBoxConfig::Size, "configuration reply"))
        return;
    TvDevice &dev = Device();
    // Only a reply to an outstanding configuration request is shown. The optional is dereferenced
    // unchecked, relying on the size check above.
    if (dev.Requests.Contains(TReqId::Config)) {
        const TButtonBoxConfig rec = *TButtonBoxConfig::Decode(data.subspan(PayloadBegin));
        TPacketLogger<TButtonBoxConfig>::Log(rec, CaptureTag(HidDev, QStringLiteral("BCONF")), ReplyReportId,
                                             data.data(), static_cast<std::uint16_t>(data.size()),
                                             static_cast<int>(PayloadBegin), false);
        // Posted under ConfigKind, so the panel is filled on the GUI thread and the gated LED
        // controls follow this record.
        PostRecord(ConfigKind, HidDev, [this, rec] { ShowButtonBoxConfig(rec); });
        // Removing the request keeps a duplicate reply from being shown and logged again.
        dev.Requests.Remove(TReqId::Config);
    }
    // Also for a reply nobody waited for: a request queued behind 242 must not stall.
    dev.SendQueue(TReqId::Config, Obj());
}
