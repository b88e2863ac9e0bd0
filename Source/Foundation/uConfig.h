#pragma once

#include "Foundation/uSettingKeys.h"

#include <QString>

#include <atomic>
#include <mutex>

class TBrimConfig;

// A value that several threads read and one thread writes, with the load/store face of std::atomic,
// for types that cannot be atomic (QString: copying it under the lock is cheap, the data is shared).
template <class T> class TLockedValue
{
public:
    explicit TLockedValue(T value = T()) : m_value(std::move(value)) {}
    T load() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void store(T value)
    {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    operator T() const { return load(); }
    TLockedValue &operator=(T value)
    {
        store(std::move(value));
        return *this;
    }
    TLockedValue(const TLockedValue &) = delete;
    TLockedValue &operator=(const TLockedValue &) = delete;

private:
    mutable std::mutex m_mutex;
    T m_value;
};

// The settings that hot paths read without going to the store. Written on the main thread (at start,
// after every settings reload, and by the debug page's file-logging check box); read from any
// thread. Before the first Load every field holds its key's default.
struct TConfig
{
    std::atomic<bool> CapturePkts{Keys::Packets::CaptureRecvPkts.defaultValue};
    TLockedValue<QString> PluginMetaURL{QString::fromUtf8(Keys::Plugins::Store.defaultValue)};
    std::atomic<bool> EnableFileLog{Keys::Debug::LogToFile.defaultValue};
    std::atomic<int> GraphSamplingRate{Keys::Packets::GraphSamplingRate.defaultValue}; // 10..100
    // Kept for existing settings files; the Linux program links its Python and ignores both.
    TLockedValue<QString> CustomPythonVersion{QString::fromUtf8(Keys::Python::Version.defaultValue)};
    TLockedValue<QString> CustomPythonDLLFile{QString::fromUtf8(Keys::Python::DLLFileName.defaultValue)};
    std::atomic<int> QueueDelay{Keys::Packets::QueueDelayMs.defaultValue}; // ms, 50..2000
    // Read by every telemetry tick and every UDP datagram, so not from the store each time.
    std::atomic<bool> EnableTestSharedMem{Keys::Experimental::EnableTestSharedMem.defaultValue};
    std::atomic<bool> EnableSendingRawTelemetryData{
        Keys::Experimental::EnableSendingRawTelemetryData.defaultValue};
    std::atomic<bool> CaptureUDPPkts{Keys::Plugins::CaptureUDPPkts.defaultValue};

    // Fills every field from its key (clamped where the key has a range).
    void Load(const TBrimConfig &store);
};

extern TConfig Config;

// The filling of Config that the main window's LoadConfigs runs: from ConfigFile(), when it exists.
void LoadConfig();
