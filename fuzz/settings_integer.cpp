// The numbers of the settings file: a value read as an integer (and as a Boolean, which is read as an
// integer) is decimal, or hexadecimal after "0x" or "$" taken as a 32-bit pattern, with an optional
// sign in front of either; anything else, or a decimal beyond 32 bits, gives the caller's default.
// The store's answer is checked against that rule reckoned here another way: on the digits left once
// leading zeros are gone, by their count, and in 64-bit arithmetic.
//
// Input: the value's text, written to Packets/QueueDelayMs as the program writes a value (in a batch
// that is never written to disk); the rule applies to the value as the store reads it as text.
// Owns: Source/Foundation/uBrimConfigFile.cpp ParseInteger TBrimConfig::ReadInteger TBrimConfig::ReadBool
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace {

int DigitOf(char16_t c, bool hex)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (hex && c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (hex && c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

std::optional<int> Reckon(QString text)
{
    bool negative = false;
    if (text.startsWith(u'-') || text.startsWith(u'+')) {
        negative = text.startsWith(u'-');
        text.remove(0, 1);
    }
    bool hex = false;
    if (text.startsWith(u'$')) {
        hex = true;
        text.remove(0, 1);
    } else if (text.startsWith(QStringLiteral("0x")) || text.startsWith(QStringLiteral("0X"))) {
        hex = true;
        text.remove(0, 2);
    }
    if (text.isEmpty())
        return std::nullopt;
    for (const QChar c : text)
        if (DigitOf(c.unicode(), hex) < 0)
            return std::nullopt;
    while (text.size() > 1 && text.startsWith(u'0'))
        text.remove(0, 1);
    // At most 8 hexadecimal digits make 32 bits; a decimal beyond 10 digits is beyond 32 bits.
    if (text.size() > (hex ? 8 : 10))
        return std::nullopt;
    std::int64_t value = 0;
    for (const QChar c : text)
        value = value * (hex ? 16 : 10) + DigitOf(c.unicode(), hex);
    if (hex) {
        // The bit pattern, negated in 32 bits when a "-" stands in front.
        const std::uint32_t bits = negative ? std::uint32_t(0) - std::uint32_t(value) : std::uint32_t(value);
        return int(std::int32_t(bits));
    }
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return int(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    if (size > 4096)
        return -1;
    static const QString path = QString::fromStdString(FuzzWorkDir()) + QStringLiteral("numbers.ini");
    // A batch that never ends: a write changes the image in memory only, so no input touches the disk.
    static std::unique_ptr<TBrimConfig> store = [] {
        auto s = std::make_unique<TBrimConfig>();
        s->SetPath(path);
        s->BeginUpdate();
        return s;
    }();
    const SettingKey<int> &key = Keys::Packets::QueueDelayMs;
    store->WriteString(QString::fromLatin1(key.section), QString::fromLatin1(key.key),
                       QString::fromUtf8(FuzzBytes(data, size)));
    const QString text =
        store->ReadString(QLatin1String(key.section), QLatin1String(key.key), QStringLiteral("?"));
    const std::optional<int> expected = Reckon(text);

    for (const int fallback : {INT32_MIN, -1, 0, 1, 200, INT32_MAX}) {
        FUZZ_CHECK(store->ReadInteger(QLatin1String(key.section), QLatin1String(key.key), fallback) ==
                   expected.value_or(fallback));
    }
    for (const bool fallback : {false, true})
        FUZZ_CHECK(store->ReadBool(QLatin1String(key.section), QLatin1String(key.key), fallback) ==
                   (expected ? *expected != 0 : fallback));
    // The declared key: its default when the value is no integer, then its range.
    FUZZ_CHECK(store->Read(key) ==
               std::clamp(expected.value_or(key.defaultValue), key.minValue, key.maxValue));
    return 0;
}
