/*
 * Keeps the wheels this device knows by one-byte id: a fixed id-to-name table, the ids inserted so
 * far, and matching entries in the optional selector. InsertWheel and RemoveWheel keep the map and
 * the selector in step. Ids and WheelAt look up each wheel's selector position again by name.
 */
#include "Devices/uDevTypes.h"

// ---- TvWheelDevice -------------------------------------------------------------------------------

TvWheelDevice::TvWheelDevice(TDeviceType typ, TDeviceSelector *sel, int SamplingRate, bool subscribe)
    : TvDevice(typ, sel, SamplingRate, subscribe)
{
    FWheelNames[100] = QStringLiteral("Zav Steering Wheel");
    FWheelNames[101] = QStringLiteral("Zav Steering Wheel2");
}

QString TvWheelDevice::WheelName(std::uint8_t Id) const
{
    // An id missing from the table gives an empty name, which InsertWheel takes to mean the id is
    // not a wheel.
    auto it = FWheelNames.find(Id);
    return it == FWheelNames.end() ? QString() : it->second;
}

void TvWheelDevice::InsertWheel(std::uint8_t Id)
{
    if (FWheelIds.count(Id) != 0)
        return;
    const QString name = WheelName(Id);
    if (name.isEmpty())
        return;
    TWheelMapper mapper;
    mapper.Id = Id;
    // The count before Add is taken as the new entry's index. Ids recomputes it later, since
    // positions can shift.
    mapper.SelectorIdx = m_selector ? m_selector->Count() : -1;
    mapper.WheelName = name;
    FWheelIds[Id] = mapper;
    if (m_selector)
        m_selector->Add(name);
}

void TvWheelDevice::RemoveWheel(std::uint8_t Id)
{
    auto it = FWheelIds.find(Id);
    if (it == FWheelIds.end())
        return;
    const QString name = it->second.WheelName;
    FWheelIds.erase(it);
    if (m_selector) {
        const int index = m_selector->IndexOf(name);
        if (index > 0)
            m_selector->Delete(index);
    }
}

void TvWheelDevice::RemoveWirelessDevices()
{
    std::vector<std::uint8_t> ids;
    // The ids are copied first because RemoveWheel erases from the map being walked.
    for (const auto &[id, mapper] : FWheelIds)
        ids.push_back(id);
    for (auto id : ids)
        RemoveWheel(id);
}

std::map<std::uint8_t, TWheelMapper> TvWheelDevice::Ids() const
{
    auto ids = FWheelIds;
    for (auto &[id, mapper] : ids)
        mapper.SelectorIdx = m_selector ? m_selector->IndexOf(mapper.WheelName) : -1;
    return ids;
}

std::optional<TWheelMapper> TvWheelDevice::WheelAt(int selectorIndex) const
{
    for (const auto &[id, mapper] : Ids())
        if (selectorIndex >= 0 && mapper.SelectorIdx == selectorIndex)
            return mapper;
    return std::nullopt;
}
