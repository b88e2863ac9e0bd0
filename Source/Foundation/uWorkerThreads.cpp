/*
 * Keeps a mutex-guarded count of live worker marks. Each constructed mark adds one; each destroyed
 * mark that still counts removes one and wakes every waiter, so WaitForWorkerThreads can block
 * until the count reaches zero.
 */
#include "Foundation/uWorkerThreads.h"

#include <condition_variable>
#include <mutex>

namespace {

// Leaked on purpose: workers may end while static objects are being destroyed.
struct Count
{
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

Count &count()
{
    static Count *c = new Count;
    return *c;
}

} // namespace

TWorkerThreadMark::TWorkerThreadMark()
{
    std::lock_guard lock(count().mutex);
    ++count().running;
}

// The moved-from mark stops counting, so only its last owner lowers the count.
TWorkerThreadMark::TWorkerThreadMark(TWorkerThreadMark &&other) noexcept : m_counted(other.m_counted)
{
    other.m_counted = false;
}

TWorkerThreadMark::~TWorkerThreadMark()
{
    if (!m_counted)
        return;
    Count &c = count();
    std::lock_guard lock(c.mutex);
    --c.running;
    c.ended.notify_all();
}

int RunningWorkerThreads()
{
    std::lock_guard lock(count().mutex);
    return count().running;
}

bool WaitForWorkerThreads(std::chrono::milliseconds limit)
{
    Count &c = count();
    std::unique_lock lock(c.mutex);
    // The predicate is checked again after each wake-up; false means the limit passed with workers
    // still counted.
    return c.ended.wait_for(lock, limit, [&] { return c.running == 0; });
}
