#pragma once

#include "Devices/uLiveState.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uRecordFields.h"
#include "Pages/fButtonBox.h"
#include "Pages/uDevicePage.h"
#include "Pages/uLedButtons.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The steering wheel's configuration record, the payload of "WheelConf" and of reply kind 1.
// Bytes 0..10 are the LED block of the button box; every value after it is a u16 LE except
// clutchCombine (one byte). Dead zones are 0..4095, combine ratios 0..100, shifting points 0..4095.
struct TSteeringWheelConfig
{
    static constexpr std::size_t Size = 48;

    bool EnableLED = false;
    std::uint32_t FadeColor = 0;
    std::uint8_t LedBrightness = 0;
    std::uint8_t LedSpeed = 0;
    std::uint32_t LEDEffects = 0;
    std::uint16_t lPaddleMin = 0;
    std::uint16_t lPaddleMax = 0;
    std::uint16_t lPaddle = 0;
    std::uint16_t rPaddleMin = 0;
    std::uint16_t rPaddleMax = 0;
    std::uint16_t rPaddle = 0;
    bool clutchCombine = false;
    std::uint16_t lClutchMin = 0;
    std::uint16_t lClutchMax = 0;
    std::uint16_t lClutchDzMin = 0;
    std::uint16_t lClutchDzMax = 0;
    std::uint16_t lClutch = 0;
    std::uint16_t rClutchMin = 0;
    std::uint16_t rClutchMax = 0;
    std::uint16_t rClutchDzMin = 0;
    std::uint16_t rClutchDzMax = 0;
    std::uint16_t rClutch = 0;
    std::uint16_t cClutchDzMin = 0;
    std::uint16_t cClutchDzMax = 0;

    static std::optional<TSteeringWheelConfig> Decode(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, Size> Encode() const;

    bool operator==(const TSteeringWheelConfig &) const = default;
};
BRIM_RECORD(TSteeringWheelConfig, BRIM_F(EnableLED), BRIM_F(FadeColor), BRIM_F(LedBrightness),
            BRIM_F(LedSpeed), BRIM_F(LEDEffects), BRIM_F(lPaddleMin), BRIM_F(lPaddleMax), BRIM_F(lPaddle),
            BRIM_F(rPaddleMin), BRIM_F(rPaddleMax), BRIM_F(rPaddle), BRIM_F(clutchCombine),
            BRIM_F(lClutchMin), BRIM_F(lClutchMax), BRIM_F(lClutchDzMin), BRIM_F(lClutchDzMax),
            BRIM_F(lClutch), BRIM_F(rClutchMin), BRIM_F(rClutchMax), BRIM_F(rClutchDzMin),
            BRIM_F(rClutchDzMax), BRIM_F(rClutch), BRIM_F(cClutchDzMin), BRIM_F(cClutchDzMax))
static_assert(PayloadSizeOf<TSteeringWheelConfig> == TSteeringWheelConfig::Size);

// Input report 1 of the wheel: its buttons, then the left (RX), right (RY) and combined (RZ) clutch.
struct TSteeringWheelReport
{
    static constexpr std::size_t Size = 14;

    TButtonList Buttons;
    std::uint16_t RX = 0;
    std::uint16_t RY = 0;
    std::uint16_t RZ = 0;

    static std::optional<TSteeringWheelReport> Decode(std::span<const std::uint8_t> bytes);

    bool operator==(const TSteeringWheelReport &) const = default;
};

// Reply kind 2: current positions and calibrated ends; Axis says which part of it is news.
struct TWheelPosReport
{
    static constexpr std::size_t Size = 25;

    std::uint8_t Axis = 0;
    std::uint16_t lClutch = 0;
    std::uint16_t rClutch = 0;
    std::uint16_t lPaddle = 0;
    std::uint16_t rPaddle = 0;
    std::uint16_t lClutchMin = 0;
    std::uint16_t lClutchMax = 0;
    std::uint16_t rClutchMin = 0;
    std::uint16_t rClutchMax = 0;
    std::uint16_t lPaddleMin = 0;
    std::uint16_t lPaddleMax = 0;
    std::uint16_t rPaddleMin = 0;
    std::uint16_t rPaddleMax = 0;

    static std::optional<TWheelPosReport> Decode(std::span<const std::uint8_t> bytes);
};
BRIM_RECORD(TWheelPosReport, BRIM_F(Axis), BRIM_F(lClutch), BRIM_F(rClutch), BRIM_F(lPaddle), BRIM_F(rPaddle),
            BRIM_F(lClutchMin), BRIM_F(lClutchMax), BRIM_F(rClutchMin), BRIM_F(rClutchMax),
            BRIM_F(lPaddleMin), BRIM_F(lPaddleMax), BRIM_F(rPaddleMin), BRIM_F(rPaddleMax))
static_assert(PayloadSizeOf<TWheelPosReport> == TWheelPosReport::Size);

// The axis codes of TWheelPosReport, also the calibration buttons' tags.
namespace TWheelAxis {
inline constexpr std::uint8_t All = 0;
inline constexpr std::uint8_t LClutch = 10;
inline constexpr std::uint8_t LPaddle = 11;
inline constexpr std::uint8_t RClutch = 12;
inline constexpr std::uint8_t RPaddle = 13;
} // namespace TWheelAxis

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class TLedPanel;
class TRangeSlider;
class TvWheelDevice;

// The "Wheel" page: picks a steering wheel (its own USB device or a wireless wheel behind the
// base), shows its 48 buttons and clutches live, calibrates its four axes, and edits, applies and
// stores its dead zones, combine ratios, shifting points and LED settings.
class TFrameWheel : public TDevicePage
{
    Q_OBJECT

public:
    static constexpr int PageTag = PageTags::Wheel;
    static constexpr int GridColumns = 8;
    static constexpr int GridRows = 6;
    static constexpr int LampSize = 32;
    static constexpr int PictureSize = 250;

    enum class TCalibState { Idle, Running };

    explicit TFrameWheel(QWidget *parent = nullptr);
    ~TFrameWheel() override;

    // Dead zones: percent of the range selectors <-> 0..4095 of the record. To the record truncates;
    // back to percent rounds to nearest, so a value read back and applied again stays the same.
    static std::uint16_t DeadZoneToRaw(int percent);
    static int DeadZoneToPercent(std::uint16_t raw);
    // The calibration commands' ProfileID: the axis plus the wheel id, modulo 256.
    static std::uint8_t CalibrationProfile(int tag, std::uint8_t wheelId);

    TvWheelDevice &Wheel() const;

    QComboBox *cWheelSelector = nullptr;
    QLabel *WheelVIDPID = nullptr;
    QGroupBox *GroupLeftClutch = nullptr;
    QGroupBox *GroupRightClutch = nullptr;
    QGroupBox *GroupCombineClutch = nullptr;
    QProgressBar *LClutchForce = nullptr;
    QProgressBar *RClutchForce = nullptr;
    QProgressBar *pCombineClutchForce = nullptr;
    QProgressBar *LShifterForce = nullptr;
    QProgressBar *RShifterForce = nullptr;
    TRangeSlider *LClutchDeadZone = nullptr;
    TRangeSlider *RClutchDeadZone = nullptr;
    TRangeSlider *CombineClutchDeadZone = nullptr;
    QSlider *LClutchCombineRatio = nullptr;
    QSlider *RClutchCombineRatio = nullptr;
    QSlider *LShiftingPos = nullptr;
    QSlider *RShiftingPos = nullptr;
    QPushButton *btnCombine = nullptr;
    QPushButton *btnCalibAll = nullptr;
    QPushButton *btnLClutchCalib = nullptr;
    QPushButton *btnRClutchCalib = nullptr;
    QPushButton *btnLShifterCalib = nullptr;
    QPushButton *btnRShifterCalib = nullptr;
    QPushButton *btnWheelRefresh = nullptr;
    QPushButton *btnWheelApply = nullptr;
    QPushButton *btnWheelSave = nullptr;
    QLabel *LClutchMin = nullptr;
    QLabel *LClutchMax = nullptr;
    QLabel *RClutchMin = nullptr;
    QLabel *RClutchMax = nullptr;
    QLabel *LShifterMin = nullptr;
    QLabel *LShifterMax = nullptr;
    QLabel *RShifterMin = nullptr;
    QLabel *RShifterMax = nullptr;
    QGroupBox *gWheelButton = nullptr;
    QWidget *LedGroup = nullptr;
    QGroupBox *GroupWheelImage = nullptr;
    QLabel *DstImg = nullptr;
    TLedPanel *Leds = nullptr;
    TButtonGrid Buttons;
    // btnCalibAll, btnLClutchCalib, btnRClutchCalib, btnLShifterCalib, btnRShifterCalib.
    std::array<QPushButton *, 5> CalibButtons{};

    // GUI thread.
    void SelectWheel(bool autoPick) { SelectDevice(autoPick); }
    void SelectDevice(bool autoPick) override;
    void RefreshWheel(bool Silent) { RefreshDevice(Silent); }
    void SetButtonState(const TButtonList &report);
    void ShowWheelConfig(const TSteeringWheelConfig &rec);
    void ShowWheelPos(const TWheelPosReport &rep);
    TSteeringWheelConfig ReadWheelConfig() const;
    void ApplyWheelConfig();
    void btnWheelApplyClick();
    void btnWheelSaveClick();
    void btnWheelRefreshClick();
    void CalibButtonClick(QPushButton *button);
    void EnableOtherCalibButtons(int tag, bool enabled);
    void btnCombineClick();
    void GroupCombineClutchCheckBoxChanged(bool ticked);
    void EsImage1Click();
    // The wheel picture of a theme (0 dark, 1 white; others keep the picture).
    void SetTheme(int theme);
    TCalibState CalibState() const { return m_calibState; }

    // Handler thread: the device object's report handler.
    void HandleWheelReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                           std::uint16_t Size);

protected:
    void HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data) override;
    void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                     std::span<const std::uint8_t> data) override;
    void RepaintLive() override;
    void ShowNoDevice() override;
    void EnableDeviceActions(bool held) override;

private:
    // Position replies as they arrived: each axis group keeps its latest values and a count, so a
    // repaint shows every group that changed even when several replies came between two repaints.
    struct TPosState
    {
        TWheelPosReport Values;
        std::array<std::uint64_t, 4> Seen{}; // left clutch, left paddle, right clutch, right paddle
    };

    QPushButton *MakeCalibButton(const QString &name, const QString &caption, int tag, QWidget *parent);
    void SetClutchMode(bool combined);
    void EndCalibration();

    TLiveState<TSteeringWheelReport> m_live;
    std::uint64_t m_liveShown = 0;
    std::uint64_t m_liveResetShown = 0; // m_liveShown when the state was last reset
    TLiveState<TPosState> m_pos;
    std::uint64_t m_posShown = 0;
    std::array<std::uint64_t, 4> m_posGroupsShown{};
    TCalibState m_calibState = TCalibState::Idle;
    int m_calibTag = -1;
    TJvHidDevicePtr m_calibDev;
};
