/*
 * Runs the shifter diagnosis as a state machine driven by a timer. A click checks read/write
 * access and starts counting live reports (DataOut). Later ticks judge that count, then send
 * version requests one gap apart while replies are counted (DataInSending), wait for those replies
 * (DataInWaiting), report and end. The state is m_diagState, the two counters, the sent count and
 * timestamps from m_diagClock. The page's report handlers mark the counters as live reports and
 * version replies arrive. While it runs, both the diagnosis and calibrate buttons are disabled, so
 * a diagnosis and a calibration never overlap.
 */
#include "Pages/fShifterNew.h"

#include "Foundation/uLog.h"
#include "Pages/fShifterNewInternal.h"

#include <QPushButton>
#include <QTimer>

using namespace ShifterPageShared;

namespace {

constexpr std::uint32_t DiagPassColor = 0x008000; // dark green, 0x00BBGGRR

} // namespace

// ---- diagnosis -----------------------------------------------------------------------------------

std::int64_t TFrameShifter::DiagNow() const
{
    // Every diagnosis timestamp comes from this one clock, so all the waits below compare values
    // of m_diagClock.
    return m_diagClock();
}

void TFrameShifter::DiagResult(const QString &caption, bool passed)
{
    // The caption goes out in silver, then the verdict as its own event with a CRLF ending, in
    // green for PASS and red for FAIL.
    PostLogEvent(LogLevel::Debug, caption, LogColorSilver, false, true);
    PostLogEvent(LogLevel::Debug, passed ? QStringLiteral("PASS\r\n") : QStringLiteral("FAIL\r\n"),
                 passed ? DiagPassColor : LogColorRed, true, true);
}

void TFrameShifter::btnShifterDiagClick()
{
    // A click while a calibration or a diagnosis runs is ignored, so one diagnosis never overlaps
    // another or a calibration.
    if (IsCalibrating() || IsDiagnosing())
        return;
    LogMsg(LogLevel::Debug, QStringLiteral("=====DIAG BEGIN====="), true);
    DiagRunning = true;
    btnShifterDiag->setEnabled(false);
    btnShifterCalibrate->setEnabled(false);

    const TJvHidDevicePtr dev = Device().HidDev();
    // The access check is judged at once, but a missing or unplugged device does not stop the
    // later stages from running.
    DiagResult(QStringLiteral("[DIAG]R/W Access - "), dev && dev->IsPluggedIn() && dev->HasReadWriteAccess());

    // HandleLiveReport marks m_diagDataOut for each decoded live report; DiagTick judges the count
    // once the wait ends.
    m_diagDataOut.Start();
    m_diagStartMs = DiagNow();
    m_diagState = TDiagState::DataOut;
    // From here DiagTick drives every stage, starting in DataOut.
    m_diagTimer->start();
}

bool TFrameShifter::SendDiagVersionRequest()
{
    // Each request counts its own reply: none is asked again. One that could not go out because
    // another device object's request of the id is out asks nothing, so it counts for nothing.
    const TCommandSpec &spec = Spec("RFWVer");
    if (Device().Probe(spec.ProfileID, spec.RequestType, ShifterObj, spec.RequestID, QStringLiteral("RFWVer"),
                       true) == TvDevice::TProbeSent::Busy) {
        // The start of a hold is recorded only on the first refusal, so a run of busy ticks logs
        // one message and the hold is timed from that first refusal.
        if (m_diagHeldSinceMs < 0) {
            m_diagHeldSinceMs = DiagNow();
            DebugLog(QStringLiteral("Shifter diagnosis: %1 held back while another device's request of the "
                                    "same id is out")
                         .arg(RequestIdentifier(QStringLiteral("RFWVer"), spec.RequestID)));
        }
        return false;
    }
    // This logs only if a hold was open; an ordinary send adds no message.
    DiagHoldEnds(QStringLiteral("sent"));
    ++m_diagSent;
    return true;
}

void TFrameShifter::DiagHoldEnds(const QString &how)
{
    // A negative start means no hold is open; -1 is the reset value set here and by DiagTick.
    if (m_diagHeldSinceMs < 0)
        return;
    const std::int64_t heldMs = DiagNow() - m_diagHeldSinceMs;
    m_diagHeldSinceMs = -1;
    DebugLog(QStringLiteral("Shifter diagnosis: %1 %2 after %3 ms held back")
                 .arg(RequestIdentifier(QStringLiteral("RFWVer"), Spec("RFWVer").RequestID), how)
                 .arg(heldMs));
}

void TFrameShifter::DiagDataInResult()
{
    const QString caption = QStringLiteral("[DIAG]DataIn - ");
    // notSent counts the slots still unsent when the send limit ran out.
    const int notSent = TDiagCounter::Slots - m_diagSent;
    // With every request sent, the plain PASS/FAIL line applies.
    if (notSent == 0) {
        DiagResult(caption, m_diagDataIn.Passed());
        return;
    }
    // Only what the replies to the requests sent decide is reported as a result.
    const int came = m_diagDataIn.Marked();
    const bool passed = m_diagDataIn.Passed();
    // FAIL only if the result could not exceed PassAbove even had every unsent request been
    // answered. For example, with 3 replies and 2 unsent, 5 is compared: FAIL when 5 <= PassAbove,
    // otherwise NOT ASKED, because the unsent two could have changed the result.
    const bool failed = !passed && came + notSent <= TDiagCounter::PassAbove;
    const QString result = passed   ? QStringLiteral("PASS")
                           : failed ? QStringLiteral("FAIL")
                                    : QStringLiteral("NOT ASKED");
    // Silver marks the undecided case; the line also gives the sent, reply and unsent counts.
    PostLogEvent(LogLevel::Debug, caption, LogColorSilver, false, true);
    PostLogEvent(LogLevel::Debug,
                 QStringLiteral("%1: %2 of %3 version requests sent, %4 %5 came; %6 not sent while another "
                                "device's request of the same id was out\r\n")
                     .arg(result)
                     .arg(m_diagSent)
                     .arg(TDiagCounter::Slots)
                     .arg(came)
                     .arg(came == 1 ? QStringLiteral("reply") : QStringLiteral("replies"))
                     .arg(notSent),
                 passed   ? DiagPassColor
                 : failed ? LogColorRed
                          : LogColorSilver,
                 true, true);
}

void TFrameShifter::DiagTick()
{
    // Read once, so every state in this tick compares against the same instant.
    const std::int64_t now = DiagNow();
    switch (m_diagState) {
    case TDiagState::Idle:
        // An Idle tick only stops a timer that was left running.
        m_diagTimer->stop();
        return;
    case TDiagState::DataOut:
        // The stage waits up to DiagWaitMs only while Count() is above zero; at zero it ends on
        // the first tick.
        if (m_diagDataOut.Count() > 0 && now - m_diagStartMs < DiagWaitMs)
            return;
        m_diagDataOut.Stop();
        DiagResult(QStringLiteral("[DIAG]DataOut - "), m_diagDataOut.Passed());
        // Set up for DataIn: the sent count and the hold are reset, and the next send is due now,
        // so the first request goes out on this same tick through the fallthrough.
        m_diagDataIn.Start();
        m_diagSent = 0;
        m_diagHeldSinceMs = -1;
        m_diagInStartMs = now;
        m_diagNextSendMs = now;
        m_diagState = TDiagState::DataInSending;
        [[fallthrough]];
    case TDiagState::DataInSending:
        if (now < m_diagNextSendMs)
            return;
        // Once Slots requests are out, the stage moves on to waiting for replies.
        if (m_diagSent < TDiagCounter::Slots) {
            if (SendDiagVersionRequest()) {
                m_diagNextSendMs = now + DiagRequestGapMs;
                return;
            }
            // Not sent: tried again at the next tick, as long as the diagnosis may wait for it.
            if (now - m_diagInStartMs < DiagSendLimitMs)
                return;
            DiagHoldEnds(QStringLiteral("no longer tried"));
        }
        // m_diagStartMs is reused here as the start of the reply wait.
        m_diagStartMs = now;
        m_diagState = TDiagState::DataInWaiting;
        return;
    case TDiagState::DataInWaiting:
        // Waiting ends when a reply has come for each sent request, when Count() is zero, or when
        // DiagWaitMs has passed, whichever comes first.
        if (m_diagDataIn.Marked() < m_diagSent && m_diagDataIn.Count() > 0 &&
            now - m_diagStartMs < DiagWaitMs)
            return;
        m_diagDataIn.Stop();
        DiagDataInResult();
        EndDiagnosis();
        return;
    }
}

void TFrameShifter::EndDiagnosis()
{
    // The diagnosis button is always enabled again, but the calibrate button only if GateOpen
    // allows it.
    m_diagTimer->stop();
    m_diagState = TDiagState::Idle;
    LogMsg(LogLevel::Debug, QStringLiteral("======DIAG END======"), true);
    DiagRunning = false;
    btnShifterDiag->setEnabled(true);
    btnShifterCalibrate->setEnabled(GateOpen(btnShifterCalibrate));
}
