// A user profile's two files (wheelbase.json and usereffects.json), read as the profile store reads
// them: decoded, old key names migrated, then mapped into the record, all or nothing. Every input is
// tried as both files and for both kinds of base. A record read is written as a save writes it, and
// that file reads back as the same record and writes again byte for byte.
// Owns: Source/Foundation/uBrimJson.cpp
// Owns: Source/Devices/uProfileStore.cpp MigrateProfileKeys
#include "Devices/uProfileStore.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimJson.h"
#include "support/FuzzSupport.h"
#include "support/TextMutator.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// The text of a profile file with these bytes, as TProfileStore reads it.
QString ProfileText(const QByteArray &bytes, bool userEffects)
{
    QString text = RecordFileText(bytes);
    MigrateProfileKeys(text, userEffects);
    return text;
}

template <class T> void RoundTrip(const QByteArray &bytes, bool userEffects)
{
    T rec{};
    bool read = false;
    FuzzNeverThrows([&] { read = Trec4Json<T>::J2Rec(ProfileText(bytes, userEffects), rec); });
    if (!read)
        return;
    const QByteArray written = Trec4Json<T>::Rec2J(rec).toUtf8();
    // A record's file holds a few hundred bytes whatever it was read from.
    FUZZ_CHECK(written.size() < MaxRecordFileBytes);
    T again{};
    FUZZ_CHECK(Trec4Json<T>::J2Rec(ProfileText(written, userEffects), again));
    FUZZ_CHECK(again == rec);
    FUZZ_CHECK(Trec4Json<T>::Rec2J(again).toUtf8() == written);
}

// Numbers at the edges of a record's fields: signed zeros, the least and greatest floats, integer
// bounds.
const char *const EdgeNumbers[] = {"0",   "-0",         "-0.0",  "1e-45", "-1e-45", "1e-46",
                                   "-1e-46", "3.40282346638529e+38", "3.5e38", "65535", "65536",
                                   "-1", "4294967295", "4294967296", "0.5", "1e309"};

} // namespace

// Structure-aware half of the mutations: one number of the file is replaced by an edge number; the
// other half are libFuzzer's byte mutations.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    return FuzzMutateText(data, size, maxSize, seed, [](std::string &text, FuzzPick &pick) {
        // A number: a run of digits, signs, points and exponents after a ':'.
        // Half the time only one written with a point or an exponent: a float field's, where the
        // signed zeros and the float range's ends matter.
        std::vector<std::pair<std::size_t, std::size_t>> numbers, floats;
        for (std::size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
            std::size_t from = at + 1;
            while (from < text.size() && text[from] == ' ')
                ++from;
            std::size_t end = from;
            while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) && text[end] != '\0')
                ++end;
            if (end == from)
                continue;
            numbers.emplace_back(from, end - from);
            if (text.find_first_of(".eE", from) < end)
                floats.emplace_back(from, end - from);
        }
        const auto &among = !floats.empty() && pick(2) ? floats : numbers;
        if (among.empty())
            return false;
        const auto [from, length] = among[pick(among.size())];
        text.replace(from, length, EdgeNumbers[pick(std::size(EdgeNumbers))]);
        return true;
    });
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    // The store does not read a larger file.
    if (qint64(size) > MaxRecordFileBytes)
        return -1;
    const QByteArray bytes = FuzzBytes(data, size);
    RoundTrip<TWheelBaseConfig>(bytes, false);
    RoundTrip<TDirectDriveConfig>(bytes, false);
    RoundTrip<TUserEffectConfig>(bytes, true);
    return 0;
}
