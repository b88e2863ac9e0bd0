/*
 * Shows TmReport, turned into JSON by Trec4Json<TmHidReport>::Rec2J, in a read-only memo that
 * fills the window. showEvent refreshes once and then starts the timer, hideEvent stops the timer,
 * and each tick calls the same refresh. Both the tick and the show path log a std::exception
 * instead of letting it leave the slot or the event handler.
 */
#include "Plugins/TestTelemetry.h"

#include "Foundation/uBrimJson.h"
#include "Foundation/uLog.h"
#include "Plugins/uTelemetry.h"

#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

TTelemetryTestForm::TTelemetryTestForm(QWidget *parent)
    : QWidget(parent, Qt::Window), Memo1(new QPlainTextEdit(this)), JvThreadTimer1(new QTimer(this))
{
    setObjectName(QStringLiteral("TelemetryTestForm"));
    setWindowTitle(QStringLiteral("Telemetry Test"));
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);
    resize(320, 420);

    JvThreadTimer1->setObjectName(QStringLiteral("JvThreadTimer1"));
    JvThreadTimer1->setProperty("threadTimer", true);
    JvThreadTimer1->setInterval(RefreshMs);
    connect(JvThreadTimer1, &QTimer::timeout, this, [this] {
        try {
            JvThreadTimer1Timer();
        } catch (const std::exception &e) {
            LogException(QStringLiteral("TelemetryTestTimer"), e);
        }
    });
}

void TTelemetryTestForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    try {
        JvThreadTimer1Timer();
    } catch (const std::exception &e) {
        LogException(QStringLiteral("TelemetryTestTimer"), e);
    }
    JvThreadTimer1->start();
}

void TTelemetryTestForm::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    JvThreadTimer1->stop();
}

void TTelemetryTestForm::JvThreadTimer1Timer()
{
    const QString text = Trec4Json<TmHidReport>::Rec2J(TmReport);
    // Writing only on a change keeps setPlainText from resetting the memo's cursor and scroll
    // position on every tick that brings the same text.
    if (Memo1->toPlainText() != text)
        Memo1->setPlainText(text);
}
