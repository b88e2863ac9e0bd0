#pragma once

#include <functional>

// Descriptors a child forked by this process must not keep: everything the program opened for
// itself. A plug-in that forks (Python's multiprocessing forks by default on Linux, os.fork) shares
// every open file, close-on-exec or not; a child that outlives the program would hold its locks and
// its socket (keeping every later start out), its X connection (its window stays on screen), its log
// files, device handles, serial port, UDP socket and D-Bus connection. In the child each registered
// descriptor is replaced by /dev/null at the fork (its number stays taken, so nothing the child
// opens later is mistaken for it). What the plug-in opened itself is never registered and stays the
// plug-in's. A registration names the open file, not only the number: a number the program closed
// without saying so and the plug-in then got for a file of its own is left alone.

// Runs open (a descriptor, or -1 with errno set) with forks held off, and registers what it opened:
// no fork comes between the open and the registration.
int OpenDroppedAtFork(const std::function<int()> &open);
// Forgets fd and closes it (close, when given, instead of ::close) with forks held off: a fork
// meanwhile would keep the descriptor in its child, and with it the lock or the socket.
void CloseDroppedAtFork(int fd, const std::function<void()> &close = {});
// Registers a descriptor that is already open (one Qt opened for the program: a socket, a port).
void DropAtFork(int fd);
// Forgets a registration before the program lets the descriptor go another way (Qt closing it).
void ForgetAtFork(int fd);
// Registers every descriptor open now but standard input, output and error, and those that hold
// nothing outside the process (event, epoll and timer descriptors): for the moment before any
// plug-in runs, when everything open is the program's, Qt's X and D-Bus connections included.
void DropAllOpenAtFork();
// Whether fd is registered and still names the file it named then (tests).
bool IsDroppedAtFork(int fd);
// Whether this process is a child the program forked (the handlers above ran in it).
bool InForkedChild();
