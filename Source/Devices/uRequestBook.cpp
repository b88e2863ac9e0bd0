#include "Devices/uRequestBook.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr std::uint8_t kReadAction = 0x00;

std::int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

TRequestBook &TRequestBook::Instance()
{
    static TRequestBook book;
    return book;
}

TRequestBook::TOwnerState &TRequestBook::OwnerLocked(TOwner owner)
{
    return m_owners[owner];
}

std::int64_t TRequestBook::NowLocked(const TOwnerState &o) const
{
    return o.Clock ? o.Clock() : SteadyMs();
}

TRequestBook::TWireAsks &TRequestBook::WireLocked(const TWire &wire)
{
    for (auto it = m_wires.begin(); it != m_wires.end();)
        it = it->second.Device.expired() ? m_wires.erase(it) : std::next(it);
    TWireAsks &w = m_wires[wire.get()];
    // A new device at the address of a gone one starts with an empty wire.
    if (w.Device.lock() != wire) {
        w.Device = wire;
        w.Asks.clear();
    }
    return w;
}

void TRequestBook::SetTag(TOwner owner, int tag)
{
    std::lock_guard lock(m_mutex);
    OwnerLocked(owner).Tag = tag;
}

void TRequestBook::SetClock(TOwner owner, std::function<std::int64_t()> clock)
{
    std::lock_guard lock(m_mutex);
    OwnerLocked(owner).Clock = std::move(clock);
}

void TRequestBook::SetTimeoutMs(TOwner owner, int ms)
{
    std::lock_guard lock(m_mutex);
    OwnerLocked(owner).TimeoutMs = ms;
}

int TRequestBook::TimeoutMs(TOwner owner) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_owners.find(owner);
    return it == m_owners.end() ? ReplyTimeoutMs : it->second.TimeoutMs;
}

void TRequestBook::Leave(TOwner owner)
{
    std::lock_guard lock(m_mutex);
    m_owners.erase(owner);
    for (auto &[key, wire] : m_wires)
        std::erase_if(wire.Asks, [owner](const TAsk &a) { return a.Owner == owner; });
}

bool TRequestBook::LiveLocked(const TAsk &a) const
{
    if (a.Probe)
        return true;
    const auto o = m_owners.find(a.Owner);
    if (o == m_owners.end())
        return false;
    const auto r = o->second.Requests.find(a.ReqID);
    return r != o->second.Requests.end() && r->second.Generation == a.Generation && r->second.Awaiting &&
           !r->second.Held;
}

bool TRequestBook::ExpiredLocked(const TAsk &a) const
{
    const auto o = m_owners.find(a.Owner);
    if (o == m_owners.end())
        return true;
    return NowLocked(o->second) - a.SentMs >= std::int64_t(AskLifetimeFactor) * o->second.TimeoutMs;
}

bool TRequestBook::TakenByOtherLocked(TOwner owner, const TWire &wire, std::uint8_t reqID)
{
    const auto &asks = WireLocked(wire).Asks;
    return std::any_of(asks.begin(), asks.end(), [&](const TAsk &a) {
        return a.Owner != owner && a.ReqID == reqID && !ExpiredLocked(a);
    });
}

TRequestBook::TAskResult TRequestBook::Ask(TOwner owner, const TWire &wire, const TQuestion &q, TAskKind kind,
                                           bool marked, const TFrame &frame)
{
    TAskResult result;
    if (!wire)
        return result;
    std::lock_guard lock(m_mutex);
    TOwnerState &o = OwnerLocked(owner);
    TAsk ask;
    ask.Owner = owner;
    ask.ReqID = q.ReqID;
    ask.SentMs = NowLocked(o);
    ask.Probe = kind == TAskKind::Probe;
    if (!ask.Probe) {
        // A re-ask or a release belongs to the request it was made for: one that ended since it was
        // taken out of the book (answered, withdrawn) is not sent at all.
        if (!marked && kind != TAskKind::Request) {
            result.Skip = true;
            return result;
        }
        // Only what the caller marked pending is awaited: a write, an action, an acknowledgement,
        // and a request whose pending mark was taken back are not.
        if (!marked)
            return result;
        auto it = o.Requests.find(q.ReqID);
        bool same = it != o.Requests.end() && it->second.Awaiting && it->second.Q.Action == q.Action &&
                    it->second.Q.Profile == q.Profile && it->second.Q.Kind == q.Kind;
        // The caller sending the very frame of a read still out again asks for the record as it is
        // now (a write may have gone out between): only the reply to this ask answers it. The same
        // question in another frame (the base's version probe pair) is still one request.
        if (same && kind == TAskKind::Request && q.Action == kReadAction && !it->second.Held &&
            it->second.Frame.Bytes == frame.Bytes)
            same = false;
        // A re-ask or a release belongs to the request it was made for, never to one that replaced it.
        if (!same && kind != TAskKind::Request) {
            result.Skip = true;
            return result;
        }
        if (!same) {
            TRequest r;
            r.Generation = ++m_generation;
            r.Q = q;
            // Only reads are asked again: a store or load sent twice would do its work twice.
            r.Reask = q.Action == kReadAction;
            it = o.Requests.insert_or_assign(q.ReqID, std::move(r)).first;
        }
        TRequest &r = it->second;
        ask.Generation = r.Generation;
        result.Generation = r.Generation;
        r.Frame = frame;
        if (kind == TAskKind::Request || kind == TAskKind::Release)
            r.Tries = 1;
        // A reply names no object: while another object's ask of this id is out, which of the two
        // it answers cannot be told. This one waits until that one has ended.
        // It waits at most as long as the other one's asks can stay out, and one time-out more.
        if (TakenByOtherLocked(owner, wire, q.ReqID)) {
            if (!r.Held || kind != TAskKind::Release)
                r.DueMs = ask.SentMs + std::int64_t(ReplyRetries + AskLifetimeFactor + 1) * o.TimeoutMs;
            r.Held = true;
            result.Held = true;
            result.WantTimer = true;
            return result;
        }
        r.Held = false;
        if (r.Reask)
            r.DueMs = ask.SentMs + o.TimeoutMs;
        result.WantTimer = r.Reask;
    } else {
        // A probe is bound by the same rule, but is asked once or not at all: it is not held.
        if (TakenByOtherLocked(owner, wire, q.ReqID)) {
            result.Skip = true;
            return result;
        }
        // Its reply answers the probe alone, never a request of the owner under the same id.
        ask.Generation = ProbeGeneration | ++m_generation;
        result.Generation = ask.Generation;
    }
    ask.Seq = ++m_seq;
    WireLocked(wire).Asks.push_back(ask);
    result.Seq = ask.Seq;
    return result;
}

void TRequestBook::DropAsk(std::uint64_t seq)
{
    std::lock_guard lock(m_mutex);
    for (auto &[key, wire] : m_wires)
        std::erase_if(wire.Asks, [seq](const TAsk &a) { return a.Seq == seq; });
}

std::shared_ptr<std::mutex> TRequestBook::SendOrder(const TWire &wire)
{
    std::lock_guard lock(m_mutex);
    return WireLocked(wire).Order;
}

TRequestBook::TClaim TRequestBook::Claim(const TWire &wire, std::uint8_t reqID)
{
    TClaim claim;
    if (!wire)
        return claim;
    std::lock_guard lock(m_mutex);
    const auto found = m_wires.find(wire.get());
    if (found == m_wires.end() || found->second.Device.lock() != wire)
        return claim;
    auto &asks = found->second.Asks;
    // A device answers a frame within the ask's lifetime or never: older asks are lost.
    std::erase_if(asks, [this](const TAsk &a) { return ExpiredLocked(a); });
    const auto it =
        std::find_if(asks.begin(), asks.end(), [reqID](const TAsk &a) { return a.ReqID == reqID; });
    if (it == asks.end())
        return claim;
    const TAsk ask = *it;
    asks.erase(it);
    // Counted for the request under the id, so that giving it up can say what came.
    TRequest *now = nullptr;
    if (const auto o = m_owners.find(ask.Owner); o != m_owners.end())
        if (const auto r = o->second.Requests.find(reqID); r != o->second.Requests.end())
            now = &r->second;
    if (LiveLocked(ask)) {
        claim.Owner = ask.Owner;
        claim.Tag = m_owners[ask.Owner].Tag;
        claim.Generation = ask.Generation;
        if (now && now->Generation == ask.Generation)
            ++now->Claimed;
    } else {
        claim.Stale = true;
        if (now && now->Generation != ask.Generation) {
            ++now->Older;
            ++m_owners[ask.Owner].OlderReplies;
        }
    }
    return claim;
}

TRequestBook::TTake TRequestBook::Take(TOwner owner, std::uint8_t reqID, std::uint64_t claimed)
{
    std::lock_guard lock(m_mutex);
    TTake take;
    const auto o = m_owners.find(owner);
    if (o == m_owners.end())
        return take;
    const auto it = o->second.Requests.find(reqID);
    if (it == o->second.Requests.end())
        return take;
    if (claimed != 0 && claimed != it->second.Generation) {
        take.Generation = claimed;
        return take;
    }
    if (claimed == 0 && it->second.Held)
        return take;
    take.Awaited = it->second.Awaiting && !it->second.Held;
    take.Generation = it->second.Generation;
    it->second.Awaiting = false;
    return take;
}

std::uint64_t TRequestBook::Generation(TOwner owner, std::uint8_t reqID) const
{
    std::lock_guard lock(m_mutex);
    const auto o = m_owners.find(owner);
    if (o == m_owners.end())
        return 0;
    const auto it = o->second.Requests.find(reqID);
    return it == o->second.Requests.end() ? 0 : it->second.Generation;
}

bool TRequestBook::Wanted(TOwner owner, std::uint8_t reqID, std::uint64_t claimed) const
{
    std::lock_guard lock(m_mutex);
    const auto o = m_owners.find(owner);
    const TRequest *r = nullptr;
    if (o != m_owners.end())
        if (const auto it = o->second.Requests.find(reqID); it != o->second.Requests.end())
            r = &it->second;
    if (!r)
        return claimed == 0 || (claimed & ProbeGeneration) != 0;
    if (claimed != 0 && claimed != r->Generation)
        return false;
    return r->Awaiting && !r->Held;
}

bool TRequestBook::Superseded(TOwner owner, std::uint8_t reqID, std::uint64_t claimed) const
{
    if (claimed == 0)
        return false;
    const std::uint64_t now = Generation(owner, reqID);
    return now != 0 && now != claimed;
}

namespace {
// The claimed replies being handled on this thread, innermost first.
thread_local const TRequestBook::TReplyInHand *tl_replyInHand = nullptr;
} // namespace

TRequestBook::TReplyInHand::TReplyInHand(const void *owner, std::uint8_t reqID, std::uint64_t generation)
    : m_owner(owner), m_reqID(reqID), m_generation(generation), m_outer(tl_replyInHand)
{
    tl_replyInHand = this;
}

TRequestBook::TReplyInHand::~TReplyInHand()
{
    tl_replyInHand = m_outer;
}

const TRequestBook::TReplyInHand *TRequestBook::TReplyInHand::Find(const void *owner, std::uint8_t reqID)
{
    for (const TReplyInHand *r = tl_replyInHand; r; r = r->m_outer)
        if (r->m_owner == owner && r->m_reqID == reqID)
            return r;
    return nullptr;
}

void TRequestBook::End(TOwner owner, std::uint8_t reqID)
{
    std::lock_guard lock(m_mutex);
    const auto o = m_owners.find(owner);
    if (o != m_owners.end())
        o->second.Requests.erase(reqID);
}

std::vector<std::uint8_t> TRequestBook::EndAll(TOwner owner)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::uint8_t> ids;
    const auto o = m_owners.find(owner);
    if (o == m_owners.end())
        return ids;
    for (const auto &[id, r] : o->second.Requests)
        ids.push_back(id);
    o->second.Requests.clear();
    return ids;
}

TRequestBook::TDue TRequestBook::Due(TOwner owner, const TWire &wire, bool live)
{
    TDue due;
    std::lock_guard lock(m_mutex);
    TOwnerState &o = OwnerLocked(owner);
    const std::int64_t now = NowLocked(o);
    for (auto it = o.Requests.begin(); it != o.Requests.end();) {
        TRequest &r = it->second;
        if (!r.Awaiting || (!r.Reask && !r.Held)) {
            ++it;
            continue;
        }
        // Nothing is asked for a device let go, nor by an object told to stop.
        if (!live || !wire) {
            due.Ended.push_back(it->first);
            it = o.Requests.erase(it);
            continue;
        }
        if (r.Held && now < r.DueMs) {
            if (!TakenByOtherLocked(owner, wire, it->first))
                due.Release.push_back(r.Frame);
            ++it;
            continue;
        }
        if (now < r.DueMs) {
            ++it;
            continue;
        }
        if (!r.Held && r.Tries <= ReplyRetries) {
            ++r.Tries;
            r.DueMs = now + o.TimeoutMs;
            due.Reask.push_back(r.Frame);
            due.ReaskTries.push_back(r.Tries);
            ++it;
            continue;
        }
        // Given up a whole time-out after its last ask: the device answers none of its asks, and
        // the next request under the id must not wait for their replies.
        due.GivenUp.push_back({it->first, r.Frame.RqType, r.Tries, r.Claimed, r.Older});
        const std::uint8_t reqID = it->first;
        const std::uint64_t generation = r.Generation;
        for (auto &[key, w] : m_wires)
            std::erase_if(w.Asks, [&](const TAsk &a) {
                return a.Owner == owner && a.ReqID == reqID && a.Generation == generation;
            });
        it = o.Requests.erase(it);
    }
    due.Idle = std::none_of(o.Requests.begin(), o.Requests.end(), [](const auto &e) {
        return e.second.Awaiting && (e.second.Reask || e.second.Held);
    });
    return due;
}

std::vector<std::uint8_t> TRequestBook::Awaited(TOwner owner) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::uint8_t> ids;
    const auto o = m_owners.find(owner);
    if (o == m_owners.end())
        return ids;
    for (const auto &[id, r] : o->second.Requests)
        if (r.Awaiting && (r.Reask || r.Held))
            ids.push_back(id);
    return ids;
}

int TRequestBook::AsksOut(const TWire &wire) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_wires.find(wire.get());
    if (found == m_wires.end() || found->second.Device.lock() != wire)
        return 0;
    return static_cast<int>(found->second.Asks.size());
}

std::uint64_t TRequestBook::OlderReplies(TOwner owner) const
{
    std::lock_guard lock(m_mutex);
    const auto o = m_owners.find(owner);
    return o == m_owners.end() ? 0 : o->second.OlderReplies;
}
