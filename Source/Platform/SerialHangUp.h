#pragma once

// Whether the other side of an open serial device is gone: the adapter was pulled out, or the
// terminal was hung up. Such a device reads as end of file, which Qt's serial port does not tell
// apart from a transient read error.
bool SerialDeviceHungUp(int fd);
