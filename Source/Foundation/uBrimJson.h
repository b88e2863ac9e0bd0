#pragma once

// Record <-> JSON text through the record's field table (see uRecordFields.h).
//
// Trec4Json<T>::Rec2J writes the text that profiles, presets and log lines carry:
//  - members in descending order of an unsigned 32-bit key hash (h = h * 129 + unit + 0x9E370001 over
//    the key's UTF-16 units), not in declaration order; readers accept any order;
//  - CR LF line breaks, one blank of indent per nesting level, `"key": value` with the comma at the
//    end of the line, the closing brace at the parent's indent, no final line break;
//  - an array is "[", a line break, the next level's indent, the elements joined by "," and "]";
//    "{}" and "[]" when empty;
//  - strings escape " \ / b t n f r, other units below 32 and 128..255 as \u00xx, from 256 on as
//    \uxxxx (lower-case hex), so the text is pure ASCII;
//  - float and double as a double with 15 significant digits and "." whatever the locale (the
//    shortest exact form where 15 digits would round past the double range); a NaN or infinity is
//    written as 0 and logged, so the file stays loadable;
//  - std::uint32_t as unsigned (0..4294967295); read back the same way, or from its signed form
//    (-2147483648..-1 as the same 32-bit pattern).
//
// Trec4Json<T>::J2Rec fills a record from text, all or nothing: false (record untouched) when the
// text does not parse, is not an object, or any field cannot be filled; else the record is replaced
// whole. Keys are case-sensitive, extra members are ignored. Per kind:
//  - integers: a JSON integer, true/false (1/0) or a string holding one of them, inside the field's
//    range (never wrapped); missing, null, a fraction or anything else fails;
//  - bool: true/false, an integer (non-zero is true) or a string holding one of them;
//  - float, double: any finite number or numeric string inside the type's range, or past its end by
//    no more than the writer's rounding (read as the end value);
//  - strings: missing or null give ""; an object or array fails; other values give their text;
//  - std::array: an array of exactly N convertible elements; std::vector: missing or null give an
//    empty vector, at most MaxArrayEntries entries; nested records: an object by the same rules.
// Text longer than MaxTextBytes is refused before parsing (the plug-in store list is outside input).

#include "Foundation/uRecordFields.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace brim::json {

inline constexpr std::size_t MaxTextBytes = 1024 * 1024;
inline constexpr std::size_t MaxArrayEntries = 65536;

std::uint32_t KeyHash(QStringView key);
std::uint32_t KeyHash(std::string_view utf8Key);
void AppendEscaped(std::string &out, QStringView text);
// The writer's number form; a NaN or infinity gives "0" and a log line naming `key`.
std::string FormatFloat(double value, std::string_view key = {});

struct Member
{
    std::uint32_t hash;
    std::string key;
    std::string text;
};
// Writes an object whose members are already rendered, opening brace at nesting `level`.
void WriteObject(std::string &out, std::vector<Member> &members, int level);
void AppendIndent(std::string &out, int level);

using Json = nlohmann::json;

// `j` is null when the member is missing.
bool ReadInteger(const Json *j, std::int64_t min, std::int64_t max, std::int64_t &out);
bool ReadBool(const Json *j, bool &out);
bool ReadFloat(const Json *j, double minAbsMax, double &out);
bool ReadString(const Json *j, QString &out);

template <class V> void WriteValue(std::string &out, const V &value, int level, std::string_view key);

template <class R> void WriteRecord(std::string &out, const R &rec, int level)
{
    std::vector<Member> members;
    ForEachField(rec, [&](std::string_view name, const auto &member) {
        Member m{KeyHash(name), std::string(name), {}};
        WriteValue(m.text, member, level + 1, name);
        members.push_back(std::move(m));
    });
    WriteObject(out, members, level);
}

template <class V> void WriteValue(std::string &out, const V &value, int level, std::string_view key)
{
    if constexpr (std::is_same_v<V, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (IsIntegerKind<V>) {
        out += std::to_string(value);
    } else if constexpr (IsFloatKind<V>) {
        out += FormatFloat(static_cast<double>(value), key);
    } else if constexpr (std::is_same_v<V, QString>) {
        AppendEscaped(out, value);
    } else if constexpr (std::is_same_v<V, std::string>) {
        AppendEscaped(out, QString::fromStdString(value));
    } else if constexpr (IsStdArray<V>::value || IsStdVector<V>::value) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[\r\n";
        AppendIndent(out, level + 1);
        bool first = true;
        for (const auto &element : value) {
            if (!first)
                out += ',';
            first = false;
            WriteValue(out, element, level + 1, key);
        }
        out += ']';
    } else {
        static_assert(Record<V>, "field kind not supported by the JSON mapping");
        WriteRecord(out, value, level);
    }
}

template <class V> bool ReadValue(const Json *j, V &value);

template <class R> bool ReadRecord(const Json *j, R &rec)
{
    if (j == nullptr || !j->is_object())
        return false;
    bool ok = true;
    ForEachField(rec, [&](std::string_view name, auto &member) {
        if (!ok)
            return;
        const auto it = j->find(name);
        ok = ReadValue(it == j->end() ? nullptr : &*it, member);
    });
    return ok;
}

template <class V> bool ReadValue(const Json *j, V &value)
{
    if constexpr (std::is_same_v<V, bool>) {
        return ReadBool(j, value);
    } else if constexpr (IsIntegerKind<V>) {
        // A 32-bit unsigned field also takes its signed form (-1 is 4294967295), as files hold it.
        constexpr std::int64_t min = std::is_same_v<V, std::uint32_t>
                                         ? std::int64_t(std::numeric_limits<std::int32_t>::min())
                                         : std::int64_t(std::numeric_limits<V>::min());
        std::int64_t v = 0;
        if (!ReadInteger(j, min, std::numeric_limits<V>::max(), v))
            return false;
        value = static_cast<V>(v);
        return true;
    } else if constexpr (IsFloatKind<V>) {
        double v = 0;
        if (!ReadFloat(j, static_cast<double>(std::numeric_limits<V>::max()), v))
            return false;
        value = static_cast<V>(v);
        return true;
    } else if constexpr (std::is_same_v<V, QString>) {
        return ReadString(j, value);
    } else if constexpr (std::is_same_v<V, std::string>) {
        QString text;
        if (!ReadString(j, text))
            return false;
        value = text.toStdString();
        return true;
    } else if constexpr (IsStdArray<V>::value) {
        if (j == nullptr || !j->is_array() || j->size() != value.size())
            return false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!ReadValue(&(*j)[i], value[i]))
                return false;
        }
        return true;
    } else if constexpr (IsStdVector<V>::value) {
        if (j == nullptr || j->is_null()) {
            value.clear();
            return true;
        }
        if (!j->is_array() || j->size() > MaxArrayEntries)
            return false;
        V items(j->size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!ReadValue(&(*j)[i], items[i]))
                return false;
        }
        value = std::move(items);
        return true;
    } else {
        static_assert(Record<V>, "field kind not supported by the JSON mapping");
        return ReadRecord(j, value);
    }
}

// Parses leniently (comments allowed); a discarded value when the text is no JSON or too long.
Json Parse(std::string_view text);

} // namespace brim::json

template <class T> class Trec4Json
{
public:
    static QString Rec2J(const T &a)
    {
        std::string out;
        brim::json::WriteRecord(out, a, 0);
        return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
    }

    static bool J2Rec(std::string_view a, T &c)
    {
        try {
            const brim::json::Json root = brim::json::Parse(a);
            if (root.is_discarded())
                return false;
            T tmp = c;
            if (!brim::json::ReadRecord(&root, tmp))
                return false;
            c = std::move(tmp);
            return true;
        } catch (const std::exception &) {
            return false; // the text cannot fill the record; callers decide what to tell
        }
    }

    static bool J2Rec(const char *a, T &c) { return J2Rec(std::string_view(a), c); }
    static bool J2Rec(const std::string &a, T &c) { return J2Rec(std::string_view(a), c); }
    static bool J2Rec(const QByteArray &a, T &c)
    {
        return J2Rec(std::string_view(a.constData(), a.size()), c);
    }
    static bool J2Rec(const QString &a, T &c) { return J2Rec(a.toUtf8(), c); }
};

// Record files (profiles, presets) hold a few hundred bytes; a larger one is no record and is not
// read at all, so a stray huge file cannot stall the GUI thread.
inline constexpr qint64 MaxRecordFileBytes = 64 * 1024;
// A record file's text, decoded by its byte-order mark (UTF-8 otherwise) as strictly as the settings
// file (BrimIni::DecodeTextStrict). A null text when the file cannot be read or is larger than
// MaxRecordFileBytes (why gets the reason); an empty file, or one that does not decode, gives "".
QString ReadRecordFileText(const QString &path, QString *why = nullptr);
// The text of a record file's bytes, as ReadRecordFileText decodes them: "" (not null) when they do
// not decode.
QString RecordFileText(const QByteArray &bytes, QString *why = nullptr);
