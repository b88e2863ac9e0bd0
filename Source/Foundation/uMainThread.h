#pragma once

#include <functional>
#include <stop_token>

// The one doorway to the GUI thread.
//  - QueueOnMainThread: fire and forget; runs fn on the main thread's event loop.
//  - SynchronizeOnMainThread: runs fn inline on the main thread; from any other thread queues it
//    and waits until it has run. A stop request or the application's end before fn has started
//    ends the wait: the result is false ("gone") and fn will not run any more. Once fn has
//    started the call waits for its end, so fn may use the caller's locals.
// Exceptions thrown by fn are logged, never passed on.
bool IsMainThread();
void QueueOnMainThread(std::function<void()> fn);
bool SynchronizeOnMainThread(std::function<void()> fn, std::stop_token stop = {});
