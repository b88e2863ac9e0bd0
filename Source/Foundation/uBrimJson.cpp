/*
 * Holds the JSON side of the record files: it escapes text into pure-ASCII JSON strings, prints
 * doubles with 15 significant digits whatever the locale, and writes objects whose members are
 * ordered by key hash. It also reads values loosely, taking integers, bools, floats and strings
 * from any fitting JSON kind with range checks. Parse caps the text size and skips comments.
 * Record files are decoded as strictly as DecodeTextStrict requires before they reach Parse.
 */
#include "Foundation/uBrimJson.h"

#include "Foundation/uBrimIni.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"

#include <charconv>
#include <cstdio>

namespace brim::json {

std::uint32_t KeyHash(QStringView key)
{
    std::uint32_t hash = 0;
    for (const QChar unit : key)
        hash = hash * 129u + unit.unicode() + 0x9E370001u;
    return hash;
}

std::uint32_t KeyHash(std::string_view utf8Key)
{
    // Converting to UTF-16 first gives a UTF-8 key the same hash as the QStringView overload gives
    // the same text.
    return KeyHash(QString::fromUtf8(utf8Key.data(), static_cast<qsizetype>(utf8Key.size())));
}

void AppendEscaped(std::string &out, QStringView text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        switch (u) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'/':
            out += "\\/";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\t':
            out += "\\t";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\f':
            out += "\\f";
            break;
        case u'\r':
            out += "\\r";
            break;
        default:
            if (u >= 32 && u < 128) {
                out += static_cast<char>(u);
            } else {
                out += "\\u";
                out += hex[(u >> 12) & 0xF];
                out += hex[(u >> 8) & 0xF];
                out += hex[(u >> 4) & 0xF];
                out += hex[u & 0xF];
            }
        }
    }
    out += '"';
}

std::string FormatFloat(double value, std::string_view key)
{
    // key is used only to name the field in this warning.
    if (!std::isfinite(value)) {
        LogMsg(LogLevel::Warn,
               QStringLiteral("Rec2J: field \"%1\" holds no finite number; written as 0")
                   .arg(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))),
               false);
        return "0";
    }
    // "-0" would read back as the integer 0, and the next write would differ from this one.
    if (value == 0)
        return "0";
    // Same digits as "%.15g", independent of the locale.
    char buf[64];
    // Precision 15 in general format picks fixed or exponent form as %g does; 0.1 gives "0.1" and
    // 1e20 gives "1e+20".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    double back = 0;
    if (std::from_chars(buf, res.ptr, back).ec == std::errc::result_out_of_range) {
        // Near the double range's end 15 digits round past it and no reader takes the text
        // back: the shortest exact form instead.
        res = std::to_chars(buf, buf + sizeof buf, value);
    }
    return std::string(buf, res.ptr);
}

void AppendIndent(std::string &out, int level)
{
    out.append(static_cast<std::size_t>(std::max(level, 0)), ' ');
}

void WriteObject(std::string &out, std::vector<Member> &members, int level)
{
    if (members.empty()) {
        out += "{}";
        return;
    }
    // Sorts the caller's vector in place, by hash from high to low. Members with equal hashes keep
    // the order they came in, so the output is stable from one run to the next.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member &a, const Member &b) { return a.hash > b.hash; });
    out += "{\r\n";
    bool first = true;
    for (const Member &m : members) {
        if (!first)
            out += ",\r\n";
        first = false;
        AppendIndent(out, level + 1);
        AppendEscaped(out, QString::fromUtf8(m.key.data(), static_cast<qsizetype>(m.key.size())));
        out += ": ";
        // m.text is already JSON and goes in verbatim. Each member sits on its own line, indented
        // one space deeper than the braces.
        out += m.text;
    }
    out += "\r\n";
    AppendIndent(out, level);
    out += '}';
}

namespace {

bool ParseIntText(const std::string &text, std::int64_t &out)
{
    if (text == "true" || text == "True" || text == "TRUE") {
        out = 1;
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        out = 0;
        return true;
    }
    const char *end = text.data() + text.size();
    // from_chars takes no leading '+' or blanks, and the whole text must be consumed: "12" is
    // accepted, while "12x", " 12" and "" are not.
    const auto res = std::from_chars(text.data(), end, out);
    return res.ec == std::errc() && res.ptr == end && !text.empty();
}

} // namespace

bool ReadInteger(const Json *j, std::int64_t min, std::int64_t max, std::int64_t &out)
{
    if (j == nullptr)
        return false;
    std::int64_t v = 0;
    // Floats match none of these branches and are refused, so 1.0 is no integer here. On any
    // failure, out keeps its old value.
    if (j->is_number_unsigned()) {
        const std::uint64_t u = j->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        v = static_cast<std::int64_t>(u);
    } else if (j->is_number_integer()) {
        v = j->get<std::int64_t>();
    } else if (j->is_boolean()) {
        v = j->get<bool>() ? 1 : 0;
    } else if (j->is_string()) {
        if (!ParseIntText(j->get_ref<const std::string &>(), v))
            return false;
    } else {
        return false;
    }
    if (v < min || v > max)
        return false;
    out = v;
    return true;
}

bool ReadBool(const Json *j, bool &out)
{
    std::int64_t v = 0;
    // Floats are refused before ReadInteger sees them. Any integer or integer string that is not
    // zero reads as true, so "2" is true and "0" is false.
    if (j == nullptr || j->is_number_float())
        return false;
    if (!ReadInteger(j, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                     v)) {
        // An unsigned number beyond int64 is still non-zero.
        if (j->is_number_unsigned()) {
            out = true;
            return true;
        }
        return false;
    }
    out = v != 0;
    return true;
}

bool ReadFloat(const Json *j, double maxAbs, double &out)
{
    if (j == nullptr)
        return false;
    double v = 0;
    if (j->is_number()) {
        v = j->get<double>();
    } else if (j->is_string()) {
        // Strings use the same locale-free parse as the writer, and the whole text must be a
        // number: "1.5" is read, "1,5" is not.
        const std::string &text = j->get_ref<const std::string &>();
        const char *end = text.data() + text.size();
        const auto res = std::from_chars(text.data(), end, v);
        if (text.empty() || res.ec != std::errc() || res.ptr != end)
            return false;
    } else {
        return false;
    }
    if (!std::isfinite(v))
        return false;
    if (std::fabs(v) > maxAbs) {
        // The writer's 15 digits round the range's end up past it (FLT_MAX is written
        // 3.40282346638529e+38): within that rounding the text still means the end value.
        const std::string written = FormatFloat(maxAbs);
        double limit = 0;
        std::from_chars(written.data(), written.data() + written.size(), limit);
        if (std::fabs(v) > limit)
            return false;
        // Clamps a value that lies just past the end of the range onto the end itself, keeping its
        // sign.
        v = std::copysign(maxAbs, v);
    }
    out = v;
    return true;
}

bool ReadString(const Json *j, QString &out)
{
    // A missing or null value reads as an empty string and counts as success.
    if (j == nullptr || j->is_null()) {
        out.clear();
        return true;
    }
    if (j->is_string()) {
        const std::string &text = j->get_ref<const std::string &>();
        out = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    } else if (j->is_boolean()) {
        out = j->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    } else if (j->is_number_unsigned()) {
        out = QString::number(j->get<std::uint64_t>());
    } else if (j->is_number_integer()) {
        out = QString::number(j->get<std::int64_t>());
    } else if (j->is_number_float()) {
        out = QString::fromStdString(FormatFloat(j->get<double>()));
    } else {
        // Arrays and objects have no text form and fail.
        return false;
    }
    return true;
}

Json Parse(std::string_view text)
{
    // Over-long text is refused without being parsed, in the same discarded form that a syntax
    // error yields.
    if (text.size() > MaxTextBytes)
        return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions*/ false,
                       /*ignore_comments*/ true);
}

} // namespace brim::json

QString ReadRecordFileText(const QString &path, QString *why)
{
    QByteArray bytes;
    // A non-empty message means the read failed.
    const QString failure = ReadFileCapped(path, MaxRecordFileBytes, bytes);
    if (!failure.isEmpty()) {
        if (why)
            *why = failure;
        // A read failure returns a null QString, while a decode failure below returns an empty
        // non-null one, so a caller can tell the two apart with isNull.
        return {};
    }
    return RecordFileText(bytes, why);
}

QString RecordFileText(const QByteArray &bytes, QString *why)
{
    // As strictly as the settings file: text that does not decode (a lone or encoded surrogate,
    // NUL bytes) is refused, not patched up into a record that loads.
    std::optional<QString> text = BrimIni::DecodeTextStrict(bytes, why);
    // An empty file may decode to a null string; mapping it to "" treats it like refused text.
    if (!text || text->isNull())
        return QStringLiteral(""); // read, and then fails to parse
    return *text;
}
