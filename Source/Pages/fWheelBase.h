#pragma once

#include "Devices/uLiveState.h"
#include "Devices/uWheelBase.h"
#include "Pages/uDevicePage.h"

#include <QImage>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QToolButton;
class TFrameHardware;

// What the wheel-base pages share with the main window.
struct TWheelBaseHost
{
    std::atomic<bool> *WheelBaseConnecting = nullptr;
    std::atomic<int> *AckCount = nullptr;
    std::atomic<bool> *WaitingGeneralConfig = nullptr;
    // GUI thread: 0 dark, 1 light, anything else draws no wheel.
    std::function<int()> ActiveTheme;
    // GUI thread: the Hardware page's "Reconnect".
    std::function<void()> ReconnectWheelBase;
};

// The device object and Obj code the boot-loader action addresses for the page on show; none for a
// page without one.
std::optional<std::pair<TvDevice *, std::uint8_t>> BootloaderTarget(int pageTag);

// The "Base" page of an ordinary wheel base, and the wheel base's report handler.
//
// Threads: live state (report 1) is decoded on the HID poller into a snapshot that the wheel picture
// repaints from every 16 ms while the page shows. Replies (0x41) are handled on the base's handler
// thread: decoded, shown through queued calls, acknowledged; the handler waits only as the protocol
// says (20 ms before an acknowledgement, the save delay before "ARestart" after request 254).
class TFrameBase : public TDevicePage
{
    Q_OBJECT

public:
    static constexpr int PageTag = PageTags::Base;
    static constexpr int WheelPictureSize = 250;
    static constexpr int AngleStepMs = 100;
    static constexpr int SaveDelayMs = 3000;
    static constexpr int SaveTimeoutMs = 5000;
    static constexpr int ConnectTimeoutMs = 3000;

    TFrameBase(TWheelBaseHost host, TFrameHardware *hardware, QWidget *parent = nullptr);
    ~TFrameBase() override;

    TWheelBaseDevice &Base() const { return static_cast<TWheelBaseDevice &>(Device()); }
    TFrameHardware *Hardware() const { return m_hardware; }

    // -- controls (object names as the design's)
    QSlider *sMaxAngle = nullptr;
    QSpinBox *AngleInput = nullptr;
    QPushButton *btnDecWheel = nullptr, *btnIncWheel = nullptr, *btnCenterize = nullptr,
                *btnCalibrate = nullptr;
    QSlider *sOverall = nullptr;
    QCheckBox *chkReverseForce = nullptr;
    QSlider *sStopForce = nullptr, *sMinForce = nullptr, *sMaxForce = nullptr;
    QSlider *sOverallFilter = nullptr, *sDamperFilter = nullptr, *sInertiaFilter = nullptr,
            *sFrictionFilter = nullptr;
    QDoubleSpinBox *edtQFactor = nullptr;
    QToolButton *btnGameEffects = nullptr;
    QWidget *GameEffects = nullptr;
    QSlider *sConstantGain = nullptr, *sRampGain = nullptr, *sSquareGain = nullptr, *sSineGain = nullptr,
            *sTriangleGain = nullptr, *sSawtoothUpGain = nullptr, *sSawtoothDownGain = nullptr,
            *sSpringGain = nullptr, *sDamperGain = nullptr, *sInertiaGain = nullptr, *sFrictionGain = nullptr;
    QGroupBox *GroupUserDamper = nullptr, *GroupUserFriction = nullptr, *GroupUserInertia = nullptr,
              *GroupUserSpring = nullptr;
    QSlider *userDamperForce = nullptr, *userDamperGain = nullptr, *userFrictionForce = nullptr,
            *userFrictionGain = nullptr, *userInertiaForce = nullptr, *userInertiaGain = nullptr,
            *userSpringForce = nullptr, *userSpringGain = nullptr;
    QSlider *userEffectOffset = nullptr, *userEffectGain = nullptr, *userEffectSaturation = nullptr,
            *userEffectCoefficient = nullptr;
    QComboBox *cProfiles = nullptr;
    QPushButton *btnApply = nullptr, *btnSaveProfile = nullptr, *btnLoadProfile = nullptr,
                *btnAddProfile = nullptr, *btnRenameProfile = nullptr, *btnDeleteProfile = nullptr;
    QLabel *DstImg = nullptr;
    QCheckBox *chkAnimate = nullptr;
    QImage SrcDark;
    QImage SrcWhite;

    QTimer TimerIncAngle, TimerDecAngle, TimerSaveDelay, TimerSaveTmout, TimerBaseTmout;

    // The intake opens and holds the wheel base; a select request (a side-panel click) only brings
    // the page to the front, whose show handler reads the profile.
    void SelectDevice(bool) override {}

    // -- the intake's calls
    // Any device thread: a report of the held wheel base (Intf 0 live state, 1 reply).
    void HandleWheelBaseReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                               std::uint16_t Size, int Intf);
    // GUI thread, after the intake opened a base: where its replies start (1 for a base on interface
    // 2 or beside a legacy interface) is decided now, once per base, not per report.
    void WheelBaseOpened(int replyOffset);
    void StartBaseTimeout() { TimerBaseTmout.start(); }
    int ReplyOffset() const { return m_replyOffset.load(); }

    // -- records from and to the controls (GUI thread)
    TWheelBaseConfig BuildWheelBaseConfig() const;
    TUserEffectConfig BuildUserEffects() const;
    void UpdateWheelBaseUI(const TWheelBaseConfig &rec);
    void UpdateUserEffectUI(const TUserEffectConfig &rec);

    // -- profiles
    static void LoadProfileNames(QComboBox *lst, bool IsDirectDrive);
    void LoadProfileSettings(int idx);
    void SaveActiveProfileIndex();
    int ReadActiveProfileIndex(bool IsDirectDrive) const;
    // Settings the page reads at start and after every reload: the maximum angle, the animation.
    void LoadConfigs();

    // -- handlers
    void btnApplyClick();
    void btnSaveProfileClick();
    void btnLoadProfileClick();
    void btnCenterizeClick();
    void btnCalibrateClick();
    void StepAngle(int direction);
    void ApplyHardwareConfig();
    void btnHardwareSaveClick();
    void TimerSaveDelayTimer();
    void TimerSaveTmoutTimer();
    void TimerBaseTmoutTimer();
    // The page's share of the main window's application control (every 1000 ms).
    void EnablingTick();
    // The show handlers of the Base and Hardware pages.
    void ShowBasePage();
    void ShowHardwarePage();
    // Asked before "ACalibrate"; 100 goes on. Tests answer it.
    std::function<int(const QString &text)> ConfirmCalibration;

    // -- the wheel picture
    void DoWheelRotation(std::int64_t pos, int maxAngle);
    static void RotateWheelImage(const QImage &src, QImage &dst, float angle);
    // A theme switch: the picture of the theme at angle 0.
    void ResetWheelPicture();
    std::int64_t PrevWheelPos() const { return FPrevWheelPos; }
    int WheelRedraws() const { return m_wheelRedraws; }

signals:
    // A general record arrived (the preferences dialog shows it).
    void GeneralConfigReceived(float forceGainMultiplier, bool enableEncoderPosFix, bool enableDebug);

protected:
    void HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data) override;
    void RepaintLive() override;
    void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                     std::span<const std::uint8_t> data) override;
    void showEvent(QShowEvent *event) override;

private:
    void CreateLayout();
    void ConnectLayout();
    void HandleHardwareAndSharedPkts(const TJvHidDevicePtr &HidDev, const TWheelBaseReply &reply,
                                     std::span<const std::uint8_t> data, bool unrequested);
    void Capture(const char *tag, std::span<const std::uint8_t> data, int payloadBegin,
                 int payloadSize) const;
    template <class T> void LogJson(const char *tag, const T &rec) const;
    void CountConnectingAck();
    void WaitForSaveDelay();
    int SelectedProfile() const;
    void ShowWheel(const QImage &img);

    TWheelBaseHost m_host;
    TFrameHardware *m_hardware;
    TDeviceSelector m_profileModel;
    std::atomic<int> m_profileIndex{-1}; // cProfiles' index for the handler thread
    std::atomic<int> m_replyOffset{0};
    std::atomic<bool> m_captureRaw{false};
    TLiveState<TWheelBaseLive> m_live;
    std::uint64_t m_liveSeen = 0;
    std::int64_t FPrevWheelPos = 0;
    int m_wheelRedraws = 0;
    int m_angleStep = 90;
};
