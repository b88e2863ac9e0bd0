/*
 * Keeps the locked bookkeeping behind a device's pending list, request set and command queue, and
 * the global profile-load flags. Each public method takes the mutex given at construction, or the
 * object's own when none was given, and calls a Locked variant; friends call those variants
 * directly while they already hold that mutex. The name/value list numbers every "1" it writes, so
 * a mark set again can be told from the old one. It also tells an optional handler when a numeric
 * name stops being "1". The request set asks the request book about a reply claimed on this thread
 * before answering Contains or Remove.
 */
#include "Devices/uDevTypesBookkeeping.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

// Built with no shared mutex, so its own mutex guards it across the GUI thread and the handler
// thread.
TLoadingFlags LoadingFlags;

namespace {

// The request id a name of the pending list stands for, when it is one.
std::optional<std::uint8_t> RequestIdOf(const QString &name)
{
    bool ok = false;
    const uint id = name.toUInt(&ok);
    // Only a decimal name up to 255 stands for a request id: "Loading" or "300" give nothing, so
    // the handler never hears of them.
    if (!ok || id > 0xFF)
        return std::nullopt;
    return static_cast<std::uint8_t>(id);
}

} // namespace

// ---- TNameValueList ----------------------------------------------------------------------------

QString TNameValueList::ValueLocked(const QString &name) const
{
    auto it = m_values.find(name);
    return it == m_values.end() ? QString() : it->second;
}

void TNameValueList::SetValueLocked(const QString &name, const QString &value)
{
    // The check runs before the write, so only a change away from "1" is reported: "1" over "1" or
    // "" over "0" says nothing. The handler runs with the mutex held and must not take it again.
    if (m_onUnmarked && value != QLatin1String("1") && ValueLocked(name) == QLatin1String("1"))
        if (const auto id = RequestIdOf(name))
            m_onUnmarked(*id);
    // Every "1" gets a new count, even over an existing "1": marks numbered 3 and then 4 show the
    // name was marked again in between.
    if (value == QLatin1String("1"))
        m_markedAt[name] = ++m_marks;
    // Clearing drops the value only; its m_markedAt entry stays.
    if (value.isEmpty())
        m_values.erase(name);
    else
        m_values[name] = value;
}

std::uint64_t TNameValueList::MarkedAtLocked(const QString &name) const
{
    const auto it = m_markedAt.find(name);
    // Counts start at 1 because of the pre-increment, so 0 can only mean the name was never
    // marked.
    return it == m_markedAt.end() ? 0 : it->second;
}

QString TNameValueList::Value(const QString &name) const
{
    std::lock_guard lock(*m_mutex);
    return ValueLocked(name);
}

void TNameValueList::SetValue(const QString &name, const QString &value)
{
    std::lock_guard lock(*m_mutex);
    SetValueLocked(name, value);
}

bool TNameValueList::Contains(const QString &name) const
{
    std::lock_guard lock(*m_mutex);
    return m_values.count(name) != 0;
}

void TNameValueList::Clear()
{
    std::lock_guard lock(*m_mutex);
    // Each pending numeric name is reported before the wipe. m_markedAt and m_marks survive it, so
    // later marks still compare higher.
    if (m_onUnmarked)
        for (const auto &[name, value] : m_values)
            if (value == QLatin1String("1"))
                if (const auto id = RequestIdOf(name))
                    m_onUnmarked(*id);
    m_values.clear();
}

void TNameValueList::SetOnUnmarked(std::function<void(std::uint8_t)> handler)
{
    std::lock_guard lock(*m_mutex);
    m_onUnmarked = std::move(handler);
}

int TNameValueList::Count() const
{
    std::lock_guard lock(*m_mutex);
    return static_cast<int>(m_values.size());
}

std::map<QString, QString> TNameValueList::Snapshot() const
{
    std::lock_guard lock(*m_mutex);
    return m_values;
}

bool TLoadingFlags::AckPart(std::uint8_t reqID)
{
    // Index i answers to request id 227 + i.
    static const QString parts[] = {QStringLiteral("WheelBase"), QStringLiteral("UserEffect"),
                                    QStringLiteral("Telemetry")};
    // Ids outside 227..229 return before locking.
    if (reqID < 227 || reqID > 229)
        return false;
    std::lock_guard lock(*m_mutex);
    // Outside a load an acknowledgement changes nothing.
    if (ValueLocked(QStringLiteral("Loading")) != QLatin1String("1"))
        return false;
    SetValueLocked(parts[reqID - 227], QStringLiteral("0"));
    // For example, with 227 and 228 already at "0", an ack of 229 returns true. A repeated ack
    // returns true again while "Loading" stays "1".
    return std::all_of(std::begin(parts), std::end(parts),
                       [&](const QString &p) { return ValueLocked(p) == QLatin1String("0"); });
}

// ---- TRequests -------------------------------------------------------------------------------

void TRequests::Add(std::uint32_t id)
{
    std::lock_guard lock(*m_mutex);
    m_ids.insert(id);
}

TRequestBook &TRequests::Book() const
{
    // Falls back to the process-wide book when none was given.
    return m_book ? *m_book : TRequestBook::Instance();
}

const TRequestBook::TReplyInHand *TRequests::InHand(std::uint32_t id) const
{
    // Without an owner no claimed reply can be found. Ids above 255 are never request ids of the
    // book.
    if (!m_owner || id > 0xFF)
        return nullptr;
    return TRequestBook::TReplyInHand::Find(m_owner, static_cast<std::uint8_t>(id));
}

bool TRequests::Contains(std::uint32_t id) const
{
    std::lock_guard lock(*m_mutex);
    if (m_ids.count(id) == 0)
        return false;
    const TRequestBook::TReplyInHand *reply = InHand(id);
    // With no reply in hand, membership alone decides. With one, the book must still want that
    // generation.
    return !reply || Book().Wanted(m_owner, static_cast<std::uint8_t>(id), reply->Generation());
}

bool TRequests::Remove(std::uint32_t id)
{
    std::lock_guard lock(*m_mutex);
    // The id is the newer request's now: a reply to the one before takes nothing of it.
    if (const TRequestBook::TReplyInHand *reply = InHand(id))
        if (Book().Superseded(m_owner, static_cast<std::uint8_t>(id), reply->Generation()))
            return false;
    // Also false when the id was never added.
    return m_ids.erase(id) != 0;
}

void TRequests::Clear()
{
    std::lock_guard lock(*m_mutex);
    m_ids.clear();
}

int TRequests::Count() const
{
    std::lock_guard lock(*m_mutex);
    return static_cast<int>(m_ids.size());
}

// ---- TCmdQueue -------------------------------------------------------------------------------

int TCmdQueue::PushLocked(const TQueuedCommand &cmd)
{
    // At 32 entries the next push throws and leaves the queue untouched.
    if (static_cast<int>(FQueue.size()) >= Depth)
        throw ECmdQueueError("Command queue is full (" + std::to_string(Depth) + " requests)");
    FQueue.push_back(cmd);
    // A multiset, because several queued commands may wait for the same prior id.
    FQueueItems.insert(cmd.PriorReqID);
    return static_cast<int>(FQueue.size());
}

TQueuedCommand TCmdQueue::PopLocked()
{
    if (FQueue.empty())
        throw ECmdQueueError("Command queue is empty");
    TQueuedCommand head = FQueue.front();
    FQueue.pop_front();
    // Erasing by iterator drops one occurrence; erasing by key would drop every command's record
    // for that id.
    auto it = FQueueItems.find(head.PriorReqID);
    if (it != FQueueItems.end())
        FQueueItems.erase(it);
    return head;
}

int TCmdQueue::Push(const TQueuedCommand &cmd)
{
    std::lock_guard lock(*m_mutex);
    return PushLocked(cmd);
}

TQueuedCommand TCmdQueue::Pop()
{
    std::lock_guard lock(*m_mutex);
    return PopLocked();
}

bool TCmdQueue::Exists(std::uint8_t reqID) const
{
    std::lock_guard lock(*m_mutex);
    return FQueueItems.count(reqID) != 0;
}

int TCmdQueue::Count() const
{
    std::lock_guard lock(*m_mutex);
    return static_cast<int>(FQueue.size());
}

void TCmdQueue::ClearLocked()
{
    FQueue.clear();
    FQueueItems.clear();
    // A caller that popped before can compare this count later to notice a clear in between.
    ++m_clears;
}

void TCmdQueue::Clear()
{
    std::lock_guard lock(*m_mutex);
    ClearLocked();
}
