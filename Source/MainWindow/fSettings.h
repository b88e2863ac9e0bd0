#pragma once

#include "Devices/uShaping.h"
#include "Devices/uWheelBase.h"

#include <QDialog>
#include <QLineEdit>
#include <QTimer>

#include <atomic>
#include <functional>
#include <optional>

class QCheckBox;
class QDoubleSpinBox;
class QPushButton;
class QSpinBox;
class QTabWidget;
class TFrameBase;
class TvDevice;

// The hot-key edit: a key press with its held modifiers becomes the shortcut's text ("Ctrl+Alt+C");
// characters and key releases are swallowed, so it holds only shortcut texts. Escape is left to the
// dialog.
class THotkeyEdit : public QLineEdit
{
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
};

// What the preferences dialog needs of the main window.
struct TSettingsHost
{
    TvDevice *WheelBase = nullptr;
    TvDevice *Pedals = nullptr;
    TvDevice *Handbrake = nullptr;
    // The Base page: the general record's signal and the selected profile index.
    TFrameBase *BasePage = nullptr;
    std::atomic<bool> *WaitingGeneralConfig = nullptr;
    // The pedal page's selected axis (0 "Select Axis").
    std::function<int()> PedalAxisIndex;
    std::function<void(const QString &)> RegHotkey;
    // The main window's maximum-angle track bar's maximum.
    std::function<void(int)> SetMaxAngleMaximum;
    // Empties the live traces of the handbrake and pedal charts.
    std::function<void()> ClearLiveTraces;
};

// "Preferences": general program settings, the wheel base's general record and its settings, the
// centring hot key, and the buffering and initialisation values of the pedal and handbrake curves.
//
// The wheel-base route stays open while the dialog waits for the general record: at most
// GeneralConfigTimeoutMs, and never after the dialog closed. OK writes nothing to the base before
// that record has arrived.
class TFormSettings : public QDialog
{
    Q_OBJECT

public:
    static constexpr int GeneralConfigTimeoutMs = 3000;
    static constexpr int PrefMonMs = 200;

    explicit TFormSettings(TSettingsHost host, QWidget *parent = nullptr);
    ~TFormSettings() override;

    QTabWidget *PageControl = nullptr;
    QWidget *tabGeneral = nullptr, *tabWheelBase = nullptr, *tabHandbrake = nullptr, *tabPedal = nullptr;
    QCheckBox *chkRestoreLastWStates = nullptr, *chkAutoHideDevPanel = nullptr, *chkCapturePackets = nullptr,
              *chkEnableGraphAnimation = nullptr, *chkForUpdates = nullptr;
    QPushButton *btnSetGeneralPref = nullptr, *btnClose = nullptr;
    QSpinBox *prefWheelMaxAngle = nullptr, *prefWheelAngleStep = nullptr;
    THotkeyEdit *edtCenterizeHotkey = nullptr;
    QCheckBox *chkEnableEncoderPosFix = nullptr, *chkEnableDebug = nullptr, *chkLegacyMode = nullptr;
    QDoubleSpinBox *forceMultiplier = nullptr;
    QPushButton *btnOK = nullptr, *btnCancel = nullptr;
    QSpinBox *edtRbufSize = nullptr, *edtMinRXMin = nullptr, *edtMinRXMax = nullptr;
    QPushButton *btnHandbrakePref = nullptr, *btnHandbrakeClose = nullptr;
    QSpinBox *edtPRbufSize = nullptr, *edtMinAxisMin = nullptr, *edtMinAxisMax = nullptr;
    QPushButton *btnPedalPref = nullptr, *btnPedalClose = nullptr;
    QTimer PrefMon;
    QTimer GeneralConfigTimeout;

    void FormShow();
    void btnSetGeneralPrefClick();
    void btnOKClick();
    void btnHandbrakePrefClick();
    void btnPedalPrefClick();
    void PrefMonTimer();
    // The wheel base's general record (GUI thread).
    void GeneralConfigReceived(float forceGainMultiplier, bool enableEncoderPosFix, bool enableDebug);
    bool GeneralConfigArrived() const { return m_general.has_value(); }

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    void StopWaitingGeneralConfig();
    void GeneralConfigTimeoutTimer();

    TSettingsHost m_host;
    std::optional<TGeneralConfig> m_general;
};
