#pragma once

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDeviceConsts.h"

#include <QString>

#include <cstdint>

// The payloads the device link carries on the global event bus. They are values: the bus keeps
// its own copy for every queued or pooled delivery, and a record payload is copied in and out.
//
// Who posts what (contexts are the device type's enumeration name plus a suffix):
//   "<typ>_ARRIVAL"  TDeviceEvent      the HID intake, on the GUI thread, for a device that arrived
//   "<typ>_REMOVAL"  TDeviceEvent      the HID intake, on the GUI thread, for a device that left
//   "<typ>_DATA"     TDeviceMessage    MsgId 1: an input report, on the device's handler thread;
//                                      MsgId 0: a select request (PostSelectRequest), any thread
//   "Arrival"        IDevice           a device object after it registered an arriving device
//   "Removal"        IDevice           a device object after it let a removed device go
//   "RequestGivenUp" TRequestGivenUp   a device object, on the GUI thread, when a read request
//                                      stayed unanswered however often it was asked

class TvDevice;

// One message for a device object.
struct TvMessage
{
    static constexpr int SelectRequest = 0;
    static constexpr int InputReport = 1;

    int MsgId = InputReport;
    QString Msg; // select request: the registry name of the device to select
    TDeviceType DeviceType = TDeviceType::typUnknown; // select request: the type it is for
    TJvHidDevicePtr HidDev;                           // input report: the device that sent it
    std::uint8_t ReportID = 0;
    // Input report: the bytes after the report id, valid only while the report is delivered (the
    // handler thread reuses the buffer), so a subscriber reads them before it returns.
    const std::uint8_t *Data = nullptr;
    std::uint16_t Size = 0;
    // Input report 0x41: the HID intake decided whose request it answers (Claimed). Owner is that
    // device object, or none for a reply no request awaits, which only a page on show gets.
    // Unclaimed replies (posted by others than the intake) are claimed by the object that gets them.
    bool Claimed = false;
    TvDevice *Owner = nullptr;
    std::uint64_t Generation = 0; // of the request the reply was claimed for
};

class TDeviceMessage
{
public:
    TDeviceMessage() = default;
    explicit TDeviceMessage(TvMessage msg) : FMsg(std::move(msg)) {}
    void SetMessage(const TvMessage &msg) { FMsg = msg; }
    const TvMessage &GetMessage() const { return FMsg; }
    const TvMessage &Msg() const { return FMsg; }

private:
    TvMessage FMsg;
};
using IDeviceMessage = TDeviceMessage;

// An arriving or removed HID device (the context tells which).
class TDeviceEvent
{
public:
    TDeviceEvent() = default;
    explicit TDeviceEvent(TJvHidDevicePtr dev) : FHidDev(std::move(dev)) {}
    void SetHidDev(const TJvHidDevicePtr &dev) { FHidDev = dev; }
    const TJvHidDevicePtr &GetHidDev() const { return FHidDev; }
    const TJvHidDevicePtr &HidDev() const { return FHidDev; }

private:
    TJvHidDevicePtr FHidDev;
};
using IDeviceEvent = TDeviceEvent;
using IDeviceArrivalEvent = TDeviceEvent;
using IDeviceRemovalEvent = TDeviceEvent;

// A device type gained ("Arrival") or lost ("Removal") a device. Subscribe with IDevice.
class TvDeviceRemovalEvent
{
public:
    TvDeviceRemovalEvent() = default;
    explicit TvDeviceRemovalEvent(TDeviceType type) : FDeviceType(type) {}
    TDeviceType GetDeviceType() const { return FDeviceType; }
    void SetDeviceType(TDeviceType type) { FDeviceType = type; }
    TDeviceType DeviceType() const { return FDeviceType; }

private:
    TDeviceType FDeviceType = TDeviceType::typUnknown;
};
class TvDeviceArrivalEvent : public TvDeviceRemovalEvent
{
public:
    using TvDeviceRemovalEvent::TvDeviceRemovalEvent;
};
using IDevice = TvDeviceRemovalEvent;

// A copy of a record (the wheel base's "DirectDriveConfig" and "UserEffects" posts).
template <class T> class TDataEvent
{
public:
    TDataEvent() = default;
    explicit TDataEvent(const T &data) : FData(data) {}
    void SetData(const T &data) { FData = data; }
    T GetData() const { return FData; }
    const T &Data() const { return FData; }

private:
    T FData{};
};
template <class T> using IData = TDataEvent<T>;

// A read request that got no reply, neither at first nor when asked again: what it filled stays
// unread. The request is over: it is no longer pending, nothing queued behind it goes out, and its
// asks count as lost.
struct TRequestGivenUp
{
    TvDevice *Device = nullptr; // the device object that asked
    TDeviceType DeviceType = TDeviceType::typUnknown;
    std::uint8_t RequestID = 0;
    QString Identifier; // "RBaseConf-0xE3"
    QString DeviceName; // "ZAV Wheelbase [A3D6]"
    int Tries = 0;      // how often it was sent
};

// Context names.
inline const QString RequestGivenUpContext = QStringLiteral("RequestGivenUp");
inline const QString ArrivalContextName = QStringLiteral("Arrival");
inline const QString RemovalContextName = QStringLiteral("Removal");
QString ArrivalContext(TDeviceType type);     // "typPedal_ARRIVAL"
QString RemovalContext(TDeviceType type);     // "typPedal_REMOVAL"
const QString &DataContext(TDeviceType type); // "typPedal_DATA"
QString ArrivalContext(const QString &typeName);
QString RemovalContext(const QString &typeName);
QString DataContext(const QString &typeName);

// Asks the device object of `type` to select the registered device `devName` and show its page
// (the device side panel's click). Posted under the type's "_DATA" context, where the device
// objects listen; they handle it on the GUI thread.
void PostSelectRequest(TDeviceType type, const QString &devName);
