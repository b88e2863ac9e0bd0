/*
 * Routes callables to the Qt main thread. runGuarded wraps each call so that a thrown exception is
 * logged instead of escaping into the event loop. QueueOnMainThread posts a call without waiting,
 * and SynchronizeOnMainThread posts it and then blocks the caller until it has run. The waiting
 * caller and the queued lambda share one State whose phase moves from Queued to Running to Done,
 * or from Queued to Cancelled when the caller gives up. Both sides change the phase only under its
 * mutex, so either the run or the cancel wins, never both.
 */
#include "Foundation/uMainThread.h"

#include "Foundation/uLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace {

void runGuarded(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        LogException(QStringLiteral("MainThread call"), e);
    } catch (...) {
        LogMsg(LogLevel::Error, QStringLiteral("MainThread call: unknown exception"), false);
    }
}

} // namespace

bool IsMainThread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void QueueOnMainThread(std::function<void()> fn)
{
    auto *app = QCoreApplication::instance();
    // Without an application object there is no event loop, so fn is dropped without running.
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, [fn = std::move(fn)] { runGuarded(fn); }, Qt::QueuedConnection);
}

bool SynchronizeOnMainThread(std::function<void()> fn, std::stop_token stop)
{
    // On the main thread, queuing and then waiting would block the very loop that has to run fn,
    // so fn runs inline instead.
    if (IsMainThread()) {
        runGuarded(fn);
        return true;
    }
    auto *app = QCoreApplication::instance();
    if (!app)
        return false;

    enum class Phase { Queued, Running, Done, Cancelled };
    struct State
    {
        std::mutex mutex;
        std::condition_variable_any cv;
        Phase phase = Phase::Queued;
    };
    // Shared ownership keeps the state alive for the queued lambda after a cancelled caller has
    // already returned.
    auto state = std::make_shared<State>();
    QMetaObject::invokeMethod(
        app,
        [state, fn = std::move(fn)] {
            {
                std::lock_guard lock(state->mutex);
                if (state->phase == Phase::Cancelled)
                    return;
                state->phase = Phase::Running;
            }
            runGuarded(fn);
            std::lock_guard lock(state->mutex);
            state->phase = Phase::Done;
            state->cv.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->phase == Phase::Done)
            return true;
        if (state->phase == Phase::Running) {
            // fn may use the caller's locals: once it has started, wait for its end whatever happens.
            state->cv.wait(lock, [&] { return state->phase == Phase::Done; });
            return true;
        }
        if (stop.stop_requested() || QCoreApplication::closingDown()) {
            state->phase = Phase::Cancelled;
            return false;
        }
        // A stop request wakes the wait at once; the application's end is only seen by polling.
        state->cv.wait_for(lock, stop, std::chrono::milliseconds(10),
                           [&] { return state->phase != Phase::Queued; });
    }
}
