#pragma once

#include "Devices/uPedal.h"
#include "Foundation/uEventBus.h"

#include <QDialog>
#include <QPointer>

#include <atomic>

class QCheckBox;
class QPushButton;
class TvDevice;

// "Configure Axes": enables or disables the four pedal axes. Shown modally from the pedal page.
//
// The boxes are filled from the pedals' axes reply to the request sent on show; Save stays disabled
// until then, so the dialog never writes its unchecked start state over the device's axes.
class TAxisConfigForm : public QDialog
{
    Q_OBJECT

public:
    explicit TAxisConfigForm(TvDevice *pedals, QWidget *parent = nullptr);

    QCheckBox *chkEnableRX = nullptr, *chkEnableRY = nullptr, *chkEnableRZ = nullptr, *chkEnableZ = nullptr;
    QPushButton *btnSave = nullptr;

    // GUI thread: the axes reply; enables Save.
    void ShowAxesState(const TAxesState &state);
    // The four boxes as a record.
    TAxesState ReadAxesState() const;
    // Save: the debug line and "WPedalAxes"; false when nothing was sent.
    bool ApplyAxesState();

protected:
    void showEvent(QShowEvent *event) override;

private:
    TvDevice *m_pedals;
    QPointer<TAxisConfigForm> m_self;
    std::atomic<bool> m_awaiting{false};
    Subscription m_replies; // last: ends before the members above go
};
