#include "Devices/uDevTypes.h"

#include "Devices/uWheelBase.h"
#include "Foundation/uLog.h"

#include <QScopeGuard>

#include <algorithm>

// ---- TWheelBaseDevice ----------------------------------------------------------------------------

TWheelBaseDevice::TWheelBaseDevice(TDeviceType typ, TDeviceSelector *sel, int SamplingRate, bool subscribe)
    : TvDevice(typ, sel, SamplingRate, subscribe)
{}

void TWheelBaseDevice::DirectDriveCheck()
{
    const auto dev = HidDev();
    const bool dd = dev && std::find(DirectDriveIds.begin(), DirectDriveIds.end(),
                                     dev->Attributes().ProductID) != DirectDriveIds.end();
    FDirectDrive = dd;
}

void TWheelBaseDevice::SetProfileWriter(TProfileWriter writer)
{
    std::lock_guard lock(m_writerMutex);
    m_profileWriter = std::move(writer);
}

void TWheelBaseDevice::WriteLoadedProfile()
{
    TProfileWriter writer;
    {
        std::lock_guard lock(m_writerMutex);
        writer = m_profileWriter;
    }
    if (writer && writer(m_loadIndex, IsDirectDrive()))
        LogMsg(LogLevel::Info, QStringLiteral("Writing profile data"), true);
    else
        LogMsg(LogLevel::Warn, QStringLiteral("Profile data not written: the profile was not read"), true);
}

bool TWheelBaseDevice::BeginProfileLoad(int index, const std::function<bool()> &sendLoad)
{
    m_loadIndex = index;
    // Held until the load's ask is known: a fast answer's restart waits for it.
    std::lock_guard lock(m_restartMutex);
    ++m_load;
    m_restartAsk = 0;
    m_resend = nullptr;
    m_lastLoadOrStoreAsk = 0;
    if (!sendLoad())
        return false;
    m_restartAsk = m_lastLoadOrStoreAsk.load();
    return true;
}

void TWheelBaseDevice::AskEntered(std::uint8_t reqID, std::uint64_t generation)
{
    if (reqID == TReqId::LoadOrHwStore)
        m_lastLoadOrStoreAsk = generation;
}

void TWheelBaseDevice::SendUserValues(std::function<void()> send)
{
    AbandonProfileLoad();
    SendBeforeRestart(std::move(send));
}

void TWheelBaseDevice::SendBeforeRestart(std::function<void()> send)
{
    std::lock_guard lock(m_restartMutex);
    if (m_restartAsk != 0)
        m_resend = send;
    send();
}

void TWheelBaseDevice::Restart(const std::function<void()> &restart)
{
    // The ask the reply in hand answers, not the load running now: a load begun after the reply
    // was claimed awaits a restart of its own.
    const TReplyInHand *reply =
        TReplyInHand::Find(static_cast<const TvDevice *>(this), TReqId::LoadOrHwStore);
    const std::uint64_t answered = reply ? reply->Generation() : 0;
    std::lock_guard lock(m_restartMutex);
    restart();
    if (answered == 0 || answered != m_restartAsk)
        return;
    m_restartAsk = 0;
    if (const auto resend = std::exchange(m_resend, nullptr)) {
        DebugLog(QStringLiteral("Profile load overtaken: the user's values sent again after the restart"));
        resend();
    }
}

void TWheelBaseDevice::HardwareStoreSent()
{
    std::lock_guard lock(m_restartMutex);
    m_restartAsk = 0;
    m_resend = nullptr;
}

void TWheelBaseDevice::AbandonProfileLoad()
{
    ++m_load;
    if (LoadingFlags.Value(QStringLiteral("Loading")) != QLatin1String("1"))
        return;
    Withdraw({TWheelBaseReq::BaseConf, TWheelBaseReq::UserEffects, TWheelBaseReq::Telemetry});
    LoadingFlags.SetValue(QStringLiteral("Loading"), QStringLiteral("0"));
    DebugLog(QStringLiteral("Profile load replaced by values the user sent: its replies are dropped"));
}

void TWheelBaseDevice::ProfileLoadCompleted()
{
    // The records come from the page's controls: built and sent on the GUI thread.
    QueueOnGuiThread([this, load = m_load.load()] { FinishProfileLoad(load); });
}

void TWheelBaseDevice::FinishProfileLoad(std::uint64_t load)
{
    // A load started since, or the user's own profile applied since, owns the controls now; and a
    // second acknowledgement of the last part finds the load already ended.
    if (load != m_load.load() || LoadingFlags.Value(QStringLiteral("Loading")) != QLatin1String("1"))
        return;
    // The load ends also when the writer fails.
    const auto done =
        qScopeGuard([] { LoadingFlags.SetValue(QStringLiteral("Loading"), QStringLiteral("0")); });
    WriteLoadedProfile();
}
