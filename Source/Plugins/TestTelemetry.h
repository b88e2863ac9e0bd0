#pragma once

#include <QWidget>

class QPlainTextEdit;
class QTimer;

// "Telemetry Test": the current telemetry report as JSON, refreshed every 50 ms from creation
// whether the window shows or not.
class TTelemetryTestForm : public QWidget
{
    Q_OBJECT
public:
    static constexpr int RefreshMs = 50;

    explicit TTelemetryTestForm(QWidget *parent = nullptr);

    // One refresh of the memo.
    void JvThreadTimer1Timer();

private:
    QPlainTextEdit *Memo1;
    QTimer *JvThreadTimer1;
};
