#pragma once

#include "Platform/HidBackend.h"

#include <QObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

// The HID transport: the controller keeps the list of present HID interfaces, notices arrivals
// and unplugs, and hands devices out (check-out, check-in).
//
// Threads of the opened devices:
//  - one poller thread for all of them ("hid poller"): it waits on every device's descriptor,
//    drains each ready device, then sleeps 2 ms before it waits again, so it wakes at most about
//    500 times a second whatever the devices send, and never while nothing is sent (the kernel
//    keeps 64 reports per open hidraw device meanwhile). Live-state reports (report id 1) are
//    handed to the data handler right there: it decodes them into a snapshot and returns, it must
//    never wait. Every other report goes on to the device's handler thread.
//  - per device a handler thread ("hidh 6699:8000") that calls the data handler for the replies,
//    in order; it may wait as the request protocol says.
//  - per device a writer thread ("hidw 6699:8000"): a write can block for the USB time-out when a
//    device stalls, so no other thread writes.

class TJvHidDevice;
class TJvHidDeviceController;
class TJvHidDeviceReadThread;

using TJvHidDevicePtr = std::shared_ptr<TJvHidDevice>;
using TJvHidPnPInfo = HidPnPInfo;

// Data points to the report's bytes after the report id; it stays valid only during the call (the
// buffer is reused for the next report). Size = max(bytes read, InputReportByteLength) - 1; the
// bytes past a short report are zero.
using TJvHidDataEvent = std::function<void(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                           const std::uint8_t *Data, std::uint16_t Size)>;
using TJvHidPlugEvent = std::function<void(const TJvHidDevicePtr &HidDev)>;
using TJvHidDataErrorEvent = std::function<void(const TJvHidDevicePtr &HidDev, int Error)>;
using TJvHidEnumerateEvent = std::function<bool(const TJvHidDevicePtr &HidDev, int Idx)>;
using TJvHidDeviceCreateError = std::function<void(
    TJvHidDeviceController &Controller, const TJvHidPnPInfo &PnPInfo, bool &Handled, bool &RetryCreate)>;
using TJvHidNotifyEvent = std::function<void(TJvHidDeviceController &Controller)>;

// The stop token of the device handler thread that calls this (a token that never stops on any
// other thread). Every wait inside a data handler takes it, so a check-in ends the wait at once:
// DelayMs(150, CurrentHidStopToken()), SynchronizeOnMainThread(fn, CurrentHidStopToken()).
std::stop_token CurrentHidStopToken();

// Reports between the poller and the handler thread of one device. Replies (every report but live
// state) are never thinned: they are kept up to MaxReports, and past it a reply is refused with an
// error line and counted. While the queue backs up only the newest LiveStateKeep live-state
// reports (report id 1) stay; the thinned ones are counted apart.
class THidReportQueue
{
public:
    static constexpr std::uint8_t LiveStateReportId = 1;
    static constexpr std::size_t LiveStateKeep = 8;
    // A bound against a handler that never returns.
    static constexpr std::size_t MaxReports = 4096;

    // False when the report was refused (a reply with the queue full).
    bool push(const std::uint8_t *data, std::size_t size);
    // Waits for the next report; false when stop was requested first.
    bool pop(std::vector<std::uint8_t> &report, std::stop_token stop);
    std::size_t size() const;
    std::size_t thinned() const { return m_thinned; }
    std::size_t droppedReplies() const { return m_droppedReplies; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::deque<std::vector<std::uint8_t>> m_reports;
    std::size_t m_liveStateCount = 0;
    bool m_full = false; // logged once per episode
    std::atomic<std::size_t> m_thinned{0};
    std::atomic<std::size_t> m_droppedReplies{0};
};

// The read path of one device between a read and its data handler: where a read lands, which way
// the report goes (a live-state report, id 1, to the data handler at once, on the poller; any other
// whole to the handler thread's queue) and how the handler sees it. Handlers read fixed offsets, so
// the bytes past a short report are zero up to InputReportByteLength and at least up to a full
// 64-byte report plus the id; Size = max(bytes read, InputReportByteLength) - 1. One object per
// thread: its buffer is reused for the next report.
class THidReadPath
{
public:
    explicit THidReadPath(std::size_t inputLen)
        // hidraw hands out a report whole or cut to the buffer: leave room for any.
        : m_inputLen(inputLen), m_buf(std::max<std::size_t>(inputLen, 64) + 1024, 0)
    {}

    // Where the poller reads a report into.
    std::span<std::uint8_t> ReadSpace() { return m_buf; }

    // The poller's side: the `got` bytes a read put into ReadSpace(). A live-state report goes to
    // deliver(ReportID, Data, Size) now, any other to the queue.
    template <class Fn> void HandOver(std::size_t got, THidReportQueue &queue, Fn &&deliver)
    {
        got = std::min(got, m_buf.size());
        if (got == 0)
            return;
        if (m_buf[0] != THidReportQueue::LiveStateReportId) {
            queue.push(m_buf.data(), got);
            return;
        }
        deliver(m_buf[0], m_buf.data() + 1, Pad(got));
    }

    // The handler thread's side: one report taken from the queue goes to deliver(ReportID, Data, Size).
    template <class Fn> void Deliver(const std::vector<std::uint8_t> &report, Fn &&deliver)
    {
        if (report.empty())
            return;
        if (m_buf.size() < report.size() + 64)
            m_buf.resize(report.size() + 64);
        std::copy(report.begin(), report.end(), m_buf.begin());
        deliver(m_buf[0], m_buf.data() + 1, Pad(report.size()));
    }

private:
    // Zeroes what follows the report's `got` bytes; answers the Size the handler gets.
    std::uint16_t Pad(std::size_t got)
    {
        const std::size_t size = std::max(got, m_inputLen);
        std::fill(m_buf.begin() + std::ptrdiff_t(got),
                  m_buf.begin() + std::ptrdiff_t(std::max<std::size_t>(size, 65)), 0);
        return std::uint16_t(std::min<std::size_t>(size - 1, 0xFFFF));
    }

    const std::size_t m_inputLen;
    std::vector<std::uint8_t> m_buf;
};

// How a queued write ended.
enum class TJvHidWriteResult { Written, Failed, Cancelled };
using TJvHidWriteDone = std::function<void(TJvHidWriteResult result)>;

class THidPollThread;
class TJvHidDeviceWriteThread;

class TJvHidDevice : public std::enable_shared_from_this<TJvHidDevice>
{
public:
    ~TJvHidDevice();
    TJvHidDevice(const TJvHidDevice &) = delete;
    TJvHidDevice &operator=(const TJvHidDevice &) = delete;

    const TJvHidPnPInfo &PnPInfo() const { return m_info.PnPInfo; }
    const HidAttributes &Attributes() const { return m_info.Attributes; }
    const HidCaps &Caps() const { return m_info.Caps; }
    const QString &ProductName() const { return m_info.ProductName; }
    const QString &VendorName() const { return m_info.VendorName; }
    const QString &SerialNumber() const { return m_info.SerialNumber; }
    bool HasReadWriteAccess() const { return m_hasReadWriteAccess; }
    // The user may not open the device: says so with the fix in the log window, once per device
    // object, that is once per arrival. True when it told now.
    bool ReportAccessDenied();
    bool IsPluggedIn() const { return m_isPluggedIn; }
    bool IsCheckedOut() const { return m_isCheckedOut; }
    // The owning controller; none once the controller is gone.
    TJvHidDeviceController *Controller() const { return m_controller; }
    // "hid 6699:8000": the name of the device's reader thread.
    QString ThreadName() const;

    int PollingDelayTime() const { return m_pollingDelayTime; }
    void SetPollingDelayTime(int ms); // accepted 0..10000
    int ThreadSleepTime() const { return m_threadSleepTime; }
    void SetThreadSleepTime(int ms); // accepted 10..10000

    // Writes one output report (report id first) in one blocking write, zero-padded to
    // OutputReportByteLength. Writes of several threads are serialised per device. False when
    // the device is not checked out, not open, or the write failed. BytesWritten counts the
    // caller's bytes when the whole padded report went out.
    bool WriteFile(const void *Report, std::uint32_t ToWrite, std::uint32_t &BytesWritten);

    // Hands one output report to the device's writer thread and returns at once; reports go out
    // in the order they were handed over. `done` runs on the writer thread once the write ended
    // (also when it was cancelled by a check-in or unplug). False, and `done` never runs, when the
    // device is not open or its writer queue is full.
    static constexpr std::size_t MaxQueuedWrites = 1024;
    bool PostWrite(const void *Report, std::uint32_t ToWrite, TJvHidWriteDone done = {});
    // Waits up to timeoutMs until every report handed over so far was written (or failed) and its
    // completion ran; true when that happened (also when the device has no writer).
    bool WaitForWrites(int timeoutMs) const;

    // The data handler. Setting none stops the reader and handler threads; setting one starts
    // them when the device qualifies (checked out, plugged in, read/write access). Replacing a
    // handler by another does not restart them.
    void SetOnData(TJvHidDataEvent handler);
    bool HasOnData() const;
    void SetOnDataError(TJvHidDataErrorEvent handler);
    void SetOnUnplug(TJvHidPlugEvent handler);

    // The reader and handler threads run.
    bool ReaderRunning() const;
    // Stop token of the device's threads (stop requested once a check-in or unplug begins); of
    // the last threads after they stopped, none before the first ones started.
    std::stop_token StopToken() const;
    // Live-state reports thinned out while the handler fell behind.
    std::size_t ThinnedReports() const;
    // Replies refused because the handler's queue was full.
    std::size_t DroppedReplies() const;

private:
    friend class TJvHidDeviceController;
    friend class TJvHidDeviceReadThread;
    friend class THidPollThread;

    TJvHidDevice(TJvHidDeviceController *controller, HidDeviceInfo info);

    void StartThreadIfQualifies();
    void StopThread();
    void OpenConnection(HidBackend &backend);
    void CloseConnection();
    void ApplyDataHandler(std::shared_ptr<const TJvHidDataEvent> handler);
    std::shared_ptr<const TJvHidDataEvent> DataHandler() const;
    std::shared_ptr<const TJvHidDataErrorEvent> DataErrorHandler() const;

    TJvHidDeviceController *m_controller;
    const HidDeviceInfo m_info;
    std::atomic<bool> m_hasReadWriteAccess;
    std::atomic<bool> m_accessDeniedReported{false};
    std::atomic<bool> m_isPluggedIn{true};
    std::atomic<bool> m_isCheckedOut{false};
    std::atomic<int> m_pollingDelayTime{0};
    std::atomic<int> m_threadSleepTime{100};

    mutable std::mutex m_mutex; // guards the handlers, the connection and the thread object
    std::shared_ptr<const TJvHidDataEvent> m_onData;
    bool m_usesControllerDataHandler = false;
    std::shared_ptr<const TJvHidDataErrorEvent> m_onDataError;
    bool m_usesControllerDataErrorHandler = false;
    TJvHidPlugEvent m_onUnplug;
    bool m_usesControllerUnplugHandler = false;
    std::shared_ptr<HidConnection> m_connection;
    std::shared_ptr<TJvHidDeviceReadThread> m_thread;
    std::shared_ptr<TJvHidDeviceWriteThread> m_writer;
    std::stop_token m_stopToken; // of the running threads, or of the last ones

    // One write at a time per device; shared with a writer thread that outlives a stop.
    std::shared_ptr<std::mutex> m_writeMutex = std::make_shared<std::mutex>();
};

class TJvHidDeviceController : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxCreateTries = 3;
    // How long a check-in waits for a device's threads before it leaves them to end on their own.
    // Nothing is processed meanwhile: every wait on a device thread ends on its stop token.
    static constexpr int StopTimeoutMs = 2000;
    // The poller's pause after each wake: bounds its wakes to about 500 a second.
    static constexpr int PollPauseMs = 2;

    // Posts the first enumeration (FLParam -1) to the event loop and listens to the backend's
    // change notifications; every burst of them becomes one queued enumeration.
    explicit TJvHidDeviceController(std::shared_ptr<HidBackend> backend, QObject *owner = nullptr);
    ~TJvHidDeviceController() override;

    void SetOnArrival(TJvHidPlugEvent handler);
    void SetOnDeviceUnplug(TJvHidPlugEvent handler);
    void SetOnRemoval(TJvHidPlugEvent handler);
    void SetOnDeviceChange(TJvHidNotifyEvent handler);
    void SetOnEnumerate(TJvHidEnumerateEvent handler);
    void SetOnDeviceCreateError(TJvHidDeviceCreateError handler);
    // Given to every listed device that uses the controller's handler (all new devices do).
    void SetOnDeviceData(TJvHidDataEvent handler);
    void SetOnDeviceDataError(TJvHidDataErrorEvent handler);

    // Calls OnEnumerate for each plugged-in device in list order until it answers false;
    // answers the number of calls.
    int Enumerate();
    // Checks out the first listed device of that vendor and product (Pid -1: any) that is not
    // checked out, opens it and starts its reader when it qualifies. False and HidDev none when
    // there is none.
    bool CheckOutByID(TJvHidDevicePtr &HidDev, int Vid, int Pid);
    // Stops the device's threads (bounded), closes it; an unplugged device leaves the list.
    // HidDev becomes none. Nothing happens for none.
    void CheckIn(TJvHidDevicePtr &HidDev);

    // One enumeration now, on the calling (main) thread. A change arriving while it runs makes
    // it enumerate once more when done. Throws EControllerError when a device cannot be created
    // and no create-error handler handles it.
    void DeviceChange();

    std::vector<TJvHidDevicePtr> List() const;
    int NumCheckedInDevices() const { return m_numCheckedIn; }
    int NumCheckedOutDevices() const { return m_numCheckedOut; }
    int NumUnpluggedDevices() const { return m_numUnplugged; }
    QString Version() const { return QStringLiteral("1.0.35"); }
    int DevPollingDelayTime() const { return m_devPollingDelayTime; }
    int DevThreadSleepTime() const { return m_devThreadSleepTime; }
    HidBackend &Backend() const { return *m_backend; }
    // How often the poller thread woke up to read, since the controller was created.
    std::uint64_t PollerWakes() const;

private:
    friend class TJvHidDevice;
    void PostDeviceChange(bool firstRun);
    void RunDeviceChange();
    TJvHidDevicePtr CreateDevice(const TJvHidPnPInfo &pnp);
    void UnplugDevice(const TJvHidDevicePtr &dev);
    void RecountDevices();

    std::shared_ptr<HidBackend> m_backend;
    std::shared_ptr<THidPollThread> m_poll;
    mutable std::mutex m_mutex; // guards the list and the handlers
    std::vector<TJvHidDevicePtr> FList;

    TJvHidPlugEvent FOnArrival;
    TJvHidPlugEvent FOnDeviceUnplug;
    TJvHidPlugEvent FOnRemoval;
    TJvHidNotifyEvent FOnDeviceChange;
    TJvHidEnumerateEvent FOnEnumerate;
    TJvHidDeviceCreateError FOnDeviceCreateError;
    std::shared_ptr<const TJvHidDataEvent> FOnDeviceData;
    std::shared_ptr<const TJvHidDataErrorEvent> FOnDeviceDataError;

    int m_devPollingDelayTime = 0;
    int m_devThreadSleepTime = 100;
    std::atomic<int> m_numCheckedIn{0};
    std::atomic<int> m_numCheckedOut{0};
    std::atomic<int> m_numUnplugged{0};

    bool FInDeviceChange = false;
    bool m_rerun = false;
    int FLParam = 0;
    bool m_destroying = false;
    std::atomic<bool> m_changePosted{false};
};

// The program's one controller, set by the main window when it creates it.
extern TJvHidDeviceController *HIDCtl;
