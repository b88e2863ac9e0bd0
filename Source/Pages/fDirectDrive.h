#pragma once

#include "Devices/uProfileStore.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uEventBus.h"
#include "Pages/fWheelBase.h"

#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include <functional>

class QLabel;
class QPushButton;
class QSpinBox;
class TBrimGroupBox;
class TRangeSlider;

// What the Direct Drive page needs of the main window.
struct TDirectDriveHost
{
    // A click on a group box with a caption hint ("Low-pass Filter", "Effect").
    std::function<void(QWidget *group)> ShowGroupHint;
    // A double click on the wheel picture: the animation test.
    std::function<void()> OpenAnimationTest;
};

// The online/connected picture: 0 a green dot (online, connected), 1 a grey one. The status bar's
// state panels use it too.
QPixmap OnlinePicture(int index);

// The page of a direct-drive wheel base (tab "Direct Drive").
//
// It has no device object of its own: it works through the wheel base's, which the Base page owns
// and whose reports the Base page handles. The profile and user-effect replies reach it over the
// event bus ("DirectDriveConfig", "UserEffects") on the GUI thread; the live steering position is
// read from the Base page's live state on the repaint timer while this page shows.
class TFrameDirectDrive : public TDevicePage, public TBaseControls
{
    Q_OBJECT

public:
    TFrameDirectDrive(TFrameBase *base, TDirectDriveHost host = {}, QWidget *parent = nullptr);
    ~TFrameDirectDrive() override;

    TWheelBaseDevice &Base() const { return m_base->Base(); }

    // -- controls of this page only (object names as the design's)
    QSpinBox *AngleInput1 = nullptr, *AngleInput2 = nullptr;
    QPushButton *sButton1 = nullptr, *sButton2 = nullptr, *sButton3 = nullptr, *sButton4 = nullptr;
    QSlider *sMaxLockAngle = nullptr;
    QPushButton *bCalibrate = nullptr, *bCenterize = nullptr, *bWirelessSetup = nullptr;
    QLabel *DDOnline = nullptr;
    QCheckBox *chkEnableMaxTorque = nullptr;
    TRangeSlider *sForceRange = nullptr;
    TBrimGroupBox *GroupFilter = nullptr;
    TBrimGroupBox *sGroupBox13 = nullptr;

    // -- records from and to the controls
    TDirectDriveConfig BuildDirectDriveConfig() const;
    TUserEffectConfig BuildDirectDriveUserEffects() const { return BuildUserEffects(); }
    // A record of the base: shown; a change of the max-torque mode to on asks for confirmation.
    void UpdateDirectDriveUI(const TDirectDriveConfig &ddConfig);
    void UpdateDDUserEffectUI(const TUserEffectConfig &usereffect) { UpdateUserEffectUI(usereffect); }

    // -- handlers
    void btnApplyClick();
    void btnSaveProfileClick();
    void btnLoadProfileClick();
    void btnAddProfileClick();
    void btnRenameProfileClick();
    void btnDeleteProfileClick();
    // The list's selection by the user.
    void cProfilesChange();
    // After a change of the switch: turning it on asks first; `fromBase` for a reply's change.
    void chkEnableMaxTorqueSliderChange(bool fromBase);
    void bCenterizeClick();
    void bCalibrateClick();
    // The wireless set-up: this frame gives its place to the Bluetooth frame.
    void bWirelessSetupClick();
    void SetWirelessFrame(QWidget *frame) { m_wirelessFrame = frame; }
    // The angle buttons: -1 or +1 step of Base/WheelAngleStep on a slider.
    void StepAngle(QSlider *slider, int direction);
    // The enabling rules of the profile buttons and the online picture (every second).
    // Profile buttons and the online image; run by the main window's application control (1000 ms).
    void LockControls();
    // The base page's device came (true) or went (false): the controls that need it, the wheel
    // picture and the online image follow.
    void ShowDevicePresence(bool held);
    // The show handler of the tab: binds this list, selects the remembered profile, reads it.
    void ShowDirectDrivePage();
    // This page's list becomes the wheel base's Profiles selector.
    void BindProfileList() { m_base->BindProfiles(&m_profileModel); }
    // Fills the list from the settings (at creation; it is not refilled on a settings reload).
    void FillProfileList();
    // A theme switch: the picture of the theme at angle 0.
    void ResetWheelPicture() { TBaseControls::ResetWheelPicture(m_base->ActiveTheme()); }
    // The new theme's picture at the wheel's last position.
    void ThemeSwitched()
    {
        ResetWheelPicture();
        RedrawWheel();
    }

    // Asked when the max-torque mode goes on; 100 goes on. Tests answer it.
    std::function<int(const QString &text)> ConfirmMaxTorque;
    TProfileStore::TAskName AskProfileName;
    const TProfileStore &Store() const { return m_store; }
    int ConfirmationsAsked() const { return m_confirmations; }

protected:
    // The base page's device: this page shows its records.
    TJvHidDevicePtr HeldDevice() const override { return Base().HidDev(); }
    // The profile buttons follow at once, not on the next enabling tick.
    void EnableDeviceActions(bool held) override
    {
        TDevicePage::EnableDeviceActions(held);
        LockControls();
    }
    void RepaintLive() override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // The live position on this page's picture, while it animates a direct-drive base.
    void DrawWheelAt(std::int64_t pos);
    // The wheel at the last position the base sent, as a live report would draw it: for a change
    // that is not the wheel's (theme, animation, angle), since a wheel at rest sends nothing new.
    void RedrawWheel();

private:
    void CreateLayout();
    void ConnectLayout();
    void ShowConfig(const TDirectDriveConfig &rec, bool fromBase);
    void StoreProfile(bool writeFiles);
    // Sends the page's records as they stand now for the index, as Apply does.
    TFrameBase::TValuesSender ShownValues(int index) const;
    int SelectedProfile() const;
    void SaveFiles(int n) const;

    TFrameBase *m_base;
    TDirectDriveHost m_host;
    QPointer<QWidget> m_wirelessFrame;
    TDeviceSelector m_profileModel;
    TProfileStore m_store{true};
    Subscription m_configEvent;
    Subscription m_effectEvent;
    Subscription m_givenUp;
    std::uint64_t m_liveSeen = 0;
    // What the user set while a profile load runs: the load's records leave it as set.
    TChosenValues *m_chosen = nullptr;
    bool m_confirming = false;
    int m_confirmations = 0;
};

// The confirmation asked before the max-torque mode.
QString MaxTorqueWarningText();
