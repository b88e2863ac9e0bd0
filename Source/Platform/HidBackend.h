#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

// The operating system's HID class, behind one small interface. The program uses the hidraw
// backend (CreateHidrawBackend); tests and the developer build use VirtualHidBackend.

// A failure while identifying or opening a HID interface ("Device cannot be opened",
// "Device cannot be identified"). `error` is the errno value when there is one.
class EControllerError : public std::runtime_error
{
public:
    explicit EControllerError(const QString &message, int error = 0)
        : std::runtime_error(message.toStdString()), m_error(error)
    {}
    int error() const { return m_error; }

private:
    int m_error;
};

// How one present HID interface is found again. DeviceID is the kernel's per-connection HID
// name ("0003:6699:8000.000B"): hidraw reuses /dev/hidrawN at once on a replug, so the node path
// cannot tell a replugged device from the old one, while the suffix of this name is new on every
// connection.
struct HidPnPInfo
{
    QString DeviceID;
    QString DevicePath;   // what open() takes: "/dev/hidraw3", or a virtual path
    QString FriendlyName; // the kernel's HID_NAME
};

struct HidAttributes
{
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    std::uint16_t VersionNumber = 0;
};

// Report lengths as the transport sees them: both count the report id byte, also for a
// descriptor without report ids (the byte is then 0). 0 = the device has no report of that kind.
struct HidCaps
{
    std::uint16_t InputReportByteLength = 0;
    std::uint16_t OutputReportByteLength = 0;
    std::uint16_t FeatureReportByteLength = 0;
};

// Everything the transport knows about a present interface, found without opening it.
struct HidDeviceInfo
{
    HidPnPInfo PnPInfo;
    HidAttributes Attributes;
    HidCaps Caps;
    QString ProductName;
    QString VendorName;
    QString SerialNumber;
    // The descriptor declares report ids; without them the hidraw backend puts the 0 id in front
    // of what it reads, so every report starts with its id.
    bool NumberedReports = true;
    // The interface may be opened for reading and writing by this user (checked without opening).
    bool HasReadWriteAccess = false;
};

// One opened interface, from check-out to check-in. read() is called by one thread at a time;
// write() may be called from any thread (the caller serialises writes per device). Both are
// safe while the other runs. Closing happens when the last reference goes.
class HidConnection
{
public:
    virtual ~HidConnection() = default;

    // Waits up to timeoutMs for one input report and copies it, report id first, into buf.
    // Answers the number of bytes (>0), 0 when the time ran out, or -1 with `error` (an errno
    // value; ENODEV once the device is gone).
    virtual int read(std::span<std::uint8_t> buf, int timeoutMs, int &error) = 0;

    // Writes one whole output report, report id first. Answers the bytes written or -1 with error.
    virtual int write(std::span<const std::uint8_t> report, int &error) = 0;

    // A descriptor that polls readable while a report waits to be read (or the device failed),
    // for HidPoller; read(buf, 0, error) then returns at once.
    virtual int readyFd() const = 0;
};

class HidBackend
{
public:
    using ChangeHandler = std::function<void()>;

    virtual ~HidBackend() = default;

    // The present HID interfaces in the platform's order. Opens nothing.
    virtual std::vector<HidPnPInfo> enumerate() = 0;

    // Reads the identity, strings and report lengths of an interface listed by the last
    // enumerate(). Opens nothing. Throws EControllerError.
    virtual HidDeviceInfo identify(const HidPnPInfo &pnp) = 0;

    // Opens the interface for reading and writing. Throws EControllerError with the errno value
    // (EACCES: no read/write access).
    virtual std::shared_ptr<HidConnection> open(const HidDeviceInfo &info) = 0;

    // Called on a backend thread whenever the set of interfaces may have changed (coalesce on
    // the receiving side). Setting a new handler, or none, waits until a running call has
    // returned, so the old handler's owner may go away afterwards.
    virtual void setChangeHandler(ChangeHandler handler) = 0;
};

// The backend over hidraw with libudev enumeration and a udev monitor thread (a polling thread
// when there is no udev daemon).
std::shared_ptr<HidBackend> CreateHidrawBackend();
