/*
 * Builds the shifter configuration from the page's controls and sends the write, reload and
 * factory-reset commands, along with the Save, Refresh, Factory Reset and stats-selector handlers.
 * ReadShifterConfig gathers the record. WriteShifterConfig sends it, puts the selector back to
 * index 0 and acks the position reply, which ends the position stream. The selector handler starts
 * or ends that same stream.
 */
#include "Pages/fShifterNew.h"

#include "Foundation/uBrimJson.h"
#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"
#include "Pages/fLedPanel.h"
#include "Pages/fShifterNewInternal.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>

using namespace ShifterGeometry;
using namespace ShifterPageShared;

// ---- commands ------------------------------------------------------------------------------------

TShifterConfig TFrameShifter::ReadShifterConfig() const
{
    TShifterConfig rec;
    const int type = ShifterTypeIndex();
    rec.Mode = static_cast<std::uint8_t>(type);
    for (TGate g : {TGate::X1, TGate::X2, TGate::X3, TGate::Y1, TGate::Y2}) {
        const TGateState &gate = m_gates[static_cast<std::size_t>(g)];
        std::uint16_t value = 0;
        // A gate hidden for this type is written as 0. A moved gate is converted from its pixel
        // position; an unmoved one keeps its raw value, so Refresh then Save is exact.
        if (GateVisible(type, g))
            value = gate.moved ? GridToRaw(gate.line->Position(), m_gridSize) : gate.raw;
        switch (g) {
        case TGate::X1:
            rec.X1 = value;
            break;
        case TGate::X2:
            rec.X2 = value;
            break;
        case TGate::X3:
            rec.X3 = value;
            break;
        case TGate::Y1:
            rec.Y1 = value;
            break;
        case TGate::Y2:
            rec.Y2 = value;
            break;
        }
    }
    rec.EnableLED = Leds->EnableLED();
    rec.LEDEffects = Leds->LedEffectsMask();
    rec.AnalogMode = chkAnalogMode->isChecked();
    // A combo with nothing selected reports -1, which is written as 0.
    rec.InversionMode = static_cast<std::uint8_t>(std::max(0, comboInversionMode->currentIndex()));
    rec.FilterFactor = static_cast<std::uint8_t>(FilterFactor->value());
    rec.FadeColor = static_cast<std::int32_t>(Leds->FadeColor());
    rec.LEDBrightness = Leds->LedBrightness();
    rec.LEDSpeed = Leds->LedSpeed();
    return rec; // the sensor ranges and ModeChanged stay 0
}

void TFrameShifter::WriteShifterConfig()
{
    const TShifterConfig rec = ReadShifterConfig();
    LogMsg(LogLevel::Debug, QStringLiteral("[SaveShifter]") + Trec4Json<TShifterConfig>::Rec2J(rec), false);
    SendWrite(TCmdDevice::Shifter, "WShifterConf", rec);
    {
        const QSignalBlocker block(comboDebugStat);
        // Blocked so comboDebugStatChange does not run; the Ack below ends the stream instead.
        comboDebugStat->setCurrentIndex(0);
    }
    Device().Ack(ShifterReply::PositionId, ShifterObj);
}

void TFrameShifter::ReloadShifter()
{
    Device().Send(BuildFromSpec(Spec("AReload")), QStringLiteral("AReload"), false);
}

void TFrameShifter::FactoryResetShifter()
{
    // Ends a stream kept for the placement, so no automatic placement writes over the reset
    // device.
    CancelAutoGrid(true);
    // The user is told only once the device has the frame. The writer thread reports back; the page
    // may be gone by then.
    Device().Send(
        BuildFromSpec(Spec("AFactoryReset")), QStringLiteral("AFactoryReset"), false,
        [page = QPointer<TFrameShifter>(this)](bool written) {
            // If the frame was never written, the user is not told anything.
            if (!written)
                return;
            // The callback runs on the writer thread, so the dialog is queued to the main thread;
            // the QPointer is null there if the page has been destroyed.
            QueueOnMainThread([page] {
                if (page)
                    page->m_infoDialog(
                        QStringLiteral("Device has been reset. Please re-plug and do calibration again."), 0,
                        0, true);
            });
        });
}

void TFrameShifter::btnShifterSaveClick()
{
    // False: WriteShifterConfig acks the position stream itself.
    CancelAutoGrid(false);
    WriteShifterConfig();
}

void TFrameShifter::btnShifterRefreshClick()
{
    // A refresh is ignored while a calibration runs.
    if (!Device().Calibrating.load())
        RefreshShifter(false);
}

void TFrameShifter::btnFactoryResetClick()
{
    FactoryResetShifter();
    RefreshShifter(false);
}

void TFrameShifter::comboDebugStatChange()
{
    TvDevice &dev = Device();
    if (comboDebugStat->currentIndex() == 0) {
        dev.Ack(ShifterReply::PositionId, ShifterObj);
        // A stream the user ends is no longer kept for the placement.
        m_streamKeptForPlacement = false;
    } else {
        const TCommandSpec &spec = Spec("RShifterPos");
        dev.Recv(spec.ProfileID, spec.RequestType, ShifterObj, spec.RequestID, QStringLiteral("RShifterPos"));
    }
}
