#pragma once

#include "Plugins/uPlugins.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

class QPlainTextEdit;

// The interpreter's output sink: whole lines into the script editor's output pane. Lines are
// gathered and added in one go on the next turn of the event loop, since the game script may
// print on every 1 ms tick. Without a pane (or once it is gone) output is dropped.
class TPythonGUIInputOutputFix : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxLines = 100000;

    explicit TPythonGUIInputOutputFix(QObject *owner);

    // The pane keeps at most MaxLines lines, the oldest dropping off the top.
    void SetOutput(QPlainTextEdit *pane);
    QPlainTextEdit *Output() const;
    // Queues one line for the pane.
    void DisplayString(const QString &text);
    // Adds the queued lines now and scrolls the pane to its end.
    void Flush();
    // The sink as the plug-in manager takes it.
    TPythonOutputSink Sink();

private:
    QPointer<QPlainTextEdit> m_pane;
    QStringList m_pending;
    bool m_flushQueued = false;
};
