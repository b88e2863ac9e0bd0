#pragma once

#include "Devices/uLiveState.h"
#include "Devices/uPresets.h"
#include "Devices/uShaping.h"
#include "Pages/uDevicePage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include <QPushButton>

class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class TShapingChart;
class TWakeTimer;

// One sample into a bar's window: the window's integer average in percent once it is full (the
// window is emptied then), -1 while it fills.
int UpdateAxisBar(TSampler &window, std::uint16_t value);
// One sample into the trace window: true with the average once it is full (then emptied).
bool UpdateChartTrace(TSampler &window, std::uint16_t value, std::uint16_t &average);

// The live values of a shaping page, worked out on the HID poller thread for every live report
// and taken by the repaint timer: each bar's window average in percent, and the averages the
// trace has pushed. No allocation after Init.
template <std::size_t Bars> struct TShapingLive
{
    std::array<TSampler, Bars> BarWindows;
    std::array<int, Bars> BarPercent{}; // -1 until a window has filled
    TSampler TraceWindow;
    std::array<std::uint16_t, ShapingPoints> TraceRing{};
    std::uint64_t TracePushes = 0;
    std::uint64_t Reports = 0;   // live reports taken
    std::uint32_t AxisValue = 0; // the traced axis's value as reported
    bool HasAxis = false;

    void Init(int rate)
    {
        for (TSampler &s : BarWindows)
            s.Init(rate);
        TraceWindow.Init(rate);
        BarPercent.fill(-1);
    }
    // Values above 16 bits (the wheel-base joystick layout) count as full travel in the bars and
    // the trace alike.
    static std::uint16_t Clamped(std::uint32_t value)
    {
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 65535));
    }
    void FeedBar(std::size_t bar, std::uint32_t value)
    {
        const int percent = UpdateAxisBar(BarWindows[bar], Clamped(value));
        if (percent >= 0)
            BarPercent[bar] = percent;
    }
    void FeedTrace(std::uint32_t value)
    {
        AxisValue = value;
        std::uint16_t average = 0;
        if (UpdateChartTrace(TraceWindow, Clamped(value), average)) {
            TraceRing[TracePushes % ShapingPoints] = average;
            ++TracePushes;
        }
    }
};

// What the pedal and handbrake pages share: the curve chart with its preset selector and buttons,
// the curve upload, the curve reply and the live bars and trace.
class TShapingPage : public TDevicePage
{
    Q_OBJECT

public:
    // Asks for a preset name; ShowInputBox unless a test replaces it.
    TAskName AskName;

    TShapingChart *Chart() const { return m_chart; }
    TDeviceSelector &Presets() { return m_presets; }

    // GUI thread, the preset buttons.
    void PresetsChange();
    void AddPresetClick();
    void RenamePresetClick();
    void DeletePresetClick();
    // Uploads the chart's curve to profile `profile`; saves it into the selected user preset too.
    void SendShapingCurve(std::uint8_t profile, const QString &identifier);

    // Enables the controls by device presence and selection (timer, and after every change).
    virtual void UpdateControlStates() = 0;

    // The chart holds a curve to send: the device's (its curve reply) or a preset the user chose.
    static constexpr int CurveRecord = 0x100;

signals:
    // The live readout of status panel 2 ("" clears it).
    void LiveReadout(const QString &text);

protected:
    struct TPresetNames
    {
        const char *Selector, *Rename, *Add, *Delete, *Save, *Load;
    };

    explicit TShapingPage(QWidget *parent = nullptr);

    // The chart, named `chartName`, with its y range.
    TShapingChart *CreateChart(const QString &chartName);
    // "Shaping Presets": the selector and the five buttons.
    QGroupBox *CreatePresetGroup(const QString &groupName, const TPresetNames &names);
    QProgressBar *MakeBar(const QString &name, Qt::Orientation orientation);
    // A button's click runs a handler of the page, guarded under the button's name + "Click".
    template <class Page> void ConnectClick(QPushButton *button, void (Page::*handler)())
    {
        connect(button, &QPushButton::clicked, this, [this, button, handler] {
            Guard(button->objectName() + QStringLiteral("Click"),
                  [this, handler] { (static_cast<Page *>(this)->*handler)(); });
        });
    }
    // Sets the control states and starts their timer; after InitFamily. The timer ticks while the
    // page shows with its device held, and otherwise once after the user's input, a page change, a
    // settings change or a device arriving or leaving.
    void StartControlTimer();

    // The preset id and section of the chart as it stands ("" when none applies).
    virtual QString PresetId() const = 0;
    virtual QString PresetSection() const = 0;

    // Handler thread: the version reply; acknowledged (and the chain behind it sent) also when
    // nobody waited for it or it is too short, so no chain stalls.
    void HandleShapingVersionReply(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data);
    // Handler thread: logs the curve reply and posts it to the chart; false when it is too short.
    bool PostCurveReply(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data, const QString &tag,
                        std::function<bool()> stillShown, std::atomic<std::uint16_t> *words[3],
                        QLabel *minLabel, QLabel *maxLabel);
    // Handler thread: a calibration result into the two labels.
    void PostCalibrationReply(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data,
                              const QString &tag, QLabel *minLabel, QLabel *maxLabel);
    // No device: the bars empty, the trace cleared, the calibrated range back to "0", the live
    // readout of status panel 2 cleared (while the page shows). The curve stays: it is the user's
    // to edit.
    void ShowNoLiveValues(std::initializer_list<QProgressBar *> bars, QLabel *minLabel, QLabel *maxLabel);
    void EnableDeviceActions(bool held) override;
    // The trace averages pushed since the last repaint, into the chart (when the setting allows).
    void RepaintTrace(std::uint64_t pushes, const std::array<std::uint16_t, ShapingPoints> &ring);

    TShapingChart *m_chart = nullptr;
    QComboBox *m_presetCombo = nullptr;
    QPushButton *m_renameButton = nullptr;
    QPushButton *m_addButton = nullptr;
    QPushButton *m_deleteButton = nullptr;
    QPushButton *m_saveButton = nullptr;
    QPushButton *m_loadButton = nullptr;
    TDeviceSelector m_presets;
    TWakeTimer *m_stateTimer = nullptr;
    std::uint64_t m_traceShown = 0;
};
