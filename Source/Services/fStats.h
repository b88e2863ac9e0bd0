#pragma once

#include "Services/uFormCursor.h"

#include <array>
#include <functional>

class QLabel;
class QTimer;
class TDeviceStats;

// "Statistics": message rate and counter of the wheel base, shifter, pedals and handbrake, and the
// game script's run rate and count. Refreshed every 150 ms while shown.
class TFormStats : public TForm
{
    Q_OBJECT
public:
    static constexpr int StatIntervalMs = 150;
    static constexpr int RowCount = 5;

    // The statistics of one row, read on each tick (null: the row keeps its texts).
    using TStatsSource = std::function<const TDeviceStats *()>;
    // Rows in order: base, shifter, pedal, handbrake, plug-ins. By default the first four follow
    // the device objects and the last shows nothing until SetPluginStats.
    using TStatsSources = std::array<TStatsSource, RowCount>;

    explicit TFormStats(QWidget *parent = nullptr);
    TFormStats(TStatsSources sources, QWidget *parent = nullptr);

    // The plug-in manager's game-script statistics (they live as long as the program).
    void SetPluginStats(const TDeviceStats *stats);
    void StatTimerTimer();
    QTimer *StatTimer() const { return m_statTimer; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void FormShow();
    void FormClose();

    TStatsSources m_sources;
    const TDeviceStats *m_pluginStats = nullptr;
    std::array<QLabel *, RowCount> m_rateLabels{};
    std::array<QLabel *, RowCount> m_counterLabels{};
    QTimer *m_statTimer = nullptr;
    bool m_centered = false;
};
