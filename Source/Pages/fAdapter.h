#pragma once

#include "Pages/uDevicePage.h"
#include "Pages/uPin.h"

#include <QMap>
#include <QString>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;

// The "Adapter" page: the adapter's 48-pin chip with a button per pin; a right-click menu gives a
// usable pin its function, Save writes the assignment to the adapter. A configuration reply is
// taken as the adapter's assignment: each pin's code and caption come from it.
class TFrameAdapter : public TDevicePage
{
    Q_OBJECT

public:
    static constexpr int PageTag = PageTags::Adapter;
    static constexpr int ChipSize = 252;
    // The pins' designed length; a font whose widest caption needs more makes them longer.
    static constexpr int PinLong = 90;
    static constexpr int PinShort = 20;
    static constexpr int PinPitch = 21;
    // Between the pins' outer ends and the container's edge.
    static constexpr int PinRoom = 10;

    explicit TFrameAdapter(QWidget *parent = nullptr);
    ~TFrameAdapter() override;

    // The pins' length, and the chip panel's place in MCUContainer, leaving room for the pins on
    // every side.
    int PinLength() const { return m_pinLength; }
    int ChipLeft() const { return m_pinLength + PinRoom; }
    int ChipTop() const { return m_pinLength + PinRoom; }

    QComboBox *AdapterSelector = nullptr;
    QLabel *AdapterVIDPID = nullptr;
    QPushButton *btnSave = nullptr;
    QGroupBox *MCUContainer = nullptr;
    QLabel *MCUPanel = nullptr;
    QLabel *FirstPinMarker = nullptr;
    QMenu *PopupMenu1 = nullptr;
    std::array<TPin *, PinCount + 1> Pins{}; // index = pin number; 0 unused
    TPinData PinData;

    // GUI thread.
    void CreateMenus();
    void SelectAdapter(bool autoPick) { SelectDevice(autoPick); }
    void RequestAdapterInfo(bool Silent) { RefreshDevice(Silent); }
    // Prepares the menu for pin n: header, filter, check marks. False when the pin offers nothing
    // (its menu does not open).
    bool PopupMenu1Popup(int pin);
    void PinAssignClick(QAction *item);
    void R1Click();
    void ResetPin(int pin);
    void ShowPinCode(int pin);
    void ShowPinConfig(const TPinData &data);
    void btnSaveClick();
    void SaveAdapterConf();

    // The pin the menu was last prepared for.
    int MenuPin() const { return m_menuPin; }
    // The header item ("PinName"), the Reset item and a function item by code (nullptr: none).
    QAction *HeaderItem() const { return m_header; }
    QAction *ResetItem() const { return m_reset; }
    QAction *FunctionItem(int code) const;
    QMenu *GroupMenu(const QString &group) const { return m_groups.value(group); }
    const std::vector<TPinMenuItem> &MenuModel() const { return m_model; }

    // Handler thread: the device object's report handler.
    void HandleAdapterReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                             std::uint16_t Size);

protected:
    void HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                     std::span<const std::uint8_t> data) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // The pins showed the adapter's assignment: without it every pin shows its name again.
    void ShowNoDevice() override;

private:
    // The length every pin caption the menu and the chip can give fits in.
    int MeasurePinLength() const;
    void CreatePins();
    void SetPinFunction(int pin, const QString &caption, std::uint8_t code);
    void ShowPinName(int pin);

    std::vector<TPinMenuItem> m_model;
    QMap<QString, QMenu *> m_groups;
    QAction *m_header = nullptr;
    QAction *m_reset = nullptr;
    QAction *m_separator = nullptr;
    int m_menuPin = 0;
    int m_pinLength = PinLong;
};
