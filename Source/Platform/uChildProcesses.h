#pragma once

#include <cstddef>
#include <vector>

#include <sys/types.h>

// The processes this process started and that have not ended (a plug-in's multiprocessing or
// os.fork children, a subprocess it runs), from /proc. Grandchildren are their parents' own.
std::vector<pid_t> ChildProcesses();

struct TChildrenEnded
{
    int told = 0;   // sent SIGTERM
    int killed = 0; // still there after the grace, sent SIGKILL
    int left = 0;   // still there after the kill wait (a process stuck in the kernel)
};

// Tells this process's children to end (SIGTERM), waits up to graceMs for them, then makes those
// still there end (SIGKILL) and waits up to killWaitMs. Only a child of this process is ever
// signalled: each is held by a pidfd that is checked to name a child of ours before any signal, so
// a number reused meanwhile by another process is never hit. Nobody is reaped: whoever started a
// child (Python's multiprocessing) still collects it. Where pidfds are not available nothing is sent.
TChildrenEnded EndChildProcesses(int graceMs, int killWaitMs);

// Writes a whole text to standard error with plain writes: safe in a forked child, where a lock of
// stdio or of the log writers may be held for ever by a thread the child does not have.
void WriteToStandardError(const char *text, std::size_t size);
