#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

// The Bluetooth preferences of the Direct Drive tab. It talks to no device yet: a list of two
// sample devices, the buttons, and a log box. It sits hidden beside the direct-drive frame; Back
// shows that frame again.
class TFrameBLE : public QWidget
{
    Q_OBJECT

public:
    static constexpr int SizingIntervalMs = 50;
    static constexpr int ActionColumnWidth = 150;
    // The list fills the group less these margins.
    static constexpr int ListWidthMargin = 30;
    static constexpr int ListHeightMargin = 200;

    // `directDrive`: the frame Back brings back.
    explicit TFrameBLE(QWidget *directDrive, QWidget *parent = nullptr);

    QGroupBox *GroupBLE = nullptr;
    QTreeWidget *lvDevices = nullptr;
    QPushButton *btnBack = nullptr, *btnSaveDevices = nullptr, *btnConfig = nullptr, *btnScan = nullptr,
                *btnListDevices = nullptr, *btnDisconnectAll = nullptr, *btnForgetDevices = nullptr;
    QPlainTextEdit *memoLog = nullptr;
    // Sizes the list from the group while the frame shows.
    QTimer TimerListSize;

    void btnBackClick();
    // "Save Devices", "Disconnect All" and "Forget Devices": a "Connect" button over the first row's
    // action cell.
    void PlaceConnectButton();
    // The button placed there (nullptr before the first placement).
    QPushButton *ConnectButton() const { return m_connect; }
    void TimerListSizeTimer();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void CreateLayout();
    void ConnectLayout();
    // Puts the Connect button on the first row's action cell by the columns' current widths.
    void PlaceOnFirstRow();

    QPointer<QWidget> m_directDrive;
    QPointer<QPushButton> m_connect;
};
