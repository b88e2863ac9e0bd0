#pragma once

#include "Services/NotificationWindows.h"

#include <QString>

#include <functional>

class QLabel;
class QTimer;

// The program's toast: a message, or a blinking "update" link that starts the update.
// Texts are shown as plain text (device names come from the devices).
class TBrimNotificationWindow : public TNotificationWindow
{
    Q_OBJECT

public:
    explicit TBrimNotificationWindow(QWidget *owner = nullptr);

    void SetMessage(const QString &text) { notifyMsg = text; }
    void SetUpdate(bool flag) { isUpdate = flag; }
    bool CanAutoClose() const override { return true; }

    QLabel *MainLabel;
    QLabel *UpdateLabel;

    // What a click on the update link runs (the main window sets the updater's check).
    static void SetUpdateHandler(std::function<void()> handler);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormShow();
    void UpdateLabelClick();

    QString notifyMsg;
    bool isUpdate = false;
    QTimer *m_blinkTimer;
};

// What TDeviceManager.Notify asks for: a toast with that text, close time-out and update flag,
// added to the stack. Main thread.
void ShowNotification(TNotificationStack &stack, const QString &msg, int timeoutMs, bool isUpdate);
