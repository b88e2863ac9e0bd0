#pragma once

#include "Devices/uLiveState.h"
#include "Devices/uShifter.h"
#include "Foundation/uEventBus.h"
#include "Pages/uDevicePage.h"
#include "Pages/uShifterGrid.h"

#include <QElapsedTimer>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QRandomGenerator>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimer;
class TWakeTimer;
class TLedPanel;

// The "Shifter" page: picks a shifter (its own USB device, or one behind a wheel base), shows its
// firmware, configuration, lever position and gears, calibrates it on a grid of five draggable gate
// lines (placed automatically after a calibration once the lever rests in neutral), writes the
// configuration back, reloads and factory-resets it, and runs a three-part diagnosis.
class TFrameShifter : public TDevicePage
{
    Q_OBJECT

public:
    static constexpr int PageTag = PageTags::Shifter;
    static constexpr int MonitorMs = 20;
    static constexpr int FirstTipMs = 3000;
    static constexpr int TipMinMs = 3000;
    static constexpr int TipMaxMs = 7000;
    static constexpr int LogEveryMs = 60000;
    static constexpr int DiagWaitMs = 5000;
    static constexpr int DiagRequestGapMs = 500;
    // A version request not sent because another device object's request of the id is out on the
    // device is tried again at each tick, until this long after the first one was due.
    static constexpr int DiagSendLimitMs = TDiagCounter::Slots * DiagRequestGapMs + DiagWaitMs;
    static constexpr int DiagTickMs = 20;
    static constexpr int GearLabelSize = 30;
    static constexpr int GearBadgeSize = 36;

    enum class TDiagState { Idle, DataOut, DataInSending, DataInWaiting };

    explicit TFrameShifter(QWidget *parent = nullptr);
    ~TFrameShifter() override;

    // -- the form
    QComboBox *ShifterSelector = nullptr;
    QLabel *shifterVIDPID = nullptr;
    QGroupBox *GroupOptions = nullptr;
    QCheckBox *chkTrails = nullptr;
    QCheckBox *chkAnalogMode = nullptr;
    QLabel *lblInversionMode = nullptr;
    QComboBox *comboInversionMode = nullptr;
    QLabel *lblFilterFactor = nullptr;
    QSpinBox *FilterFactor = nullptr;
    QWidget *LedGroup = nullptr;
    TLedPanel *Leds = nullptr;
    QGroupBox *GroupStats = nullptr;
    QComboBox *comboDebugStat = nullptr;
    QLabel *shifterFWVersion = nullptr;
    QLabel *ShifterX = nullptr;
    QLabel *ShifterY = nullptr;
    QLabel *shifterX1 = nullptr;
    QLabel *shifterX2 = nullptr;
    QLabel *shifterX3 = nullptr;
    QLabel *shifterY1 = nullptr;
    QLabel *shifterY2 = nullptr;
    QLabel *GridX = nullptr;
    QLabel *GridY = nullptr;
    QLabel *gridX1 = nullptr;
    QLabel *gridX2 = nullptr;
    QLabel *gridX3 = nullptr;
    QLabel *gridY1 = nullptr;
    QLabel *gridY2 = nullptr;
    QLabel *ASXmin = nullptr;
    QLabel *ASXmax = nullptr;
    QLabel *ASYmin = nullptr;
    QLabel *ASYmax = nullptr;
    QGroupBox *GroupTips = nullptr;
    QLabel *lblTips = nullptr;
    QPushButton *btnShifterRefresh = nullptr;
    QPushButton *btnShifterSave = nullptr;
    QPushButton *btnShifterDiag = nullptr;
    QPushButton *btnFactoryReset = nullptr;
    QGroupBox *GroupGrid = nullptr;
    TShifterGrid *ShifterGrid = nullptr;
    TGateLine *X1 = nullptr;
    TGateLine *X2 = nullptr;
    TGateLine *X3 = nullptr;
    TGateLine *Y1 = nullptr;
    TGateLine *Y2 = nullptr;
    std::array<QLabel *, 8> lblGear{}; // lblGear1 .. lblGear8
    QLabel *lblGear11 = nullptr;
    QLabel *lblGear12 = nullptr;
    QLabel *bg11 = nullptr;
    QLabel *bg12 = nullptr;
    QLabel *ShifterOnline = nullptr;
    QLabel *ShifterOffline = nullptr;
    QComboBox *ShifterType = nullptr;
    QPushButton *btnShifterCalibrate = nullptr;
    TWakeTimer *TimerShifterMon = nullptr;
    QTimer *TimerTips = nullptr;

    // -- selection and requests (GUI thread)
    void SelectShifter(bool autoPick) { SelectDevice(autoPick); }
    void SelectDevice(bool autoPick) override;
    void RefreshShifter(bool Silent) { RefreshDevice(Silent); }
    void RefreshDevice(bool Silent) override;

    // -- showing (GUI thread)
    void ShowShifterConfig(const TShifterConfig &config);
    void ShowShifterPosition(const TShifterPosReport &report);
    void SetButtonState(std::uint16_t buttons);
    void HighlightGear(QLabel *label, bool on);
    void UpdateOptionsEnabled();
    void TimerShifterMonTimer();
    void TimerTipsTimer();
    void ShifterGridMouseMove(QPoint pos);
    void chkTrailsClick();

    // -- commands (GUI thread)
    TShifterConfig ReadShifterConfig() const;
    void WriteShifterConfig();
    void ReloadShifter();
    void FactoryResetShifter();
    void btnShifterSaveClick();
    void btnShifterRefreshClick();
    void btnFactoryResetClick();
    void comboDebugStatChange();
    void btnShifterCalibrateClick();
    void btnShifterDiagClick();
    // The main window's answer to a removal of a shifter: a calibration whose shifter went away
    // goes back to idle, logged as canceled, and no automatic placement follows; nothing is sent.
    void CancelCalibration();
    // A shifter whose firmware the page refused is still plugged in (it is not held).
    bool RefusedShifterPluggedIn() const;

    // -- dragging the gate lines (GUI thread)
    void BeginLineDrag(ShifterGeometry::TGate gate, QPointF globalPos);
    void LineDragMove(ShifterGeometry::TGate gate, QPointF globalPos);
    void EndLineDrag();

    // -- state the main window and tests read
    // A calibration runs: the device monitor leaves the calibration controls alone meanwhile.
    bool IsCalibrating() const;
    // A diagnosis runs: Calibrate stays disabled meanwhile.
    bool IsDiagnosing() const { return m_diagState != TDiagState::Idle; }
    bool AutoGridPending() const { return m_autoGridPending; }
    int GridSize() const { return m_gridSize; }
    QPoint ShifterCurPosOnGrid() const { return m_curPosOnGrid; }
    ShifterGeometry::TGates Gates() const;
    std::uint8_t LastShifterMode() const { return m_lastShifterMode.load(); }
    TDiagState DiagState() const { return m_diagState; }
    const TDiagCounter &DiagDataOut() const { return m_diagDataOut; }
    const TDiagCounter &DiagDataIn() const { return m_diagDataIn; }

    // -- the main window's hooks
    // The program's suspended flag: while it is set every report is dropped.
    void SetSuspendedFlag(const std::atomic<bool> *suspended) { m_suspended = suspended; }
    // 0 dark: the lines take the tool-tip background colour; 1 light: red.
    void SetTheme(int theme);

    // -- seams for tests
    using TInfoDialog = std::function<void(const QString &text, int hOffset, int wOffset, bool alignLeft)>;
    void SetInfoDialog(TInfoDialog dialog) { m_infoDialog = std::move(dialog); }
    using TClock = std::function<std::int64_t()>;
    void SetDiagClock(TClock clock) { m_diagClock = std::move(clock); }
    void SetRandomSeed(quint32 seed) { m_random.seed(seed); }
    // One step of the diagnosis (its timer calls it).
    void DiagTick();

    // Handler thread: the device object's report handler.
    void HandleShifterReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                             std::uint16_t Size);

protected:
    void HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data) override;
    void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                     std::span<const std::uint8_t> data) override;
    void RepaintLive() override;
    void ShowNoDevice() override;
    void EnableDeviceActions(bool held) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // A gate line: its widget, the raw device value last shown and whether the user or the
    // automatic placement moved it since (an unmoved line is written back with its raw value, so
    // Refresh then Save never drifts by the pixel rounding).
    struct TGateState
    {
        TGateLine *line = nullptr;
        QLabel *rawLabel = nullptr;
        QLabel *gridLabel = nullptr;
        std::uint16_t raw = 0;
        bool moved = false;
    };

    void CreateForm();
    void ConnectForm();
    TGateState &Gate(ShifterGeometry::TGate g);
    void MoveGate(ShifterGeometry::TGate g, int position, bool moved);
    void PlaceGatesAutomatically();
    // ShowShifterConfig's two halves: the controls (GUI thread; false while calibrating) and the
    // position request after a change of mode (any thread).
    bool ShowConfigControls(const TShifterConfig &config);
    void AskPositionOnModeChange(std::uint8_t mode);
    void ShowVersion(const TVersionReport &version);
    void RefuseFirmware(int selectorIndex);
    void LogLiveReport(const TShifterReport &report);
    void SetCalibrationControlsEnabled(bool enabled);
    // No automatic placement any more; endStream: the stream kept on for it is ended too.
    void CancelAutoGrid(bool endStream);
    // Back to idle; tellDevice: "ACalibrateFin" goes out and the automatic placement follows.
    void FinishCalibration(bool tellDevice);
    void DiagResult(const QString &caption, bool passed);
    // The data-in result: PASS or FAIL as the replies decide it, or why some requests were not sent.
    void DiagDataInResult();
    // False when the request was not sent: the id is busy, and it is tried again.
    bool SendDiagVersionRequest();
    // The version request held back goes (sent, or no longer tried): one debug line.
    void DiagHoldEnds(const QString &how);
    void EndDiagnosis();
    std::int64_t DiagNow() const;
    bool Suspended() const;
    int ShifterTypeIndex() const;

    std::array<TGateState, 5> m_gates{};
    int m_gridSize = ShifterGeometry::DefaultGridSize;
    QPoint m_curPosOnGrid{0, 0};
    std::atomic<std::uint8_t> m_lastShifterMode{0};
    // The shifters refused for their firmware (GUI thread).
    std::vector<std::weak_ptr<TJvHidDevice>> m_refused;
    QPixmap m_cursorOnline;
    QPixmap m_cursorOffline;

    // Live state and positions, stored on the device threads, shown by RepaintLive.
    TLiveState<TShifterReport> m_live;
    std::uint64_t m_liveShown = 0;
    TLiveState<TShifterPosReport> m_pos;
    std::uint64_t m_posShown = 0;
    QElapsedTimer m_stopwatch; // the "[Shifter]" log line at most once a minute
    bool m_gear11Lit = false;

    // Dragging.
    bool FDragging = false;
    QPointF FMouseDownLocation;
    QPoint FLineStartingLocation;

    // Calibration.
    bool m_autoGridPending = false;
    // The stream was left on after Finish for the placement (the selector said "Select Report").
    bool m_streamKeptForPlacement = false;
    // Positions shown since Finish: the placement waits for one, so it never uses a stale one.
    std::uint64_t m_posAtFinish = 0;
    int m_rememberedStatIndex = 0;
    TJvHidDevicePtr m_calibDev;

    // Diagnosis.
    TDiagCounter m_diagDataOut;
    TDiagCounter m_diagDataIn;
    TDiagState m_diagState = TDiagState::Idle;
    QTimer *m_diagTimer = nullptr;
    std::int64_t m_diagStartMs = 0;
    std::int64_t m_diagNextSendMs = 0;
    std::int64_t m_diagInStartMs = 0;
    int m_diagSent = 0; // version requests that went out (or failed to be written)
    // Since when the next version request has been held back (-1: it is not): the debug log says
    // once when a hold begins and once when it ends, not at every tick.
    std::int64_t m_diagHeldSinceMs = -1;
    TClock m_diagClock;

    TInfoDialog m_infoDialog;
    QRandomGenerator m_random{QRandomGenerator::securelySeeded()};
    std::atomic<const std::atomic<bool> *> m_suspended{nullptr};
};
