// The Bluetooth frame on its own: its list, buttons and log box, the Connect button's place over
// the first row's action cell, and Back.
#include "support/ProcessUntil.h"

#include "Pages/fBLEConfig.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// A tab with the direct-drive frame's stand-in and the Bluetooth frame beside it, as the main
// window lays them.
struct BLEWorld
{
    // The tab owns both frames and lays them out one above the other.
    QWidget tab;
    QWidget *directDrive = nullptr;
    TFrameBLE *ble = nullptr;

    BLEWorld()
    {
        auto *layout = new QVBoxLayout(&tab);
        directDrive = new QWidget(&tab);
        layout->addWidget(directDrive);
        // The direct-drive widget is passed in as the frame that Back shows again.
        ble = new TFrameBLE(directDrive, &tab);
        layout->addWidget(ble);
        // The tab is shown so the layout gives the group and list real sizes.
        tab.resize(1000, 560);
        tab.show();
    }
    // Waits until the list is the group's width less ListWidthMargin and its action column is
    // ActionColumnWidth, which later geometry checks rely on.
    void ShowBLE()
    {
        directDrive->hide();
        ble->show();
        EXPECT_TRUE(ProcessUntil([&] {
            return ble->lvDevices->width() == ble->GroupBLE->width() - TFrameBLE::ListWidthMargin &&
                   ble->lvDevices->columnWidth(1) == TFrameBLE::ActionColumnWidth;
        }));
    }
};

TEST(BLEFrame, ShowsItsListButtonsAndLog)
{
    BLEWorld w;
    // The frame starts hidden, even inside the shown tab.
    EXPECT_TRUE(w.ble->isHidden());
    EXPECT_EQ(w.ble->GroupBLE->title(), "Bluetooth Preferences");
    QTreeWidget *list = w.ble->lvDevices;
    EXPECT_EQ(list->columnCount(), 2);
    EXPECT_TRUE(list->isHeaderHidden());
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "Test device");
    EXPECT_EQ(list->topLevelItem(1)->text(0), "Test device 2");
    const std::pair<QPushButton *, const char *> buttons[] = {
        {w.ble->btnBack, "Back"},
        {w.ble->btnSaveDevices, "Save Devices"},
        {w.ble->btnConfig, "Config"},
        {w.ble->btnScan, "Scan"},
        {w.ble->btnListDevices, "List Devices"},
        {w.ble->btnDisconnectAll, "Disconnect All"},
        {w.ble->btnForgetDevices, "Forget Devices"},
    };
    for (const auto &[button, text] : buttons)
        EXPECT_EQ(button->text(), QString::fromLatin1(text));
    // Exactly seven buttons exist, so no button is added unnoticed.
    EXPECT_EQ(w.ble->findChildren<QPushButton *>().size(), std::size(buttons));
    EXPECT_EQ(w.ble->memoLog->toPlainText(), "Bluetooth Log");
    // The interval of TimerListSize is fixed at 50 ms.
    EXPECT_EQ(w.ble->TimerListSize.interval(), 50);
}

TEST(BLEFrame, ConnectLandsOnTheFirstRowsActionCell)
{
    BLEWorld w;
    w.ShowBLE();
    QTreeWidget *list = w.ble->lvDevices;
    // The buttons without a handler place nothing.
    for (QPushButton *b : {w.ble->btnConfig, w.ble->btnScan, w.ble->btnListDevices})
        b->click();
    EXPECT_EQ(w.ble->ConnectButton(), nullptr);

    for (QPushButton *b : {w.ble->btnSaveDevices, w.ble->btnDisconnectAll, w.ble->btnForgetDevices}) {
        SCOPED_TRACE(b->text().toStdString());
        b->click();
        QPushButton *connect = w.ble->ConnectButton();
        ASSERT_NE(connect, nullptr);
        EXPECT_EQ(connect->text(), "Connect");
        EXPECT_TRUE(connect->isVisible());
        EXPECT_EQ(connect->parentWidget(), list->viewport());
        // Connect sits 5 pixels into column 1 and ends where that column ends, at the top and
        // height of row 0.
        const int left = list->columnWidth(0) + 5;
        EXPECT_EQ(connect->geometry().left(), left);
        EXPECT_EQ(connect->geometry().right() + 1, left + list->columnWidth(1) - 5);
        const QRect row = list->visualItemRect(list->topLevelItem(0));
        EXPECT_EQ(connect->geometry().top(), row.top());
        EXPECT_EQ(connect->height(), row.height());
        // One Connect for the row, however often it is placed.
        EXPECT_EQ(list->viewport()->findChildren<QPushButton *>().size(), 1);
    }

    // A wider group widens the device column: the button follows its cell.
    w.tab.resize(1200, 560);
    // After the resize, both the list width and Connect's left edge must follow the new column
    // width.
    EXPECT_TRUE(ProcessUntil([&] {
        return w.ble->ConnectButton()->geometry().left() == list->columnWidth(0) + 5 &&
               list->width() == w.ble->GroupBLE->width() - TFrameBLE::ListWidthMargin;
    }));
}

TEST(BLEFrame, BackBringsTheDirectDriveFrameAndStopsTheTimer)
{
    BLEWorld w;
    // The timer runs only while the frame shows, and Back stops it again.
    EXPECT_FALSE(w.ble->TimerListSize.isActive());
    w.ShowBLE();
    EXPECT_TRUE(w.ble->TimerListSize.isActive());
    w.ble->btnBack->click();
    EXPECT_TRUE(w.directDrive->isVisible());
    EXPECT_TRUE(w.ble->isHidden());
    EXPECT_FALSE(w.ble->TimerListSize.isActive());
}

} // namespace
