#pragma once

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDeviceConsts.h"
#include "Foundation/uEventBus.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class TDeviceManager;
class TDeviceSelector;
class TRateLimiter;

// The main window's HID intake: receives every event of the HID controller and decides where each
// device and each input report goes. Wheel bases are opened here and their reports go to the
// wheel-base report handler; every other device is announced to, and its reports handed to, the
// device objects over the event bus under "<type>_ARRIVAL", "<type>_REMOVAL" and "<type>_DATA".
//
// Arrival, unplug, enumeration and create-error events run on the GUI thread; HIDCtlDeviceData
// runs on the handler thread of the device that delivered the report and never waits. What the
// intake needs of the main form comes through THidIntakeHost; the flags it reads on device threads
// are atomics the GUI thread keeps current.
struct THidIntakeHost
{
    // Any thread: the tag of the page on show (Base and Direct Drive 1, Hardware 2, Debug 8, ...).
    std::function<int()> ActivePageTag;
    std::atomic<bool> *Suspended = nullptr;
    std::atomic<bool> *WheelBaseConnecting = nullptr;
    // The preferences dialog awaits the wheel base's general record.
    std::atomic<bool> *WaitingGeneralConfig = nullptr;
    // Report handlers running now; the exit routine waits until it is 0.
    std::atomic<int> *ReadingData = nullptr;

    // Device thread: the wheel-base report handler (Intf 0 live state, 1 reply).
    std::function<void(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                       std::uint16_t Size, int Intf)>
        HandleWheelBaseReport;

    // GUI thread, after a wheel base was opened: shows the Base or Direct Drive tab.
    std::function<void()> UpdateBaseTabs;
    // GUI thread: enables the 3000 ms wheel-base connect time-out.
    std::function<void()> StartBaseTimeout;
    // GUI thread: asks the opened wheel base for its firmware version (default: "RFWVer" twice,
    // first with Obj 0xFF, then with Obj 0).
    std::function<void()> RequestWheelBaseVersion;
    // GUI thread, on the bus "Arrival" and "Removal" posts of the device objects: rebuild the
    // device side panels; end a running calibration of a type that lost its device.
    std::function<void()> UpdateDevices;
    std::function<void(TDeviceType type)> CancelCalibration;
    // The main window has been shown: from then on arrivals and removals rebuild the side panels
    // (a window shown without ever being activated still lists its devices).
    std::function<bool()> WindowShown;
    // Devices in the DFU boot loader; the machine's USB scan unless replaced (tests).
    std::function<int()> CountDfuDevices;
};

class THidIntake : public QObject
{
public:
    // How often a deferred arrival looks at the notification cooldown again.
    static constexpr int CooldownPollMs = 50;
    static constexpr int DfuNoticeLifetimeMs = 2000;

    THidIntake(THidIntakeHost host, TDeviceManager &deviceManager, QObject *owner = nullptr);
    ~THidIntake() override;

    // Gives the controller the five handlers (once; connecting again changes nothing).
    void Connect(TJvHidDeviceController &controller);
    // Takes them away again (the controller outlives the intake in tests).
    void Disconnect();

    void HIDCtlArrival(const TJvHidDevicePtr &HidDev);
    void HIDCtlDeviceData(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                          std::uint16_t Size);
    void HIDCtlDeviceUnplug(const TJvHidDevicePtr &HidDev);
    bool HIDCtlEnumerate(const TJvHidDevicePtr &HidDev, int Idx);
    void HIDCtlDeviceCreateError(TJvHidDeviceController &Controller, const TJvHidPnPInfo &PnPInfo,
                                 bool &Handled, bool &RetryCreate);

    // The DFU notice, at most once per 2000 ms.
    void ScanDFUDevices();
    void USBArrival() { ScanDFUDevices(); }

    // The Hardware page's "Reconnect": lets the wheel base go and enumerates again.
    void ReconnectWheelBase();

    // The wheel-base route is open: the preferences dialog awaits the general record, a wheel
    // base is being connected, or a wheel-base page (Base, Direct Drive, Hardware, Debug) shows.
    bool WheelBaseRouteOpen() const;

    // Arrivals waiting for the notification cooldown.
    int PendingArrivals() const { return int(m_deferred.size()); }

private:
    void OpenWheelBase(const TJvHidDevicePtr &HidDev);
    void AnnounceWheelBase(const TJvHidDevicePtr &HidDev);
    void PostArrival(const TJvHidDevicePtr &HidDev);
    void RunAfterCooldown(std::function<void()> step);
    void DrainDeferred();
    void UnplugWheelBase(const TJvHidDevicePtr &HidDev);
    // The side panels follow the registry once the window shows.
    void RebuildPanels();
    bool Stopping() const;
    // The device's arrival waits for the cooldown; its device object opens it then.
    bool ArrivalWaiting(const TJvHidDevicePtr &HidDev) const;
    // Base (or Direct Drive), Hardware or Debug is the page on show.
    bool WheelBasePageShows() const;
    static void ReplaceSelectorEntry(TDeviceSelector *selector, const QString &name);

    THidIntakeHost m_host;
    TDeviceManager &m_deviceManager;
    TJvHidDeviceController *m_controller = nullptr;

    // Steps that wait for the notification cooldown, in arrival order (GUI thread).
    std::deque<std::function<void()>> m_deferred;
    // Devices whose arrival is among them.
    std::vector<TJvHidDevicePtr> m_arriving;
    QTimer m_cooldownTimer;

    Subscription m_arrivalSub;
    Subscription m_removalSub;
};

// A report must be dropped: the rate limiter's window for the product id and the packet id
// ReportID + Data[0] + Data[1] is used up. Missing bytes of a short report count 0.
bool IsRateLimited(TRateLimiter *limiter, const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                   const std::uint8_t *Data, std::uint16_t Size);

// The debug.log line of a firmware debug text: product id and report id, then each data byte,
// upper-case hex ("8000 -> 41 00 CC 68 69").
QString FormatDebugPacket(std::uint16_t productId, std::uint8_t reportId, const std::uint8_t *data,
                          std::uint16_t size);
