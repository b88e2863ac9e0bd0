#pragma once

#include "Devices/uLiveState.h"
#include "Devices/uProfileStore.h"
#include "Devices/uWheelBase.h"
#include "Pages/fWheelBaseControls.h"
#include "Pages/uChosenValues.h"
#include "Pages/uDevicePage.h"

#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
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
    // What the debug page shows; the page makes its own when none is given.
    std::shared_ptr<TWheelBaseDiagnostics> Diagnostics;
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
class TFrameBase : public TDevicePage, public TBaseControls
{
    Q_OBJECT

public:
    static constexpr int PageTag = PageTags::Base;
    static constexpr int AngleStepMs = 100;
    static constexpr int SaveDelayMs = 3000;
    static constexpr int SaveTimeoutMs = 5000;
    static constexpr int ConnectTimeoutMs = 3000;

    TFrameBase(TWheelBaseHost host, TFrameHardware *hardware, QWidget *parent = nullptr);
    ~TFrameBase() override;

    TWheelBaseDevice &Base() const { return static_cast<TWheelBaseDevice &>(Device()); }
    TFrameHardware *Hardware() const { return m_hardware; }

    // -- controls of this page only (object names as the design's)
    QSpinBox *AngleInput = nullptr;
    QPushButton *btnDecWheel = nullptr, *btnIncWheel = nullptr, *btnCenterize = nullptr,
                *btnCalibrate = nullptr;
    QSlider *sMinForce = nullptr, *sMaxForce = nullptr;
    QDoubleSpinBox *edtQFactor = nullptr;
    // The donation picture; the main window answers its click.
    QLabel *donateMe = nullptr;

    static constexpr int WheelAngleMs = 500;

    QTimer TimerIncAngle, TimerDecAngle, TimerSaveDelay, TimerSaveTmout, TimerBaseTmout;
    // Runs while the pointer is over the wheel picture: the last angle drawn in panel 2.
    QTimer TimerWheelAngle;

    // The intake opens and holds the wheel base; a select request (a side-panel click) only brings
    // the page to the front, whose show handler reads the profile.
    void SelectDevice(bool) override {}

    // -- the intake's calls
    // Any device thread: a report of the held wheel base (Intf 0 live state, 1 reply).
    void HandleWheelBaseReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                               std::uint16_t Size, int Intf);
    void StartBaseTimeout() { TimerBaseTmout.start(); }
    // The selected profile index (any thread).
    int ProfileIndex() const { return m_profileIndex.load(); }
    const std::shared_ptr<TWheelBaseDiagnostics> &Diagnostics() const { return m_host.Diagnostics; }

    // -- records from and to the controls (GUI thread)
    TWheelBaseConfig BuildWheelBaseConfig() const;
    void UpdateWheelBaseUI(const TWheelBaseConfig &rec);

    // -- profiles
    static void LoadProfileNames(QComboBox *lst, bool IsDirectDrive);
    void LoadProfileSettings(int idx);
    void SaveActiveProfileIndex();
    int ReadActiveProfileIndex(bool IsDirectDrive) const;
    // Makes a page's list model the wheel base's Profiles selector (the show handlers of the Base
    // and Direct Drive pages); the handler thread follows its index.
    void BindProfiles(TDeviceSelector *profiles);
    TDeviceSelector &ProfileModel() { return m_profileModel; }
    // The list entries of a combo box, and a combo box and its model set to entries and an index
    // (without raising a selection).
    static QStringList ProfileItems(const QComboBox *list);
    static void ShowProfileItems(QComboBox *list, TDeviceSelector &model, const QStringList &items, int index,
                                 const TProfileStore &store);
    // Greys the user profiles whose files are missing and says why in their tool tip.
    static void MarkMissingProfiles(QComboBox *list, const TProfileStore &store);
    // The user-profile operations on a page's list, shared by the Base and Direct Drive pages.
    // writeFiles(folder) writes a new user profile's files from that page's controls into folder.
    static void AddProfile(QComboBox *list, TDeviceSelector &model, const TProfileStore &store,
                           const TProfileStore::TAskName &ask, const TProfileStore::TWriteFiles &writeFiles);
    static void RenameProfile(QComboBox *list, TDeviceSelector &model, const TProfileStore &store,
                              const TProfileStore::TAskName &ask);
    static void DeleteProfile(QComboBox *list, TDeviceSelector &model, const TProfileStore &store);
    // The enabling rules of a page's profile buttons (every second). Load and Save talk to the
    // base: only while one is held; Save sends the page's values: only once `shown` (the base's).
    static void LockProfileButtons(int index, QPushButton *rename, QPushButton *load, QPushButton *save,
                                   QPushButton *remove, bool held, bool shown);
    // Save of the selected profile on either page: `values(index)` gives what writes the shown records
    // for the index (the user's values: sent at once, and again after the restart of a load they
    // overtake), the save delay starts, `saveFiles(n)` (when given) writes user profile n's files,
    // then "Save-" for the index's slot with request 253. Answers which records went out.
    using TValuesSender = std::function<TValuesSent()>;
    TValuesSent StoreSelectedProfile(int index, QPushButton *save,
                                     const std::function<TValuesSender(int index)> &values,
                                     const std::function<void(int n)> &saveFiles);
    // What the user sets on a page while a profile load runs, which that load's records and
    // write-back keep (both pages follow the rule).
    TChosenValues *MakeChosenValues(QObject *parent) const;
    // The profile load running now: it changes with every load begun and every set of the user's
    // values sent; none outside a load.
    std::optional<std::uint64_t> RunningLoad() const;
    // The write-back at the end of a load, of a page's records as `send` writes them: values the
    // user set while it ran go out again behind the load's restart.
    void WriteBackLoad(TChosenValues &chosen, const TValuesSender &send);
    // A "-" (-1) or "+" (+1) step of an angle slider by the user, kept over a running load.
    static void StepAngleSlider(QSlider *slider, int direction, TChosenValues &chosen);
    // Asks for a profile name; tests answer it.
    TProfileStore::TAskName AskProfileName;
    const TProfileStore &Store() const { return m_store; }
    // The profile write at the end of a direct-drive base's profile load (its page's controls);
    // answers whether it wrote.
    void SetDirectDriveProfileWriter(std::function<bool(int index)> writer);
    // The live state the wheel pictures turn from (both pages).
    const TLiveState<TWheelBaseLive> &LiveWheel() const { return m_live; }
    // Settings the page reads at start and after every reload: the maximum angle, the animation.
    void LoadConfigs();

    // -- handlers
    void btnApplyClick();
    void btnSaveProfileClick();
    void btnLoadProfileClick();
    void btnAddProfileClick();
    void btnRenameProfileClick();
    void btnDeleteProfileClick();
    // The list's selection by the user: a device profile loads from the base; a user profile is read
    // from its files, shown and stored into the base.
    void LoadBaseProfile();
    void btnCenterizeClick();
    void btnCalibrateClick();
    void StepAngle(int direction);
    void ApplyHardwareConfig();
    void btnHardwareSaveClick();
    void TimerSaveDelayTimer();
    void TimerSaveTmoutTimer();
    void TimerBaseTmoutTimer();
    void TimerWheelAngleTimer();
    // The page's share of the main window's application control (every 1000 ms).
    void EnablingTick();
    // The show handlers of the Base and Hardware pages.
    void ShowBasePage();
    void ShowHardwarePage();
    // The profile and user effects of list entry `index` are read, unless a profile load runs
    // (its own reads fill the page).
    void ReadProfileRecords(int index);
    // Asked before "ACalibrate"; 100 goes on. Tests answer it.
    std::function<int(const QString &text)> ConfirmCalibration;

    // -- the wheel picture
    void DoWheelRotation(std::int64_t pos, int maxAngle);
    // A theme switch: the picture of the theme at angle 0.
    void ResetWheelPicture();
    // The new theme's picture at the wheel's last position.
    void ThemeSwitched()
    {
        ResetWheelPicture();
        RedrawWheel();
    }
    int ActiveTheme() const { return m_host.ActiveTheme ? m_host.ActiveTheme() : 0; }

signals:
    // A general record arrived (the preferences dialog shows it).
    void GeneralConfigReceived(float forceGainMultiplier, bool enableEncoderPosFix, bool enableDebug);
    // The tuning records arrived (the tuning dialog shows them). GUI thread.
    void PIDConfigReceived(const TPIDConfig &rec);
    void ServoConfigReceived(const TServoConfig &rec);
    void FOCConfigReceived(const TFOCConfig &rec);

protected:
    void HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data) override;
    void RepaintLive() override;
    void ShowNoDevice() override;
    void EnableDeviceActions(bool held) override;
    // The base taken back: the Base and Hardware pages read again what they show, when on show.
    void ReadRecordsAgain() override;
    // The live position on this page's picture, while it animates an ordinary base.
    void DrawWheelAt(std::int64_t pos);
    // The wheel at the last position the base sent, as a live report would draw it: for a change
    // that is not the wheel's (theme, animation, angle), since a wheel at rest sends nothing new.
    void RedrawWheel();
    void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                     std::span<const std::uint8_t> data) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void CreateLayout();
    void ConnectLayout();
    // The controls each record fills, on this page and the Hardware page.
    void GateBaseRecords();
    // The profile and user-effect records of the base held are on show.
    bool ProfileShown() const;
    // The hardware store's reply or time-out: its button follows the records again.
    void HardwareSaveDone();
    // A read of the base was given up: what it was to fill is not the base's, and a profile load
    // waiting for it ends, so that the next show of the page reads again.
    void ReadGivenUp(const TRequestGivenUp &up);
    void HandleHardwareAndSharedPkts(const TJvHidDevicePtr &HidDev, const TWheelBaseReply &reply,
                                     std::span<const std::uint8_t> data, bool unrequested);
    void Capture(const char *tag, std::span<const std::uint8_t> data, int payloadBegin,
                 int payloadSize) const;
    template <class T> void LogJson(const char *tag, const T &rec) const;
    void CountConnectingAck();
    void WaitForSaveDelay();
    // Sends the shown values for the selected profile and stores them into its slot; a user
    // profile's files are rewritten only for an explicit Save.
    void StoreProfile(bool writeFiles);
    // Sends the page's records as they stand now for the index, as Apply does.
    TValuesSender ShownValues(int index) const;
    int SelectedProfile() const;

    TWheelBaseHost m_host;
    TFrameHardware *m_hardware;
    TDeviceSelector m_profileModel;
    TProfileStore m_store{false};
    std::function<bool(int index)> m_ddProfileWriter;
    QMetaObject::Connection m_boundIndex;
    std::atomic<int> m_profileIndex{-1}; // the Profiles selector's index for the handler thread
    TLiveState<TWheelBaseLive> m_live;
    std::uint64_t m_liveSeen = 0;
    bool m_hardwareSaving = false;
    Subscription m_givenUp;
    // What the user set while a profile load runs: the load's records leave it as set.
    TChosenValues *m_chosen = nullptr;
};
