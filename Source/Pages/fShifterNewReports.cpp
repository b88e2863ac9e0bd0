/*
 * Takes the shifter's device replies and live reports and shows them on the page. Handlers on
 * device threads store live reports and position replies in m_live and m_pos, and RepaintLive
 * shows the newest of each on the GUI side. Version and configuration replies are checked against
 * the outstanding request set, and their results are posted to the page. Most reply paths end with
 * SendQueue, so the request chain moves on. The RequestQ entries "LoadPosOnce" and
 * "WarningReceived" record whether a one-off position reply is awaited and whether the firmware
 * warning was shown. A periodic timer lays out the cursor, the gate and gear labels, and the LED
 * controls.
 */
#include "Pages/fShifterNew.h"

#include "Devices/uPacketSender.h"
#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Pages/fLedPanel.h"
#include "Pages/fShifterNewInternal.h"
#include "Pages/uLedButtons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>

using namespace ShifterGeometry;
using namespace ShifterPageShared;

namespace {

// Holds "0" until the incompatible-firmware warning is posted and "1" afterwards; RefreshDevice
// resets it, so the warning shows once per refresh.
const QString WarningReceived = QStringLiteral("WarningReceived");
// Shown in place of a value for an axis or gate that the current shifter type does not use.
const QString Dash = QStringLiteral("- ");

// setText runs only when the text differs, so frequent refreshes of an unchanged value change
// nothing.
void ShowIfChanged(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
}

} // namespace

// ---- selection and requests ----------------------------------------------------------------------

void TFrameShifter::SelectDevice(bool autoPick)
{
    // The target is worked out before the base class switches devices, so it can still be compared
    // with the device held so far.
    const int target = SelectionTarget(autoPick);
    // A placement pending for the shifter held so far must not write its lines to another one.
    if (target != Device().PriorIndex())
        CancelAutoGrid(true);
    TDevicePage::SelectDevice(autoPick);
}

void TFrameShifter::RefreshDevice(bool Silent)
{
    // A page that is not showing asks nothing of the device.
    if (!Showing())
        return;
    TvDevice &dev = Device();
    // Reset on each refresh, so a refused firmware can be warned about again.
    dev.RequestQ.SetValue(WarningReceived, QStringLiteral("0"));
    // Before the chain goes out: its position reply may come back at once.
    dev.RequestQ.SetValue(LoadPosOnce, QStringLiteral("1"));
    TDevicePage::RefreshDevice(Silent);
    // The blocker keeps the reset to index 0 from running the combo's change handler.
    const QSignalBlocker block(comboDebugStat);
    comboDebugStat->setCurrentIndex(0);
}

// ---- report handling (device threads) ------------------------------------------------------------

void TFrameShifter::HandleShifterReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                        const std::uint8_t *Data, std::uint16_t Size)
{
    DeliverReport(HidDev, ReportID, Data, Size);
}

void TFrameShifter::HandleLiveReport(const TJvHidDevicePtr &, std::span<const std::uint8_t> data)
{
    // While suspended, reports are dropped, not queued.
    if (Suspended())
        return;
    const auto report = TShifterReport::Decode(data);
    // Reports that do not decode are dropped before they count toward the rate or the diagnosis.
    if (!report)
        return;
    TvDevice &dev = Device();
    dev.Stats.IncCounter();
    dev.Stats.CalcRate();
    // Each decoded live report feeds the DataOut counter that the diagnosis reads.
    m_diagDataOut.Mark();
    // Only stored here; drawing happens in RepaintLive.
    m_live.Store(*report);
}

void TFrameShifter::HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                                std::span<const std::uint8_t> data)
{
    if (Suspended())
        return;
    TvDevice &dev = Device();
    if (ShifterReply::IsVersion(kind)) {
        // Every version reply is counted for the diagnosis, before its size or the outstanding
        // request is checked.
        m_diagDataIn.Mark();
        if (HasPayload(data, PayloadSizeOf<TVersionReport>, "version reply") &&
            dev.Requests.Contains(TReqId::FWVersion)) {
            const auto version = GetRecord<TVersionReport>(data.data() + PayloadBegin);
            TPacketLogger<TVersionReport>::Log(
                version, CaptureTag(HidDev, QStringLiteral("FWVER")), ReplyReportId, data.data(),
                static_cast<std::uint16_t>(data.size()), static_cast<int>(PayloadBegin), false);
            // With no device, pid 0 goes into the compatibility check.
            const std::uint32_t pid = HidDev ? HidDev->Attributes().ProductID : 0;
            dev.Requests.Remove(TReqId::FWVersion);
            if (IsIncompatibleShifterFirmware(version, pid)) {
                // The refusal runs once per refresh; a later incompatible reply in the same
                // refresh falls through to SendQueue below.
                if (dev.RequestQ.Value(WarningReceived) == QLatin1String("0")) {
                    dev.RequestQ.SetValue(WarningReceived, QStringLiteral("1"));
                    PostLogEvent(
                        LogLevel::Warn,
                        QStringLiteral("This firmware is not compatible with UI 2+. Please use UI 1.x\r\n"),
                        LogColorRed, false, true);
                    dev.Ack(TReqId::FWVersion, ShifterObj);
                    // This shifter's configuration is never read: nothing of its chain may go
                    // out, neither to it nor, once the page moved on, to the next shifter.
                    dev.CmdQueue.Clear();
                    // The configuration and position requests leave the outstanding set and their
                    // RequestQ entries are emptied, so no handler takes a late reply of theirs as
                    // awaited.
                    for (std::uint8_t id : {TReqId::Config, ShifterReply::PositionId}) {
                        dev.Requests.Remove(id);
                        dev.RequestQ.SetValue(QString::number(id), QString());
                    }
                    // Posted to the page, which refuses the device only if it is still the
                    // selected one, since another shifter may have been picked in between.
                    PostToPage([this, HidDev] {
                        if (Device().HidDev() == HidDev)
                            RefuseFirmware(SelectorModel().ItemIndex());
                    });
                    // Returns before SendQueue, so nothing more of the chain goes out.
                    return;
                }
            } else {
                dev.SetVersion(version);
                dev.SetVersionString(version.ToString());
                PostToPage([this, version] { ShowVersion(version); });
            }
        }
        // Reached by every version reply except the refusing one, so the chain goes on even after
        // a duplicate or a short reply.
        dev.SendQueue(TReqId::FWVersion, ShifterObj);
        return;
    }
    if (ShifterReply::IsConfig(kind)) {
        if (HasPayload(data, TShifterConfig::Size, "configuration reply")) {
            const TShifterConfig rec = *TShifterConfig::Decode(data.subspan(PayloadBegin));
            // Shown when the configuration was asked for or the mode differs from the last seen,
            // so an unasked reply with the same mode is only passed on.
            if (dev.Requests.Contains(TReqId::Config) || rec.Mode != m_lastShifterMode.load()) {
                TPacketLogger<TShifterConfig>::Log(
                    rec, CaptureTag(HidDev, QStringLiteral("SCONF")), ReplyReportId, data.data(),
                    static_cast<std::uint16_t>(data.size()), static_cast<int>(PayloadBegin), false);
                PostRecord(TReqId::Config, HidDev, [this, rec] { ShowConfigControls(rec); });
                // Decided here, before the chain's own position request goes out behind 242: whether
                // that reply is still awaited ("LoadPosOnce") is only true at this point.
                if (!dev.Calibrating.load())
                    AskPositionOnModeChange(rec.Mode);
                dev.Requests.Remove(TReqId::Config);
            }
        }
        // Also for a reply nobody waited for: the position request queued behind 242 must not stall.
        dev.SendQueue(TReqId::Config, ShifterObj);
        return;
    }
    if (ShifterReply::IsPosition(kind)) {
        // A short position reply is dropped before anything is stored or acknowledged.
        if (!HasPayload(data, TShifterPosReport::Size, "position reply"))
            return;
        const TShifterPosReport rep = *TShifterPosReport::Decode(data.subspan(PayloadBegin));
        // Read before the flag is reset below; it tells the one-off position request apart from
        // the stream of positions.
        const bool once = dev.RequestQ.Value(LoadPosOnce) == QLatin1String("1");
        if (once)
            dev.Requests.Remove(ShifterReply::PositionId);
        // Positions are logged only while calibrating.
        if (dev.Calibrating.load())
            TPacketLogger<TShifterPosReport>::Log(
                rep, CaptureTag(HidDev, QStringLiteral("SPOST")), ReplyReportId, data.data(),
                static_cast<std::uint16_t>(data.size()), static_cast<int>(PayloadBegin), false);
        // A stream of positions: the repaint shows the latest.
        m_pos.Store(rep);
        // The one-off reply clears the flag and acknowledges its request, after which
        // AskPositionOnModeChange may ask again.
        if (once) {
            dev.RequestQ.SetValue(LoadPosOnce, QStringLiteral("0"));
            dev.Ack(ShifterReply::PositionId, ShifterObj);
        } else {
            // The stream's first reply answers its request; the rest are for the page on show.
            dev.TakeReply(ShifterReply::PositionId);
        }
    }
}

void TFrameShifter::RepaintLive()
{
    TShifterPosReport pos;
    // Returns true only for a position newer than the one last shown, so repeats draw nothing.
    const bool moved = m_pos.TakeIfNewer(pos, m_posShown);
    if (moved)
        ShowShifterPosition(pos);
    TShifterReport live;
    if (m_live.TakeIfNewer(live, m_liveShown)) {
        SetButtonState(live.Buttons);
        LogLiveReport(live);
    } else if (moved && m_autoGridPending && IsNeutral(m_live.Load().Buttons)) {
        // In neutral already, and a lever at rest repeats its buttons without a repaint: the
        // position that comes after them places the gates.
        PlaceGatesAutomatically();
    }
}

void TFrameShifter::LogLiveReport(const TShifterReport &report)
{
    // The first live report only starts the stopwatch; after that, a report is logged at most once
    // every LogEveryMs.
    if (!m_stopwatch.isValid()) {
        m_stopwatch.start();
        return;
    }
    if (m_stopwatch.elapsed() < LogEveryMs)
        return;
    LogMsg(LogLevel::Debug, QStringLiteral("[Shifter]") + Trec4Json<TShifterReport>::Rec2J(report), false);
    m_stopwatch.restart();
}

// ---- showing -------------------------------------------------------------------------------------

void TFrameShifter::ShowVersion(const TVersionReport &version)
{
    shifterFWVersion->setText(version.ToString());
}

void TFrameShifter::RefuseFirmware(int selectorIndex)
{
    // A refused shifter is not picked again by itself, and is let go: nothing of it shows and
    // nothing is sent to it.
    SetLastDevice(QString());
    // Expired entries are pruned on each refusal, so the list keeps only devices that still exist.
    std::erase_if(m_refused, [](const std::weak_ptr<TJvHidDevice> &w) { return w.expired(); });
    if (const TJvHidDevicePtr refused = Device().HidDev())
        m_refused.push_back(refused);
    TDeviceSelector &sel = SelectorModel();
    // Moves to the next selector entry and wraps past the last; with 3 entries, index 2 goes to 0.
    sel.SetItemIndex(selectorIndex + 1 < sel.Count() ? selectorIndex + 1 : 0);
    SelectDevice(false);
}

bool TFrameShifter::RefusedShifterPluggedIn() const
{
    // True if any refused device still exists and is plugged in.
    return std::any_of(m_refused.begin(), m_refused.end(), [](const std::weak_ptr<TJvHidDevice> &w) {
        const TJvHidDevicePtr dev = w.lock();
        return dev && dev->IsPluggedIn();
    });
}

void TFrameShifter::ShowShifterConfig(const TShifterConfig &config)
{
    // The position is asked only when the controls were fully shown, which is never during
    // calibration.
    if (ShowConfigControls(config))
        AskPositionOnModeChange(config.Mode);
}

bool TFrameShifter::ShowConfigControls(const TShifterConfig &config)
{
    const std::pair<TGate, std::uint16_t> values[] = {{TGate::X1, config.X1},
                                                      {TGate::X2, config.X2},
                                                      {TGate::X3, config.X3},
                                                      {TGate::Y1, config.Y1},
                                                      {TGate::Y2, config.Y2}};
    // Gate values and lines are updated even during calibration; the other controls are not.
    for (const auto &[g, raw] : values) {
        TGateState &gate = Gate(g);
        gate.rawLabel->setText(IntToCaption(raw));
        gate.raw = raw;
        MoveGate(g, RawToGrid(raw, m_gridSize), false);
    }
    if (Device().Calibrating.load())
        return false;

    // A mode beyond the combo's items leaves its selection as it was; the inversion mode is
    // handled the same way.
    if (config.Mode < ShifterType->count())
        ShifterType->setCurrentIndex(config.Mode);
    if (GroupOptions->isEnabled()) {
        // "Switch Color on Press" is hidden here and keeps its state.
        const bool switchColor = Leds->chkSwitchColor->isChecked();
        Leds->ShowLed(config.EnableLED, static_cast<std::uint32_t>(config.FadeColor), config.LEDBrightness,
                      config.LEDSpeed, config.LEDEffects);
        {
            const QSignalBlocker block(Leds->chkSwitchColor);
            Leds->chkSwitchColor->setChecked(switchColor);
        }
        // Each blocker lasts to the end of the block, so values set from the device do not run the
        // controls' change handlers.
        const QSignalBlocker blockAnalog(chkAnalogMode);
        chkAnalogMode->setChecked(config.AnalogMode);
        const QSignalBlocker blockInversion(comboInversionMode);
        if (config.InversionMode < comboInversionMode->count())
            comboInversionMode->setCurrentIndex(config.InversionMode);
        const QSignalBlocker blockFilter(FilterFactor);
        FilterFactor->setValue(config.FilterFactor);
    }
    return true;
}

void TFrameShifter::AskPositionOnModeChange(std::uint8_t mode)
{
    TvDevice &dev = Device();
    // Asks only when the mode changed and no one-off position reply is already awaited. The mode
    // is recorded either way: mode 1 after 0 asks, and a second reply with mode 1 does not.
    if (mode != m_lastShifterMode.load() && dev.RequestQ.Value(LoadPosOnce) != QLatin1String("1")) {
        dev.RequestQ.SetValue(LoadPosOnce, QStringLiteral("1"));
        const TCommandSpec &spec = Spec("RShifterPosA");
        dev.Recv(spec.ProfileID, spec.RequestType, ShifterObj, spec.RequestID,
                 QStringLiteral("RShifterPosA"));
    }
    m_lastShifterMode = mode;
}

void TFrameShifter::ShowShifterPosition(const TShifterPosReport &report)
{
    ShowIfChanged(ShifterX, IntToCaption(report.X));
    ShowIfChanged(ShifterY, IntToCaption(report.Y));
    // Kept for the monitor timer, which moves the cursor to this grid point.
    m_curPosOnGrid = QPoint(PosToGrid(report.X, m_gridSize), PosToGrid(report.Y, m_gridSize));
    ShowIfChanged(GridX, IntToCaption(m_curPosOnGrid.x()));
    ShowIfChanged(GridY, IntToCaption(m_curPosOnGrid.y()));
    const int type = ShifterTypeIndex();
    // Sequential shows no X limits and SequentialX1 no Y limits; a dash stands in for them.
    const bool showX = type != ShifterMode::Sequential;
    const bool showY = type != ShifterMode::SequentialX1;
    ShowIfChanged(ASXmin, showX ? IntToCaption(report.ASxmin) : Dash);
    ShowIfChanged(ASXmax, showX ? IntToCaption(report.ASxmax) : Dash);
    ShowIfChanged(ASYmin, showY ? IntToCaption(report.ASymin) : Dash);
    ShowIfChanged(ASYmax, showY ? IntToCaption(report.ASymax) : Dash);
    if (Device().Calibrating.load())
        btnShifterCalibrate->setEnabled(FinishEnabled(type, report));
}

void TFrameShifter::HighlightGear(QLabel *label, bool on)
{
    // Repainted up to 50 times a second: the style sheet changes only with the state.
    const QVariant lit = label->property("lit");
    // The "lit" property caches the last state; it is invalid before the first call, so the first
    // call always sets the style.
    if (lit.isValid() && lit.toBool() == on)
        return;
    label->setProperty("lit", on);
    label->setStyleSheet(on ? QStringLiteral("color: #00FF00;") : QString());
}

void TFrameShifter::SetButtonState(std::uint16_t buttons)
{
    // Taken before m_gear11Lit is updated, so the version-1 check below sees whether the gear-11
    // lamp changed.
    const bool wasLit = m_gear11Lit;
    TBrimConfig *config = ConfigFile();
    // Without a config file, the key's default version is used.
    const int version = config ? config->Read(Keys::Shifter::Version) : Keys::Shifter::Version.Default();
    const TGearLamps lamps = GearLamps(ShifterTypeIndex(), version, buttons);
    for (std::size_t i = 2; i < 8; ++i)
        HighlightGear(lblGear[i], lamps.Gear[i]);
    HighlightGear(lblGear11, lamps.Gear11);
    HighlightGear(lblGear12, lamps.Gear12);
    m_gear11Lit = lamps.Gear11;

    if (IsNeutral(buttons) && m_autoGridPending)
        PlaceGatesAutomatically();

    // For version 1, each change of the gear-11 lamp reloads the shifter and asks for its
    // configuration again.
    if (version == 1 && lamps.Gear11 != wasLit) {
        ReloadShifter();
        const TCommandSpec &spec = Spec("RShifterConf");
        Device().Recv(spec.ProfileID, spec.RequestType, ShifterObj, spec.RequestID,
                      QStringLiteral("RShifterConf"));
    }

    ShowIfChanged(lblGear[0], lamps.Caption1);
    ShowIfChanged(lblGear[1], lamps.Caption2);
    HighlightGear(lblGear[0], lamps.Gear[0]);
    HighlightGear(lblGear[1], lamps.Gear[1]);
}

void TFrameShifter::UpdateOptionsEnabled()
{
    const bool enabled = GroupOptions->isEnabled();
    // Only direct children whose tag is not -1 are toggled, and each also has to pass GateOpen.
    for (QWidget *w : GroupOptions->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (ControlTag(w) != -1)
            w->setEnabled(enabled && GateOpen(w));
    // The analog-mode checkbox stays disabled whatever the group's state.
    chkAnalogMode->setEnabled(false);
    const bool gear12 = ShifterTypeIndex() != ShifterMode::SequentialX1;
    bg12->setEnabled(gear12);
    lblGear12->setEnabled(gear12);
}

void TFrameShifter::TimerShifterMonTimer()
{
    // Nothing is laid out during shutdown, while suspended, or while the page is hidden.
    if (ShuttingDown.load() || Suspended() || !Showing())
        return;
    // The grid size follows the widget width on each tick, and the position and gate conversions
    // use it.
    m_gridSize = ShifterGrid->width();
    const int type = ShifterTypeIndex();

    for (TGate g : {TGate::X1, TGate::X2, TGate::X3})
        Gate(g).line->setVisible(GateVisible(type, g));

    const bool hasDevice = Device().HidDev() != nullptr;
    if (chkTrails->isChecked()) {
        ShifterOnline->hide();
        ShifterOffline->hide();
        // The trail point sits 15 pixels above the lever and is clamped to 0..gridSize; a y of 10
        // gives 0.
        ShifterGrid->DrawTrail(hasDevice ? m_cursorOnline : m_cursorOffline,
                               QPoint(m_curPosOnGrid.x(), ClampInt(m_curPosOnGrid.y() - 15, 0, m_gridSize)));
    } else if (hasDevice) {
        // Debug mode 1 shows the online cursor and clears the gear highlights on every tick.
        if (comboDebugStat->currentIndex() == 1) {
            ShifterOnline->show();
            for (std::size_t i = 0; i < 8; ++i)
                HighlightGear(lblGear[i], false);
        } else {
            ShifterOnline->hide();
        }
        ShifterOffline->hide();
        ShifterOnline->move(m_curPosOnGrid);
    } else {
        ShifterOnline->hide();
        ShifterOffline->show();
        ShifterOffline->move(m_curPosOnGrid);
    }

    for (TGate g : {TGate::X1, TGate::X2, TGate::X3, TGate::Y1, TGate::Y2}) {
        const TGateState &gate = Gate(g);
        ShowIfChanged(gate.gridLabel, GateVisible(type, g) ? IntToCaption(gate.line->Position()) : Dash);
    }

    lblGear[0]->setVisible(true);
    lblGear[1]->setVisible(true);
    for (std::size_t i = 2; i < 8; ++i)
        lblGear[i]->setVisible(type == ShifterMode::HPattern);
    const auto positions =
        GearLabelPositions(type, Gates(), ShifterGrid->width(), ShifterGrid->height(), lblGear[0]->width());
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (positions[i] && lblGear[i]->pos() != *positions[i])
            lblGear[i]->move(*positions[i]);
    // The gear-12 marker is enabled again once the type is no longer 2.
    if (type == ShifterMode::SequentialX1)
        UpdateOptionsEnabled();
    else if (!bg12->isEnabled() || !lblGear12->isEnabled()) {
        bg12->setEnabled(true);
        lblGear12->setEnabled(true);
    }

    // The LED controls are enabled only when the LED checkbox is on and the group is enabled;
    // setEnabled runs only on a change.
    const bool ledOn = Leds->chkEnableLED->isChecked() && GroupOptions->isEnabled();
    const auto enableLed = [ledOn](QWidget *w) {
        if (w->isEnabled() != ledOn)
            w->setEnabled(ledOn);
    };
    for (const LedEffectBox &effect : Leds->EffectBoxes())
        enableLed(effect.box);
    for (QWidget *w : std::initializer_list<QWidget *>{Leds->fadeColorSelector, Leds->lblBrightness,
                                                       Leds->sLEDBrightness, Leds->lblSpeed, Leds->sLEDSPeed})
        enableLed(w);
}

void TFrameShifter::TimerTipsTimer()
{
    if (!Showing())
        return;
    lblTips->setText(ShifterTip(static_cast<int>(m_random.bounded(ShifterTipCount))));
    // The upper bound of bounded is exclusive, so the +1 lets the interval reach TipMaxMs.
    TimerTips->setInterval(static_cast<int>(m_random.bounded(TipMinMs, TipMaxMs + 1)));
}

void TFrameShifter::ShifterGridMouseMove(QPoint pos)
{
    // Shows x/y/grid size in the status panel.
    ShowStatusPanel2(QStringLiteral("%1/%2/%3").arg(pos.x()).arg(pos.y()).arg(m_gridSize));
}

void TFrameShifter::chkTrailsClick()
{
    ShifterGrid->ClearTrails();
}

void TFrameShifter::ShowNoDevice()
{
    // What the last reports left for the repaint is not shown any more.
    m_live.Reset();
    // After the reset, the shown sequence matches the current one, so TakeIfNewer returns nothing
    // until a new report is stored.
    m_liveShown = m_live.Sequence();
    m_pos.Reset();
    m_posShown = m_pos.Sequence();
    for (QLabel *label : {ShifterX, ShifterY, GridX, GridY, ASXmin, ASXmax, ASYmin, ASYmax})
        label->setText(IntToCaption(0));
    for (TGateState &gate : m_gates)
        gate.rawLabel->setText(IntToCaption(0));
    shifterFWVersion->setText(QStringLiteral("0.0.0.0"));
    for (QLabel *gear : lblGear)
        HighlightGear(gear, false);
    HighlightGear(lblGear11, false);
    HighlightGear(lblGear12, false);
    m_gear11Lit = false;
    // The lever is nowhere: the offline cursor in the corner, as before any device.
    m_curPosOnGrid = QPoint(0, 0);
    ShifterOnline->hide();
    // With trails on, the offline cursor stays hidden, as the monitor timer keeps it.
    if (!chkTrails->isChecked()) {
        ShifterOffline->move(m_curPosOnGrid);
        ShifterOffline->show();
    }
}
