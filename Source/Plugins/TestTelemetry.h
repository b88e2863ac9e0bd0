#pragma once

#include <QWidget>

class QPlainTextEdit;
class QTimer;

// "Telemetry Test": the current telemetry report as JSON, refreshed every 50 ms while the window
// shows (and at once when it is shown), so a closed window costs nothing.
class TTelemetryTestForm : public QWidget
{
    Q_OBJECT
public:
    static constexpr int RefreshMs = 50;

    explicit TTelemetryTestForm(QWidget *parent = nullptr);

    // One refresh of the memo.
    void JvThreadTimer1Timer();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QPlainTextEdit *Memo1;
    QTimer *JvThreadTimer1;
};
