#pragma once

// One field table per record, shared by the JSON mapping (uBrimJson) and the wire encoding of
// device records (RecordWire below).
//
// A record is a plain, naturally aligned struct. Beside it, in the same namespace, one line lists
// its fields in declaration order (that order is also the byte order on the wire):
//
//     struct TVersionReport
//     {
//         std::uint8_t version = 0;
//         std::uint8_t major = 0;
//         ...
//     };
//     BRIM_RECORD(TVersionReport, BRIM_F(version), BRIM_F(major), BRIM_F(minor), BRIM_F(release))
//
// BRIM_F(member) uses the member's own name as the JSON key; BRIM_FN("Key", member) gives another.
// Field kinds: std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::int32_t, std::uint32_t,
// bool, float, double, QString, std::string, std::array<K, N>, std::vector<K> and nested records
// (any struct with its own BRIM_RECORD line), where K is again one of these kinds.
//
// The wire form is packed little-endian in table order: integers by their size, bool one byte,
// float and double as IEEE-754, a static array element by element, a nested record inline. Strings
// and dynamic arrays have no wire form (a compile error when a wire record contains one). A record
// whose wire layout has reserved bytes lists them as fields too (std::array<std::uint8_t, N>).
// Encoding never binds references to packed data: the struct is never the wire image itself.

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace brim {

template <class R, class M> struct TField
{
    std::string_view name;
    M R::*member;
};

template <class R, class M> constexpr TField<R, M> MakeField(std::string_view name, M R::*member)
{
    return {name, member};
}

// A record is any type with a field table found through BrimFields(const T *).
template <class T>
concept Record = requires(const T *p)
{
    BrimFields(p);
};

template <class T> constexpr auto FieldsOf()
{
    return BrimFields(static_cast<const T *>(nullptr));
}

template <class T> struct IsStdArray : std::false_type
{
};
template <class K, std::size_t N> struct IsStdArray<std::array<K, N>> : std::true_type
{
};

template <class T> struct IsStdVector : std::false_type
{
};
template <class K, class A> struct IsStdVector<std::vector<K, A>> : std::true_type
{
};

template <class T>
inline constexpr bool IsIntegerKind =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>;

template <class T> inline constexpr bool IsFloatKind = std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
inline constexpr bool IsStringKind = std::is_same_v<T, QString> || std::is_same_v<T, std::string>;

// Calls fn(name, value) for every field of rec, in table order.
template <class T, class Fn> void ForEachField(T &rec, Fn &&fn)
{
    using R = std::remove_const_t<T>;
    std::apply([&](const auto &...field) { (fn(field.name, rec.*(field.member)), ...); }, FieldsOf<R>());
}

// ---- wire encoding -------------------------------------------------------------------------

template <class T> constexpr std::size_t WireSizeOf();

namespace detail {

template <class T> constexpr std::size_t RecordWireSize()
{
    return std::apply(
        [](const auto &...field) {
            return (std::size_t{0} + ... +
                    WireSizeOf<std::remove_cvref_t<decltype(std::declval<T>().*(field.member))>>());
        },
        FieldsOf<T>());
}

} // namespace detail

template <class T> constexpr std::size_t WireSizeOf()
{
    if constexpr (std::is_same_v<T, bool>)
        return 1;
    else if constexpr (IsIntegerKind<T> || IsFloatKind<T>)
        return sizeof(T);
    else if constexpr (IsStdArray<T>::value)
        return std::tuple_size_v<T> * WireSizeOf<typename T::value_type>();
    else if constexpr (Record<T>)
        return detail::RecordWireSize<T>();
    else
        static_assert(sizeof(T) == 0, "this field kind has no wire form");
}

namespace detail {

template <class V> void PutWire(std::uint8_t *&out, const V &value)
{
    if constexpr (std::is_same_v<V, bool>) {
        *out++ = value ? 1 : 0;
    } else if constexpr (IsIntegerKind<V> || IsFloatKind<V>) {
        qToLittleEndian(value, out);
        out += sizeof(V);
    } else if constexpr (IsStdArray<V>::value) {
        for (const auto &element : value)
            PutWire(out, element);
    } else {
        ForEachField(value, [&](std::string_view, const auto &member) { PutWire(out, member); });
    }
}

template <class V> void GetWire(const std::uint8_t *&in, V &value)
{
    if constexpr (std::is_same_v<V, bool>) {
        value = *in++ != 0;
    } else if constexpr (IsIntegerKind<V> || IsFloatKind<V>) {
        value = qFromLittleEndian<V>(in);
        in += sizeof(V);
    } else if constexpr (IsStdArray<V>::value) {
        for (auto &element : value)
            GetWire(in, element);
    } else {
        ForEachField(value, [&](std::string_view, auto &member) { GetWire(in, member); });
    }
}

} // namespace detail

// The packed little-endian image of a record, in field-table order.
template <class T> struct RecordWire
{
    static constexpr std::size_t Size = WireSizeOf<T>();

    static QByteArray Encode(const T &rec)
    {
        QByteArray bytes(static_cast<qsizetype>(Size), '\0');
        auto *out = reinterpret_cast<std::uint8_t *>(bytes.data());
        detail::PutWire(out, rec);
        return bytes;
    }

    // Fills rec from the first Size bytes; false (rec untouched) when fewer bytes are given.
    static bool Decode(const void *data, std::size_t length, T &rec)
    {
        if (data == nullptr || length < Size)
            return false;
        T tmp = rec;
        const auto *in = static_cast<const std::uint8_t *>(data);
        detail::GetWire(in, tmp);
        rec = tmp;
        return true;
    }

    static bool Decode(const QByteArray &bytes, T &rec)
    {
        return Decode(bytes.constData(), static_cast<std::size_t>(bytes.size()), rec);
    }
};

} // namespace brim

#define BRIM_F(member) ::brim::MakeField(#member, &BrimRecord_::member)
#define BRIM_FN(key, member) ::brim::MakeField(key, &BrimRecord_::member)
// Declares the field table of Rec; place it in Rec's namespace, right after the struct.
#define BRIM_RECORD(Rec, ...)                                                                                \
    [[maybe_unused]] constexpr auto BrimFields(const Rec *)                                                  \
    {                                                                                                        \
        using BrimRecord_ [[maybe_unused]] = Rec;                                                            \
        return std::make_tuple(__VA_ARGS__);                                                                 \
    }
