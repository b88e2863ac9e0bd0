/*
 * Builds the program's toast window, which shows either a plain message or an underlined "update"
 * link that blinks and runs a shared handler when clicked. Both labels sit at the same place, and
 * FormShow picks one of them from the update flag each time the window is shown, centres it and
 * hides the other. A left-button release on the link goes through the window's event filter to the
 * static update handler. ShowNotification builds a toast from a message, a time-out and the flag,
 * and adds it to a notification stack.
 */
#include "Services/fNotificationWindow.h"

#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uLog.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>

namespace {

// A function-local static, so every toast shares one handler and it exists before any toast does.
std::function<void()> &UpdateHandler()
{
    static std::function<void()> handler;
    return handler;
}

QLabel *MakeLabel(QWidget *parent, const char *name, const QString &caption, const QRect &geometry)
{
    auto *label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Device names come from the devices: never rich text; "&" shows as itself.
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(geometry);
    label->setAlignment(Qt::AlignCenter);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(13);
    label->setFont(f);
    return label;
}

} // namespace

TBrimNotificationWindow::TBrimNotificationWindow(QWidget *owner) : TNotificationWindow(owner)
{
    setObjectName(QStringLiteral("BrimNotificationWindow"));
    setWindowTitle(QStringLiteral("Zav Notification"));
    // A title with the caption and a close button only. With no button at all Qt tells the window
    // manager only which functions the window allows, and some managers (openbox) then draw every
    // button; a close button makes it name the decorations, minimize and maximize left out.
    setWindowFlags(ToastFlags | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // The labels below use fixed geometry within this 198×44 size.
    resize(198, 44);

    MainLabel = MakeLabel(this, "MainLabel", QStringLiteral("message here"), QRect(39, 11, 81, 16));
    // Overlaps MainLabel on purpose: FormShow shows exactly one of the two.
    UpdateLabel = MakeLabel(this, "UpdateLabel", QStringLiteral("Update msg here"), QRect(39, 10, 98, 16));
    UpdateLabel->setCursor(Qt::PointingHandCursor);
    QFont linkFont = UpdateLabel->font();
    linkFont.setUnderline(true);
    UpdateLabel->setFont(linkFont);
    UpdateLabel->installEventFilter(this);
    UpdateLabel->hide();
    ApplyThemeCursor(this); // the link keeps its hand

    m_blinkTimer = new QTimer(this);
    m_blinkTimer->setObjectName(QStringLiteral("BlinkTimer"));
    m_blinkTimer->setInterval(500);
    // Every 500 ms the link swaps between the link colour and the button-text colour; it tests the
    // label's current colour to choose the next one.
    connect(m_blinkTimer, &QTimer::timeout, this, [this] {
        QPalette p = UpdateLabel->palette();
        const bool lit = p.color(QPalette::WindowText) == palette().color(QPalette::Link);
        p.setColor(QPalette::WindowText,
                   lit ? palette().color(QPalette::ButtonText) : palette().color(QPalette::Link));
        UpdateLabel->setPalette(p);
    });
}

void TBrimNotificationWindow::SetUpdateHandler(std::function<void()> handler)
{
    // Replaces any earlier handler; passing an empty function turns clicks into no-ops.
    UpdateHandler() = std::move(handler);
}

void TBrimNotificationWindow::showEvent(QShowEvent *event)
{
    TNotificationWindow::showEvent(event);
    FormShow();
}

void TBrimNotificationWindow::FormShow()
{
    QLabel *shown = isUpdate ? UpdateLabel : MainLabel;
    QLabel *hidden = isUpdate ? MainLabel : UpdateLabel;
    shown->setText(notifyMsg);
    shown->adjustSize();
    // Centred horizontally after adjustSize: a frame 198 wide and a label 100 wide give x = 49,
    // and y is kept.
    shown->move((frameGeometry().width() - shown->width()) / 2, shown->y());
    shown->show();
    hidden->hide();
    // Only the update link blinks; stopping the timer for a message keeps a reused window from
    // blinking.
    if (isUpdate)
        m_blinkTimer->start();
    else
        m_blinkTimer->stop();
}

bool TBrimNotificationWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Only a left-button release on the link counts; it is consumed so that the label does not see
    // it as well.
    if (watched == UpdateLabel && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        UpdateLabelClick();
        return true;
    }
    return TNotificationWindow::eventFilter(watched, event);
}

void TBrimNotificationWindow::UpdateLabelClick()
{
    try {
        // An empty handler is skipped; an exception from the handler is logged rather than leaving
        // the event handler.
        if (UpdateHandler())
            UpdateHandler()();
    } catch (const std::exception &e) {
        LogException(QStringLiteral("UpdateLabelClick"), e);
    }
}

void ShowNotification(TNotificationStack &stack, const QString &msg, int timeoutMs, bool isUpdate)
{
    // No parent: the toast is a top-level window, handed to the stack once its fields are set, and
    // FormShow reads those fields when it is shown.
    auto *toast = new TBrimNotificationWindow(nullptr);
    toast->SetUpdate(isUpdate);
    toast->SetMessage(msg);
    toast->SetCloseTimeout(timeoutMs);
    stack.Add(toast);
}
