/*
 * Computes the response curves shown on the pedal and handbrake charts and converts them to and
 * from the shaping record that is uploaded. BuiltInCurve gives chart points for a preset index,
 * and CurveToConfig clamps and truncates them into the record's travel words. ConfigToCurve turns
 * a replied record back into points. The six atomics defined here carry the buffering and
 * initialisation values to the preferences dialog.
 */
#include "Devices/uShaping.h"

#include "Foundation/uUtils.h"

#include <algorithm>
#include <cmath>
#include <numbers>

std::atomic<std::uint16_t> PedalRBufCount{0};
std::atomic<std::uint16_t> PedalInitAxisMin{0};
std::atomic<std::uint16_t> PedalInitAxisMax{0};
std::atomic<std::uint16_t> HandbrakeRBufCount{0};
std::atomic<std::uint16_t> HandbrakeInitAxisMin{0};
std::atomic<std::uint16_t> HandbrakeInitAxisMax{0};

namespace {

// Converts degrees to radians and takes the sine in long double, so sin(-90°) is -1.
long double SinDeg(std::int64_t degrees)
{
    return sinl(static_cast<long double>(degrees) * std::numbers::pi_v<long double> / 180.0L);
}

// Maps every value onto 0..yMax by the smallest and largest of them.
TCurvePoints Normalised(const std::vector<double> &v, int yMax)
{
    // The smallest value maps to 0 and the largest to yMax, so only the shape of the series is
    // kept.
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    TCurvePoints out;
    out.reserve(v.size());
    for (double x : v)
        out.push_back(static_cast<double>(MapRange(x, *lo, *hi, 0, yMax)));
    return out;
}

} // namespace

const std::array<QString, ShapingPreset::FirstUser> &BuiltInPresetNames()
{
    static const std::array<QString, ShapingPreset::FirstUser> names = {
        QStringLiteral("Select Preset"), QStringLiteral("Linear"),        QStringLiteral("Sine 1"),
        QStringLiteral("Exponential 1"), QStringLiteral("Exponential 2"), QStringLiteral("Sine 2")};
    return names;
}

TCurvePoints BuiltInCurve(int index, int yMax, int n)
{
    // Fewer than two points would leave no interval for the step to divide into.
    if (n < 2)
        return {};
    // The step is a 32-bit float (3276.75 for 65535 over 20 intervals).
    const float step = static_cast<float>(static_cast<double>(yMax) / (n - 1));
    const long double stepL = step;
    TCurvePoints out;
    switch (index) {
    case ShapingPreset::Linear:
        // The last point is set to yMax itself rather than computed from the step.
        for (int i = 0; i < n - 1; ++i)
            out.push_back(static_cast<double>(i * stepL));
        out.push_back(yMax);
        break;
    case ShapingPreset::Sine1:
        // Index 0 falls at -90 degrees, where the sine is -1, the low end of the -1..1 input, so
        // the curve starts at 0.
        for (int i = 0; i < n; ++i)
            out.push_back(
                static_cast<double>(MapRange(SinDeg(MapRangeInt(i, 0, n - 1, -90, 180)), -1, 1, 0, yMax)));
        break;
    case ShapingPreset::Exponential1: {
        std::vector<double> v;
        for (int i = 0; i < n; ++i)
            v.push_back(static_cast<double>(powl(1.1622L, i) * stepL));
        out = Normalised(v, yMax);
        break;
    }
    case ShapingPreset::Exponential2: {
        std::vector<double> v;
        for (int i = 0; i < n; ++i) {
            // Twice the linear ramp minus an exponential gives a curve that rises and then bends
            // down, before normalising onto 0..yMax.
            const double linear = static_cast<double>(2 * (i * stepL));
            const double power = static_cast<double>(powl(1.165L, i) * stepL);
            v.push_back(linear - power);
        }
        out = Normalised(v, yMax);
        break;
    }
    case ShapingPreset::Sine2:
        // Both ends fall at 0 and 180 degrees, where the sine is 0, so they map to 0. Points near
        // 90 degrees approach yMax.
        for (int i = 0; i < n; ++i)
            out.push_back(
                static_cast<double>(MapRange(SinDeg(MapRangeInt(i, 0, n - 1, 0, 180)), 0, 1, 0, yMax)));
        break;
    // Index None and any unknown index return an empty curve.
    default:
        break;
    }
    return out;
}

QString PedalAxisName(int axis)
{
    switch (axis) {
    case 1:
        return QStringLiteral("rx");
    case 2:
        return QStringLiteral("ry");
    case 3:
        return QStringLiteral("rz");
    case 4:
        return QStringLiteral("z");
    default:
        return {};
    }
}

QString PedalPresetId(int axis)
{
    const QString key = PedalAxisName(axis);
    return key.isEmpty() ? QString() : QStringLiteral("pedal-") + key;
}

QString PedalPresetSection(int axis)
{
    const QString key = PedalAxisName(axis);
    return key.isEmpty() ? QString() : QStringLiteral("PPresets") + key.toUpper();
}

void MigratePresetKeys(QString &text)
{
    // Only the first occurrence of each key is replaced, so the same text can hold other matches
    // untouched.
    const auto replaceFirst = [&text](const QString &from, const QString &to) {
        const qsizetype at = text.indexOf(from);
        if (at >= 0)
            text.replace(at, from.size(), to);
    };
    replaceFirst(QStringLiteral("RXMin"), QStringLiteral("AxisMin"));
    replaceFirst(QStringLiteral("RXMax"), QStringLiteral("AxisMax"));
    // The key is matched with its quotes. The two new fields are put in front of it, ending with a
    // comma so the object stays well formed.
    replaceFirst(QStringLiteral("\"TravelRanges\""),
                 QStringLiteral(" \"InitAxisMin\": 32767,\"InitAxisMax\": 32767,\"TravelRanges\""));
}

std::uint16_t CurveWord(double y)
{
    if (!(y > 0)) // also NaN
        return 0;
    if (y >= ShapingYMax)
        return ShapingYMax;
    // Truncates toward zero, so 3276.75 becomes 3276.
    return static_cast<std::uint16_t>(y);
}

TShapingConfig CurveToConfig(const TCurvePoints &points)
{
    TShapingConfig rec;
    // With fewer than 21 points the remaining travel words stay 0, and any points beyond 21 are
    // ignored.
    const std::size_t n = std::min<std::size_t>(points.size(), ShapingPoints);
    for (std::size_t i = 0; i < n; ++i)
        rec.TravelRanges[i] = CurveWord(points[i]);
    return rec;
}

TCurvePoints ConfigToCurve(const TShapingConfig &config)
{
    return TCurvePoints(config.TravelRanges.begin(), config.TravelRanges.end());
}

TCommand<TShapingConfig> BuildShapingUpload(const TShapingConfig &config, std::uint8_t profile,
                                            std::uint8_t obj)
{
    return BuildWrite(profile, 0x00, obj, config);
}
