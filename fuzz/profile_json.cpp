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

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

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

} // namespace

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
