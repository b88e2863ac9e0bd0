#pragma once

#include "Devices/uLiveState.h"
#include "Foundation/uRecordFields.h"
#include "Pages/uDevicePage.h"

#include <QAbstractButton>
#include <QColor>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

inline constexpr int MotionActuators = 9;

// The motion platform's configuration, the payload of "WMotionConf" and of reply kind 1.
//   0 ActuatorCount | 1 StrokeStep[9] | 10 StrokeLength[9] u16 | 28 PPR u32 | 32 DeadZone (%)
//   33 PulseFrequency (list index) | 34 ActuatorType | 35 CutoffFrequency | 36 MaxPulsePerLoop u32
struct TMotionDevConfig
{
    static constexpr std::size_t Size = 40;

    std::uint8_t ActuatorCount = 0;
    std::array<std::uint8_t, MotionActuators> StrokeStep{};
    std::array<std::uint16_t, MotionActuators> StrokeLength{};
    std::uint32_t PPR = 0;
    std::uint8_t DeadZone = 0;
    std::uint8_t PulseFrequency = 0;
    std::uint8_t ActuatorType = 0;
    std::uint8_t CutoffFrequency = 0;
    std::uint32_t MaxPulsePerLoop = 0;

    static std::optional<TMotionDevConfig> Decode(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, Size> Encode() const;

    bool operator==(const TMotionDevConfig &) const = default;
};
BRIM_RECORD(TMotionDevConfig, BRIM_F(ActuatorCount), BRIM_F(StrokeStep), BRIM_F(StrokeLength), BRIM_F(PPR),
            BRIM_F(DeadZone), BRIM_F(PulseFrequency), BRIM_F(ActuatorType), BRIM_F(CutoffFrequency),
            BRIM_F(MaxPulsePerLoop))
static_assert(PayloadSizeOf<TMotionDevConfig> == TMotionDevConfig::Size);

// The belt tensioner's configuration, the payload of "WTensionConf" and of reply kind 2.
struct TBeltTensionConfig
{
    static constexpr std::size_t Size = 8;

    bool BeltTensionerEnable = false;
    std::uint8_t BeltTensionerMode = 0;
    std::uint8_t BeltTensionerCount = 0;
    std::uint8_t BeltFrequency = 0;
    std::uint8_t MinTorqueValue = 0;
    std::uint8_t MaxTorqueValue = 0;
    std::uint8_t CutoffFrequency = 0;
    std::uint8_t MotionPlatformType = 0;

    static std::optional<TBeltTensionConfig> Decode(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, Size> Encode() const;

    bool operator==(const TBeltTensionConfig &) const = default;
};
BRIM_RECORD(TBeltTensionConfig, BRIM_F(BeltTensionerEnable), BRIM_F(BeltTensionerMode),
            BRIM_F(BeltTensionerCount), BRIM_F(BeltFrequency), BRIM_F(MinTorqueValue), BRIM_F(MaxTorqueValue),
            BRIM_F(CutoffFrequency), BRIM_F(MotionPlatformType))
static_assert(PayloadSizeOf<TBeltTensionConfig> == TBeltTensionConfig::Size);

// Input report 1 of the platform: 0 MaxPulse[9] u32 | 36 ActuatorStates[9] | 45 PlatformStatus
// | 46 PlatformOnline. Bytes after 46 are not read.
struct TMotionStatusReport
{
    static constexpr std::size_t Size = 47;

    std::array<std::uint32_t, MotionActuators> MaxPulse{};
    std::array<std::uint8_t, MotionActuators> ActuatorStates{};
    std::uint8_t PlatformStatus = 0;
    std::uint8_t PlatformOnline = 0;

    // Empty when the report is shorter than Size.
    static std::optional<TMotionStatusReport> Decode(std::span<const std::uint8_t> bytes);

    bool operator==(const TMotionStatusReport &) const = default;
};
BRIM_RECORD(TMotionStatusReport, BRIM_F(MaxPulse), BRIM_F(ActuatorStates), BRIM_F(PlatformStatus),
            BRIM_F(PlatformOnline))
static_assert(PayloadSizeOf<TMotionStatusReport> == TMotionStatusReport::Size);

namespace MotionStatus {
inline constexpr std::uint8_t Initializing = 0;
inline constexpr std::uint8_t Running = 5;
inline constexpr std::uint8_t Idling = 6;
inline constexpr std::uint8_t Parking = 7;
inline constexpr std::uint8_t Calibrating = 8;
inline constexpr std::uint8_t Park = 9;
// "INITIALIZING" ... "CENTERING" for 0..10, "UNKNOWN" for anything else.
QString Text(int status);
} // namespace MotionStatus

namespace ActuatorState {
inline constexpr int Unused = 0;
inline constexpr int NotReady = 1;
inline constexpr int Ready = 2;
} // namespace ActuatorState

// The lists of the page, in the order of their record values.
QStringList MotionPulseFrequencies();
QStringList MotionPlatformTypes();
QStringList BeltPwmFrequencies();

// A round actuator button: filled with its state's colour, its state as caption, and a border
// whose colour and width the selection blink changes.
class TActuatorButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit TActuatorButton(QWidget *parent = nullptr);

    QColor Fill() const { return m_fill; }
    void SetFill(const QColor &color);
    QColor BorderColor() const { return m_border; }
    int BorderWidth() const { return m_borderWidth; }
    // Width 2 for red (the blink's "on" phase), else 1.
    void SetBorder(const QColor &color);

    QSize sizeHint() const override { return {80, 80}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill;
    QColor m_border;
    int m_borderWidth = 1;
};

class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QTimer;
class TWakeTimer;
class QToolButton;
class TRangeSlider;

// The "Motion" page: configures a motion platform of up to nine actuators and its belt tensioner,
// shows the platform's status and each actuator's state live, and calibrates, runs, stops and
// parks it. The platform moves real machinery: while a device is held, "Stop" stays enabled
// whatever the last status said.
class TFrameMotion : public TDevicePage
{
    Q_OBJECT

public:
    static constexpr int PageTag = PageTags::Motion;
    static constexpr int MonitorMs = 300;
    static constexpr int BlinkMs = 500;
    static constexpr int SaveLockMs = 5000;
    static constexpr int HintMs = 3500;
    // A status older than this counts as unknown: the Run button then offers "Stop".
    static constexpr int StatusStaleMs = 2000;
    static constexpr int ActuatorTag0 = 1000;
    static constexpr std::uint8_t NoStatus = 255;

    struct TActuator
    {
        TActuatorButton *Button = nullptr;
        int State = -1; // the state shown; -1 before the first
        int BlinkPhase = 1;
        bool BlinkEnabled = false;
    };

    explicit TFrameMotion(QWidget *parent = nullptr);
    ~TFrameMotion() override;

    QComboBox *cMotionSelector = nullptr;
    QLabel *MotionVIDPID = nullptr;
    QComboBox *cNumActuators = nullptr;
    QComboBox *cActuatorType = nullptr;
    QComboBox *motionPulseFreq = nullptr;
    QSpinBox *eActuatorStep = nullptr;
    QToolButton *StepApply = nullptr;
    QSpinBox *eActuatorLength = nullptr;
    QToolButton *LengthApply = nullptr;
    QDoubleSpinBox *eMotionPPR = nullptr;
    QDoubleSpinBox *MaxPulsePerLoop = nullptr;
    TRangeSlider *MotionDz = nullptr;
    QSlider *sActuatorCutoffFrequency = nullptr;
    QLabel *lblMotionDeviceStatus = nullptr;
    QLabel *MotionOnline = nullptr;
    QPushButton *btnActuatorStatus = nullptr;
    QPushButton *btnApply0 = nullptr;
    QGroupBox *gActuators = nullptr;
    std::array<QLabel *, MotionActuators> ActuatorLabels{}; // lblA0..lblA8
    QToolButton *EsImage1 = nullptr;
    QPushButton *btnActuatorCalibrate = nullptr;
    QPushButton *btnActuatorRun = nullptr;
    QPushButton *btnActuatorStop = nullptr;
    QPushButton *btnMotionSave = nullptr;
    QPushButton *btnActuatorPark = nullptr;
    QPushButton *btnReconnect = nullptr;
    QGroupBox *gBeltTensioner = nullptr; // "Enable Belt Tensioner ", checkable
    QComboBox *cBeltTensionerCount = nullptr;
    QComboBox *cBeltTensionerMode = nullptr;
    QComboBox *cBeltFrequency = nullptr;
    QComboBox *cMotionPlatformType = nullptr;
    TRangeSlider *BeltMinMaxTorque = nullptr;
    QSlider *sTensionerCutoffFrequency = nullptr;
    QPushButton *btnConfigReload = nullptr;
    QPushButton *btnApply = nullptr;
    TWakeTimer *TimerMotionMon = nullptr;
    QTimer *BlinkTimer = nullptr;

    std::array<TActuator, MotionActuators> Actuators;
    int SelectedActuator = 0;
    std::array<std::uint8_t, MotionActuators> StrokeSteps{};
    std::array<std::uint16_t, MotionActuators> StrokeLengths{};
    std::array<std::uint32_t, MotionActuators> ActuatorMaxPulse{};
    // Start at a value no report carries, so the first report is always shown.
    std::uint8_t LastMotionStatus = NoStatus;
    std::uint8_t LastMotionOnline = NoStatus;

    // GUI thread.
    void SelectMotionDevice(bool autoPick) { SelectDevice(autoPick); }
    void RequestMotionInfo(bool Silent) { RefreshDevice(Silent); }
    void btnActuatorStatusClick();
    void ApplyMotionStatus(const TMotionStatusReport &report);
    void ShowMotionConfig(const TMotionDevConfig &rec);
    void ShowTensionConfig(const TBeltTensionConfig &rec);
    // The records from the controls; empty (and the missing lists named in `missing`) while a
    // required list has no selection.
    std::optional<TMotionDevConfig> ReadMotionConfig(QStringList *missing = nullptr) const;
    std::optional<TBeltTensionConfig> ReadTensionConfig(QStringList *missing = nullptr) const;
    void SetActuatorState(int state); // every actuator
    void SetActuatorState(const std::array<std::uint8_t, MotionActuators> &states);
    void SetActuatorState(int actuator, int state);
    void SelectActuator(int actuator);
    void StepApplyClick();
    void LengthApplyClick();
    void btnApply0Click();
    void btnApplyClick();
    void btnMotionSaveClick();
    void btnActuatorCalibrateClick();
    void btnActuatorRunClick();
    void btnActuatorStopClick();
    void btnActuatorParkClick();
    void SendActuatorCommand(const char *identifier);
    void TimerMotionMonTimer();
    void SetActuatorBlink(int actuator, bool on);
    void BlinkTimerTick();
    void PaintActuatorBorder(int actuator, const QColor &color);
    void MotionOnlineDblClick();
    void EsImage1Click();

    // What the Run button offers now: "Stop" while the platform runs or its state is unknown.
    bool RunOffersStop() const;
    // Milliseconds on a monotonic clock, by which the age of the last status report is told
    // (MonotonicMs unless a test sets its own before reports flow). Read on the poller thread.
    using TClock = std::function<std::int64_t()>;
    void SetStatusClock(TClock clock) { m_statusClock = std::move(clock); }
    bool Online() const { return LastMotionOnline == 1; }

    // Handler thread (replies) and poller thread (status reports): the device object's handler.
    void HandleMotionReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                            std::uint16_t Size);
    // Status reports too short to read, dropped since the page was made.
    std::uint64_t ShortReportsDropped() const { return m_shortReports.load(); }

    static QColor StateColor(int state);
    static QString StateCaption(int state);

protected:
    void HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data) override;
    void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                     std::span<const std::uint8_t> data) override;
    void RepaintLive() override;
    void ShowNoDevice() override;
    void EnableDeviceActions(bool held) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void RefuseApply(const QStringList &missing);
    // Apply: the edited record, logged under logTag, or the refusal naming the missing choices.
    template <WireRecord T>
    void ApplyRecord(const std::optional<T> &rec, const QStringList &missing, const QString &logTag,
                     const char *identifier);
    void UpdateRunButton();
    std::int64_t Now() const;
    // A status report came within StatusStaleMs.
    bool StatusFresh() const;

    TLiveState<TMotionStatusReport> m_live;
    std::uint64_t m_liveShown = 0;
    std::atomic<std::uint64_t> m_shortReports{0};
    std::uint64_t m_shortReportsLogged = 0;
    TClock m_statusClock;
    // When the last status report was received (poller thread); NoReportMs before the first.
    static constexpr std::int64_t NoReportMs = -1;
    std::atomic<std::int64_t> m_statusReceivedMs{NoReportMs};
    QElapsedTimer m_saveLock; // since Save was pressed; the monitor leaves Save disabled meanwhile
    bool m_runOffersStop = true;
};
