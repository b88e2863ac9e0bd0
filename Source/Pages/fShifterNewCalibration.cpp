/*
 * Handles dragging of the gate lines and the calibration cycle of the Shifter page. A drag records
 * the mouse and line start in BeginLineDrag, moves the line along its one axis on each
 * LineDragMove (ClampGate keeps it on the grid and among the other gates), and stops in
 * EndLineDrag. The first Calibrate click sets dev.Calibrating, disables the configuration
 * controls, turns the position stream on and sends "ACalibrate". The second click goes through
 * FinishCalibration, which sends "ACalibrateFin" and arms the automatic placement.
 * PlaceGatesAutomatically then places the lines from a position shown after Finish and writes the
 * configuration; CancelCalibration and CancelAutoGrid undo this state.
 */
#include "Pages/fShifterNew.h"

#include "Foundation/uLog.h"
#include "Foundation/uWakeTimer.h"
#include "Pages/fShifterNewInternal.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

using namespace ShifterGeometry;
using namespace ShifterPageShared;

namespace {

const QString CalibrationText = QStringLiteral(
    "Please follow the below instruction to calibrate your shifter.\r\n"
    "Step 1: Click on Calibrate button (it will turn into Finish)\r\n"
    "Step 2: Switch your shifter to the top-most, left-most, bottom-most, right-most positions "
    "(do it several times to ensure min and max positions can be found)\r\n"
    "Step 3: Click Finish when you're done\r\n"
    "Step 4: Adjust the gridlines to correct all gear positions.\r\n"
    "Step 5: Click Save to persist calibrated information to ROM");

} // namespace

// ---- dragging ------------------------------------------------------------------------------------

void TFrameShifter::BeginLineDrag(TGate gate, QPointF globalPos)
{
    FDragging = true;
    FMouseDownLocation = globalPos;
    const TGateLine *line = Gate(gate).line;
    // The line's top-left at mouse-down is the base. Each move adds the whole offset from the
    // mouse-down point, not the last step, so rounding never accumulates.
    FLineStartingLocation = QPoint(line->x(), line->y());
}

void TFrameShifter::LineDragMove(TGate gate, QPointF globalPos)
{
    if (!FDragging)
        return;
    const QPointF delta = globalPos - FMouseDownLocation;
    const bool vertical = Gate(gate).line->Orientation() == Qt::Vertical;
    // A vertical line moves only horizontally and a horizontal one only vertically; the other
    // component of the offset is dropped. For example, a vertical line starting at x 100 with
    // delta (12.7, -40) is proposed at 112.
    const int proposed = vertical ? FLineStartingLocation.x() + static_cast<int>(delta.x())
                                  : FLineStartingLocation.y() + static_cast<int>(delta.y());
    // A dragged gate is marked moved, so a save writes its pixel position converted back to raw
    // instead of the stored raw value.
    MoveGate(gate, ClampGate(gate, proposed, Gates(), ShifterGrid->width(), ShifterGrid->height()), true);
}

void TFrameShifter::EndLineDrag()
{
    FDragging = false;
}

// ---- calibration ---------------------------------------------------------------------------------

void TFrameShifter::SetCalibrationControlsEnabled(bool enabled)
{
    // Each control also needs its gate open, so enabling here never overrides GateOpen.
    for (QWidget *w : std::initializer_list<QWidget *>{btnShifterSave, comboDebugStat, btnFactoryReset,
                                                       comboInversionMode})
        w->setEnabled(enabled && GateOpen(w));
}

void TFrameShifter::btnShifterCalibrateClick()
{
    TvDevice &dev = Device();
    const TCommandSpec &posSpec = Spec("RShifterPos");
    // The first click starts a calibration; a click while Calibrating is set finishes it.
    if (!dev.Calibrating.load()) {
        dev.Calibrating = true;
        m_autoGridPending = false;
        m_streamKeptForPlacement = false;
        // Kept so FinishCalibration can restore the stats selection after it is forced to index 1
        // below.
        m_rememberedStatIndex = comboDebugStat->currentIndex();
        // CancelCalibration uses this to tell whether the shifter that went away is the one being
        // calibrated.
        m_calibDev = dev.HidDev();
        btnShifterCalibrate->setText(QStringLiteral("Finish"));
        m_infoDialog(CalibrationText, 80, 75, true);
        // The shifter may have gone while the dialog was open, which finished the calibration.
        if (!dev.Calibrating.load())
            return;
        SetCalibrationControlsEnabled(false);
        {
            // The blocker keeps comboDebugStatChange from running, so the position request is sent
            // explicitly below, only once.
            const QSignalBlocker block(comboDebugStat);
            comboDebugStat->setCurrentIndex(1);
        }
        // A refresh's position reply still outstanding would otherwise end the stream at once.
        dev.RequestQ.SetValue(LoadPosOnce, QStringLiteral("0"));
        // FinishCalibration removes this id again in every case.
        dev.Requests.Add(ShifterReply::PositionId);
        dev.Send(BuildFromSpec(Spec("ACalibrate")), QStringLiteral("ACalibrate"), false);
        dev.Recv(posSpec.ProfileID, posSpec.RequestType, ShifterObj, posSpec.RequestID,
                 QStringLiteral("RShifterPos"));
        return;
    }

    FinishCalibration(true);
}

void TFrameShifter::FinishCalibration(bool tellDevice)
{
    TvDevice &dev = Device();
    const TCommandSpec &posSpec = Spec("RShifterPos");
    // Cleared first, so IsCalibrating reads false in the calls that follow.
    dev.Calibrating = false;
    btnShifterCalibrate->setText(QStringLiteral("Calibrate"));
    // Calibrate stays disabled while a diagnosis runs.
    btnShifterCalibrate->setEnabled(!IsDiagnosing() && GateOpen(btnShifterCalibrate));
    {
        const QSignalBlocker block(comboDebugStat);
        comboDebugStat->setCurrentIndex(m_rememberedStatIndex);
    }
    SetCalibrationControlsEnabled(true);
    dev.Requests.Remove(ShifterReply::PositionId);
    // The shifter is gone: no "ACalibrateFin" frame and no placement, only the buttons recomputed
    // from whether a device is still held.
    if (!tellDevice) {
        EnableDeviceActions(DeviceHeld());
        return;
    }
    dev.Send(BuildFromSpec(Spec("ACalibrateFin")), QStringLiteral("ACalibrateFin"), false);
    m_autoGridPending = true;
    // PlaceGatesAutomatically needs m_posShown above this. If the sequence is 57 at Finish, a
    // position shown at 57 is skipped and the one at 58 is used.
    m_posAtFinish = m_pos.Sequence();
    // Index 0 means no stats were selected before calibrating: the stream stays on only for the
    // placement and is ended after it. Otherwise the user's stream is asked for again.
    if (m_rememberedStatIndex == 0) {
        // The placement needs the lever's current position: the stream ends once it is done.
        m_streamKeptForPlacement = true;
    } else {
        dev.Recv(posSpec.ProfileID, posSpec.RequestType, ShifterObj, posSpec.RequestID,
                 QStringLiteral("RShifterPos"));
    }
}

void TFrameShifter::PlaceGatesAutomatically()
{
    // Only from a position reported after Finish.
    if (m_posShown <= m_posAtFinish)
        return;
    const int g = m_gridSize;
    const QPoint pos = m_curPosOnGrid;
    // With no result the placement stays pending, and a later call can try again.
    const auto gates = AutoGatePlacement(g, pos, ShifterOnline->width(), ShifterOnline->height());
    if (!gates)
        return;
    // All five gates are marked moved, so the write below converts them from pixels.
    for (TGate gate : {TGate::X1, TGate::X2, TGate::X3, TGate::Y1, TGate::Y2})
        MoveGate(gate, (*gates)[gate], true);
    LogMsg(LogLevel::Debug, QStringLiteral("ShifterPosOnGrid: %1/%2 ").arg(pos.x()).arg(pos.y()), false);
    LogMsg(LogLevel::Debug, QStringLiteral("Grid Size: ") + QString::number(g), false);
    LogMsg(LogLevel::Debug,
           QStringLiteral("X1: %1, X2: %2, X3: %3 ").arg(gates->X1).arg(gates->X2).arg(gates->X3), false);
    m_autoGridPending = false;
    m_streamKeptForPlacement = false;
    m_calibDev.reset();
    // The flags are cleared first, so nothing pending is left once the configuration is written.
    WriteShifterConfig(); // ends the position stream
}

void TFrameShifter::CancelAutoGrid(bool endStream)
{
    m_autoGridPending = false;
    // While calibrating, m_calibDev is still needed for CancelCalibration.
    if (!IsCalibrating())
        m_calibDev.reset();
    // The stream is ended only when it was kept for the placement and the caller asks for it; a
    // save passes false because WriteShifterConfig acks it itself.
    if (m_streamKeptForPlacement && endStream)
        Device().Ack(ShifterReply::PositionId, ShifterObj);
    m_streamKeptForPlacement = false;
}

void TFrameShifter::CancelCalibration()
{
    // Only the shifter the calibration (or the placement after it) runs on.
    if (!m_calibDev || m_calibDev->IsPluggedIn())
        return;
    // A placement still pending after Finish skips this and is only cancelled below.
    if (IsCalibrating()) {
        LogMsg(LogLevel::Info, QStringLiteral("Shifter calibration canceled."), true);
        // False: the device is gone, so no frame is sent and no placement follows.
        FinishCalibration(false);
    }
    // The device is gone: nothing to stop, only nothing more to place.
    CancelAutoGrid(false);
}

void TFrameShifter::EnableDeviceActions(bool held)
{
    TDevicePage::EnableDeviceActions(held);
    btnShifterRefresh->setEnabled(held);
    if (!held) {
        for (QWidget *w :
             std::initializer_list<QWidget *>{btnShifterCalibrate, btnShifterSave, comboDebugStat,
                                              btnFactoryReset, comboInversionMode, btnShifterDiag})
            w->setEnabled(false);
        return;
    }
    // With a device the same rules as the main window's device monitor.
    const bool busy = IsCalibrating() || IsDiagnosing();
    if (!busy) {
        for (QWidget *w :
             std::initializer_list<QWidget *>{btnShifterCalibrate, btnShifterSave, comboDebugStat})
            w->setEnabled(GateOpen(w));
        // Inversion mode stays disabled when the type is SequentialX1.
        comboInversionMode->setEnabled(ShifterTypeIndex() != ShifterMode::SequentialX1 &&
                                       GateOpen(comboInversionMode));
    }
    // Factory reset and diagnosis depend only on nothing else running, not on a gate.
    btnFactoryReset->setEnabled(!busy);
    btnShifterDiag->setEnabled(!busy);
    // The monitor idles while no shifter is held; it sets the LED controls and the cursor, so a
    // shifter held again or a record read wakes it.
    if (TimerShifterMon)
        TimerShifterMon->Wake();
}
