#pragma once

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypesBookkeeping.h"
#include "Devices/uDeviceConsts.h"
#include "Devices/uDeviceEventIntf.h"
#include "Devices/uDeviceSelector.h"
#include "Devices/uDeviceStats.h"
#include "Devices/uPacketConsts.h"
#include "Devices/uRequestBook.h"
#include "Devices/uSampler.h"
#include "Foundation/uEventBus.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

class QTimer;

// Set while the shifter page's diagnosis runs: Send then shows no status line.
extern std::atomic<bool> DiagRunning;

// ---- device objects ------------------------------------------------------------------------

// One read request of a chain: the first is sent at once, each other one is queued behind the
// reply to the one before it.
struct TChainRequest
{
    QString Identifier;
    std::uint8_t RequestType = 0;
    std::uint8_t RequestID = 0;
    std::uint8_t ProfileID = 0;
};

// The page's select handler (GUI thread); `auto_` is true for a selection the program makes.
using TSelectDevice = std::function<void(bool auto_)>;
// The page's report handler, called on the device's handler thread; Data is valid during the call.
using TDeviceDataEvent = std::function<void(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                            const std::uint8_t *Data, std::uint16_t Size)>;
// A wait that ends early (answering false) when stop is requested.
using TDelayFn = std::function<bool(int ms, std::stop_token stop)>;

// The link to the devices of one device type: which product ids belong to it, the device in use,
// the page, the request bookkeeping and the bus handlers.
//
// Threads: construction, destruction, the setters, arrival, removal, select requests and everything touching
// the selector or the page run on the GUI thread. Input reports are handled on the device's
// handler thread (OnMessage -> OnDeviceData). Send and Recv run on either; Ack and SendQueue wait
// (20, 150, QueueDelay ms), and a wait on a handler thread ends at once when the device is being
// checked in.
//
// Bus subscriptions: "<typ>_ARRIVAL" and "<typ>_REMOVAL" in Main mode (GUI thread); "<typ>_DATA"
// in Posting mode, so a report is handled in the handler thread that posted it while its data is
// valid, and a select request posted elsewhere than on the GUI thread is queued to it.
class TvDevice
{
public:
    // `subscribe` false: a device object that takes no bus posts (the legacy DataDevice, which
    // would otherwise answer the wheel base's select requests too).
    TvDevice(TDeviceType typ, TDeviceSelector *sel, int SamplingRate, bool subscribe = true);
    virtual ~TvDevice();
    TvDevice(const TvDevice &) = delete;
    TvDevice &operator=(const TvDevice &) = delete;

    TDeviceType DeviceType() const { return FDeviceType; }

    // -- product ids
    // Appends the ids of every list; unless the type is the wheel base, offers the whole list to
    // the device manager's type cache (the first list a type offers stays there).
    void SetProductIds(std::initializer_list<std::span<const std::uint32_t>> ids);
    bool Match(std::uint32_t id) const;
    std::vector<std::uint32_t> ProductIds() const;

    // -- the device in use
    TJvHidDevicePtr HidDev() const;
    // A different device (or none) empties the command queue: its chains belong to the old one.
    void SetHidDev(const TJvHidDevicePtr &dev);
    // Told on the GUI thread whenever the object goes from holding no device to holding one (true)
    // or back (false): a removal, a selection, a wheel base let go. The page shows it.
    using THeldChanged = std::function<void(bool held)>;
    void SetOnHeldChanged(THeldChanged handler);
    // "6699/8000", "0000/0000" without a device.
    QString VPPair() const;

    // -- the page (set once by the page after creating the object)
    void SetTab(std::function<void()> showPage); // showPage brings the page to the front (GUI)
    bool TabSet() const { return m_tabSet.load(); }
    // The GUI thread keeps this current from the page's show and hide events.
    void SetTabShowing(bool showing) { m_tabShowing = showing; }
    bool TabShowing() const { return m_tabShowing.load(); }
    void SetOnSelect(TSelectDevice handler);
    void SetOnDeviceData(TDeviceDataEvent handler);
    TDeviceSelector *Selector() const { return m_selector; }
    int PriorIndex() const { return m_priorIndex.load(); }
    void SetPriorIndex(int index) { m_priorIndex = index; }

    // Calls OnSelect with auto_ when one is set (GUI thread).
    void SelectDevice(bool auto_);
    // Disables the selector for 3500 ms.
    void DisableSelector();
    static constexpr int SelectorLockMs = 3500;
    // Takes a name out of the selector: item 0 is selected when it was the selected one; only
    // items above 0 are deleted.
    void RemoveDevByName(const QString &devName);

    // -- bookkeeping
    TNameValueList RequestQ{&m_book};
    TRequests Requests{&m_book, this};
    TCmdQueue CmdQueue{&m_book};
    TDeviceStats Stats;
    TSampler Sampler;
    std::atomic<bool> Calibrating{false};

    QString VersionString() const;
    void SetVersionString(const QString &text);
    TVersionReport Version() const;
    void SetVersion(const TVersionReport &version);

    // -- sending (the command protocol)
    // Hands one frame to the device's writer thread, which writes it padded to the output report
    // length, in order with the frames before it. Answers true when the frame was taken; refusals
    // are logged here, a failed write on the writer thread, which then takes back the pending mark
    // of the request the frame carried (and of the requests queued behind it).
    // `written`, when given and the frame was taken, is called on the writer thread with the
    // outcome of the write, for what may only be announced once the device has the frame.
    using TWritten = std::function<void(bool written)>;
    bool Send(std::span<const std::uint8_t> cmdBytes, const QString &rqType, bool Silent = false,
              TWritten written = {});
    template <WireRecord T>
    bool Send(const TCommand<T> &cmd, const QString &rqType, bool Silent = false, TWritten written = {})
    {
        const auto bytes = cmd.Bytes();
        return Send(std::span<const std::uint8_t>(bytes), rqType, Silent, std::move(written));
    }
    // Builds a read request and sends it, or queues it behind the reply to PriorRQ; marks reqID
    // pending. Does nothing without a device. Raises ECmdQueueError when the queue is full.
    void Recv(std::uint8_t profile, std::uint8_t reqTyp, std::uint8_t reqObj, std::uint8_t reqID,
              const QString &identifier, bool Silent = false, bool IsQueued = false,
              std::uint8_t PriorRQ = TReqId::NotChained);
    // A whole chain: every request is marked pending and all but the first are queued before the
    // first is sent, so a reply that comes back at once never finds the rest missing. Does
    // nothing without a device. Raises ECmdQueueError when the queue is full (nothing is sent).
    void RecvChain(std::span<const TChainRequest> chain, std::uint8_t reqObj, bool Silent = false);
    // Takes the reply to reqID (TakeReply) and acknowledges it (after 20 ms); sends nothing when
    // reqID is not "1". The acknowledgement belongs to the request it took: when reqID was asked
    // again meanwhile, it neither sends nor marks anything nor counts for a profile load.
    void Ack(std::uint8_t reqID, std::uint8_t obj);
    // After a handled reply: takes it (TakeReply); with an empty queue waits 150 ms and
    // acknowledges; else waits QueueDelay, and when the head waits for reqID acknowledges and
    // sends it, otherwise moves the head to the tail. A stopped wait sends nothing. Never raises.
    void SendQueue(std::uint8_t reqID, std::uint8_t obj);

    static constexpr int AckDelayMs = 20;
    static constexpr int EmptyQueueDelayMs = 150;

    // -- requests and their replies
    // A reply carries only its kind and request id, so it is matched to the request that asked by
    // the order of the asks on the wire: each frame that asks under a request id (a read, a store or
    // load whose id is pending) is one ask of that device, and a reply to that id answers the oldest
    // ask of the device still open. Asking again under a pending id with the same question (action,
    // profile, kind) is another ask of the same request; another question replaces the request, and
    // so do a new device, a withdrawal and giving up. The reply to an ask of a request that is over
    // (answered, replaced, given up) is dropped: neither shown nor acknowledged. Since a reply does
    // not name the object it answers, a request of another object under an id already out on the
    // same device waits until that one has ended, and then goes out on this object's reply timer.
    // The rules themselves are the request book's (uRequestBook).
    //
    // A read whose reply has not come within ReplyTimeoutMs is asked again, at most ReplyRetries
    // times; then the log window names the device and the request, the request is withdrawn and
    // TRequestGivenUp is posted under RequestGivenUpContext. The time-out is longer than a base
    // may stay busy storing to flash (the program itself waits 3000 ms before restarting one), so a
    // base that answers late is not asked twice. An ask is taken as lost AskLifetimeFactor
    // time-outs after it went out, and the asks of a request given up at once; a reply that still
    // comes then counts as one no request awaits.
    static constexpr int ReplyTimeoutMs = TRequestBook::ReplyTimeoutMs;
    static constexpr int ReplyRetries = TRequestBook::ReplyRetries;
    static constexpr int AskLifetimeFactor = TRequestBook::AskLifetimeFactor;
    // How often the GUI thread looks for overdue replies while some are awaited.
    static constexpr int ReplyCheckMs = 100;

    // Whose request a reply answers, decided once for each reply as it is read.
    struct TReplyClaim
    {
        TvDevice *Owner = nullptr; // the object whose request awaits it
        TDeviceType OwnerType = TDeviceType::typUnknown;
        bool Stale = false;           // it answers an ask of a request that is over: nobody takes it
        std::uint64_t Generation = 0; // of the request its ask was sent for
    };
    // Handler thread: while a claimed reply is handled, what the handler takes of reqID (Ack,
    // SendQueue, TakeReply) is taken for the request the reply was claimed for; if the same id was
    // asked again since, the reply takes nothing of the new request, whose own reply still answers it.
    using TReplyInHand = TRequestBook::TReplyInHand;
    // Any thread (the HID intake; a device object given an unclaimed reply): takes the oldest open
    // ask of reqID on the device. Neither Owner nor Stale: no ask awaits it (an unrequested reply,
    // a stream's next report), and only a page on show gets it.
    static TReplyClaim ClaimReply(const TJvHidDevicePtr &dev, std::uint8_t reqID);
    // Any thread: the handler accepted the reply to reqID (Ack and SendQueue say so themselves): the
    // request is answered, not asked again, and the replies to its other asks are dropped. Its
    // pending mark stays until the acknowledgement. True when the request awaited a reply.
    bool TakeReply(std::uint8_t reqID);
    // Any thread: requests nobody wants any more end here, with what was queued behind them; their
    // replies are dropped when they come.
    void Withdraw(std::initializer_list<std::uint8_t> reqIDs);
    // A read asked once for its own reply (the shifter's diagnosis): marked pending as Recv marks
    // it, never asked again nor given up, and each probe's reply reaches the page whatever page
    // shows; it answers the probe, not a request waiting under the same id. Not sent (and nothing
    // marked) while another object has an ask of the id out on the device: Busy, the caller may
    // try again once that one has ended. A probe whose frame is not written takes back its mark.
    enum class TProbeSent {
        Sent,    // handed to the writer thread
        Busy,    // not sent: another object's ask of the id is out on the device
        NotSent, // no device, or the frame was refused
    };
    TProbeSent Probe(std::uint8_t profile, std::uint8_t reqTyp, std::uint8_t reqObj, std::uint8_t reqID,
                     const QString &identifier, bool Silent = false);
    // Read requests on the wire whose reply is awaited.
    std::vector<std::uint8_t> AwaitedReplies() const;
    // GUI thread: the timer's tick; sends overdue requests again or gives them up.
    void CheckReplyTimeouts();
    // Tests: the clock (ms, monotonic) and the time-out.
    void SetReplyClock(std::function<std::int64_t()> clock);
    void SetReplyTimeoutMs(int ms);

    // Tests replace the waits (default: DelayMs of the utilities).
    void SetDelay(TDelayFn delay);

    // -- stopping
    // Ends every wait of this object at once (Ack, SendQueue, and what a page waits for through
    // StopToken): on the page's detach, on the removal of the held device and at exit. After a
    // removal the object serves the next device with a new stop source; after the other two it
    // stays stopped.
    void RequestStop(bool final = true);
    // The token of the current stop source; handler waits combine it with CurrentHidStopToken().
    std::stop_token StopToken() const;
    // Ends the waits of every device object (program exit).
    static void RequestStopAll();

    // -- bus handlers (public for tests; the bus calls them)
    void OnDeviceArrival(const TDeviceEvent &ev);
    void OnDeviceRemoval(const TDeviceEvent &ev);
    // A select request, or an input report, which reaches OnDeviceData only when it comes from
    // the held device itself (not merely one with its product id) while the page shows.
    void OnMessage(const TDeviceMessage &msg);

protected:
    bool Delay(int ms);
    using TAskKind = TRequestBook::TAskKind;
    // `skipped`, when given: set when the book kept the frame back for good (not sent, not held).
    bool SendFrame(std::span<const std::uint8_t> cmdBytes, const QString &rqType, bool Silent,
                   TWritten written, TAskKind kind, bool *skipped = nullptr);
    // What a frame's ask took of the bookkeeping (m_book locked when it was entered), so that a
    // frame that never reaches the device takes back just that.
    struct TAskMark
    {
        bool Entered = false;         // the frame went through EnterAsk
        std::uint64_t Generation = 0; // of the ask (0: it entered none)
        std::uint64_t MarkedAt = 0;   // the id's pending mark then: one set again since is another's
        bool Probe = false;
        QString Prior;       // a probe: the id's mark before the probe set it
        bool Listed = false; // a probe: the id was in Requests before
    };
    // The writer thread could not write a frame: take back its pending marks, unless its request
    // was asked again since or its id marked again. A probe puts back what it found.
    void WriteFailed(std::span<const std::uint8_t> frame, const QString &rqType, bool Silent,
                     TJvHidWriteResult result, const TAskMark &mark);
    void WithdrawLocked(std::uint8_t reqID);
    // The book ended these requests with the device: their pending marks go too (m_book locked).
    void EndedLocked(const std::vector<std::uint8_t> &reqIDs);
    // Just before the frame goes to the writer: the frame's ask in the request book, when it asks.
    // A probe marks its id pending here, with its ask, and not at all when the book skips it.
    struct TEntered
    {
        TRequestBook::TAskResult Ask;
        TAskMark Mark;
    };
    TEntered EnterAsk(const TJvHidDevicePtr &dev, std::span<const std::uint8_t> frame, const QString &rqType,
                      bool Silent, TAskKind kind);
    // Nothing was asked under reqID since the generation taken (m_book locked). Generation 0 (a
    // reply nobody claimed) belongs to no request: not to one still queued under the id, unsent.
    bool CurrentLocked(std::uint8_t reqID, std::uint64_t generation) const;
    // Takes the reply to reqID for the request it was claimed for when it is being handled here.
    TRequestBook::TTake TakeInHand(std::uint8_t reqID);
    enum class TAckOutcome { Acked, NotPending, Stopped, Superseded };
    // Acknowledges the reply taken for `generation` of reqID.
    TAckOutcome AckTaken(std::uint8_t reqID, std::uint8_t obj, std::uint64_t generation);
    // Clears the held device when `removed` is that device.
    void UnplugDev(const TJvHidDevicePtr &removed);
    void HandleSelectRequest(const TvMessage &msg);
    // After the held device changed between none and one: tells OnHeldChanged (GUI thread).
    void NotifyHeldChanged();
    // Called after an acknowledgement ended a profile load (any thread).
    virtual void ProfileLoadCompleted() {}
    // The sending thread entered an ask under reqID for request `generation`, before its frame goes
    // out (the wire's send order is held: take no lock a sender holds).
    virtual void AskEntered(std::uint8_t /*reqID*/, std::uint64_t /*generation*/) {}
    // Runs fn on the GUI thread later, unless this object is gone by then.
    void QueueOnGuiThread(std::function<void()> fn);

    const TDeviceType FDeviceType;
    TDeviceSelector *const m_selector;
    mutable std::mutex m_book; // the request bookkeeping and the fields below

private:
    std::vector<std::uint32_t> FProductIds;
    TJvHidDevicePtr m_hidDev;
    QString FVersionString;
    TVersionReport m_version;
    std::shared_ptr<const TSelectDevice> m_onSelect;
    std::shared_ptr<const TDeviceDataEvent> m_onDeviceData;
    std::shared_ptr<const THeldChanged> m_onHeldChanged;
    std::function<void()> m_showPage;
    TDelayFn m_delay;

    std::atomic<bool> m_tabSet{false};
    std::atomic<bool> m_tabShowing{false};
    std::atomic<int> m_priorIndex{-1};
    std::atomic<bool> m_silentWriteFailed{false};

    std::unique_ptr<QTimer> FastTimer;

    std::unique_ptr<QTimer> m_replyTimer; // GUI thread
    std::atomic<bool> m_replyTimerWanted{false};
    std::vector<Subscription> m_subscriptions;
    // Queued GUI-thread calls hold it weakly; it ends first in the destructor.
    std::shared_ptr<const void> m_alive = std::make_shared<int>(0);

    std::stop_source m_stop; // guarded by m_book
    bool m_stopFinal = false;
    // What the writer thread's completions reach this object through: `self` is cleared (under
    // its mutex) by the destructor, so a completion never runs into a destroyed object.
    struct TWriteGate
    {
        std::mutex mutex;
        TvDevice *self = nullptr;
    };
    std::shared_ptr<TWriteGate> m_writeGate = std::make_shared<TWriteGate>();
};

// The wheel base's device object: its profile selector and whether it is a direct-drive base.
class TWheelBaseDevice : public TvDevice
{
public:
    TWheelBaseDevice(TDeviceType typ, TDeviceSelector *sel, int SamplingRate, bool subscribe = true);

    // The main window's profile list (GUI thread).
    TDeviceSelector *Profiles() const { return FProfileSelector; }
    void SetProfiles(TDeviceSelector *profiles) { FProfileSelector = profiles; }
    bool IsDirectDrive() const { return FDirectDrive.load(); }
    void SetDirectDrive(bool value) { FDirectDrive = value; }
    // IsDirectDrive := the held device's product id is a direct-drive id.
    void DirectDriveCheck();

    // Writes the selected profile back to the base at the end of a profile load: built from the
    // page's controls, so it runs on the GUI thread, with the Profiles index and IsDirectDrive
    // (a direct-drive base gets "DDriveConf" and "WUserEffect", another "WBaseConf" and
    // "WUserEffect"). Set by the page that owns those controls; answers whether it wrote (it
    // writes only what the base sent).
    using TProfileWriter = std::function<bool(int profileIndex, bool directDrive)>;
    void SetProfileWriter(TProfileWriter writer);
    // GUI thread: runs the writer for the profile index the running load reads and logs what it did.
    void WriteLoadedProfile();

    // GUI thread: a load of the Profiles entry `index` starts. Its write-back goes to that entry,
    // whatever is selected once the reads are in; a load started later replaces it, and so it does
    // the user's values sent over an earlier load.
    // `sendLoad` sends its "Load-" and answers whether it went out; a load not sent awaits no restart.
    bool BeginProfileLoad(int index, const std::function<bool()> &sendLoad);
    // GUI thread: the user sent values of their own while a load still runs (Apply, Save, a profile of
    // their own): the load's reads still out are dropped when they come, and nothing of it is written
    // back.
    void AbandonProfileLoad();
    // GUI thread: the user's own values (Apply, Save, a profile of their own), sent by `send`. A load
    // still running is abandoned. While its "Load-" is unanswered, `send` is also kept for the
    // restart that follows that answer: a restart reloads what the base stored, which would undo
    // values only applied, so they go out again right behind it. The last of them counts.
    void SendUserValues(std::function<void()> send);
    // GUI thread: values that hold the user's choice, sent by `send` without ending a load (the load's
    // own write-back carrying values the user set while it ran). While the "Load-" of the load still
    // to restart the base is unanswered, `send` goes out again right behind that restart.
    void SendBeforeRestart(std::function<void()> send);
    // Reader thread, at the end of the reply to request 254 being handled there: `restart` sends
    // "ARestart". When that reply answers the "Load-" of the load still awaiting its restart, the
    // user's values that overtook the load go out again right behind. The reply of an older load,
    // of a hardware store or of nothing asked leaves a newer load awaiting its own.
    void Restart(const std::function<void()> &restart);
    // GUI thread: a hardware store went out: its request 254 replaced a load's, so the next restart
    // is the store's and sends nothing of the user's behind it.
    void HardwareStoreSent();
    // Moves on with every load begun and every set of the user's values sent (any thread reads it):
    // a record the base sent before it moved is older than what the user sent or a load now reads.
    std::uint64_t ValuesEpoch() const { return m_load.load(); }

protected:
    void ProfileLoadCompleted() override;
    void AskEntered(std::uint8_t reqID, std::uint64_t generation) override;

private:
    // GUI thread: the reads of load `load` are all in; unless the load was replaced or ended meanwhile,
    // its records go back to the base.
    void FinishProfileLoad(std::uint64_t load);

    TDeviceSelector *FProfileSelector = nullptr;
    std::atomic<bool> FDirectDrive{false};
    std::mutex m_writerMutex;
    TProfileWriter m_profileWriter;
    std::atomic<std::uint64_t> m_load{0};
    int m_loadIndex = -1;
    // Held while the restart and what follows it go out, and while the user's values do, so the
    // two never interleave on the wire.
    std::mutex m_restartMutex;
    // The request the "Load-" of the load still to restart the base was asked under (0: none): only
    // a reply claimed for it restarts that load.
    std::uint64_t m_restartAsk = 0;
    // The request the last ask under id 254 went out for (set on the sending thread, the GUI's).
    std::atomic<std::uint64_t> m_lastLoadOrStoreAsk{0};
    // The user's values sent over that load: they follow its restart.
    std::function<void()> m_resend;
};

// A wireless wheel behind the base.
struct TWheelMapper
{
    std::uint8_t Id = 0;
    int SelectorIdx = -1; // its index in the selector when it was entered
    QString WheelName;
};

// The steering wheel's device object: the wheel id the page addresses and the wireless wheels.
// Entries are kept by wheel id; their selector position is looked up by name, because indices
// shift when other entries leave the selector.
class TvWheelDevice : public TvDevice
{
public:
    TvWheelDevice(TDeviceType typ, TDeviceSelector *sel, int SamplingRate, bool subscribe = true);

    std::uint8_t ActiveWheelId() const { return FId.load(); }
    void SetActiveWheelId(std::uint8_t id) { FId = id; }

    // GUI thread. A known id not yet entered is appended to the selector.
    void InsertWheel(std::uint8_t Id);
    void RemoveWheel(std::uint8_t Id);
    void RemoveWirelessDevices();

    // The entered wheels by id, with SelectorIdx brought up to date.
    std::map<std::uint8_t, TWheelMapper> Ids() const;
    // The wheel shown at a selector index, if that item is a wireless wheel.
    std::optional<TWheelMapper> WheelAt(int selectorIndex) const;
    // "Zav Steering Wheel" for 100, "Zav Steering Wheel2" for 101, "" for an unknown id.
    QString WheelName(std::uint8_t Id) const;

private:
    std::atomic<std::uint8_t> FId{0};
    std::map<std::uint8_t, TWheelMapper> FWheelIds;
    std::map<std::uint8_t, QString> FWheelNames;
};

// The device objects. Created by the composition root after the application object (the main
// window: WheelBaseDevice, PedalDevice, HandbrakeDevice, DataDevice; the page frames: the others);
// they live until the process ends.
extern TWheelBaseDevice *WheelBaseDevice;
extern TvDevice *ShifterDevice;
extern TvDevice *PedalDevice;
extern TvDevice *HandbrakeDevice;
extern TvDevice *AdapterDevice;
extern TvDevice *MotionDevice;
extern TvWheelDevice *WheelDevice;
extern TvDevice *ButtonBoxDevice;
// The legacy wheel-base object for a base whose output report is not 64 bytes: no selector,
// sampling rate 400, no bus subscriptions.
extern TvDevice *DataDevice;
TvDevice *CreateDataDevice();
