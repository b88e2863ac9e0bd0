#pragma once

#include <functional>

// Descriptors a child forked by this process must not keep: the locks and the socket that tell later
// starts that a copy runs. A plug-in that forks (Python's multiprocessing forks by default on Linux,
// os.fork) shares every open file, close-on-exec or not; a child that outlives a killed program
// would hold its lock and its socket and keep every later start out. In the child each of these
// descriptors is replaced by /dev/null at the fork (its number stays taken, so nothing the child
// opens later is mistaken for it), which lets go of the lock and the socket there and only there.

// Runs open (a descriptor, or -1 with errno set) with forks held off, and registers what it opened:
// no fork comes between the open and the registration.
int OpenDroppedAtFork(const std::function<int()> &open);
// Forgets fd and closes it (close, when given, instead of ::close) with forks held off: a fork
// meanwhile would keep the descriptor in its child, and with it the lock or the socket.
void CloseDroppedAtFork(int fd, const std::function<void()> &close = {});
