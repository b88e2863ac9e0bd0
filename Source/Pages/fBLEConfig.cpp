/*
 * Builds the Bluetooth preferences frame: a two-column list with two sample rows, a row of
 * buttons, a read-only log, and a Back button outside the group. The layout only places the list.
 * TimerListSize runs only while the frame is shown. On each tick it sizes the list from the group,
 * fixes the action column's width and moves the Connect button along. Save Devices, Disconnect All
 * and Forget Devices all create or move one Connect button, which sits on the list's viewport over
 * the first row's action cell. Back shows the direct-drive frame and hides this one.
 */
#include "Pages/fBLEConfig.h"

#include "Foundation/uUtils.h"
#include "Pages/uDevicePage.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kDeviceColumn = 0;
constexpr int kActionColumn = 1;
// The Connect button keeps this far from the action cell's left edge (and gives it up on the right).
constexpr int kConnectInset = 5;

// Creates a button owned by parent, with a Latin-1 object name and the given caption.
QPushButton *MakeButton(QWidget *parent, const char *name, const QString &text)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

} // namespace

TFrameBLE::TFrameBLE(QWidget *directDrive, QWidget *parent) : QWidget(parent), m_directDrive(directDrive)
{
    setObjectName(QStringLiteral("FrameBLE"));
    CreateLayout();
    ConnectLayout();
    // The sizing timer is registered under the frame's object name.
    RegisterTimerInterval(objectName(), &TimerListSize);
}

void TFrameBLE::CreateLayout()
{
    GroupBLE = new QGroupBox(QStringLiteral("Bluetooth Preferences"), this);
    GroupBLE->setObjectName(QStringLiteral("GroupBLE"));

    lvDevices = new QTreeWidget(GroupBLE);
    lvDevices->setObjectName(QStringLiteral("lvDevices"));
    lvDevices->setColumnCount(2);
    lvDevices->setHeaderHidden(true);
    lvDevices->setRootIsDecorated(false);
    // With the last section not stretching, the action column keeps its fixed width and the device
    // column takes whatever width is left.
    lvDevices->header()->setStretchLastSection(false);
    lvDevices->header()->setSectionResizeMode(kDeviceColumn, QHeaderView::Stretch);
    lvDevices->header()->setSectionResizeMode(kActionColumn, QHeaderView::Fixed);
    // Rows created with the list as parent become top-level items; the empty second column is the
    // cell the Connect button covers.
    for (const char *device : {"Test device", "Test device 2"})
        new QTreeWidgetItem(lvDevices, {QString::fromLatin1(device), QString()});

    // Back belongs to the frame, not the group, so the outer layout puts it below the group.
    btnBack = MakeButton(this, "btnBack", QStringLiteral("Back"));
    btnSaveDevices = MakeButton(GroupBLE, "btnSaveDevices", QStringLiteral("Save Devices"));
    btnConfig = MakeButton(GroupBLE, "btnConfig", QStringLiteral("Config"));
    btnScan = MakeButton(GroupBLE, "btnScan", QStringLiteral("Scan"));
    btnListDevices = MakeButton(GroupBLE, "btnListDevices", QStringLiteral("List Devices"));
    btnDisconnectAll = MakeButton(GroupBLE, "btnDisconnectAll", QStringLiteral("Disconnect All"));
    btnForgetDevices = MakeButton(GroupBLE, "btnForgetDevices", QStringLiteral("Forget Devices"));

    memoLog = new QPlainTextEdit(QStringLiteral("Bluetooth Log"), GroupBLE);
    memoLog->setObjectName(QStringLiteral("memoLog"));
    memoLog->setReadOnly(true);

    // The list's size is the sizing timer's: the layout only places it. The rows below share the
    // group's last ListHeightMargin pixels.
    auto *buttons = new QHBoxLayout;
    for (QPushButton *b :
         {btnScan, btnListDevices, btnConfig, btnSaveDevices, btnDisconnectAll, btnForgetDevices})
        buttons->addWidget(b);
    buttons->addStretch(1);
    auto *group = new QVBoxLayout(GroupBLE);
    // Stretch 0 plus left/top alignment keeps the layout from resizing the list; the stretch after
    // it takes the spare height.
    group->addWidget(lvDevices, 0, Qt::AlignLeft | Qt::AlignTop);
    group->addStretch(1);
    group->addLayout(buttons);
    group->addWidget(memoLog);

    auto *back = new QHBoxLayout;
    back->addWidget(btnBack);
    back->addStretch(1);
    auto *outer = new QVBoxLayout(this);
    outer->addWidget(GroupBLE, 1);
    outer->addLayout(back);

    TimerListSize.setObjectName(QStringLiteral("TimerListSize"));
    TimerListSize.setInterval(SizingIntervalMs);
    // A periodic job: listed under its bare name.
    TimerListSize.setProperty("threadTimer", true);
    // Hidden until the wireless set-up asks for it.
    setVisible(false);
}

void TFrameBLE::ConnectLayout()
{
    // Wires a button's click to a member handler, wrapped in Guard under the handler's name.
    auto on = [this](QPushButton *button, const char *where, void (TFrameBLE::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, where, handler] {
            TDevicePage::Guard(QString::fromLatin1(where), [&] { (this->*handler)(); });
        });
    };
    on(btnBack, "btnBackClick", &TFrameBLE::btnBackClick);
    on(btnSaveDevices, "btnSaveDevicesClick", &TFrameBLE::PlaceConnectButton);
    on(btnDisconnectAll, "btnDisconnectAllClick", &TFrameBLE::PlaceConnectButton);
    on(btnForgetDevices, "btnForgetDevicesClick", &TFrameBLE::PlaceConnectButton);
    connect(&TimerListSize, &QTimer::timeout, this, [this] {
        TDevicePage::Guard(QStringLiteral("TimerListSizeTimer"), [this] { TimerListSizeTimer(); });
    });
}

void TFrameBLE::btnBackClick()
{
    // m_directDrive is a QPointer, so a destroyed frame is skipped and this frame still hides.
    if (m_directDrive)
        m_directDrive->show();
    hide();
}

void TFrameBLE::PlaceConnectButton()
{
    // With no rows there is no cell to cover, so no button is created.
    if (lvDevices->topLevelItemCount() == 0)
        return;
    // One button serves the row: a second click moves it, it does not stack another.
    if (!m_connect) {
        // Parented to the viewport so that its coordinates match visualItemRect's. It needs an
        // explicit show because it is created after the list is already visible.
        m_connect = MakeButton(lvDevices->viewport(), "btnConnect", QStringLiteral("Connect"));
        m_connect->show();
    }
    PlaceOnFirstRow();
}

void TFrameBLE::PlaceOnFirstRow()
{
    // The first row's rectangle in viewport coordinates; its top and bottom give the button the
    // row's height.
    const QRect row = lvDevices->visualItemRect(lvDevices->topLevelItem(0));
    const int left = lvDevices->columnWidth(kDeviceColumn) + kConnectInset;
    const int right = left + lvDevices->columnWidth(kActionColumn) - kConnectInset;
    // QRect from two points includes both corners, so right - 1 makes the width exactly right -
    // left.
    m_connect->setGeometry(QRect(QPoint(left, row.top()), QPoint(right - 1, row.bottom())));
}

void TFrameBLE::TimerListSizeTimer()
{
    // std::max stops a group smaller than the margins from giving a negative size; for example, a
    // 500×600 group gives a 470×400 list.
    lvDevices->setFixedSize(std::max(0, GroupBLE->width() - ListWidthMargin),
                            std::max(0, GroupBLE->height() - ListHeightMargin));
    lvDevices->setColumnWidth(kActionColumn, ActionColumnWidth);
    // The device column stretches, so the action cell moves with the list's width.
    if (m_connect)
        PlaceOnFirstRow();
}

void TFrameBLE::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The timer runs only while the frame is shown; hideEvent stops it.
    TimerListSize.start();
}

void TFrameBLE::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    TimerListSize.stop();
}
