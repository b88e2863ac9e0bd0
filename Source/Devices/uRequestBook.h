#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Every rule about requests and their replies in one place: which asks are out on each device's
// wire, which request of which object each ask belongs to (its generation), whose request a reply
// answers, when a read is asked again or given up, and which acknowledgement still counts.
//
// A reply carries only its kind and request id, not the object (pedals, shifter, a wireless wheel)
// it answers, so a reply answers the oldest ask of its id still out on the wire, and no two objects
// ever have asks of the same id out on one wire at once: the later one's request is held back
// until the earlier one's asks are answered or lost, then sent by its owner's next check.
//
// A device answers its frames in the order it got them, each at most once, and within the reply
// time-out or never (the time-out is longer than a device stays busy). So the asks of a request
// given up, a time-out after its last ask, are lost, and so is any ask AskLifetimeFactor time-outs
// after it went out; no other ask leaves the wire before its reply came, and a late reply ends on
// the ask it answers, dropped when that request is over, never taken by a later one.
//
// A request is one question (action, profile, kind) asked under an id by one object. Asking again
// under a live id with the same question is another ask of the same request, except a read whose
// very frame the caller sends again: that asks for the record as it is now and starts a new
// generation; another question replaces it with a new generation too, and so do the end of the old one
// (acknowledged, withdrawn, given up) and a new device. An ask belongs to the generation it was sent for: its
// reply is dropped once that generation is over, and an acknowledgement taken for one generation changes
// nothing of the next.
//
// Lock order: an owner's own lock may be held when it calls in; the book calls nothing outside.
class TRequestBook
{
public:
    // The object that asks; the book never calls it, it only hands it back.
    using TOwner = void *;
    // The device a frame goes out on, by identity: a device plugged in again is another wire.
    using TWire = std::shared_ptr<const void>;

    static constexpr int ReplyTimeoutMs = 4000;
    static constexpr int ReplyRetries = 2;
    static constexpr int AskLifetimeFactor = 2;
    // Marks the generation a probe's reply is claimed for: no request ever has it.
    static constexpr std::uint64_t ProbeGeneration = std::uint64_t(1) << 63;

    enum class TAskKind {
        Request, // the first ask of a request the caller marked pending
        Reask,   // an overdue read asked again
        Release, // a request held back for another object's asks, now sent
        Probe    // asked once for its own reply, never asked again nor given up; not sent (Skip)
                 // while another object's ask of the id is out. Its reply is claimed under a
                 // generation of its own, so it takes nothing of the owner's requests.
    };
    struct TQuestion
    {
        std::uint8_t Action = 0, Profile = 0, Kind = 0, ReqID = 0;
    };
    // What a re-ask or a release sends again.
    struct TFrame
    {
        std::vector<std::uint8_t> Bytes;
        QString RqType;
        bool Silent = false;
    };

    TRequestBook() = default;
    TRequestBook(const TRequestBook &) = delete;
    TRequestBook &operator=(const TRequestBook &) = delete;

    // The book of the program's device objects.
    static TRequestBook &Instance();

    // -- owners
    // `tag` comes back with each claim (the device type).
    void SetTag(TOwner owner, int tag);
    void SetClock(TOwner owner, std::function<std::int64_t()> clock);
    void SetTimeoutMs(TOwner owner, int ms);
    int TimeoutMs(TOwner owner) const;
    // The owner ends: its requests and the asks it has out go. Only once its last handler returned.
    void Leave(TOwner owner);

    // -- asking
    struct TAskResult
    {
        std::uint64_t Seq = 0;        // the ask on the wire; 0 when none was entered
        bool Held = false;            // another object's ask of the id is out: not to be sent now
        bool WantTimer = false;       // the owner's reply timer is to run from now on
        bool Skip = false;            // a re-ask or release of a request replaced meanwhile: not sent
        std::uint64_t Generation = 0; // of the request the ask was entered for (0: none)
    };
    // Just before the frame goes to the writer: enters its ask. A Request, Reask or Release ask
    // only when the caller marked the id pending (`marked`).
    TAskResult Ask(TOwner owner, const TWire &wire, const TQuestion &q, TAskKind kind, bool marked,
                   const TFrame &frame);
    // The frame of this ask never reached the device.
    void DropAsk(std::uint64_t seq);
    // Held by a sender from entering its ask until its frame is posted, so the asks stand in the
    // order of the frames on the wire. Nothing else takes it: a writer's end never waits on it.
    std::shared_ptr<std::mutex> SendOrder(const TWire &wire);

    // -- replies
    struct TClaim
    {
        TOwner Owner = nullptr;
        int Tag = 0;
        std::uint64_t Generation = 0; // of the request the claimed ask was sent for
        bool Stale = false;           // it answers an ask of a request that is over: nobody takes it
    };
    // Whose request the next reply of reqID on the wire answers; neither Owner nor Stale when no
    // ask awaits it. Each ask answers one reply.
    TClaim Claim(const TWire &wire, std::uint8_t reqID);

    // The handler accepted the reply to reqID: not asked again, the replies to its other asks are
    // dropped. The generation is what the acknowledgement of this reply belongs to (0: none).
    struct TTake
    {
        bool Awaited = false;
        std::uint64_t Generation = 0;
    };
    // `claimed`: the generation the reply was claimed for (0: not known, the request as it is now;
    // a request held back was not sent, so such a reply takes nothing of it).
    // A reply claimed for a generation asked again since takes nothing of the new one: it answers
    // {false, claimed}, which acknowledges nothing.
    TTake Take(TOwner owner, std::uint8_t reqID, std::uint64_t claimed = 0);
    // The generation of the request under reqID, 0 when there is none.
    std::uint64_t Generation(TOwner owner, std::uint8_t reqID) const;
    // Whether a reply to reqID claimed for `claimed` is one the owner still waits for, the one
    // answer to "is this reply wanted" a page goes by: its request is the one under reqID now,
    // sent and not yet taken. 0: not known, the request as it is now (none: nothing against it).
    // A probe's reply is wanted only while the owner waits for no request under the id.
    bool Wanted(TOwner owner, std::uint8_t reqID, std::uint64_t claimed) const;
    // A request was asked under reqID since the one the reply was claimed for.
    bool Superseded(TOwner owner, std::uint8_t reqID, std::uint64_t claimed) const;

    // The claimed reply being handled on this thread: what its handler asks of the book about reqID
    // is answered for the generation the reply was claimed for.
    class TReplyInHand
    {
    public:
        TReplyInHand(const void *owner, std::uint8_t reqID, std::uint64_t generation);
        ~TReplyInHand();
        TReplyInHand(const TReplyInHand &) = delete;
        TReplyInHand &operator=(const TReplyInHand &) = delete;

        // The innermost reply of owner and reqID in hand on this thread, if any.
        static const TReplyInHand *Find(const void *owner, std::uint8_t reqID);
        std::uint64_t Generation() const { return m_generation; }

    private:
        const void *m_owner;
        std::uint8_t m_reqID;
        std::uint64_t m_generation;
        const TReplyInHand *m_outer;
    };
    // An acknowledgement of the reply taken for `generation` still belongs to the request under
    // reqID: nothing asked under the id since. One of an older generation changes nothing.
    bool Acknowledges(TOwner owner, std::uint8_t reqID, std::uint64_t generation) const
    {
        return Generation(owner, reqID) == generation;
    }
    // The request under reqID is over (acknowledged, withdrawn, its pending mark cleared).
    void End(TOwner owner, std::uint8_t reqID);
    // Every request of the owner is over (a new device, a removal); answers their ids.
    std::vector<std::uint8_t> EndAll(TOwner owner);

    // -- overdue requests
    struct TDue
    {
        std::vector<TFrame> Reask;   // with the try each is
        std::vector<int> ReaskTries; // parallel to Reask
        std::vector<TFrame> Release; // held requests now free to go
        struct TGivenUp
        {
            std::uint8_t ReqID = 0;
            QString RqType;
            int Tries = 0;
            int Untaken = 0; // replies claimed for it that its handler did not take
            int Older = 0;   // replies that came meanwhile but answered an older request of the id
        };
        std::vector<TGivenUp> GivenUp;   // over now, their asks taken as lost
        std::vector<std::uint8_t> Ended; // over now: the device let go or the owner told to stop
        bool Idle = false;               // nothing left for the timer
    };
    // The owner's timer tick. `live`: it holds the device and is not told to stop; otherwise every
    // request it waits on ends here.
    TDue Due(TOwner owner, const TWire &wire, bool live);
    // Requests whose reply is awaited: reads out or held back, not yet taken.
    std::vector<std::uint8_t> Awaited(TOwner owner) const;
    // Asks out on the wire (tests).
    int AsksOut(const TWire &wire) const;
    // Replies dropped because the owner asked their request's id again before they came: they
    // answered an older request (benchmarks, tests).
    std::uint64_t OlderReplies(TOwner owner) const;

private:
    struct TRequest
    {
        std::uint64_t Generation = 0;
        TQuestion Q;
        bool Awaiting = true; // until its handler accepted a reply
        bool Reask = false;   // a read: asked again while unanswered
        bool Held = false;    // not sent yet: another object's ask of the id is out
        TFrame Frame;
        int Tries = 1;
        std::int64_t DueMs = 0;
        int Claimed = 0; // replies claimed for it
        int Older = 0;   // replies to the id that answered an older request of the owner
    };
    struct TOwnerState
    {
        std::map<std::uint8_t, TRequest> Requests;
        std::function<std::int64_t()> Clock;
        int TimeoutMs = ReplyTimeoutMs;
        int Tag = 0;
        std::uint64_t OlderReplies = 0;
    };
    struct TAsk
    {
        std::uint64_t Seq = 0;
        TOwner Owner = nullptr;
        std::uint8_t ReqID = 0;
        std::uint64_t Generation = 0;
        bool Probe = false;
        std::int64_t SentMs = 0;
    };
    struct TWireAsks
    {
        std::weak_ptr<const void> Device;
        std::deque<TAsk> Asks;
        std::shared_ptr<std::mutex> Order = std::make_shared<std::mutex>();
    };

    TOwnerState &OwnerLocked(TOwner owner);
    std::int64_t NowLocked(const TOwnerState &o) const;
    TWireAsks &WireLocked(const TWire &wire);
    bool LiveLocked(const TAsk &a) const;
    bool ExpiredLocked(const TAsk &a) const;
    // Another object has an ask of reqID out on the wire that may still be answered.
    bool TakenByOtherLocked(TOwner owner, const TWire &wire, std::uint8_t reqID);

    mutable std::mutex m_mutex;
    std::map<TOwner, TOwnerState> m_owners;
    std::map<const void *, TWireAsks> m_wires;
    std::uint64_t m_generation = 0;
    std::uint64_t m_seq = 0;
};
