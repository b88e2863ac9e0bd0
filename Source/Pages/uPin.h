#pragma once

#include "Devices/uPacketConsts.h"
#include "Foundation/uRecordFields.h"
#include "Services/uVerticalButton.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr int PinCount = 48;

// The adapter's pin assignment, the payload of "WAdapterConf" and of reply kind 1: the function code
// of each pin, index 0 = pin 1, 0 = no function.
struct TPinData
{
    std::array<std::uint8_t, PinCount> Pins{};

    std::uint8_t Code(int pin) const { return Pins[static_cast<std::size_t>(pin - 1)]; }
    void SetCode(int pin, std::uint8_t code) { Pins[static_cast<std::size_t>(pin - 1)] = code; }

    bool operator==(const TPinData &) const = default;
};
BRIM_RECORD(TPinData, BRIM_F(Pins))
static_assert(PayloadSizeOf<TPinData> == PinCount);

// The chip's pin names, pin 1 first.
const QStringList &PinNames();
// The first 10 characters of the name of pin 1..48; "" for any other number.
QString GetPinName(int pin);
// The pins that take no function: their buttons are disabled.
inline constexpr std::array<int, 16> DisabledPins = {1,  5,  6,  7,  8,  9,  22, 23,
                                                     24, 32, 33, 35, 36, 44, 47, 48};
bool IsDisabledPin(int pin);
// The built-in default of Adapter/Pin<n>Values: the functions offered on pin n.
QString PinDefaults(int pin);

// The pin menu as a pure function of Adapter/PinValues: the entries with ",Reset,-,None" appended,
// code = 1-based position in that whole list. GROUP:ITEM entries are function items in the group
// GROUP (groups in the order of their first entry); ":ITEM" is a top-level ITEM; only the three
// appended entries are special. Blanks around entries are trimmed; an empty entry keeps its code
// and makes no item.
struct TPinMenuItem
{
    enum class Kind { Function, Group, Reset, Separator, Header };

    Kind kind = Kind::Function;
    QString caption;
    int code = 0;                    // 0 for groups
    std::vector<TPinMenuItem> items; // a group's function items
};

std::vector<TPinMenuItem> BuildPinMenuModel(const QString &pinValues);
// One entry of Adapter/PinValues or Adapter/Pin<n>Values as the menu compares it: trimmed, and
// ":ITEM" as ITEM.
QString NormalisePinEntry(const QString &entry);
// The function item carrying `code` (never a group; nothing for 0).
const TPinMenuItem *FindPinFunction(const std::vector<TPinMenuItem> &model, int code);
// The group that holds a function item, if any.
const TPinMenuItem *FindPinGroup(const std::vector<TPinMenuItem> &model, int code);

// A pin button around the chip: a TBrimButton whose Tag is its pin number.
class TPin : public TBrimButton
{
    Q_OBJECT

public:
    explicit TPin(int pin, QWidget *parent = nullptr);

    int Tag() const { return m_pin; }

private:
    int m_pin;
};
