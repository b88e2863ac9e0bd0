/*
 * Describes the adapter's 48 pins and builds the pin function menu from a comma-separated list of
 * entries. PinNames holds each pin's chip name by position, and PinDefaults gives the list offered
 * on certain pins. BuildPinMenuModel turns such a list into top-level functions, groups and three
 * appended entries, each numbered by its position in the list. FindPinFunction and FindPinGroup
 * look a code up in that model.
 */
#include "Pages/uPin.h"

#include <algorithm>

namespace {

// The seven GPIO modes shared by every non-empty list in PinDefaults; the pins with more functions
// append theirs to this.
const QString GpioModes =
    QStringLiteral("GPIO:IN_PULLUP,GPIO:IN_PULLDOWN,GPIO:IN_NOPULL,GPIO:OUT_PULLUP,GPIO:OUT_PULLDOWN,"
                   "GPIO:OUT_NOPULL,GPIO:EXTI");

} // namespace

const QStringList &PinNames()
{
    // Index i holds pin i + 1, 48 names to match PinCount; "VSS" and "VDD" repeat, so a name alone
    // does not identify a pin.
    static const QStringList names = {
        "VBAT", "PC13", "PC14", "PC15", "PH0", "PH1", "NRST", "VREF-", "VREF+", "PA0",  "PA1", "PA2",
        "PA3",  "PA4",  "PA5",  "PA6",  "PA7", "PB0", "PB1",  "PB2",   "PB10",  "VCAP", "VSS", "VDD",
        "PB12", "PB13", "PB14", "PB15", "PA8", "PA9", "PA10", "PA11",  "PA12",  "PA13", "VSS", "VDD",
        "PA14", "PA15", "PB3",  "PB4",  "PB5", "PB6", "PB7",  "BOOT0", "PB8",   "PB9",  "VSS", "VDD"};
    return names;
}

QString GetPinName(int pin)
{
    // Checked first so an out-of-range pin yields "" instead of reaching at().
    if (pin < 1 || pin > PinCount)
        return {};
    return PinNames().at(pin - 1).left(10);
}

bool IsDisabledPin(int pin)
{
    return std::find(DisabledPins.begin(), DisabledPins.end(), pin) != DisabledPins.end();
}

QString PinDefaults(int pin)
{
    // Any pin not listed gets "", no functions; pin 10, for example, gets the GPIO modes plus the
    // encoder and ADC entries.
    switch (pin) {
    case 2:
    case 3:
    case 4:
        return GpioModes;
    case 10:
    case 11:
    case 15:
    case 16:
    case 17:
        return GpioModes + QStringLiteral(",ENCODER:ENCODER_A,ENCODER:ENCODER_B,ADC_IN");
    case 12:
    case 13:
    case 14:
        return GpioModes + QStringLiteral(",USART:USART1_TX,USART:USART1_RX,USART:USART1_CK,USART:USART2_TX,"
                                          "USART:USART2_RX,USART:USART2_CK");
    default:
        return {};
    }
}

QString NormalisePinEntry(const QString &entry)
{
    // Only an entry with exactly one colon is rebuilt; " G : X " becomes "G:X", " :X" becomes "X",
    // and "A:B:C" comes back just trimmed.
    const QString trimmed = entry.trimmed();
    const QStringList parts = trimmed.split(QLatin1Char(':'));
    if (parts.size() == 2) {
        const QString group = parts[0].trimmed();
        const QString item = parts[1].trimmed();
        return group.isEmpty() ? item : group + QLatin1Char(':') + item;
    }
    return trimmed;
}

std::vector<TPinMenuItem> BuildPinMenuModel(const QString &pinValues)
{
    using Kind = TPinMenuItem::Kind;
    // An empty pinValues still splits into one empty entry, which uses code 1, so Reset gets 2,
    // "-" 3 and None 4.
    const QStringList user = pinValues.split(QLatin1Char(','));
    std::vector<TPinMenuItem> model;
    int code = 0;
    for (const QString &raw : user) {
        // Counted before the empty check so a skipped entry keeps its place: "A,,G:B" gives A code
        // 1 and B code 3.
        ++code;
        const QString entry = NormalisePinEntry(raw);
        if (entry.isEmpty())
            continue;
        const QStringList parts = entry.split(QLatin1Char(':'));
        // "G:" with nothing after the colon falls to the else branch and becomes a top-level
        // function captioned "G:".
        if (parts.size() == 2 && !parts[1].isEmpty()) {
            auto group = std::find_if(model.begin(), model.end(), [&](const TPinMenuItem &i) {
                return i.kind == Kind::Group && i.caption == parts[0];
            });
            if (group == model.end()) {
                model.push_back({Kind::Group, parts[0], 0, {}});
                group = model.end() - 1;
            }
            group->items.push_back({Kind::Function, parts[1], code, {}});
        } else {
            model.push_back({Kind::Function, entry, code, {}});
        }
    }
    // "G:A,B" gives A 1, B 2, Reset 3, "-" 4 and None 5.
    model.push_back({Kind::Reset, QStringLiteral("Reset"), ++code, {}});
    model.push_back({Kind::Separator, QStringLiteral("-"), ++code, {}});
    model.push_back({Kind::Header, QStringLiteral("None"), ++code, {}});
    return model;
}

const TPinMenuItem *FindPinFunction(const std::vector<TPinMenuItem> &model, int code)
{
    // Groups carry code 0, so this also keeps a group from matching.
    if (code == 0)
        return nullptr;
    // Only Function items match at the top level, so the codes of Reset, "-" and None find
    // nothing.
    for (const TPinMenuItem &top : model) {
        if (top.kind == TPinMenuItem::Kind::Function && top.code == code)
            return &top;
        for (const TPinMenuItem &item : top.items)
            if (item.code == code)
                return &item;
    }
    return nullptr;
}

const TPinMenuItem *FindPinGroup(const std::vector<TPinMenuItem> &model, int code)
{
    // A top-level function is in no group and yields nullptr.
    if (code == 0)
        return nullptr;
    for (const TPinMenuItem &top : model)
        for (const TPinMenuItem &item : top.items)
            if (item.code == code)
                return &top;
    return nullptr;
}

TPin::TPin(int pin, QWidget *parent) : TBrimButton(parent), m_pin(pin)
{
    setProperty("tag", pin);
}
