#pragma once

#include "Devices/uLiveState.h"
#include "Foundation/uRecordFields.h"
#include "Pages/uDevicePage.h"
#include "Pages/uLedButtons.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The button box's configuration record, the payload of "ButtonBoxConf" and of reply kind 1:
// the LED block that also opens the steering wheel's record.
//   0 EnableLED u8 (0/1) | 1 FadeColor i32 LE, 0x00BBGGRR | 5 LedBrightness u8 | 6 LedSpeed u8
//   7 LEDEffects u32 LE (bits 31..20)
struct TButtonBoxConfig
{
    static constexpr std::size_t Size = 11;

    bool EnableLED = false;
    std::uint32_t FadeColor = 0;
    std::uint8_t LedBrightness = 0;
    std::uint8_t LedSpeed = 0;
    std::uint32_t LEDEffects = 0;

    // Empty when fewer than Size bytes are given.
    static std::optional<TButtonBoxConfig> Decode(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, Size> Encode() const;

    bool operator==(const TButtonBoxConfig &) const = default;
};
BRIM_RECORD(TButtonBoxConfig, BRIM_F(EnableLED), BRIM_F(FadeColor), BRIM_F(LedBrightness), BRIM_F(LedSpeed),
            BRIM_F(LEDEffects))
static_assert(PayloadSizeOf<TButtonBoxConfig> == TButtonBoxConfig::Size);

// Live state of the button box (input report 1, data bytes 0..7) and the first 8 bytes of the
// steering wheel's live report. Button n is Buttons bit n below 32, EncButtons bit n - 32 from 32 on.
struct TButtonList
{
    static constexpr std::size_t Size = 8;

    std::uint32_t Buttons = 0;
    std::uint32_t EncButtons = 0;

    static std::optional<TButtonList> Decode(std::span<const std::uint8_t> bytes);

    bool operator==(const TButtonList &) const = default;
};
BRIM_RECORD(TButtonList, BRIM_F(Buttons), BRIM_F(EncButtons))
static_assert(PayloadSizeOf<TButtonList> == TButtonList::Size);

class QComboBox;
class QGroupBox;
class QLabel;
class TLedPanel;

// The "Button Box" page: picks one of the connected button boxes, shows its 64 buttons live as
// lamps and edits, applies and stores its LED settings.
class TFrameButtonBox : public TDevicePage
{
    Q_OBJECT

public:
    static constexpr int PageTag = PageTags::ButtonBox;
    static constexpr int GridColumns = 8;
    static constexpr int GridRows = 8;
    static constexpr int LampSize = 48;

    explicit TFrameButtonBox(QWidget *parent = nullptr);
    ~TFrameButtonBox() override;

    QComboBox *cButtonBoxSelector = nullptr;
    QLabel *ButtonBoxVIDPID = nullptr;
    QWidget *LedGroup = nullptr;
    QGroupBox *gWheelButton = nullptr;
    TLedPanel *Leds = nullptr;
    TButtonGrid Buttons;

    // GUI thread.
    void SelectButtonBox(bool autoPick) { SelectDevice(autoPick); }
    void RefreshButtonBox(bool Silent) { RefreshDevice(Silent); }
    void SetButtonState(const TButtonList &report);
    void ShowButtonBoxConfig(const TButtonBoxConfig &rec);
    TButtonBoxConfig ReadButtonBoxConfig() const;
    void ApplyButtonBoxConfig();
    void btnLedApplyClick();
    void btnLedSaveClick();
    void EsImage1Click();

    // Handler thread: the device object's report handler.
    void HandleButtonBoxReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                               std::uint16_t Size);

protected:
    void HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data) override;
    void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                     std::span<const std::uint8_t> data) override;

    void RepaintLive() override;
    void ShowNoDevice() override;

private:
    TLiveState<TButtonList> m_live;
    std::uint64_t m_liveShown = 0;
};
