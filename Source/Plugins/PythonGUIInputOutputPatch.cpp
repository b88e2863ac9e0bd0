/*
 * Batches interpreter output for a plain-text pane. DisplayString adds each line to a pending list
 * and posts at most one queued Flush per batch; m_flushQueued marks that a flush is outstanding.
 * Flush takes the whole batch, appends only what the pane can keep, and scrolls to the bottom.
 * Sink wraps DisplayString in a callable guarded by a QPointer, so calls made after this object is
 * destroyed do nothing.
 */
#include "Plugins/PythonGUIInputOutputPatch.h"

#include "Foundation/uLog.h"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>

TPythonGUIInputOutputFix::TPythonGUIInputOutputFix(QObject *owner) : QObject(owner)
{
    setObjectName(QStringLiteral("PythonGUIInputOutput"));
}

void TPythonGUIInputOutputFix::SetOutput(QPlainTextEdit *pane)
{
    m_pane = pane;
    if (pane)
        pane->setMaximumBlockCount(MaxLines);
}

QPlainTextEdit *TPythonGUIInputOutputFix::Output() const
{
    return m_pane;
}

void TPythonGUIInputOutputFix::DisplayString(const QString &text)
{
    if (!m_pane)
        return;
    m_pending << text;
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    // Flush runs later through the event loop, and only once for all the lines gathered before it
    // runs.
    QMetaObject::invokeMethod(
        this, [this] { CatchAndLog("PythonOutput", [this] { Flush(); }); }, Qt::QueuedConnection);
}

void TPythonGUIInputOutputFix::Flush()
{
    // The flag is cleared first, so any line queued from here on posts a new flush, even when this
    // call returns early.
    m_flushQueued = false;
    if (m_pending.isEmpty())
        return;
    const QStringList lines = std::exchange(m_pending, {});
    if (!m_pane)
        return;
    // Only the last MaxLines can remain, so a flood is cut before it reaches the document.
    const qsizetype skip = std::max<qsizetype>(0, lines.size() - MaxLines);
    for (qsizetype i = skip; i < lines.size(); ++i)
        m_pane->appendPlainText(lines[i]);
    m_pane->verticalScrollBar()->setValue(m_pane->verticalScrollBar()->maximum());
}

TPythonOutputSink TPythonGUIInputOutputFix::Sink()
{
    QPointer<TPythonGUIInputOutputFix> self(this);
    return [self](const QString &line) {
        if (self)
            self->DisplayString(line);
    };
}
