/*
 * Keeps the item list and selection of a device drop-down, and turns each change into signals for
 * the widget that shows it. Deleting or replacing items keeps the same text selected where it can.
 */
#include "Devices/uDeviceSelector.h"

void TDeviceSelector::SetItems(const QStringList &items)
{
    // Read before the list is replaced, since Text indexes into the old items.
    const QString selected = Text();
    m_items = items;
    // A selected name that is no longer in the new list gives -1.
    m_index = selected.isEmpty() ? -1 : IndexOf(selected);
    emit ItemsChanged();
    emit ItemIndexChanged(m_index);
}

void TDeviceSelector::SetItemIndex(int index)
{
    if (index < 0 || index >= Count())
        index = -1;
    // An unchanged index emits nothing here, unlike SetItems and Delete.
    if (index == m_index)
        return;
    m_index = index;
    emit ItemIndexChanged(index);
}

QString TDeviceSelector::Text() const
{
    return m_index >= 0 && m_index < Count() ? m_items.at(m_index) : QString();
}

void TDeviceSelector::Add(const QString &name)
{
    m_items.append(name);
    emit ItemsChanged();
}

void TDeviceSelector::Delete(int index)
{
    if (index < 0 || index >= Count())
        return;
    m_items.removeAt(index);
    // Items after the deleted one shift down, so selection 3 with item 1 deleted becomes 2.
    if (m_index == index)
        m_index = -1;
    else if (m_index > index)
        --m_index;
    emit ItemsChanged();
    emit ItemIndexChanged(m_index);
}

void TDeviceSelector::SetEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    emit EnabledChanged(enabled);
}

void TDeviceSelector::UserSelect(int index)
{
    SetItemIndex(index);
    // Emitted even when the index did not change; an out-of-range pick reports -1.
    emit Activated(m_index);
}
