#pragma once

// True when a debugger is attached to this process (a tracer in /proc/self/status).
bool IsDebuggerPresent();
