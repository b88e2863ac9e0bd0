#include "Devices/uDeviceEventIntf.h"

#include "Foundation/uEventBus.h"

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

QString DataContext(TDeviceType type)
{
    return DataContext(DeviceTypeName(type));
}

void PostSelectRequest(TDeviceType type, const QString &devName)
{
    TvMessage msg;
    msg.MsgId = TvMessage::SelectRequest;
    msg.Msg = devName;
    msg.DeviceType = type;
    EventBus::instance().post(TDeviceMessage(msg), DataContext(type));
}
