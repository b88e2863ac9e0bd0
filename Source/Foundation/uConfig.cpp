/*
 * Copies each setting that hot paths read from the settings store into the global Config, one
 * field per key, so other threads read atomics or locked strings rather than going to the store.
 */
#include "Foundation/uConfig.h"

#include "Foundation/uBrimConfigFile.h"

TConfig Config;

void TConfig::Load(const TBrimConfig &store)
{
    CapturePkts = store.Read(Keys::Packets::CaptureRecvPkts);
    PluginMetaURL = store.Read(Keys::Plugins::Store);
    EnableFileLog = store.Read(Keys::Debug::LogToFile);
    GraphSamplingRate = store.Read(Keys::Packets::GraphSamplingRate);
    CustomPythonVersion = store.Read(Keys::Python::Version);
    CustomPythonDLLFile = store.Read(Keys::Python::DLLFileName);
    QueueDelay = store.Read(Keys::Packets::QueueDelayMs);
    EnableTestSharedMem = store.Read(Keys::Experimental::EnableTestSharedMem);
    EnableSendingRawTelemetryData = store.Read(Keys::Experimental::EnableSendingRawTelemetryData);
    CaptureUDPPkts = store.Read(Keys::Plugins::CaptureUDPPkts);
}

void LoadConfig()
{
    // With no store, Config keeps what it held: its defaults before the first load, the last
    // loaded values after.
    if (const TBrimConfig *store = ConfigFile())
        Config.Load(*store);
}
