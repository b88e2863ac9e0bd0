#pragma once

#include "Devices/uHandbrake.h"
#include "Devices/uLiveState.h"
#include "Pages/uShapingPage.h"

// The "Handbrake" page: picks a handbrake, shows its force live and in the chart's trace, and
// edits its response curve (built-in shapes, user presets, dragged points) and calibration.
class TFrameHandbrake : public TShapingPage
{
    Q_OBJECT

public:
    static constexpr int PageTag = PageTags::Handbrake;

    explicit TFrameHandbrake(QWidget *parent = nullptr);
    ~TFrameHandbrake() override;

    QComboBox *cHandbrakeSelector = nullptr;
    QLabel *eHBAttributes = nullptr;
    TShapingChart *HBChart = nullptr;
    QComboBox *cHandbrakePresets = nullptr;
    QPushButton *bRenameHBPreset = nullptr;
    QPushButton *bAddHBPreset = nullptr;
    QPushButton *bDeleteHBPreset = nullptr;
    QPushButton *bSaveHandbrakePreset = nullptr;
    QPushButton *bLoadHBPreset = nullptr;
    QProgressBar *pHBForceBar = nullptr;
    QPushButton *bCalibHandbrake = nullptr;
    QLabel *HBRxMin = nullptr;
    QLabel *HBRxMax = nullptr;

    bool Calibrating() const { return m_calibrating; }

    // GUI thread.
    void SelectHandbrake(bool autoPick) { SelectDevice(autoPick); }
    // The settings were reloaded: the preset list follows them.
    void ReloadPresetNames();
    void bLoadHBPresetClick();
    void bSaveHandbrakePresetClick();
    void bCalibHandbrakeClick();
    void UpdateControlStates() override;
    // The main window's answer to a removal of a handbrake: a calibration whose handbrake went
    // away goes back to idle, logged as canceled; nothing is sent, the handbrake is gone.
    void CancelCalibration();

    // Handler thread: the device object's report handler.
    void HandleHandbrakeReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                               std::uint16_t Size)
    {
        DeliverReport(HidDev, ReportID, Data, Size);
    }

protected:
    QString PresetId() const override { return HandbrakePresetId; }
    QString PresetSection() const override { return HandbrakePresetSection; }
    void HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data) override;
    void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                     std::span<const std::uint8_t> data) override;
    void RepaintLive() override;

    void ShowNoDevice() override;

private:
    void EndCalibration();

    bool m_calibrating = false;
    TJvHidDevicePtr m_calibDev;
    TLiveState<TShapingLive<1>> m_live;
    std::uint64_t m_liveShown = 0;
};
