#pragma once

#include <functional>

// exit() called while the program still runs. Qt's xcb plugin does that when the connection to the
// X server breaks (the display went away, the user logged out): exit(1) from the main thread, in
// the middle of the event loop. exit() then destroys the static objects (the event bus, the memory
// cache, Qt's own) while the HID poller, the device handlers and writers, the log writers and the
// telemetry pump still use them, and the process dies of a fault instead of ending.
//
// The hook set here runs inside exit(), on the thread that called it, before any static object made
// before ArmExitHook was called is destroyed (exit handlers run in reverse order of registration).
// Once the hook has returned (and the program's workers have ended, bounded) the process ends at
// once with the status given to exit(): static destruction never runs then. Without a hook (main()
// returned, the window is gone) exit() goes on as usual, unless a worker thread (uWorkerThreads.h)
// still runs after a bounded wait: then the process ends at once too.

// Sets the hook (empty: none). The hook runs at most once per process.
void SetExitHook(std::function<void(int status)> hook);

// Registers the exit handler that runs the hook. Each call registers one more handler (the one
// registered last runs first; the others then find the hook already run), so call it late, once
// the static objects the program's threads use exist, and only a few times.
void ArmExitHook();

// Ends the process now with `code`: no exit handler, no static destructor, no buffered stdio flush.
[[noreturn]] void EndProcessNow(int code);
