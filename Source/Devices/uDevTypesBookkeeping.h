#pragma once

#include "Devices/uPacketConsts.h"
#include "Devices/uRequestBook.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

// ---- request bookkeeping ------------------------------------------------------------------
//
// A device object's pending-request list, pending-request set and command queue are used by the
// GUI thread (selection, Apply/Save, refresh) and by the device's handler thread (replies,
// acknowledgements, chained requests). One mutex per device guards all three; it is never held
// across a write or a wait. Each of the three can also stand alone with a mutex of its own.

// A name=value list (Delphi's TStringList.Values): setting a value to "" removes the name.
class TNameValueList
{
public:
    explicit TNameValueList(std::mutex *shared = nullptr) : m_mutex(shared ? shared : &m_own) {}
    TNameValueList(const TNameValueList &) = delete;
    TNameValueList &operator=(const TNameValueList &) = delete;

    QString Value(const QString &name) const;
    void SetValue(const QString &name, const QString &value);
    bool Contains(const QString &name) const;
    void Clear();
    int Count() const;
    std::map<QString, QString> Snapshot() const;

    // RequestQ: the request id in decimal is the name; "1" while the reply is awaited.
    bool IsPending(std::uint8_t reqID) const { return Value(QString::number(reqID)) == QLatin1String("1"); }
    // Told, with the list locked, of each request id whose "1" was changed or cleared.
    void SetOnUnmarked(std::function<void(std::uint8_t reqID)> handler);

private:
    friend class TvDevice;
    friend class TLoadingFlags;
    QString ValueLocked(const QString &name) const;
    void SetValueLocked(const QString &name, const QString &value);
    // When the name was last set to "1" (a count; 0: never): a mark set again since is another one.
    std::uint64_t MarkedAtLocked(const QString &name) const;

    std::mutex m_own;
    std::mutex *m_mutex;
    std::map<QString, QString> m_values;
    std::map<QString, std::uint64_t> m_markedAt;
    std::uint64_t m_marks = 0;
    std::function<void(std::uint8_t)> m_onUnmarked;
};

// The set of requested ids: Recv adds, the page's report handler removes what it handled.
// Whose request a reply answers is the request book's to say: while a claimed reply of the owner
// is being handled on this thread (TRequestBook::TReplyInHand), its id counts as contained only
// when the book still waits for that very reply, and a reply to a request asked again since
// removes nothing.
class TRequests
{
public:
    explicit TRequests(std::mutex *shared = nullptr, void *owner = nullptr, TRequestBook *book = nullptr)
        : m_mutex(shared ? shared : &m_own), m_owner(owner), m_book(book)
    {}
    TRequests(const TRequests &) = delete;
    TRequests &operator=(const TRequests &) = delete;

    void Add(std::uint32_t id);
    bool Contains(std::uint32_t id) const;
    // True when the id was there and went.
    bool Remove(std::uint32_t id);
    void Clear();
    int Count() const;

private:
    friend class TvDevice;
    // The reply to id in hand on this thread, when there is one (with the generation it was claimed for).
    const TRequestBook::TReplyInHand *InHand(std::uint32_t id) const;
    TRequestBook &Book() const;

    std::mutex m_own;
    std::mutex *m_mutex;
    void *m_owner;
    TRequestBook *m_book;
    std::set<std::uint32_t> m_ids;
};

class ECmdQueueError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Chained read requests: a FIFO of at most 32 and the index of the ids they wait for. It never
// blocks: pushing into a full queue and popping an empty one raise ECmdQueueError.
class TCmdQueue
{
public:
    static constexpr int Depth = 32;

    explicit TCmdQueue(std::mutex *shared = nullptr) : m_mutex(shared ? shared : &m_own) {}
    TCmdQueue(const TCmdQueue &) = delete;
    TCmdQueue &operator=(const TCmdQueue &) = delete;

    // Appends and records its PriorReqID; answers the new count.
    int Push(const TQueuedCommand &cmd);
    // Takes the head and drops its PriorReqID from the index.
    TQueuedCommand Pop();
    // Some queued request waits for this id.
    bool Exists(std::uint8_t reqID) const;
    int Count() const;
    // Empties the queue (a new selection, a removal, the device monitor while no device is held).
    void Clear();

private:
    friend class TvDevice;
    int PushLocked(const TQueuedCommand &cmd);
    TQueuedCommand PopLocked();
    void ClearLocked();

    std::mutex m_own;
    std::mutex *m_mutex;
    std::deque<TQueuedCommand> FQueue;
    std::multiset<std::uint8_t> FQueueItems;
    std::uint64_t m_clears = 0; // how often it was emptied: what was popped before belongs to an older choice
};

// The global profile-load flags "Loading", "WheelBase", "UserEffect", "Telemetry" ("1"/"0"),
// written by the base page on the GUI thread and by acknowledgements on the wheel base's handler
// thread.
class TLoadingFlags : public TNameValueList
{
public:
    TLoadingFlags() = default;
    // An acknowledgement of 227/228/229 during a load ("Loading" = "1") sets its part to "0";
    // answers true when that made all three parts "0".
    bool AckPart(std::uint8_t reqID);
};
extern TLoadingFlags LoadingFlags;
