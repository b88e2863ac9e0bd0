#include "Services/NotificationWindows.h"

#include "Foundation/uLog.h"
#include "Services/uWindowPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>

#include <functional>

namespace {

QRect WorkArea()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

QRect ScreenBounds()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect(0, 0, 1024, 768);
}

// Right and bottom edges as the first pixel past the area.
int RightEdge(const QRect &r)
{
    return r.x() + r.width();
}
int BottomEdge(const QRect &r)
{
    return r.y() + r.height();
}

// An animation of one of the toast's properties, owned by the toast and not started yet.
QPropertyAnimation *ToastAnimation(TNotificationWindow *toast, const char *property, const QVariant &end,
                                   int durationMs, QEasingCurve::Type curve)
{
    auto *animation = new QPropertyAnimation(toast, property, toast);
    animation->setEndValue(end);
    animation->setDuration(durationMs);
    animation->setEasingCurve(curve);
    return animation;
}

// The body of the toast's timer calls: CanAutoClose is a subclass's and may raise.
void Guarded(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        LogException(QStringLiteral("NotificationWindow"), e);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TNotificationWindow

TNotificationWindow::TNotificationWindow(QWidget *owner)
    : QWidget(owner, ToastFlags), m_closeTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("NotificationWindow"));
    setWindowTitle(QStringLiteral("NotificationWindow"));
    // A toast must never take the focus from the window the user works in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    resize(350, 66);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(11);
    setFont(f);
    setWindowOpacity(0.0); // transparent until faded in

    m_closeTimer->setObjectName(QStringLiteral("CloseTimer"));
    m_closeTimer->setSingleShot(true);
    connect(m_closeTimer, &QTimer::timeout, this, [this] {
        Guarded([this] {
            if (CanAutoClose())
                Close();
            else
                UpdateCloseTimeout();
        });
    });
}

TNotificationWindow::~TNotificationWindow() = default;

void TNotificationWindow::SetCloseTimeout(int ms)
{
    if (ms == FCloseTimeout)
        return;
    FCloseTimeout = ms;
    UpdateCloseTimeout();
}

void TNotificationWindow::UpdateCloseTimeout()
{
    m_closeTimer->stop();
    if (FCloseTimeout <= 0)
        return;
    if (CanAutoClose())
        m_closeTimer->start(FCloseTimeout);
    else
        QTimer::singleShot(100, this, [this] { Guarded([this] { UpdateCloseTimeout(); }); });
}

void TNotificationWindow::Close()
{
    FClosed = true;
    m_closeTimer->stop();
    if (FStack)
        FStack->Close(this);
}

bool TNotificationWindow::CanAutoClose() const
{
    return !isActiveWindow() && !frameGeometry().contains(QCursor::pos());
}

void TNotificationWindow::closeEvent(QCloseEvent *event)
{
    // A close request from the system (Alt+F4) keeps the window and closes it the toast's way.
    event->ignore();
    Close();
}

bool TNotificationWindow::event(QEvent *event)
{
    // A window manager frames the toast after it was placed (title bar, borders): placed again by
    // the frame it really has, so that it stays inside the work area.
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && FStack && !FClosed &&
        m_stackedFrame.isValid() && frameGeometry().size() != m_stackedFrame)
        QTimer::singleShot(0, FStack, [stack = QPointer<TNotificationStack>(FStack)] {
            if (stack)
                stack->UpdatePositions();
        });
    if (event->type() == QEvent::MouseButtonPress) {
        // The user chose the toast: it takes the focus, and Esc reaches it.
        m_focusOwner = nullptr;
        activateWindow();
    }
    if (event->type() == QEvent::WindowActivate && m_focusOwner && m_focusOwner != this) {
        QPointer<QWidget> owner = m_focusOwner;
        m_focusOwner = nullptr;
        owner->activateWindow();
    }
    return QWidget::event(event);
}

void TNotificationWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        Close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TNotificationWindow::CancelAnimations(bool positionOnly)
{
    if (m_posAnim) {
        m_posAnim->stop();
        m_posAnim->deleteLater();
        m_posAnim = nullptr;
    }
    if (!positionOnly && m_alphaAnim) {
        m_alphaAnim->stop();
        m_alphaAnim->deleteLater();
        m_alphaAnim = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// TNotificationStack

TNotificationStack::TNotificationStack(QObject *parent) : QObject(parent)
{
    // The toasts follow a work area that changes size (a screen resized, a panel added) or moves
    // to another primary screen.
    if (qGuiApp) {
        connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, [this](QScreen *screen) {
            WatchScreen(screen);
            UpdatePositions();
        });
        WatchScreen(QGuiApplication::primaryScreen());
    }
}

void TNotificationStack::WatchScreen(QScreen *screen)
{
    disconnect(m_screenWatch);
    if (screen)
        m_screenWatch =
            connect(screen, &QScreen::availableGeometryChanged, this, [this] { UpdatePositions(); });
}

TNotificationStack::~TNotificationStack()
{
    const auto toasts = FList;
    FList.clear();
    for (TNotificationWindow *toast : toasts)
        delete toast;
}

void TNotificationStack::Add(TNotificationWindow *toast)
{
    if (!toast || FList.contains(toast))
        return;
    toast->FStack = this;
    FList.append(toast);
    connect(toast, &QObject::destroyed, this,
            [this, toast] { FList.removeAll(toast); }); // a toast deleted by someone else leaves the stack

    const QRect work = WorkArea();
    toast->move(RightEdge(work) - toast->frameGeometry().width(), BottomEdge(ScreenBounds()));
    // Some platforms activate every window they show (the offscreen one does): the toast hands
    // such an activation straight back to the window the user works in.
    toast->m_focusOwner = QApplication::activeWindow();
    QTimer::singleShot(1000, toast, [toast] { toast->m_focusOwner = nullptr; });
    toast->show(); // without activation (WA_ShowWithoutActivating)
    UpdatePositions();
}

void TNotificationStack::UpdatePositions()
{
    QList<TNotificationWindow *> open;
    for (auto it = FList.crbegin(); it != FList.crend(); ++it)
        if (!(*it)->FClosed)
            open.append(*it);
    if (open.isEmpty())
        return;

    std::vector<QSize> frames;
    for (TNotificationWindow *toast : open) {
        toast->CancelAnimations(true);
        toast->m_stackedFrame = toast->frameGeometry().size();
        frames.push_back(toast->m_stackedFrame);
    }
    // A short work area gets more columns instead of toasts above or below it.
    const std::vector<QPoint> places = WindowPlacement::ToastPositions(frames, WorkArea());
    for (int index = 0; index < int(open.size()); ++index) {
        TNotificationWindow *toast = open.at(index);
        // OutBack overshoots and settles.
        toast->m_posAnim =
            ToastAnimation(toast, "pos", places.at(index),
                           index == 0 ? InPositionAnimationDuration / 2 : InPositionAnimationDuration,
                           QEasingCurve::OutBack);
        toast->m_posAnim->start(QAbstractAnimation::DeleteWhenStopped);

        if (!toast->m_alphaAnim) {
            toast->m_alphaAnim =
                ToastAnimation(toast, "windowOpacity", 1.0, InAlphaAnimationDuration, QEasingCurve::InSine);
            toast->m_alphaAnim->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }
}

void TNotificationStack::Close(TNotificationWindow *toast)
{
    const int index = int(FList.indexOf(toast));
    if (index < 0)
        return;
    toast->FClosed = true;
    toast->CancelAnimations(false);

    const QRect work = WorkArea();
    toast->m_posAnim = ToastAnimation(toast, "pos", QPoint(RightEdge(work), toast->frameGeometry().top()),
                                      OutPositionAnimationDuration, QEasingCurve::OutCubic);
    toast->m_posAnim->start(QAbstractAnimation::DeleteWhenStopped);

    toast->m_alphaAnim =
        ToastAnimation(toast, "windowOpacity", 0.0, OutAlphaAnimationDuration, QEasingCurve::InSine);
    // Released once faded out; that also ends the slide. Connected before the start: a fade of
    // 0 ms finishes inside start().
    connect(toast->m_alphaAnim, &QPropertyAnimation::finished, toast, &QObject::deleteLater);
    toast->m_alphaAnim->start(QAbstractAnimation::DeleteWhenStopped);

    const bool wasActive = toast->isActiveWindow();
    FList.removeAt(index);
    if (wasActive && !FList.isEmpty())
        FList.at(std::max(index - 1, 0))->activateWindow();
    UpdatePositions();
}

void TNotificationStack::CloseAll(bool animate)
{
    for (int i = int(FList.size()) - 1; i >= 0; --i) {
        if (i >= FList.size())
            continue;
        TNotificationWindow *toast = FList.at(i);
        if (animate) {
            toast->Close();
        } else {
            FList.removeAt(i);
            delete toast;
        }
    }
}
