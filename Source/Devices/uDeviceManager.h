#pragma once

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDeviceConsts.h"
#include "Foundation/uWakeTimer.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

// A cooldown: started by its callers, it runs until the first 200 ms tick past Duration, so it
// ends between Duration and Duration + 200 ms after its start. Start, test and ticks belong to
// the main thread; the state is guarded so a device thread may test it too. The timer ticks only
// while a cooldown runs.
class TDelayer : public QObject
{
    Q_OBJECT

public:
    static constexpr int TickMs = 200;
    using Clock = std::function<std::int64_t()>; // milliseconds, monotonic

    // The timer's objectName is AName ("TimerRateLimiter"); a clock may be given for tests.
    TDelayer(QObject *AOwner, const QString &AName, Clock clock = {});
    ~TDelayer() override;

    int Duration() const { return m_duration; }
    void SetDuration(int ms) { m_duration = ms; }
    // Starts the cooldown; does nothing while it runs.
    void Start();
    bool Running() const;
    // The timer tick: ends the cooldown once more than Duration ms have passed.
    void Tick();
    TWakeTimer &Timer() { return FTimer; }

private:
    Clock m_clock;
    std::atomic<int> m_duration{3000};
    mutable std::mutex m_mutex;
    bool m_running = false;
    std::int64_t m_startedMs = 0;
    TWakeTimer FTimer;
};

// The registry of open devices (registry name -> device and type), the accepted vendor ids, the
// product-id cache per device type, the two cooldowns and the toast entry point.
//
// The registry is written on the main thread and read on device threads; it is guarded.
// Notify does not show a toast itself (this layer has no widgets): it emits NotifyRequested,
// which the main window connects to the toast stack.
class TDeviceManager : public QObject
{
    Q_OBJECT

public:
    explicit TDeviceManager(QObject *AOwner = nullptr, TDelayer::Clock clock = {});
    ~TDeviceManager() override;

    // Looks a registry name up; false and HidDev none when it is not registered.
    bool Get(const QString &DevName, TJvHidDevicePtr &HidDev) const;
    // Registered names of that type, plus wheel bases for every type but the handbrake.
    int CountByDevType(TDeviceType devType) const;
    // Registers a device (a later device of the same name replaces the earlier one; the name
    // keeps the type of its first registration) and answers its registry name.
    QString AddDevice(const TJvHidDevicePtr &dev, TDeviceType devType);
    // AddDevice, then moves the name to the end of the selector's items (an entry at index 1 or
    // above is taken out first). The caller shows the items in its selector.
    void Add(const TJvHidDevicePtr &dev, QStringList &SelectorItems, TDeviceType devType);
    // Takes a device out of the registry and answers its registry name. When the name is
    // registered for another device (an identical one that is still plugged in), that entry
    // stays and the answer is "".
    QString RemoveDevice(const TJvHidDevicePtr &dev);
    // RemoveDevice, then answers the name's index in the selector's items (-1 when absent or
    // kept); the caller deletes that entry.
    int RemoveDevice(const TJvHidDevicePtr &dev, const QStringList &SelectorItems);
    // Product name + " [" + product id as four upper-case hex digits + "]".
    static QString GetDeviceName(const TJvHidDevicePtr &HidDev);
    // All registered names, each followed by CR LF.
    QString Devices() const;
    // The type of a registered name; false and typWheelBase when it is not registered.
    bool GetDeviceType(const QString &DevName, TDeviceType &DevType) const;
    int Count() const { return FDevCnt; }

    // Asks for a toast (main window: TNotificationStack). Any thread.
    void Notify(const QString &msg, int timeoutMs, bool isUpdate);

    // Appends the ids of every list, in order; the list never shrinks.
    void SetVendorIds(std::initializer_list<std::span<const std::uint32_t>> Args);
    bool Match(std::uint32_t id) const;
    std::vector<std::uint32_t> VendorIds() const;

    // The types whose cached product-id list holds PID, in the declared type order.
    QStringList GetDeviceTypes(std::uint32_t PID) const;
    // The same as types, for the report road: no lock and no allocation per call.
    std::span<const TDeviceType> DeviceTypesOf(std::uint32_t PID) const;
    // Offers a type's product ids to the cache under its enumeration name; an entry already
    // there stays.
    void CacheProductIds(const QString &typeName, const std::vector<std::uint32_t> &ids);
    QHash<QString, std::vector<std::uint32_t>> Cache() const;

    bool Showing() const { return FShowing; }
    void SetShowing(bool value) { FShowing = value; }
    TDelayer &Limiter() { return FLimiter; }
    TDelayer &NotiDelay() { return m_notiDelay; }

signals:
    void NotifyRequested(const QString &msg, int timeoutMs, bool isUpdate);

private:
    mutable std::mutex m_mutex; // guards the dictionaries, the vendor ids and the cache
    QHash<QString, TJvHidDevicePtr> FDeviceList;
    QHash<QString, TDeviceType> FDeviceType;
    std::atomic<int> FDevCnt{0};
    std::atomic<bool> FShowing{false};
    std::vector<std::uint32_t> FVendorIds;
    QHash<QString, std::vector<std::uint32_t>> m_cache;
    // The cache by product id, replaced whole when the cache grows.
    using TypesByProduct = std::unordered_map<std::uint32_t, std::vector<TDeviceType>>;
    std::atomic<std::shared_ptr<const TypesByProduct>> m_typesByProduct{std::make_shared<const TypesByProduct>()};
    std::vector<std::shared_ptr<const TypesByProduct>> m_retiredTables; // a few, from start-up
    TDelayer FLimiter;
    TDelayer m_notiDelay;
};

// The program's one device manager, set by the main window when it creates it.
extern TDeviceManager *DeviceManager;
