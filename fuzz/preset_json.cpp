// A user preset's file (presets/<id>/<n>/<id>.json), read as a preset is loaded: decoded, old keys
// fixed up, mapped into the shaping record, and its curve taken. The curve is saved as a preset is
// saved; that file loads as the same curve and saves again byte for byte.
// Owns: Source/Foundation/uBrimJson.cpp
// Owns: Source/Devices/uShaping.cpp MigratePresetKeys CurveToConfig ConfigToCurve
#include "Devices/uShaping.h"
#include "Foundation/uBrimJson.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

std::optional<TCurvePoints> LoadCurve(const QByteArray &bytes)
{
    QString text = RecordFileText(bytes);
    MigratePresetKeys(text);
    TShapingConfig rec;
    if (!Trec4Json<TShapingConfig>::J2Rec(text, rec))
        return std::nullopt;
    return ConfigToCurve(rec);
}

QByteArray SavedFile(const TCurvePoints &points)
{
    return Trec4Json<TShapingConfig>::Rec2J(CurveToConfig(points)).toUtf8();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    // A preset is not read when larger.
    if (qint64(size) > MaxRecordFileBytes)
        return -1;
    std::optional<TCurvePoints> curve;
    FuzzNeverThrows([&] { curve = LoadCurve(FuzzBytes(data, size)); });
    if (!curve)
        return 0;
    FUZZ_CHECK(curve->size() == std::size_t(ShapingPoints));
    const QByteArray written = SavedFile(*curve);
    FUZZ_CHECK(written.size() < MaxRecordFileBytes);
    const std::optional<TCurvePoints> again = LoadCurve(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *curve);
    FUZZ_CHECK(SavedFile(*again) == written);
    return 0;
}
