/*
 * Builds event-bus context names from a device type's enumeration name plus a suffix. It caches
 * each type's data context and posts select requests under that context.
 */
#include "Devices/uDeviceEventIntf.h"

#include "Foundation/uEventBus.h"

#include <array>

QString ArrivalContext(const QString &typeName)
{
    return typeName + QStringLiteral("_ARRIVAL");
}

QString RemovalContext(const QString &typeName)
{
    return typeName + QStringLiteral("_REMOVAL");
}

QString DataContext(const QString &typeName)
{
    return typeName + QStringLiteral("_DATA");
}

QString ArrivalContext(TDeviceType type)
{
    return ArrivalContext(DeviceTypeName(type));
}

QString RemovalContext(TDeviceType type)
{
    return RemovalContext(DeviceTypeName(type));
}

const QString &DataContext(TDeviceType type)
{
    // Built once: the router posts under it for every report.
    static const auto contexts = [] {
        std::array<QString, AllDeviceTypes.size()> all;
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = DataContext(DeviceTypeName(AllDeviceTypes[i]));
        return all;
    }();
    static const QString unknown = DataContext(DeviceTypeName(TDeviceType::typUnknown));
    // The returned reference points into these statics, so callers may keep it; a type not in
    // AllDeviceTypes gets the typUnknown context, and typPedal gets "typPedal_DATA".
    for (std::size_t i = 0; i < AllDeviceTypes.size(); ++i)
        if (AllDeviceTypes[i] == type)
            return contexts[i];
    return unknown;
}

void PostSelectRequest(TDeviceType type, const QString &devName)
{
    TvMessage msg;
    // The SelectRequest id tells this message apart from the input reports posted under the same
    // context. Data stays null.
    msg.MsgId = TvMessage::SelectRequest;
    msg.Msg = devName;
    msg.DeviceType = type;
    EventBus::instance().post(TDeviceMessage(msg), DataContext(type));
}
