#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <QPropertyAnimation>
class QScreen;
class QTimer;
class TNotificationStack;

// A toast: a small stay-on-top window that the stack slides into the bottom right corner of the
// primary screen's work area and fades in; it closes itself after CloseTimeout ms, on Esc or on a
// close request, by fading and sliding out. It never takes the focus when it appears; a click gives
// it the focus, so that Esc closes it.
class TNotificationWindow : public QWidget
{
    Q_OBJECT

public:
    // A tool window that stays on top. It may take the focus, but only when the user clicks it.
    static constexpr Qt::WindowFlags ToastFlags = Qt::Tool | Qt::WindowStaysOnTopHint;

    explicit TNotificationWindow(QWidget *owner = nullptr);
    ~TNotificationWindow() override;

    int CloseTimeout() const { return FCloseTimeout; }
    // A new value re-arms the close timer; 0 or less: the toast never closes itself.
    void SetCloseTimeout(int ms);
    TNotificationStack *Stack() const { return FStack; }
    bool Closed() const { return FClosed; }

    // Starts closing: the stack animates the toast out and destroys it.
    void Close();

    // May the toast close itself now: not the active window and the cursor outside it.
    virtual bool CanAutoClose() const;

    // Running animations of this toast (none when idle), for the stack and for tests.
    QPropertyAnimation *PositionAnimation() const { return m_posAnim; }
    QPropertyAnimation *AlphaAnimation() const { return m_alphaAnim; }

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class TNotificationStack;
    void UpdateCloseTimeout();
    void CancelAnimations(bool positionOnly);

    int FCloseTimeout = 0;
    TNotificationStack *FStack = nullptr;
    bool FClosed = false;
    QTimer *m_closeTimer;
    QPointer<QPropertyAnimation> m_posAnim;
    QPointer<QPropertyAnimation> m_alphaAnim;
    QPointer<QWidget> m_focusOwner; // the active window when the toast appeared
    QSize m_stackedFrame;           // the frame size the stack last placed it by
};

// Positions and animates the open toasts: newest at the bottom of the work area, each older one
// directly above the next newer one; when a column reaches the top of the work area the next toast
// starts a new column to its left. A change of the work area re-stacks them.
class TNotificationStack : public QObject
{
    Q_OBJECT

public:
    explicit TNotificationStack(QObject *parent = nullptr);
    ~TNotificationStack() override; // destroys the toasts still open

    // Takes over the toast: shows it without activating it and re-stacks.
    void Add(TNotificationWindow *toast);
    // Animates a toast out, removes it and re-stacks; nothing when it is not in the list.
    void Close(TNotificationWindow *toast);
    // Newest to oldest: animated Close, or release at once without re-stacking.
    void CloseAll(bool animate);
    void UpdatePositions();

    const QList<TNotificationWindow *> &List() const { return FList; }

    int InPositionAnimationDuration = 3000;
    int InAlphaAnimationDuration = 1800;
    int OutPositionAnimationDuration = 1500;
    int OutAlphaAnimationDuration = 300;

private:
    void WatchScreen(QScreen *screen);

    QList<TNotificationWindow *> FList;
    QMetaObject::Connection m_screenWatch;
};
