/*
 * Holds the program-wide device registry and a timed flag. TDelayer stays running for a set length
 * after Start and is ended by its own timer. TDeviceManager maps registry names to HID devices and
 * types, and keeps the vendor ids and each type's product ids behind one mutex. From the product
 * ids it derives a table that DeviceTypesOf reads without that lock.
 */
#include "Devices/uDeviceManager.h"

#include "Foundation/uMainThread.h"
#include "Foundation/uUtils.h"

#include <QVariant>

#include <algorithm>

// The destructor clears this pointer only while it still points at that manager.
TDeviceManager *DeviceManager = nullptr;

// ---------------------------------------------------------------------------------------------
// TDelayer

TDelayer::TDelayer(QObject *AOwner, const QString &AName, Clock clock)
    : QObject(AOwner), m_clock(clock ? std::move(clock) : Clock(MonotonicMs))
{
    setObjectName(AName);
    FTimer.setObjectName(AName);
    FTimer.setInterval(TickMs);
    // A periodic-job timer: listed under its bare name.
    FTimer.setProperty("threadTimer", QVariant(true));
    RegisterTimerInterval(AOwner ? AOwner->objectName() : QString(), &FTimer);
    connect(&FTimer, &QTimer::timeout, this, &TDelayer::Tick);
}

TDelayer::~TDelayer()
{
    FTimer.stop();
}

void TDelayer::Start()
{
    {
        std::lock_guard lock(m_mutex);
        // A second Start while the window runs keeps the first start time, so it does not lengthen
        // the window.
        if (m_running)
            return;
        m_running = true;
        m_startedMs = m_clock();
    }
    FTimer.Wake();
}

bool TDelayer::Running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

void TDelayer::Tick()
{
    {
        std::lock_guard lock(m_mutex);
        // The window ends once elapsed time exceeds the duration: with 3000 and a start at 10000,
        // a tick at 13000 keeps it running and one at 13001 ends it.
        if (m_running && m_clock() - m_startedMs > m_duration)
            m_running = false;
    }
    // Running takes the same mutex, so it is called only after the lock above is released.
    if (!Running())
        FTimer.Idle([this] { return Running(); });
}

// ---------------------------------------------------------------------------------------------
// TDeviceManager

TDeviceManager::TDeviceManager(QObject *AOwner, TDelayer::Clock clock)
    : QObject(AOwner), FLimiter(this, QStringLiteral("TimerRateLimiter"), clock),
      m_notiDelay(this, QStringLiteral("TimerNotiDelay"), clock)
{
    FLimiter.SetDuration(3000);
    m_notiDelay.SetDuration(2000);
}

TDeviceManager::~TDeviceManager()
{
    if (DeviceManager == this)
        DeviceManager = nullptr;
}

bool TDeviceManager::Get(const QString &DevName, TJvHidDevicePtr &HidDev) const
{
    std::lock_guard lock(m_mutex);
    // A missing name leaves HidDev as the default value and returns false. Both lookups share one
    // lock.
    HidDev = FDeviceList.value(DevName);
    return FDeviceList.contains(DevName);
}

int TDeviceManager::CountByDevType(TDeviceType devType) const
{
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (auto it = FDeviceType.cbegin(); it != FDeviceType.cend(); ++it) {
        if (!FDeviceList.contains(it.key()))
            continue;
        // A wheel base counts for every type except the handbrake. With one wheel base and one
        // pedal, the pedal count is 2, the shifter count 1 and the handbrake count 0.
        if (it.value() == devType ||
            (it.value() == TDeviceType::typWheelBase && devType != TDeviceType::typHandbrake))
            ++count;
    }
    return count;
}

QString TDeviceManager::AddDevice(const TJvHidDevicePtr &dev, TDeviceType devType)
{
    const QString name = GetDeviceName(dev);
    std::lock_guard lock(m_mutex);
    FDeviceList.insert(name, dev);
    // A name added again gets the new device but keeps the type it was first added with.
    if (!FDeviceType.contains(name))
        FDeviceType.insert(name, devType);
    FDevCnt = int(FDeviceList.size());
    return name;
}

void TDeviceManager::Add(const TJvHidDevicePtr &dev, QStringList &SelectorItems, TDeviceType devType)
{
    const QString name = AddDevice(dev, devType);
    const int index = int(SelectorItems.indexOf(name));
    // An earlier copy at index 1 or later is taken out, so a device that arrives again moves to
    // the end.
    if (index >= 1)
        SelectorItems.removeAt(index);
    SelectorItems.append(name);
}

QString TDeviceManager::RemoveDevice(const TJvHidDevicePtr &dev)
{
    const QString name = GetDeviceName(dev);
    std::lock_guard lock(m_mutex);
    const auto it = FDeviceList.constFind(name);
    // A name now held by another device object is left alone, and the empty result tells the
    // caller. An unregistered name is still returned.
    if (it != FDeviceList.cend() && it.value() != dev)
        return {};
    FDeviceList.remove(name);
    FDeviceType.remove(name);
    FDevCnt = int(FDeviceList.size());
    return name;
}

int TDeviceManager::RemoveDevice(const TJvHidDevicePtr &dev, const QStringList &SelectorItems)
{
    const QString name = RemoveDevice(dev);
    // Returns -1 when the removal was refused, and otherwise the name's position in the selector
    // items.
    return name.isEmpty() ? -1 : int(SelectorItems.indexOf(name));
}

QString TDeviceManager::GetDeviceName(const TJvHidDevicePtr &HidDev)
{
    if (!HidDev)
        return {};
    // Product id 0xA3D6 gives "<product> [A3D6]". Devices with the same product name and id share
    // one name.
    return QStringLiteral("%1 [%2]").arg(HidDev->ProductName(), HexId(HidDev->Attributes().ProductID));
}

QString TDeviceManager::Devices() const
{
    std::lock_guard lock(m_mutex);
    QString result;
    for (auto it = FDeviceList.cbegin(); it != FDeviceList.cend(); ++it)
        result += it.key() + QStringLiteral("\r\n");
    return result;
}

bool TDeviceManager::GetDeviceType(const QString &DevName, TDeviceType &DevType) const
{
    std::lock_guard lock(m_mutex);
    const auto it = FDeviceType.constFind(DevName);
    if (it == FDeviceType.cend()) {
        DevType = TDeviceType::typWheelBase;
        return false;
    }
    DevType = it.value();
    return true;
}

void TDeviceManager::Notify(const QString &msg, int timeoutMs, bool isUpdate)
{
    // Receivers live on the main thread; from other threads the signal arrives queued.
    emit NotifyRequested(msg, timeoutMs, isUpdate);
}

void TDeviceManager::SetVendorIds(std::initializer_list<std::span<const std::uint32_t>> Args)
{
    std::lock_guard lock(m_mutex);
    // Lists are appended and duplicates stay, so Match finds an id from any call.
    for (const auto &ids : Args)
        FVendorIds.insert(FVendorIds.end(), ids.begin(), ids.end());
}

bool TDeviceManager::Match(std::uint32_t id) const
{
    std::lock_guard lock(m_mutex);
    return std::find(FVendorIds.begin(), FVendorIds.end(), id) != FVendorIds.end();
}

std::vector<std::uint32_t> TDeviceManager::VendorIds() const
{
    std::lock_guard lock(m_mutex);
    return FVendorIds;
}

QStringList TDeviceManager::GetDeviceTypes(std::uint32_t PID) const
{
    std::lock_guard lock(m_mutex);
    QStringList result;
    for (TDeviceType type : AllDeviceTypes) {
        const auto it = m_cache.constFind(DeviceTypeName(type));
        if (it != m_cache.cend() && std::find(it->begin(), it->end(), PID) != it->end())
            result << it.key();
    }
    return result;
}

std::span<const TDeviceType> TDeviceManager::DeviceTypesOf(std::uint32_t PID) const
{
    // The table is kept alive by the manager: a replaced one stays until the manager goes, as
    // callers hold the span without a reference.
    const TypesByProduct *table = m_typesByProduct.load().get();
    // This is read without the mutex through the atomic pointer; the span points into the table's
    // own vectors.
    const auto it = table->find(PID);
    return it == table->end() ? std::span<const TDeviceType>() : std::span<const TDeviceType>(it->second);
}

void TDeviceManager::CacheProductIds(const QString &typeName, const std::vector<std::uint32_t> &ids)
{
    std::lock_guard lock(m_mutex);
    // Only a type's first list is kept; later calls for that type change nothing.
    if (m_cache.contains(typeName))
        return;
    m_cache.insert(typeName, ids);
    auto table = std::make_shared<TypesByProduct>();
    // The whole table is rebuilt from every cached type in AllDeviceTypes order. If typWheelBase
    // and typShifter both list 0x6000, its entry is {typWheelBase, typShifter}, with each type
    // appearing once.
    for (TDeviceType type : AllDeviceTypes) {
        const auto it = m_cache.constFind(DeviceTypeName(type));
        if (it == m_cache.cend())
            continue;
        for (const std::uint32_t pid : *it) {
            auto &types = (*table)[pid];
            if (std::find(types.begin(), types.end(), type) == types.end())
                types.push_back(type);
        }
    }
    // The old table moves to the retired list before the new one is stored, so spans from earlier
    // DeviceTypesOf calls stay valid.
    m_retiredTables.push_back(m_typesByProduct.load());
    m_typesByProduct.store(std::move(table));
}

QHash<QString, std::vector<std::uint32_t>> TDeviceManager::Cache() const
{
    std::lock_guard lock(m_mutex);
    return m_cache;
}
