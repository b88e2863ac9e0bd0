// The request book under every order of a few events: what the user does (picks a slot, Apply),
// what the device does (answers its oldest frame, is unplugged) and what the program's own timers
// do (an overdue read asked again, an acknowledgement's wait ending). A small scheduler runs each
// order to a fixed depth, lets whatever is still out come in, and checks what must always hold.
// A reply is claimed on the reader thread and may wait there before its handler runs; the handler
// decides whether to show it as the pages do, through the object's set of requested ids.
#include "Devices/uDevTypes.h"
#include "Devices/uRequestBook.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using TAskKind = TRequestBook::TAskKind;

constexpr std::uint8_t kProfileId = 0xE3; // the base's profile read
constexpr std::uint8_t kVersionId = 0xF1; // the version read of the objects behind a base

enum class TEvent {
    AskSlot6,      // the user picks Profile 1
    AskSlot7,      // the user picks Profile 2
    Reply,         // the device answers the oldest frame it has not answered
    Reask,         // the reply timers tick past a time-out
    AckWaitEnds,   // the oldest acknowledgement's 20 ms end
    Unplug,        // the device goes and another takes its place
    Withdraw,      // the user's own values (Apply) end what is still read
    PedalAsks,     // the pedal object asks the base for its version: no pedals answer
    ShifterAsks,   // the shifter object asks the base for its version
    Claim,         // the device answers the oldest frame, the reader thread claims the reply and holds it
    Handle,        // the handler of the reply held runs
    ShifterProbes, // the shifter's diagnosis asks the base for its version once
};

const char *Name(TEvent e)
{
    switch (e) {
    case TEvent::AskSlot6:
        return "ask slot 6";
    case TEvent::AskSlot7:
        return "ask slot 7";
    case TEvent::Reply:
        return "reply";
    case TEvent::Reask:
        return "re-ask";
    case TEvent::AckWaitEnds:
        return "end of an acknowledgement's wait";
    case TEvent::Unplug:
        return "unplug";
    case TEvent::Withdraw:
        return "withdraw";
    case TEvent::PedalAsks:
        return "pedal asks";
    case TEvent::ShifterAsks:
        return "shifter asks";
    case TEvent::Claim:
        return "claim";
    case TEvent::Handle:
        return "handle";
    case TEvent::ShifterProbes:
        return "shifter probes";
    }
    return "?";
}

// An object of the program as the book sees it: its pending marks, and what its page shows.
struct TObject
{
    std::string name;
    std::uint8_t reqID = 0;
    bool answered = true; // the device answers its frames (no pedals behind the base: false)
    std::set<std::uint8_t> marked;
    int asked = -1;       // the slot the page shows the record of (the load's slot)
    int shown = -1;       // the slot of the record the page shows
    bool waiting = false; // a control waits for the request (disabled)
    // Its handler hands every reply on to the queue, shown or not (the shifter's version replies);
    // the others only the replies they show.
    bool takesAlways = false;
    std::unique_ptr<TRequests> requests; // the page's set of requested ids
};

// One run: a fresh book, a device and the objects that ask it.
class TRun
{
public:
    TRun()
    {
        m_base.name = "base";
        m_base.reqID = kProfileId;
        m_pedal.name = "pedal";
        m_pedal.reqID = kVersionId;
        m_pedal.answered = false;
        m_shifter.name = "shifter";
        m_shifter.reqID = kVersionId;
        m_shifter.takesAlways = true;
        for (TObject *o : Objects()) {
            m_book.SetClock(o, [this] { return m_now; });
            o->requests = std::make_unique<TRequests>(nullptr, o, &m_book);
        }
    }

    bool Enabled(TEvent e) const
    {
        switch (e) {
        case TEvent::Reply:
        case TEvent::Claim:
            // The reader thread claims the next reply once the handler of the last one returned.
            return !m_device.empty() && !m_inHand;
        case TEvent::Handle:
            return m_inHand.has_value();
        case TEvent::Reask:
            // A handler returns well within a time-out of its reply's claim.
            return !m_inHand;
        case TEvent::AckWaitEnds:
            return !m_ackWaits.empty();
        default:
            return true;
        }
    }

    void Run(TEvent e)
    {
        m_trace += std::string(Name(e)) + ", ";
        switch (e) {
        case TEvent::AskSlot6:
            Ask(m_base, 6);
            break;
        case TEvent::AskSlot7:
            Ask(m_base, 7);
            break;
        case TEvent::PedalAsks:
            Ask(m_pedal, 0);
            break;
        case TEvent::ShifterAsks:
            Ask(m_shifter, 0);
            break;
        case TEvent::Reply:
            Reply();
            break;
        case TEvent::Claim:
            Claim();
            break;
        case TEvent::Handle:
            Handle();
            break;
        case TEvent::ShifterProbes:
            Probe(m_shifter);
            break;
        case TEvent::Reask:
            Advance();
            break;
        case TEvent::AckWaitEnds:
            AckWaitEnds();
            break;
        case TEvent::Unplug:
            Unplug();
            break;
        case TEvent::Withdraw:
            for (TObject *o : Objects())
                if (o->waiting) {
                    // The user's own values: what was read no longer matters.
                    Unmark(*o, o->reqID, "withdrawn");
                    o->waiting = false;
                }
            break;
        }
    }

    // Everything still out comes in, every wait ends and the timers run until nothing is left.
    void Drain()
    {
        for (int round = 0; round < 20; ++round) {
            while (m_inHand || !m_device.empty() || !m_ackWaits.empty()) {
                if (m_inHand)
                    Handle();
                else if (!m_device.empty())
                    Reply();
                else
                    AckWaitEnds();
            }
            bool awaited = false;
            for (TObject *o : Objects())
                awaited = awaited || !m_book.Awaited(o).empty();
            if (!awaited)
                return;
            Advance();
        }
        Fail("requests still out after draining");
    }

    // What must hold once everything came in.
    void Check()
    {
        for (const auto &[generation, r] : m_requests) {
            if (r.end.empty())
                Fail(r.object->name + "'s request of slot " + std::to_string(r.slot) +
                     (m_book.Generation(r.object, r.object->reqID) == generation ? " never ended"
                                                                                 : " erased silently"));
            if (r.taken > 1)
                Fail("a reply taken twice for " + r.object->name);
            if (r.end == "answered" && !r.shown)
                Fail(r.object->name + "'s request of slot " + std::to_string(r.slot) +
                     " answered but its record never shown");
            if (r.end == "given up" && r.claimed > 0)
                Fail(r.object->name + "'s request of slot " + std::to_string(r.slot) +
                     " given up though the device answered it");
        }
        for (TObject *o : Objects())
            if (o->waiting)
                Fail(o->name + "'s control stays disabled though its requests ended");
    }

    const std::vector<std::string> &Failures() const { return m_failures; }
    const std::string &Trace() const { return m_trace; }

private:
    struct TFrame
    {
        TObject *asker = nullptr;
        std::uint8_t reqID = 0;
        int slot = 0;
        std::int64_t sentMs = 0;
        bool probe = false;
    };
    struct TInHand
    {
        TFrame frame;
        TRequestBook::TClaim claim;
    };
    struct TAckWait
    {
        TObject *object = nullptr;
        std::uint8_t reqID = 0;
        std::uint64_t generation = 0;
    };
    struct TRequest
    {
        TObject *object = nullptr;
        int slot = 0;
        int taken = 0;
        std::string end; // "answered", "withdrawn", "replaced", "given up"
        int claimed = 0; // replies claimed for it
        bool shown = false;
    };

    std::vector<TObject *> Objects() { return {&m_base, &m_pedal, &m_shifter}; }

    void Fail(const std::string &what) { m_failures.push_back(what); }

    void Begin(TObject &o, std::uint64_t before, int slot)
    {
        const std::uint64_t now = m_book.Generation(&o, o.reqID);
        if (now == before || now == 0)
            return;
        if (before != 0 && m_requests.count(before) && m_requests[before].end.empty())
            m_requests[before].end = "replaced";
        m_requests[now] = {&o, slot, 0, {}, 0, false};
    }

    void Send(TObject &o, int slot, TAskKind kind)
    {
        TRequestBook::TQuestion q;
        q.Action = 0;
        q.Profile = static_cast<std::uint8_t>(slot);
        q.Kind = o.reqID == kProfileId ? 3 : 0;
        q.ReqID = o.reqID;
        TRequestBook::TFrame frame;
        frame.Bytes = {static_cast<std::uint8_t>(slot)};
        const std::uint64_t before = m_book.Generation(&o, o.reqID);
        const auto r = m_book.Ask(&o, m_wire, q, kind, o.marked.count(o.reqID) != 0, frame);
        Begin(o, before, slot);
        if (r.Skip || r.Held) {
            // A probe that may not go now is not sent, and marks nothing.
            if (kind == TAskKind::Probe && m_book.Generation(&o, o.reqID) == 0)
                o.marked.erase(o.reqID);
            return;
        }
        // A reply names no object: no two objects may have frames of one id out at once.
        for (const TFrame &f : m_device)
            if (f.reqID == o.reqID && f.asker != &o && m_now - f.sentMs < TRequestBook::ReplyTimeoutMs)
                Fail(o.name + " asked while " + f.asker->name + "'s frame of the same id was out");
        m_device.push_back({&o, o.reqID, slot, m_now, kind == TAskKind::Probe});
    }

    // Asked once for its own reply, as the shifter's diagnosis does: marked and entered as a read.
    void Probe(TObject &o)
    {
        o.marked.insert(o.reqID);
        o.requests->Add(o.reqID);
        Send(o, 0, TAskKind::Probe);
    }

    void Ask(TObject &o, int slot)
    {
        o.asked = slot;
        o.waiting = true;
        o.marked.insert(o.reqID);
        o.requests->Add(o.reqID);
        Send(o, slot, TAskKind::Request);
    }

    // A pending mark taken back: the request is over in the book too.
    void Unmark(TObject &o, std::uint8_t reqID, const char *why)
    {
        if (!o.marked.erase(reqID))
            return;
        o.requests->Remove(reqID);
        const std::uint64_t g = m_book.Generation(&o, reqID);
        m_book.End(&o, reqID);
        if (g != 0 && m_requests.count(g) && m_requests[g].end.empty())
            m_requests[g].end = why;
    }

    void Reply()
    {
        Claim();
        if (m_inHand)
            Handle();
    }

    // The reader thread reads the reply to the oldest frame and claims it.
    void Claim()
    {
        const TFrame f = m_device.front();
        m_device.pop_front();
        if (!f.asker->answered)
            return;
        const auto claim = m_book.Claim(m_wire, f.reqID);
        if (!claim.Owner)
            return; // stale or unrequested: only a page on show would get it
        if (claim.Generation != 0 && m_requests.count(claim.Generation))
            ++m_requests[claim.Generation].claimed;
        m_inHand = TInHand{f, claim};
    }

    // The handler of the claimed reply: the page shows it only when its set of requested ids says
    // so for the reply in hand, then hands it on (takes it, its acknowledgement waits).
    void Handle()
    {
        const TInHand hand = *m_inHand;
        m_inHand.reset();
        const TFrame &f = hand.frame;
        TObject &o = *static_cast<TObject *>(hand.claim.Owner);
        if (f.asker != &o)
            Fail(o.name + " took the reply to " + f.asker->name + "'s frame");
        const TRequestBook::TReplyInHand inHand(&o, f.reqID, hand.claim.Generation);
        const std::uint64_t g = m_book.Generation(&o, f.reqID);
        const bool shown = o.requests->Contains(f.reqID);
        if (shown) {
            // A probe's reply is shown only while no request of the object waits under the id.
            const bool probe = (hand.claim.Generation & TRequestBook::ProbeGeneration) != 0;
            if (hand.claim.Generation != 0 && hand.claim.Generation != g && !(probe && g == 0))
                Fail(o.name + " showed the reply to a request asked again since");
            // A probe's reply is the device's version as it is, whatever was asked (a lost frame
            // may have the reply to a probe's frame claimed for a request of the same object).
            if (m_requests.count(hand.claim.Generation)) {
                if (f.slot != o.asked)
                    Fail("slot " + std::to_string(f.slot) + "'s record shown for slot " +
                         std::to_string(o.asked));
                o.shown = f.slot;
            }
            if (m_requests.count(g))
                m_requests[g].shown = true;
            o.requests->Remove(f.reqID);
        }
        if (!shown && !o.takesAlways)
            return;
        const auto take = m_book.Take(&o, f.reqID, hand.claim.Generation);
        if (take.Awaited && m_requests.count(take.Generation))
            ++m_requests[take.Generation].taken;
        if (hand.claim.Generation != 0 && take.Generation != 0 && take.Generation != hand.claim.Generation)
            Fail("the take is not the claimed request's");
        m_ackWaits.push_back({&o, f.reqID, take.Generation});
    }

    void AckWaitEnds()
    {
        const TAckWait w = m_ackWaits.front();
        m_ackWaits.pop_front();
        TObject &o = *w.object;
        if (!m_book.Acknowledges(&o, w.reqID, w.generation) || !o.marked.count(w.reqID))
            return; // asked again meanwhile: nothing of the new request changes
        o.marked.erase(w.reqID);
        m_book.End(&o, w.reqID);
        if (m_requests.count(w.generation))
            m_requests[w.generation].end = "answered";
        // The load's last part: the record shown is written back into the slot the load reads.
        if (w.generation != 0 && o.shown != o.asked)
            Fail("slot " + std::to_string(o.shown) + "'s record written into slot " +
                 std::to_string(o.asked));
        o.waiting = false;
    }

    // A time-out passes: what the device has not answered within it, it never answers (the
    // time-out is longer than it stays busy); then the reply timers tick.
    void Advance()
    {
        m_now += TRequestBook::ReplyTimeoutMs;
        std::erase_if(m_device,
                      [this](const TFrame &f) { return m_now - f.sentMs >= TRequestBook::ReplyTimeoutMs; });
        for (TObject *o : Objects())
            Tick(*o);
    }

    void Tick(TObject &o)
    {
        const std::uint64_t g = m_book.Generation(&o, o.reqID);
        const auto due = m_book.Due(&o, m_wire, true);
        for (const auto &f : due.Reask)
            Send(o, f.Bytes.at(0), TAskKind::Reask);
        for (const auto &f : due.Release)
            Send(o, f.Bytes.at(0), TAskKind::Release);
        for (const auto &up : due.GivenUp) {
            if (m_requests.count(g))
                m_requests[g].end = "given up";
            o.marked.erase(up.ReqID);
            o.requests->Remove(up.ReqID);
            // The page hears of it and stops waiting.
            o.waiting = false;
        }
    }

    void Unplug()
    {
        m_device.clear();
        m_inHand.reset();   // the reader thread's handler ends with the device
        m_ackWaits.clear(); // the waits end at the removal and acknowledge nothing
        for (TObject *o : Objects()) {
            for (const auto &[g, r] : m_requests)
                if (r.object == o && r.end.empty())
                    m_requests[g].end = "withdrawn";
            m_book.EndAll(o);
            o->marked.clear();
            o->requests->Clear();
            o->waiting = false;
        }
        m_wire = std::make_shared<int>(0);
    }

    TRequestBook m_book;
    std::int64_t m_now = 0;
    TRequestBook::TWire m_wire = std::make_shared<int>(0);
    TObject m_base, m_pedal, m_shifter;
    std::deque<TFrame> m_device;
    std::optional<TInHand> m_inHand;
    std::deque<TAckWait> m_ackWaits;
    std::map<std::uint64_t, TRequest> m_requests;
    std::vector<std::string> m_failures;
    std::string m_trace;
};

// Runs every order of `events` up to `depth` events; answers the number of runs.
int RunEveryOrder(const std::vector<TEvent> &events, int depth)
{
    int runs = 0;
    std::vector<TEvent> order;
    std::function<void()> next = [&] {
        {
            TRun run;
            bool possible = true;
            for (TEvent e : order) {
                if (!run.Enabled(e)) {
                    possible = false;
                    break;
                }
                run.Run(e);
            }
            if (!possible)
                return;
            run.Drain();
            run.Check();
            ++runs;
            for (const std::string &f : run.Failures())
                ADD_FAILURE() << f << "\n  after: " << run.Trace();
            if (!run.Failures().empty())
                return;
        }
        if (static_cast<int>(order.size()) == depth || ::testing::Test::HasFailure())
            return;
        for (TEvent e : events) {
            order.push_back(e);
            next();
            order.pop_back();
        }
    };
    next();
    return runs;
}

} // namespace

TEST(RequestBookInterleaving, TwoSlotPicksUnderEveryOrder)
{
    const int runs = RunEveryOrder({TEvent::AskSlot6, TEvent::AskSlot7, TEvent::Reply, TEvent::Reask,
                                    TEvent::AckWaitEnds, TEvent::Unplug, TEvent::Withdraw},
                                   7);
    EXPECT_GT(runs, 10000);
}

// The same read asked again while the reply to the first ask waits between its claim and its
// handler (the user picks the same device again), and a second object and a probe among it.
TEST(RequestBookInterleaving, RepliesHeldBetweenClaimAndHandlerUnderEveryOrder)
{
    const int runs = RunEveryOrder({TEvent::ShifterAsks, TEvent::Claim, TEvent::Handle, TEvent::ShifterProbes,
                                    TEvent::PedalAsks, TEvent::Reask, TEvent::AckWaitEnds},
                                   7);
    ASSERT_GT(runs, 10000) << "set-up: the orders tried";
}

TEST(RequestBookInterleaving, TwoObjectsAskingOneBaseUnderEveryOrder)
{
    const int runs = RunEveryOrder({TEvent::PedalAsks, TEvent::ShifterAsks, TEvent::Reply, TEvent::Reask,
                                    TEvent::AckWaitEnds, TEvent::Unplug, TEvent::Withdraw},
                                   7);
    EXPECT_GT(runs, 10000);
}

namespace {

struct RequestBookTest : ::testing::Test
{
    TRequestBook book;
    std::int64_t now = 0;
    TRequestBook::TWire wire = std::make_shared<int>(0);
    int base = 0, pedal = 0, shifter = 0; // the objects, by address

    void SetUp() override
    {
        for (void *o :
             {static_cast<void *>(&base), static_cast<void *>(&pedal), static_cast<void *>(&shifter)})
            book.SetClock(o, [this] { return now; });
    }
    TRequestBook::TAskResult Read(void *owner, std::uint8_t reqID, std::uint8_t slot,
                                  TAskKind kind = TAskKind::Request)
    {
        TRequestBook::TQuestion q;
        q.Profile = slot;
        q.Kind = 3;
        q.ReqID = reqID;
        return book.Ask(owner, wire, q, kind, true, {{slot}, QStringLiteral("RBaseConf"), false});
    }
};

} // namespace

// The reply to slot 6's read is taken, and slot 7 is read under the same id before the
// acknowledgement: the acknowledgement is slot 6's and slot 7's read still awaits its own reply.
TEST_F(RequestBookTest, AnAcknowledgementOfAnOlderGenerationChangesNothingOfTheNewer)
{
    Read(&base, kProfileId, 6);
    ASSERT_EQ(book.Claim(wire, kProfileId).Owner, &base);
    const auto taken = book.Take(&base, kProfileId);
    ASSERT_TRUE(taken.Awaited);
    Read(&base, kProfileId, 7);
    EXPECT_FALSE(book.Acknowledges(&base, kProfileId, taken.Generation));
    EXPECT_EQ(book.Awaited(&base), std::vector<std::uint8_t>{kProfileId});
    EXPECT_EQ(book.Claim(wire, kProfileId).Owner, &base) << "slot 7's reply is its own";
    EXPECT_TRUE(book.Take(&base, kProfileId).Awaited);
}

// Slot 6's read is replaced by slot 7's before any reply: the first reply answers slot 6's ask and
// is dropped, the second is slot 7's; a re-ask made for slot 6 is not sent for slot 7.
TEST_F(RequestBookTest, RepliesAnswerTheAsksInWireOrderAndAReplacedReadIsStale)
{
    Read(&base, kProfileId, 6);
    Read(&base, kProfileId, 7);
    EXPECT_TRUE(Read(&base, kProfileId, 6, TAskKind::Reask).Skip);
    EXPECT_TRUE(book.Claim(wire, kProfileId).Stale);
    EXPECT_EQ(book.Claim(wire, kProfileId).Owner, &base);
    const auto none = book.Claim(wire, kProfileId);
    EXPECT_FALSE(none.Owner || none.Stale) << "each ask answers one reply";
}

// A read asked three times without a reply is given up and reported, and its asks are taken as
// lost: the reply to the read asked next under the id is that read's.
TEST_F(RequestBookTest, AReadIsAskedThreeTimesThenGivenUp)
{
    Read(&base, kProfileId, 6);
    for (int tick = 1; tick <= TRequestBook::ReplyRetries; ++tick) {
        now = tick * TRequestBook::ReplyTimeoutMs;
        const auto due = book.Due(&base, wire, true);
        ASSERT_EQ(due.Reask.size(), 1u);
        Read(&base, kProfileId, 6, TAskKind::Reask);
    }
    now = (TRequestBook::ReplyRetries + 1) * TRequestBook::ReplyTimeoutMs;
    const auto due = book.Due(&base, wire, true);
    ASSERT_EQ(due.GivenUp.size(), 1u);
    EXPECT_EQ(due.GivenUp[0].Tries, TRequestBook::ReplyRetries + 1);
    EXPECT_TRUE(due.Idle);
    EXPECT_TRUE(book.Awaited(&base).empty());
    EXPECT_EQ(book.AsksOut(wire), 0) << "the next read under the id waits for none of them";
    Read(&base, kProfileId, 7);
    EXPECT_EQ(book.Claim(wire, kProfileId).Owner, &base);
}

// A second object asking the same id is held back until the first one's asks are answered or lost.
TEST_F(RequestBookTest, ASecondObjectWaitsForTheFirstOnesRequestToEnd)
{
    Read(&pedal, kVersionId, 0);
    EXPECT_TRUE(Read(&shifter, kVersionId, 0).Held);
    EXPECT_EQ(book.AsksOut(wire), 1);
    EXPECT_TRUE(book.Due(&shifter, wire, true).Release.empty());
    book.End(&pedal, kVersionId);
    EXPECT_TRUE(book.Due(&shifter, wire, true).Release.empty()) << "the pedal's ask may still be answered";
    now = TRequestBook::AskLifetimeFactor * TRequestBook::ReplyTimeoutMs;
    const auto due = book.Due(&shifter, wire, true);
    ASSERT_EQ(due.Release.size(), 1u);
    EXPECT_FALSE(Read(&shifter, kVersionId, 0, TAskKind::Release).Held);
    EXPECT_EQ(book.Claim(wire, kVersionId).Owner, &shifter);
}

// An object that leaves takes every ask of it off the wire: a later reply finds nobody.
TEST_F(RequestBookTest, AnOwnerThatLeavesLeavesNoAsk)
{
    Read(&pedal, kVersionId, 0);
    book.Leave(&pedal);
    EXPECT_EQ(book.AsksOut(wire), 0);
    const auto claim = book.Claim(wire, kVersionId);
    EXPECT_FALSE(claim.Owner || claim.Stale);
}

// The caller asks the very same read again before a reply came (the user asks the record again,
// a write may have changed it meanwhile): the reply to the earlier ask is stale, the later one's
// is taken. An ask of the same question in another frame, and the book's own re-ask, stay the
// same request: the first reply answers them.
TEST_F(RequestBookTest, TheSameReadAskedAgainIsAnsweredByItsOwnReply)
{
    const auto ask = [&](std::vector<std::uint8_t> bytes, TAskKind kind) {
        TRequestBook::TQuestion q;
        q.Profile = 2;
        q.Kind = 1;
        q.ReqID = 0xF4;
        return book.Ask(&pedal, wire, q, kind, true, {std::move(bytes), QStringLiteral("RPShaping"), false});
    };
    struct Case
    {
        const char *name;
        std::vector<std::uint8_t> second;
        TAskKind kind;
        bool firstStale;
    };
    const Case cases[] = {
        {"the same frame, asked by the caller", {2, 8}, TAskKind::Request, true},
        {"another frame of the question", {2, 0xFF}, TAskKind::Request, false},
        {"asked again by the book", {2, 8}, TAskKind::Reask, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        book.End(&pedal, 0xF4);
        const std::uint64_t older = book.OlderReplies(&pedal);
        ask({2, 8}, TAskKind::Request);
        const std::uint64_t first = book.Generation(&pedal, 0xF4);
        ask(c.second, c.kind);
        EXPECT_EQ(book.Generation(&pedal, 0xF4) != first, c.firstStale);
        const auto one = book.Claim(wire, 0xF4);
        EXPECT_EQ(one.Stale, c.firstStale);
        EXPECT_EQ(one.Owner, c.firstStale ? nullptr : &pedal);
        if (!c.firstStale) {
            ASSERT_TRUE(book.Take(&pedal, 0xF4).Awaited);
        }
        const auto two = book.Claim(wire, 0xF4);
        EXPECT_EQ(two.Stale, !c.firstStale);
        EXPECT_EQ(two.Owner, c.firstStale ? &pedal : nullptr);
        if (c.firstStale) {
            ASSERT_TRUE(book.Take(&pedal, 0xF4).Awaited);
        }
        EXPECT_TRUE(book.Awaited(&pedal).empty());
        EXPECT_EQ(book.AsksOut(wire), 0);
        // Counted apart only when the read was asked again before its reply came; a second reply of
        // a request already answered is not.
        EXPECT_EQ(book.OlderReplies(&pedal) - older, c.firstStale ? 1u : 0u);
    }
}

// The reply to the first ask is claimed, and before its handler takes it the very same read is asked
// again (a write went out between): that reply takes nothing of the new request, which the reply to
// the new ask still answers.
TEST_F(RequestBookTest, AReplyClaimedBeforeTheSameReadIsAskedAgainTakesNothingOfTheNewRequest)
{
    const auto ask = [&] {
        TRequestBook::TQuestion q;
        q.Profile = 2;
        q.Kind = 1;
        q.ReqID = 0xF4;
        return book.Ask(&pedal, wire, q, TAskKind::Request, true,
                        {{0x14, 0x0C, 2, 0, 1, 0xF4, 8}, QStringLiteral("RPShaping"), false});
    };
    ask();
    const std::uint64_t first = book.Generation(&pedal, 0xF4);
    const auto claim = book.Claim(wire, 0xF4);
    ASSERT_EQ(claim.Owner, &pedal);
    EXPECT_EQ(claim.Generation, first);
    ask();
    const std::uint64_t second = book.Generation(&pedal, 0xF4);
    ASSERT_NE(second, first);

    const auto take = book.Take(&pedal, 0xF4, claim.Generation);
    EXPECT_FALSE(take.Awaited);
    EXPECT_FALSE(book.Acknowledges(&pedal, 0xF4, take.Generation));
    const auto fresh = book.Claim(wire, 0xF4);
    EXPECT_EQ(fresh.Owner, &pedal);
    EXPECT_EQ(fresh.Generation, second);
    EXPECT_TRUE(book.Take(&pedal, 0xF4, fresh.Generation).Awaited);
}

// The timer takes a re-ask (or the release of a held read) out of the book, and before it is sent
// the reader thread ends the request: its reply was taken and acknowledged, or the user withdrew
// it. The frame is not sent: no ask stands for it, and the reply to the next request asked under
// the id is that request's own.
TEST_F(RequestBookTest, AReaskOrReleaseOfARequestEndedMeanwhileIsNotSent)
{
    const auto ask = [&](void *owner, TAskKind kind, bool marked, const TRequestBook::TFrame &frame) {
        TRequestBook::TQuestion q;
        q.Profile = 0;
        q.ReqID = kVersionId;
        return book.Ask(owner, wire, q, kind, marked, frame);
    };
    const TRequestBook::TFrame frame{{0}, QStringLiteral("RFWVer"), false};
    for (const TAskKind kind : {TAskKind::Reask, TAskKind::Release}) {
        SCOPED_TRACE(kind == TAskKind::Reask ? "re-ask" : "release");
        void *owner = kind == TAskKind::Reask ? static_cast<void *>(&pedal) : static_cast<void *>(&shifter);
        if (kind == TAskKind::Release) {
            ask(&pedal, TAskKind::Request, true, frame);
            ASSERT_TRUE(ask(&shifter, TAskKind::Request, true, frame).Held);
            book.End(&pedal, kVersionId);
            now += TRequestBook::AskLifetimeFactor * TRequestBook::ReplyTimeoutMs;
        } else {
            ask(&pedal, TAskKind::Request, true, frame);
            now += TRequestBook::ReplyTimeoutMs;
        }
        const auto due = book.Due(owner, wire, true);
        ASSERT_EQ((kind == TAskKind::Reask ? due.Reask : due.Release).size(), 1u);
        if (kind == TAskKind::Reask) {
            // The reply to the first ask comes, is taken and acknowledged: the mark goes.
            const auto claim = book.Claim(wire, kVersionId);
            ASSERT_EQ(claim.Owner, owner);
            ASSERT_TRUE(book.Take(owner, kVersionId, claim.Generation).Awaited);
        }
        book.End(owner, kVersionId);
        const int out = book.AsksOut(wire);
        const auto sent = ask(owner, kind, false, frame);
        EXPECT_TRUE(sent.Skip);
        EXPECT_EQ(sent.Seq, 0u);
        EXPECT_EQ(book.AsksOut(wire), out);
        // The next read under the id is answered by its own reply.
        ask(owner, TAskKind::Request, true, frame);
        const auto next = book.Claim(wire, kVersionId);
        EXPECT_EQ(next.Owner, owner);
        EXPECT_EQ(next.Generation, book.Generation(owner, kVersionId));
        book.End(owner, kVersionId);
        now += TRequestBook::AskLifetimeFactor * TRequestBook::ReplyTimeoutMs;
    }
}

// A probe (the shifter's diagnosis) on the base's wire keeps the rule of one object per id: the
// pedal object's version read waits while the probe's ask is out, a probe is not sent while the
// pedal's is out, and a probe's reply takes nothing of the shifter's own read under the id.
TEST_F(RequestBookTest, AProbeKeepsOneObjectPerIdOnTheWire)
{
    const auto ask = [&](void *owner, TAskKind kind) {
        TRequestBook::TQuestion q;
        q.ReqID = kVersionId;
        return book.Ask(owner, wire, q, kind, true, {{0}, QStringLiteral("RFWVer"), false});
    };
    const auto probe = ask(&shifter, TAskKind::Probe);
    ASSERT_NE(probe.Seq, 0u);
    EXPECT_TRUE(ask(&pedal, TAskKind::Request).Held) << "the probe's reply would be the pedal's";
    const auto probeReply = book.Claim(wire, kVersionId);
    EXPECT_EQ(probeReply.Owner, &shifter);
    EXPECT_EQ(probeReply.Generation, probe.Generation);
    EXPECT_TRUE(book.Wanted(&shifter, kVersionId, probeReply.Generation)) << "the shifter waits for no read";
    const auto due = book.Due(&pedal, wire, true);
    ASSERT_EQ(due.Release.size(), 1u);
    ASSERT_NE(ask(&pedal, TAskKind::Release).Seq, 0u);
    const auto skipped = ask(&shifter, TAskKind::Probe);
    EXPECT_TRUE(skipped.Skip);
    EXPECT_EQ(skipped.Seq, 0u);
    EXPECT_EQ(book.Claim(wire, kVersionId).Owner, &pedal);

    // The shifter's own read and a probe out together: the probe's reply is not the read's.
    ask(&shifter, TAskKind::Request);
    const auto second = ask(&shifter, TAskKind::Probe);
    ASSERT_NE(second.Seq, 0u);
    const std::uint64_t read = book.Generation(&shifter, kVersionId);
    ASSERT_EQ(book.Claim(wire, kVersionId).Generation, read);
    const auto claim = book.Claim(wire, kVersionId);
    EXPECT_EQ(claim.Generation, second.Generation);
    EXPECT_FALSE(book.Wanted(&shifter, kVersionId, claim.Generation));
    EXPECT_FALSE(book.Take(&shifter, kVersionId, claim.Generation).Awaited);
    EXPECT_TRUE(book.Take(&shifter, kVersionId, read).Awaited) << "the read's own reply answers it";
}

// A reply taken with no claim (a page on show handed a reply nobody claimed) takes nothing of a
// request held back behind another object's: it was never sent, so no reply can be its. It stays
// awaited and goes out once the other object's asks are over.
TEST_F(RequestBookTest, ATakeWithNoClaimLeavesAHeldRequestWaiting)
{
    Read(&pedal, kVersionId, 0);
    ASSERT_TRUE(Read(&shifter, kVersionId, 0).Held);
    const auto take = book.Take(&shifter, kVersionId);
    EXPECT_FALSE(take.Awaited);
    EXPECT_FALSE(book.Acknowledges(&shifter, kVersionId, take.Generation)) << "nothing to acknowledge";
    EXPECT_EQ(book.Awaited(&shifter), std::vector<std::uint8_t>{kVersionId});
    book.End(&pedal, kVersionId);
    now += TRequestBook::AskLifetimeFactor * TRequestBook::ReplyTimeoutMs;
    EXPECT_EQ(book.Due(&shifter, wire, true).Release.size(), 1u);
}
