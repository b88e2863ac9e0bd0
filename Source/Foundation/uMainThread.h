#pragma once

#include <functional>
#include <stop_token>

// The one doorway to the GUI thread.
//  - QueueOnMainThread: fire and forget; runs fn on the main thread's event loop.
//  - SynchronizeOnMainThread: runs fn inline on the main thread; from any other thread queues it
//    and waits until it has run. The wait ends early when stop is requested or the application
//    goes away: then the result is false ("gone") and fn will not run any more.
// Exceptions thrown by fn are logged, never passed on.
bool IsMainThread();
void QueueOnMainThread(std::function<void()> fn);
bool SynchronizeOnMainThread(std::function<void()> fn, std::stop_token stop = {});
