#pragma once

#include "Devices/uDevTypes.h"
#include "Devices/uLiveState.h"
#include "Devices/uPacketConsts.h"

#include <QElapsedTimer>
#include <QPointer>

#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <vector>

class QComboBox;
class QGroupBox;
class QLabel;
class TWakeTimer;

// The device-page family: a page that owns one device object and talks to the device behind it.
//
//  - Selection (GUI thread): the selector's item 0 is the placeholder; an automatic selection picks
//    item 1; a changed choice takes the device from the registry, clears the device object's
//    bookkeeping and locks the selector for 3500 ms; then the request chain runs.
//  - Report handling (the device's handler thread): the handler copies the report, never touches a
//    widget and posts decoded values to the GUI thread. What it needs to know of the page (is it on
//    show) is the device object's TabShowing flag, which the page keeps current from the show and
//    hide events of tab switches (a minimised window leaves it on show).
//  - Apply and Save build frames from the controls and send them on the GUI thread.
//  - Device presence (GUI thread): when the device object lets its device go (a removal, the wheel
//    base behind it unplugged, a selection of no device) the VID/PID panel reads "0000/0000", the
//    page's ShowNoDevice puts every live readout back to its no-device state and the controls that
//    need a device are disabled; they come back with the next device held. This runs on the
//    removal itself, not on the repaint timer, which stops with the page's device.
//  - Records read (GUI thread): a control that shows a record of the device is enabled only once
//    that record came from the device held now, and so is every action that would send it back;
//    until then the control's value is the page's default, not the device's. A new selection and
//    the device going forget what was read.
//  - A device let go and taken back while the selection stood (a reconnect, a resume) is read
//    again: what the page had read of it was forgotten when it went.
//
// A concrete page creates its controls, then calls InitFamily; its destructor calls DetachDevice
// first, so no report handler is running when its members go.
class TDevicePage : public QWidget
{
    Q_OBJECT

public:
    // Decides whether a report must be dropped (the main window's report rate limit). Set once by
    // the main window; without one nothing is dropped.
    using TRateLimitTest = std::function<bool(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                              const std::uint8_t *Data, std::uint16_t Size)>;
    static void SetRateLimitTest(TRateLimitTest test);

    static constexpr std::uint8_t ReplyReportId = 0x41;
    static constexpr std::uint8_t LiveReportId = 1;
    // The reply's payload starts after the reply kind and the request id.
    static constexpr std::size_t PayloadBegin = 2;
    // Live values are repainted at most this often (about 60 Hz), only while the page shows and
    // its live state moves.
    static constexpr int LiveRepaintMs = 16;

    ~TDevicePage() override;

    TvDevice &Device() const { return *m_device; }
    TDeviceSelector &SelectorModel() const { return *m_selectorModel; }

    // The select handler (GUI thread): auto picks a device (SelectionTarget) when only the
    // placeholder is selected.
    virtual void SelectDevice(bool autoPick);
    // The item an automatic selection picks: the device the page held last when it is listed
    // again, else the first device of the page's own kind (a wheel base listed for the devices on
    // its ports comes after those), else item 1. The placeholder's index when the selector lists
    // no device.
    int AutoPickIndex() const;
    // The item a selection takes: a user's choice stays; an automatic one picks AutoPickIndex while
    // only the placeholder is selected, or while a wheel base stands in for the page's own device.
    int SelectionTarget(bool autoPick) const;
    // A select handler's first step: the device it picks is read by the selection itself, so the
    // device let go before does not count as taken back (it would be read twice).
    void ClearLetGo() { m_letGo.reset(); }
    // The registry name of the device the page held last of its own choosing ("" before the first).
    QString LastDevice() const { return m_lastDevice; }
    // The request chain, only while the page is on show (GUI thread).
    virtual void RefreshDevice(bool Silent);
    // Panel 2 of the main window's status bar (the live readout), through the bus channel
    // StatusPanel2Channel. GUI thread.
    static void ShowStatusPanel2(const QString &text);
    static inline const QString StatusPanel2Channel = QStringLiteral("StatusPanel2");

    // The page is on show as far as the device's handler thread knows.
    bool Showing() const { return m_device && m_device->TabShowing(); }

    // Whether a control may be enabled as far as its page's records go: false while a record it
    // shows or sends has not come from the device held. True for a control outside a device page.
    // For rules kept outside the page (the main window's device monitor). GUI thread.
    static bool MayEnable(const QWidget *control);

    // Runs fn and logs what it raises: the body of every slot and lambda a page or window connects.
    static void Guard(const QString &where, const std::function<void()> &fn);

signals:
    // The device object came to hold a device (true) or let it go (false); after the page has
    // shown it. A page that works through this page's device object follows it here.
    void DevicePresenceChanged(bool held);
    // The device the page had let go was taken back; the page reads it again. A page that works
    // through this page's device object reads what it shows here.
    void DeviceTakenBack();

protected:
    struct TFamilySetup
    {
        TDeviceType Type = TDeviceType::typUnknown;
        std::vector<std::span<const std::uint32_t>> ProductIds;
        QComboBox *Selector = nullptr; // item 0 is the placeholder
        QString Placeholder;
        QLabel *VidPid = nullptr;
        std::uint8_t Obj = 0;
        std::vector<TChainRequest> Chain;
        // The button-box and steering-wheel pages keep the VID/PID panel while calibrating.
        bool KeepVidPidWhileCalibrating = false;
        // Where the device object is published (ButtonBoxDevice, ...); cleared again on destruction.
        TvDevice **Global = nullptr;
        // A device object of a derived class (the steering wheel's); a TvDevice when empty.
        std::function<std::unique_ptr<TvDevice>(TDeviceSelector *)> MakeDevice;
    };
    // A step of the request chain: the read `identifier` of the device's command table.
    static TChainRequest ChainStep(TCmdDevice device, const char *identifier);

    explicit TDevicePage(QWidget *parent = nullptr);

    // After setObjectName: the handler thread's log lines carry the name taken here.
    void InitFamily(TFamilySetup setup);
    // Stops report delivery to this page, ends the device object's waits and waits (bounded, handling
    // no events) for a running handler.
    void DetachDevice();

    std::uint8_t Obj() const { return m_obj; }
    // The device the page holds now, by its selector text; "" forgets it (refused firmware: the
    // page must not come back to it by itself).
    void SetLastDevice(const QString &name)
    {
        m_lastDevice = name;
        m_standIn = false;
    }
    // A wheel base listed for the devices on its ports (pedals or shifter behind it).
    bool IsWheelBaseEntry(const QString &name) const;

    // Shows a selector model in a combo box: items, selection and enabled state follow the model,
    // and only a user's pick (`activated`) selects.
    static void ShowSelectorModel(QComboBox *combo, TDeviceSelector *model);

    // The "Device" group: the selector and the VID/PID panel ("0000/0000") beside it.
    static QGroupBox *CreateDeviceGroup(QWidget *parent, const QString &groupName,
                                        const QString &selectorName, const QString &vidPidName,
                                        QComboBox *&selector, QLabel *&vidPid);

    // GUI thread, when the device object let its device go: every live readout of the page goes
    // back to what it shows without a device (lamps off, bars empty, status unknown). Edited
    // configuration values stay. A page drops any live state not yet repainted here.
    virtual void ShowNoDevice() {}
    // The controls that work only with a device (Apply, Save, Refresh, Calibrate ...): enabled
    // exactly while the device object holds one. Applied at once.
    void SetDeviceActions(std::vector<QWidget *> actions);
    // Enables or disables the device actions; a page with actions of its own rules extends it.
    virtual void EnableDeviceActions(bool held);
    bool DeviceHeld() const { return HeldDevice() != nullptr; }
    // The device the page shows; a page working through another page's device object answers that one.
    virtual TJvHidDevicePtr HeldDevice() const { return m_device ? m_device->HidDev() : nullptr; }
    // GUI thread: the device let go came back; what the page shows of it is read again (the family:
    // the request chain, while the page shows).
    virtual void ReadRecordsAgain() { RefreshDevice(false); }

    // -- records read from the device (keys are the page's own: a reply kind or a request id)
    // The controls are enabled only while a device is held and every one of `records` came from it.
    // A control belongs to one gate; the page's own enabling rules ask GateOpen for it.
    void GateOnRecords(std::vector<int> records, std::vector<QWidget *> controls);
    // Handler thread: runs `show` on the GUI thread and marks the record read, unless the page's
    // selection changed or another device is held by then (the values are not that device's).
    // `stillWanted` (GUI thread) may decline a record the page has moved on from.
    void PostRecord(int record, const TJvHidDevicePtr &HidDev, std::function<void()> show,
                    std::function<bool()> stillWanted = {});
    // GUI thread: the record on show came from the device held now.
    void MarkRecordRead(int record);
    bool RecordRead(int record) const;
    bool RecordsRead(const std::vector<int> &records) const;
    // GUI thread: nothing shown is the device's any more (a new selection, the device gone).
    void ForgetRecords();
    // GUI thread: one record's controls no longer show what the device sent (the page cleared them).
    void ForgetRecord(int record);
    // A gated control may be enabled now; true for a control without a gate.
    bool GateOpen(const QWidget *control) const;

    // Live-state reports (id 1) arrive on the HID poller thread, which serves every device: decode
    // into a TLiveState and return, never wait and never allocate. `data` is valid during the call.
    virtual void HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data);
    // GUI thread, on the repaint timer while the page shows: repaint from the live state.
    virtual void RepaintLive() {}
    // The live states RepaintLive shows: each store into one wakes the repaint (GUI thread, at
    // construction). A page that watches a state it does not own unwatches it when it goes.
    template <class T> void RepaintOn(const TLiveState<T> &state) { state.Watch(LiveTimer()); }
    template <class T> void StopRepaintOn(const TLiveState<T> &state) { state.Unwatch(LiveTimer()); }
    // Replies and every other report, on the device's handler thread; `data` is a copy.
    virtual void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                             std::span<const std::uint8_t> data);

    // The family's version reply (button box, steering wheel): only while 241 is pending: capture,
    // VersionString, 241 leaves Requests, then SendQueue(241). Not pending: nothing at all.
    void HandleVersionReply(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data);
    // The version reply of the pages that test no Requests (motion platform, adapter): capture
    // "[IN][FWVER]" without a product id, VersionString, then SendQueue(reqId), also for a short reply.
    void HandleChainVersionReply(std::span<const std::uint8_t> data, std::uint8_t reqId);
    // "[A3DC][IN][BCONF]": the product id (hex, at least four characters) and a record tag.
    static QString CaptureTag(const TJvHidDevicePtr &HidDev, const QString &tag);
    // False (and a debug line) when the reply is too short to hold `recordSize` payload bytes.
    bool HasPayload(std::span<const std::uint8_t> data, std::size_t recordSize, const char *what) const;

    // Runs fn on the GUI thread unless the page is gone by then. Any thread.
    void PostToPage(std::function<void()> fn);

    // Apply and Save (GUI thread): a write of a record, the store command ("253" then pending).
    template <WireRecord T> bool SendWrite(const QString &identifier, std::uint8_t reqType, const T &record)
    {
        return m_device->Send(BuildWrite(0, reqType, m_obj, record), identifier, false);
    }
    // The same, with the request type of `identifier` in the device's command table.
    template <WireRecord T> bool SendWrite(TCmdDevice device, const char *identifier, const T &record)
    {
        return SendWrite(QString::fromLatin1(identifier), CommandSpec(device, identifier).RequestType,
                         record);
    }
    bool SendStore(const QString &identifier);

    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

    // The report handler (handler thread), as the device object calls it: counted so that the page
    // waits for it before it goes, and refused once the page is going.
    void DeliverReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                       std::uint16_t Size);
    // Copies the report, drops rate-limited replies and passes the copy to HandleLiveReport or
    // HandleReply.
    void OnDeviceData(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                      std::uint16_t Size);

private:
    struct TLink;
    static void Deliver(const std::shared_ptr<TLink> &link, const TJvHidDevicePtr &HidDev,
                        std::uint8_t ReportID, const std::uint8_t *Data, std::uint16_t Size);

    void BindSelector();
    // The device object's presence handler (GUI thread).
    void HeldChanged(bool held);
    TWakeTimer *LiveTimer() const;
    // A live sample reached the sleeping repaint timer: paint at once when the last frame is a
    // frame's time ago, else run on the frame clock while samples keep coming.
    void KickLive();
    void LiveTick();
    void PaintLive();

    std::unique_ptr<TDeviceSelector> m_selectorModel; // outlives the device object
    std::unique_ptr<TvDevice> m_device;
    TvDevice **m_global = nullptr;
    std::shared_ptr<TLink> m_link;
    QComboBox *m_selector = nullptr;
    QLabel *m_vidPid = nullptr;
    TWakeTimer *m_liveTimer = nullptr; // RepaintLive, while the page shows and its state moves
    QElapsedTimer m_livePainted;
    std::uint8_t m_obj = 0;
    // objectName() for the handler thread's log lines: a widget is not read off the GUI thread.
    QString m_pageName;
    std::vector<TChainRequest> m_chain;
    bool m_keepVidPidWhileCalibrating = false;
    std::vector<QPointer<QWidget>> m_deviceActions;
    // The device held last, and the one let go while the selection stood: taken back, it is read again.
    std::weak_ptr<TJvHidDevice> m_heldLast;
    std::weak_ptr<TJvHidDevice> m_letGo;
    // Kept when the device goes, so that its return selects it again.
    QString m_lastDevice;
    // The device held was picked automatically as a wheel base in place of the page's own kind:
    // the next automatic selection may replace it.
    bool m_standIn = false;
    struct TRecordGate
    {
        std::vector<int> records;
        std::vector<QPointer<QWidget>> controls;
    };
    std::vector<TRecordGate> m_gates;
    std::set<int> m_recordsRead;               // GUI thread
    const void *m_recordsFrom = nullptr;       // the device they came from; compared, never used
    std::atomic<std::uint64_t> m_readEpoch{0}; // a new selection or removal; read on the handler thread
};
