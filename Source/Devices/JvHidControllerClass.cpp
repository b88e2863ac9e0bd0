/*
 * Keeps the list of HID device objects in step with what the backend enumerates, hands devices out
 * and back, and passes handler changes on to listed devices. Bursts of backend change
 * notifications are merged into one queued DeviceChange on the event loop. RunDeviceChange then
 * creates objects for new interfaces, unplugs and announces missing ones, appends the arrivals,
 * recounts and fires OnDeviceChange. FList and the controller's handlers are guarded by m_mutex,
 * but each handler is copied out under the lock and called after the lock is released, so a
 * handler may call back into the controller. A checked-out device stays listed after an unplug
 * until CheckIn removes it.
 */
#include "Devices/JvHidControllerClass.h"

#include "Devices/JvHidControllerClassInternal.h"
#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"

#include <QMetaObject>

#include <algorithm>

// Cleared by the destructor only when it still points at the controller being destroyed.
TJvHidDeviceController *HIDCtl = nullptr;

// ---------------------------------------------------------------------------------------------
// TJvHidDeviceController

TJvHidDeviceController::TJvHidDeviceController(std::shared_ptr<HidBackend> backend, QObject *owner)
    : QObject(owner), m_backend(std::move(backend)), m_poll(std::make_shared<THidPollThread>())
{
    // A QObject belongs to the thread that constructs it, so the queued DeviceChange calls run on
    // this same thread.
    g_mainThreadId = CurrentThreadId();
    // PostDeviceChange only sets an atomic flag and posts to the event loop, so the notification
    // itself never enumerates.
    m_backend->setChangeHandler([this] { PostDeviceChange(false); });
    // With firstRun set, FLParam is -1, so the first enumeration fires OnDeviceChange even when no
    // device changed.
    PostDeviceChange(true);
}

TJvHidDeviceController::~TJvHidDeviceController()
{
    // DeviceChange checks this flag, so a queued run returns at once and the rerun loop stops.
    m_destroying = true;
    // Detached first, so no new change can be posted for a controller that is being torn down.
    m_backend->setChangeHandler(nullptr);
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        FOnDeviceChange = nullptr;
        FOnDeviceUnplug = nullptr;
        FOnEnumerate = nullptr;
        // The list is swapped out under the lock, and the devices are released after it is
        // dropped, because StopThread can wait up to StopTimeoutMs per device.
        devices.swap(FList);
    }
    for (const auto &dev : devices) {
        {
            std::lock_guard lock(dev->m_mutex);
            dev->m_onUnplug = nullptr;
        }
        dev->StopThread();
        dev->CloseConnection();
        // A caller may still hold a checked-out device. Marking it unplugged makes WriteFile and
        // PostWrite refuse it and keeps StartThreadIfQualifies from starting it again.
        if (dev->m_isCheckedOut)
            dev->m_isPluggedIn = false;
        dev->m_controller = nullptr;
    }
    m_poll.reset();
    if (HIDCtl == this)
        HIDCtl = nullptr;
}

void TJvHidDeviceController::SetOnArrival(TJvHidPlugEvent handler)
{
    std::lock_guard lock(m_mutex);
    FOnArrival = std::move(handler);
}

void TJvHidDeviceController::SetOnDeviceUnplug(TJvHidPlugEvent handler)
{
    // The handler is copied rather than moved because the controller and each device both keep it.
    // An unplugged device's handler was already consumed by UnplugDevice, and it is not re-armed
    // here.
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        FOnDeviceUnplug = handler;
        devices = FList;
    }
    for (const auto &dev : devices) {
        std::lock_guard lock(dev->m_mutex);
        if (dev->m_usesControllerUnplugHandler && dev->m_isPluggedIn)
            dev->m_onUnplug = handler;
    }
}

void TJvHidDeviceController::SetOnRemoval(TJvHidPlugEvent handler)
{
    std::lock_guard lock(m_mutex);
    FOnRemoval = std::move(handler);
}

void TJvHidDeviceController::SetOnDeviceChange(TJvHidNotifyEvent handler)
{
    std::lock_guard lock(m_mutex);
    FOnDeviceChange = std::move(handler);
}

void TJvHidDeviceController::SetOnEnumerate(TJvHidEnumerateEvent handler)
{
    std::lock_guard lock(m_mutex);
    FOnEnumerate = std::move(handler);
}

void TJvHidDeviceController::SetOnDeviceCreateError(TJvHidDeviceCreateError handler)
{
    std::lock_guard lock(m_mutex);
    FOnDeviceCreateError = std::move(handler);
}

void TJvHidDeviceController::SetOnDeviceData(TJvHidDataEvent handler)
{
    // The handler is wrapped once so every device shares the same callable. An empty handler
    // becomes null, which makes ApplyDataHandler stop the threads of each device that uses the
    // controller's handler.
    auto shared = handler ? std::make_shared<const TJvHidDataEvent>(std::move(handler)) : nullptr;
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        FOnDeviceData = shared;
        devices = FList;
    }
    for (const auto &dev : devices) {
        bool uses;
        {
            std::lock_guard lock(dev->m_mutex);
            uses = dev->m_usesControllerDataHandler;
        }
        // Called outside the controller lock because ApplyDataHandler may start or stop threads.
        if (uses)
            dev->ApplyDataHandler(shared);
    }
}

void TJvHidDeviceController::SetOnDeviceDataError(TJvHidDataErrorEvent handler)
{
    auto shared = handler ? std::make_shared<const TJvHidDataErrorEvent>(std::move(handler)) : nullptr;
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        FOnDeviceDataError = shared;
        devices = FList;
    }
    for (const auto &dev : devices) {
        std::lock_guard lock(dev->m_mutex);
        if (dev->m_usesControllerDataErrorHandler)
            dev->m_onDataError = shared;
    }
}

int TJvHidDeviceController::Enumerate()
{
    // The handler and list are copies, so the handler may check devices out or in while the loop
    // runs. Idx is the position in the copied list, unplugged entries included. For example, with
    // [A plugged, B unplugged, C plugged] and a handler that always answers true, the calls get 0
    // and 2 and the result is 2; the call that answers false is counted too.
    TJvHidEnumerateEvent handler;
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        handler = FOnEnumerate;
        devices = FList;
    }
    if (!handler)
        return 0;
    int calls = 0;
    for (int i = 0; i < int(devices.size()); ++i) {
        if (!devices[i]->m_isPluggedIn)
            continue;
        ++calls;
        if (!handler(devices[i], i))
            break;
    }
    return calls;
}

bool TJvHidDeviceController::CheckOutByID(TJvHidDevicePtr &HidDev, int Vid, int Pid)
{
    HidDev.reset();
    {
        std::lock_guard lock(m_mutex);
        for (const auto &dev : FList) {
            if (dev->m_isCheckedOut || !dev->m_isPluggedIn)
                continue;
            if (dev->Attributes().VendorID != Vid || (Pid != -1 && dev->Attributes().ProductID != Pid))
                continue;
            // Marked under the lock so two callers cannot take the same device. Opening the device
            // and starting its threads happen after the lock is released.
            dev->m_isCheckedOut = true;
            HidDev = dev;
            break;
        }
    }
    if (!HidDev)
        return false;
    // The result stays true even when opening fails (no permission or an open error). The device
    // then has no connection, and no reader starts.
    HidDev->OpenConnection(*m_backend);
    HidDev->StartThreadIfQualifies();
    RecountDevices();
    return true;
}

void TJvHidDeviceController::CheckIn(TJvHidDevicePtr &HidDev)
{
    if (!HidDev)
        return;
    // The caller's reference is cleared before any work, so HidDev is none afterwards.
    TJvHidDevicePtr dev = std::move(HidDev);
    HidDev.reset();
    // The reader thread is stopped before the connection and writer are closed.
    dev->StopThread();
    dev->CloseConnection();
    dev->m_isCheckedOut = false;
    if (!dev->m_isPluggedIn) {
        std::lock_guard lock(m_mutex);
        // An unplugged device that was checked out was kept in the list by RunDeviceChange; it
        // leaves the list only here.
        FList.erase(std::remove(FList.begin(), FList.end(), dev), FList.end());
    }
    RecountDevices();
}

void TJvHidDeviceController::PostDeviceChange(bool firstRun)
{
    if (firstRun)
        FLParam = -1;
    // exchange answers the previous value. When a run is already queued, that run covers this
    // change too.
    if (m_changePosted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the run, so a notification that arrives during the enumeration queues
            // another one.
            m_changePosted = false;
            try {
                DeviceChange();
            } catch (const std::exception &e) {
                LogException(QStringLiteral("HIDCtl.DeviceChange"), e);
            }
        },
        Qt::QueuedConnection);
}

void TJvHidDeviceController::DeviceChange()
{
    if (m_destroying)
        return;
    // Reached when a handler calls DeviceChange again, directly or through the event loop, during
    // an enumeration.
    if (FInDeviceChange) {
        // Not passed over: the running enumeration goes once more when it ends.
        m_rerun = true;
        return;
    }
    FInDeviceChange = true;
    struct Reset
    {
        bool &flag;
        // Clears FInDeviceChange on every exit, including a throw from RunDeviceChange.
        ~Reset() { flag = false; }
    } reset{FInDeviceChange};
    do {
        m_rerun = false;
        RunDeviceChange();
        // Only the first pass after construction sees -1, so only that pass forces OnDeviceChange.
        FLParam = 0;
    } while (m_rerun && !m_destroying);
}

// Create-error contract: no handler, or Handled left false, rethrows. Handled without RetryCreate
// skips the device. RetryCreate identifies the device again, up to MaxCreateTries attempts. With 3
// and a handler that always asks to retry, tries 1, 2 and 3 each fail, and the third gives up with
// a warning and null.
TJvHidDevicePtr TJvHidDeviceController::CreateDevice(const TJvHidPnPInfo &pnp)
{
    for (int tries = 1;; ++tries) {
        try {
            HidDeviceInfo info = m_backend->identify(pnp);
            TJvHidDevicePtr dev(new TJvHidDevice(this, std::move(info)));
            std::lock_guard lock(m_mutex);
            // New devices take the controller's current handlers and timings and are flagged as
            // using them, so later controller Set* calls reach them.
            dev->m_onData = FOnDeviceData;
            dev->m_usesControllerDataHandler = true;
            dev->m_onDataError = FOnDeviceDataError;
            dev->m_usesControllerDataErrorHandler = true;
            dev->m_onUnplug = FOnDeviceUnplug;
            dev->m_usesControllerUnplugHandler = true;
            dev->m_pollingDelayTime = m_devPollingDelayTime;
            dev->m_threadSleepTime = m_devThreadSleepTime;
            return dev;
        } catch (const EControllerError &) {
            TJvHidDeviceCreateError handler;
            {
                std::lock_guard lock(m_mutex);
                handler = FOnDeviceCreateError;
            }
            if (!handler)
                throw;
            bool Handled = false;
            bool RetryCreate = false;
            handler(*this, pnp, Handled, RetryCreate);
            if (!Handled)
                throw;
            if (!RetryCreate)
                return nullptr;
            if (tries >= MaxCreateTries) {
                LogMsg(LogLevel::Warn,
                       QStringLiteral("%1: device creation given up after %2 tries")
                           .arg(pnp.DevicePath)
                           .arg(tries),
                       false);
                return nullptr;
            }
        }
    }
}

void TJvHidDeviceController::RunDeviceChange()
{
    const std::vector<HidPnPInfo> present = m_backend->enumerate();

    std::vector<TJvHidDevicePtr> current;
    {
        std::lock_guard lock(m_mutex);
        current = FList;
    }
    // An unplugged but still checked-out entry does not count. A replugged interface therefore
    // gets a fresh object while the old one waits for its check-in.
    auto listedAndPlugged = [&](const QString &id) {
        return std::any_of(current.begin(), current.end(),
                           [&](const auto &d) { return d->m_isPluggedIn && d->PnPInfo().DeviceID == id; });
    };

    // 1. The new devices. Interfaces already listed keep their object, so they are not identified
    //    again on every change.
    std::vector<TJvHidDevicePtr> arrivals;
    // Every device is created before any removal is processed, so a create error that propagates
    // leaves the list and the removals untouched.
    for (const auto &pnp : present) {
        if (listedAndPlugged(pnp.DeviceID))
            continue;
        if (auto dev = CreateDevice(pnp))
            arrivals.push_back(std::move(dev));
    }

    // 2. Removals, from the last listed device to the first. A device already found missing is
    //    not announced again.
    bool changed = false;
    // Iterates the snapshot, so erasing from FList does not disturb the loop.
    for (int i = int(current.size()) - 1; i >= 0; --i) {
        const TJvHidDevicePtr &dev = current[i];
        if (!dev->m_isPluggedIn)
            continue;
        const QString id = dev->PnPInfo().DeviceID;
        const bool stillPresent =
            std::any_of(present.begin(), present.end(), [&](const auto &p) { return p.DeviceID == id; });
        if (stillPresent)
            continue;
        changed = true;
        // The device's own unplug handler runs before the controller-wide OnRemoval.
        UnplugDevice(dev);
        TJvHidPlugEvent onRemoval;
        {
            std::lock_guard lock(m_mutex);
            onRemoval = FOnRemoval;
        }
        if (onRemoval)
            onRemoval(dev);
        if (!dev->m_isCheckedOut) {
            std::lock_guard lock(m_mutex);
            FList.erase(std::remove(FList.begin(), FList.end(), dev), FList.end());
        }
    }

    // 3. Arrivals, appended in the platform's order.
    for (const auto &dev : arrivals) {
        changed = true;
        TJvHidPlugEvent onArrival;
        {
            std::lock_guard lock(m_mutex);
            // Appended under the lock together with reading OnArrival; the handler is called once
            // the lock is released.
            FList.push_back(dev);
            onArrival = FOnArrival;
        }
        if (onArrival)
            onArrival(dev);
    }

    RecountDevices();

    TJvHidNotifyEvent onChange;
    {
        std::lock_guard lock(m_mutex);
        onChange = FOnDeviceChange;
    }
    // FLParam is -1 only on the first enumeration, so OnDeviceChange fires then even with nothing
    // changed.
    if ((changed || FLParam == -1) && onChange)
        onChange(*this);
}

void TJvHidDeviceController::UnplugDevice(const TJvHidDevicePtr &dev)
{
    // Release first, then announce.
    dev->StopThread();
    dev->CloseConnection();
    // Set after the threads and connection are released, so the unplug handler sees a device that
    // is already closed.
    dev->m_isPluggedIn = false;
    TJvHidPlugEvent onUnplug;
    {
        std::lock_guard lock(dev->m_mutex);
        // The handler is moved out so it fires at most once per device object.
        onUnplug = std::move(dev->m_onUnplug);
        dev->m_onUnplug = nullptr;
    }
    if (onUnplug)
        onUnplug(dev);
}

void TJvHidDeviceController::RecountDevices()
{
    int checkedIn = 0, checkedOut = 0, unplugged = 0;
    std::lock_guard lock(m_mutex);
    for (const auto &dev : FList) {
        if (!dev->m_isCheckedOut)
            ++checkedIn;
        else
            ++checkedOut;
        if (!dev->m_isPluggedIn)
            ++unplugged;
    }
    m_numCheckedIn = checkedIn;
    // Unplugged entries that stay in the list are checked-out ones, because other unplugged
    // devices are erased. For example, 2 free devices and 3 checked out, 1 of them unplugged, give
    // 2 checked in, 2 checked out and 1 unplugged.
    m_numCheckedOut = checkedOut - unplugged;
    m_numUnplugged = unplugged;
}

std::uint64_t TJvHidDeviceController::PollerWakes() const
{
    return m_poll ? m_poll->Wakes() : 0;
}

std::vector<TJvHidDevicePtr> TJvHidDeviceController::List() const
{
    std::lock_guard lock(m_mutex);
    return FList;
}
