/*
 * Checks how TDeviceSelector keeps its selection. New items reselect the same text, deleting the
 * selected item clears the selection, and an out-of-range index is ignored.
 */
#include "Devices/uDeviceSelector.h"

#include <QObject>

#include <gtest/gtest.h>

TEST(DeviceSelector, ItemsAndSelection)
{
    TDeviceSelector sel;
    int indexSignals = 0;
    QObject::connect(&sel, &TDeviceSelector::ItemIndexChanged, [&](int) { ++indexSignals; });
    sel.SetItems({QStringLiteral("P"), QStringLiteral("A"), QStringLiteral("B")});
    sel.SetItemIndex(2);
    EXPECT_EQ(sel.Text(), QStringLiteral("B"));
    sel.SetItems({QStringLiteral("P"), QStringLiteral("B")}); // the selected text stays selected
    EXPECT_EQ(sel.ItemIndex(), 1);
    sel.Delete(1);
    EXPECT_EQ(sel.ItemIndex(), -1);
    // After the delete only one item is left, so index 7 is out of range and the selection stays
    // at -1.
    sel.SetItemIndex(7);
    EXPECT_EQ(sel.ItemIndex(), -1);
    EXPECT_GT(indexSignals, 0);
}
