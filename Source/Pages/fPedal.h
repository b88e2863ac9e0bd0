#pragma once

#include "Devices/uLiveState.h"
#include "Devices/uPedal.h"
#include "Pages/uShapingPage.h"

#include <array>
#include <atomic>

class QCheckBox;
class QSlider;
class QSpinBox;
class TRangeSlider;

// The "Pedal" page: picks a pedal set (its own USB device or one behind a wheel base), shows its
// four axes live, and edits per axis the response curve (built-in shapes, user presets, dragged
// points), the calibration and manual range, plus the axis enables and the dead zones.
class TFramePedal : public TShapingPage
{
    Q_OBJECT

public:
    static constexpr int PageTag = PageTags::Pedal;

    explicit TFramePedal(QWidget *parent = nullptr);
    ~TFramePedal() override;

    QComboBox *cPedalSelector = nullptr;
    QLabel *ePedalAttributes = nullptr;
    QComboBox *cPedalAxis = nullptr;
    QComboBox *cPedalPresets = nullptr;
    QPushButton *bRenamePPreset = nullptr;
    QPushButton *bAddPPreset = nullptr;
    QPushButton *bDeletePPreset = nullptr;
    QPushButton *bSavePedalPreset = nullptr;
    QPushButton *bLoadPedalPreset = nullptr;
    QPushButton *bConfigAxes = nullptr;
    QProgressBar *PedalRX = nullptr;
    QProgressBar *PedalRY = nullptr;
    QProgressBar *PedalRZ = nullptr;
    QProgressBar *PedalZ = nullptr;
    TShapingChart *PedalChart = nullptr;
    QPushButton *bCalibPedal = nullptr;
    QLabel *PedalAxisMin = nullptr;
    QLabel *PedalAxisMax = nullptr;
    QSpinBox *edtSetPedalMin = nullptr;
    QSpinBox *edtSetPedalMax = nullptr;
    QPushButton *bSetPedalMinMax = nullptr;
    QCheckBox *chkEnableRX = nullptr;
    QCheckBox *chkEnableRY = nullptr;
    QCheckBox *chkEnableRZ = nullptr;
    QCheckBox *chkEnableZ = nullptr;
    QPushButton *bSaveAxes = nullptr;
    TRangeSlider *RXDz = nullptr;
    TRangeSlider *RYDz = nullptr;
    TRangeSlider *RZDz = nullptr;
    TRangeSlider *ZDz = nullptr;
    QSlider *RYLimit = nullptr;
    QPushButton *bSaveDeadZone = nullptr;
    QPushButton *bReloadDz = nullptr;

    // The selected axis (1..4; 0 none), as the handler thread sees it.
    int Axis() const { return m_axis.load(); }
    bool Calibrating() const { return m_calibrating; }

    // GUI thread.
    void SelectPedal(bool autoPick) { SelectDevice(autoPick); }
    void RefreshDevice(bool Silent) override;
    void cPedalAxisChange();
    void RequestPedalShaping();
    void bSavePedalPresetClick();
    void bCalibPedalClick();
    void bSaveAxesClick();
    void bSaveDeadZoneClick();
    void bReloadDzClick();
    void bSetPedalMinMaxClick();
    void edtSetPedalMinMaxChange();
    void ShowAxes(const TAxesState &rec);
    void ShowDeadZone(const TDeadZone &rec);
    TAxesState ReadAxes() const;
    TDeadZone ReadDeadZone() const;
    void UpdateControlStates() override;
    // The main window's answer to a removal of pedals: a calibration whose pedals went away goes
    // back to idle, logged as canceled; nothing is sent, the pedals are gone.
    void CancelCalibration();

    // Handler thread: the device object's report handler.
    void HandlePedalReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                           std::uint16_t Size)
    {
        DeliverReport(HidDev, ReportID, Data, Size);
    }

protected:
    QString PresetId() const override { return PedalPresetId(m_axis.load()); }
    QString PresetSection() const override { return PedalPresetSection(m_axis.load()); }
    void HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data) override;
    void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                     std::span<const std::uint8_t> data) override;
    void RepaintLive() override;
    void ShowNoDevice() override;

private:
    void HandleCurveReply(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data);
    void EndCalibration();

    std::atomic<int> m_axis{0};
    bool m_calibrating = false;
    TJvHidDevicePtr m_calibDev;
    TLiveState<TShapingLive<4>> m_live;
    std::uint64_t m_liveShown = 0;
};
