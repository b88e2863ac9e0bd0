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
        LogMsg(4, QStringLiteral("MainThread call: unknown exception"), false);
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
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, [fn = std::move(fn)] { runGuarded(fn); }, Qt::QueuedConnection);
}

bool SynchronizeOnMainThread(std::function<void()> fn, std::stop_token stop)
{
    if (IsMainThread()) {
        runGuarded(fn);
        return true;
    }
    auto *app = QCoreApplication::instance();
    if (!app)
        return false;

    struct State
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool cancelled = false;
    };
    auto state = std::make_shared<State>();
    QMetaObject::invokeMethod(
        app,
        [state, fn = std::move(fn)] {
            {
                std::lock_guard lock(state->mutex);
                if (state->cancelled)
                    return;
            }
            runGuarded(fn);
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->cv.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(state->mutex);
    // Poll the stop token in short slices: a stop_callback could not wake a condition_variable
    // without its mutex, and 10 ms is well below any wait the callers have.
    while (!state->done) {
        if (stop.stop_requested() || QCoreApplication::closingDown()) {
            state->cancelled = true;
            return false;
        }
        state->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}
