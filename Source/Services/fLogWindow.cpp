/*
 * Runs the "System Log" window: bus events from any thread go into a bounded queue, and the main
 * thread writes them into a read-only, capped text box with colours and time prefixes. Worker
 * threads block in Push while the queue is full; the main thread never blocks, because it is the
 * thread that drains the queue. A wake timer writes at most BatchSize events per tick and idles
 * once the queue is empty. The window docks beside its owner, keeps its vertical offset when
 * shown, and closing only hides it. The destructor closes the queue before it unsubscribes.
 */
#include "Services/fLogWindow.h"

#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"
#include "Foundation/uUtils.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uWindowPlacement.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTime>
#include <QVBoxLayout>

namespace {

// Reads the value as blue-green-red bytes from high to low: 0x00FF8000 gives red 0, green 128,
// blue 255.
QColor ColorOf(std::uint32_t bgr)
{
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

} // namespace

TLogEventQueue::TLogEventQueue(std::size_t depth) : m_depth(depth) {}

bool TLogEventQueue::Push(const TLogEvent &event)
{
    std::unique_lock lock(m_mutex);
    // Sleeps until there is room or the queue is closed; after Close every waiter returns false,
    // and its event is dropped.
    m_notFull.wait(lock, [this] { return m_closed || m_events.size() < m_depth; });
    if (m_closed)
        return false;
    m_events.push_back(event);
    return true;
}

bool TLogEventQueue::TryPush(const TLogEvent &event)
{
    std::lock_guard lock(m_mutex);
    // A full queue refuses at once, so the caller decides what to do instead of waiting.
    if (m_closed || m_events.size() >= m_depth)
        return false;
    m_events.push_back(event);
    return true;
}

bool TLogEventQueue::TryPop(TLogEvent &event)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_events.empty())
            return false;
        // The event is moved out under the lock; the waiter is notified only after the lock is
        // released, so it can take the mutex as soon as it wakes.
        event = std::move(m_events.front());
        m_events.pop_front();
    }
    // One pop frees one slot, so waking one poster is enough.
    m_notFull.notify_one();
    return true;
}

void TLogEventQueue::Close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    // All posters must wake, since each of them has to see m_closed and give up.
    m_notFull.notify_all();
}

std::size_t TLogEventQueue::Size() const
{
    std::lock_guard lock(m_mutex);
    return m_events.size();
}

bool TLogEventQueue::Full() const
{
    std::lock_guard lock(m_mutex);
    return m_events.size() >= m_depth;
}

TFormLog::TFormLog(QWidget *owner) : TForm(owner)
{
    setObjectName(QStringLiteral("FormLog"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("System Log"));
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(13);
    setFont(font);
    resize(385, 461);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_groupLog = new TBrimGroupBox(QStringLiteral("Log"), this);
    m_groupLog->setObjectName(QStringLiteral("GroupLog"));
    m_groupLog->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_groupLog);

    auto *groupLayout = new QVBoxLayout(m_groupLog);
    m_syslog = new QPlainTextEdit(m_groupLog);
    m_syslog->setObjectName(QStringLiteral("Syslog"));
    m_syslog->setReadOnly(true);
    m_syslog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Light grey on black is the default; AppendEvent sets each event's own colour.
    m_syslog->setStyleSheet(QStringLiteral("QPlainTextEdit { background: black; color: #C0C0C0; }"));
    m_syslog->setFont(font);
    // The box would otherwise grow for the whole run.
    m_syslog->setMaximumBlockCount(MaxLines);
    groupLayout->addWidget(m_syslog);
    // Each change scrolls to the bottom, so the newest line stays in view.
    connect(m_syslog, &QPlainTextEdit::textChanged, this, [this] { SyslogChange(); });

    m_appender.setObjectName(QStringLiteral("LogAppender"));
    m_appender.setInterval(AppendIntervalMs);
    connect(&m_appender, &QTimer::timeout, this, [this] { LogAppenderTimer(); });
    RegisterTimerInterval(objectName(), &m_appender);

    // Posting mode delivers in the poster's thread, so OnEvent must cope with any thread.
    m_subscription = EventBus::instance().subscribe<TLogEvent>(
        QString(), ThreadMode::Posting, [this](const TLogEvent &event) { OnEvent(event); });
}

TFormLog::~TFormLog()
{
    // Posters waiting for room must not wait on a window that is gone; then no delivery runs.
    m_queue.Close();
    // Runs after Close: any delivery still waiting in Push returns false instead of queuing into a
    // dying window.
    m_subscription.unsubscribe();
}

void TFormLog::OnEvent(const TLogEvent &event)
{
    // Off the main thread, a full queue makes the poster wait until the main thread pops.
    if (!IsMainThread()) {
        if (m_queue.Push(event))
            m_appender.Wake();
        return;
    }
    // The main thread is the one that empties the queue: waiting here would wait for itself.
    // Write what waits, in order, then queue this event behind it.
    while (!m_queue.TryPush(event)) {
        TLogEvent pending;
        while (m_queue.TryPop(pending))
            AppendEvent(pending);
    }
    m_appender.Wake();
}

void TFormLog::LogAppenderTimer()
{
    TLogEvent event;
    // A backlog is spread over ticks: 200 waiting events are written as 64, 64, 64 and 8.
    for (int i = 0; i < BatchSize && m_queue.TryPop(event); ++i)
        AppendEvent(event);
    // With nothing left, the timer idles and is handed a check that reports when events wait
    // again.
    if (m_queue.Size() == 0)
        m_appender.Idle([this] { return m_queue.Size() > 0; });
}

void TFormLog::AppendEvent(const TLogEvent &event)
{
    try {
        // A new cursor at the document's end, so a selection the user made in the box is neither
        // moved nor overwritten.
        QTextCursor cursor(m_syslog->document());
        // The edit block makes the coloured insertion a single change to the document.
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::End);
        QTextCharFormat format;
        format.setForeground(ColorOf(event.GetColor()));
        cursor.setCharFormat(format);
        // Outside text: inserted as plain characters, never interpreted as markup.
        if (event.GetContinuous())
            cursor.insertText(event.GetText());
        else
            cursor.insertText(QStringLiteral("[") +
                              QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) +
                              QStringLiteral("] ") + event.GetText());
        // The cursor's format goes back to silver after the event text.
        format.setForeground(ColorOf(LogColorSilver));
        cursor.setCharFormat(format);
        cursor.endEditBlock();
    } catch (const std::exception &e) {
        // That one event is lost; the file log still has it.
        LogException(QStringLiteral("LogAppenderTimer"), e);
    }
}

void TFormLog::SyslogChange()
{
    QScrollBar *bar = m_syslog->verticalScrollBar();
    bar->setValue(bar->maximum());
}

QPoint TFormLog::TargetPos() const
{
    // With no owner there is nothing to dock to, and the window stays where it is.
    const QWidget *owner = parentWidget();
    if (owner == nullptr)
        return pos();
    return PlaceBeside(owner->frameGeometry(), FRelOwnerPos);
}

QPoint TFormLog::PlaceBeside(const QRect &ownerFrame, const QPoint &relPos) const
{
    // Without the owner's screen, the position is the plain offset from the owner's top-left, with
    // no screen clamping.
    const QScreen *screen = parentWidget() ? parentWidget()->screen() : nullptr;
    if (screen == nullptr)
        return ownerFrame.topLeft() + relPos;
    return WindowPlacement::DockedLogPos(ownerFrame, relPos, frameGeometry().size(),
                                         screen->availableGeometry());
}

void TFormLog::UpdateRelOwnerPos()
{
    const QWidget *owner = parentWidget();
    // An owner 800 pixels wide gives x = 800 + DockGap, level with the owner's top; with no owner
    // it gives (0, 0).
    FRelOwnerPos = QPoint(owner ? owner->frameGeometry().width() + WindowPlacement::DockGap : 0, 0);
}

void TFormLog::showEvent(QShowEvent *event)
{
    TForm::showEvent(event);
    UpdateRelOwnerPos();
    // Beside the owner; the top stays where it is until the owner moves, as long as it is on the
    // owner's screen.
    if (const QWidget *owner = parentWidget()) {
        const QRect ownerFrame = owner->frameGeometry();
        // The current vertical offset is kept: owner top at 100 and log top at 160 give a relative
        // y of 60, and only x snaps beside the owner.
        move(PlaceBeside(ownerFrame, QPoint(FRelOwnerPos.x(), frameGeometry().y() - ownerFrame.y())));
    }
}

void TFormLog::closeEvent(QCloseEvent *event)
{
    // Closing hides; the lines and the subscription stay.
    event->ignore();
    hide();
    if (QWidget *owner = parentWidget())
        owner->activateWindow();
}
