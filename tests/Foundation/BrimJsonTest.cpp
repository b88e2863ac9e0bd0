/*
 * Tests the serializers built from BRIM_RECORD field tables. Trec4Json::Rec2J writes a record as
 * JSON text with CRLF line ends and one-space indents per level. J2Rec reads such text back into a
 * record and reports success. RecordWire packs the same tables into little-endian bytes. Golden
 * strings fix the exact output, including key order by KeyHash, string escapes and float text.
 * Reader tables fix which values each field kind accepts and which it rejects, and that a rejected
 * read leaves the record as it was. Round-trip tests check that the reader takes back whatever the
 * writer emits.
 */
#include "Foundation/uBrimJson.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace {

struct TVersionReport
{
    std::uint8_t version = 0;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t release = 0;
};
// The field table lists the members the serializers see; the wire encoding follows its order, as
// the RecordWire test shows.
BRIM_RECORD(TVersionReport, BRIM_F(version), BRIM_F(major), BRIM_F(minor), BRIM_F(release))

struct TCal
{
    std::uint16_t a = 0;
    std::int16_t b = 0;
};
BRIM_RECORD(TCal, BRIM_F(a), BRIM_F(b))

struct TShaping
{
    TCal CalRpt;
    // These are 21 two-byte entries, hence 42 bytes on the wire and a Size of 4 + 42 below.
    std::array<std::uint16_t, 21> TravelRanges{};
};
BRIM_RECORD(TShaping, BRIM_F(CalRpt), BRIM_F(TravelRanges))

struct TEmpty
{
};
BRIM_RECORD(TEmpty)

// One field of every kind.
struct TAll
{
    std::uint8_t u8 = 0;
    std::int8_t i8 = 0;
    std::uint16_t u16 = 0;
    std::int16_t i16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    bool flag = false;
    float f = 0;
    double d = 0;
    QString text;
    std::string utf8;
    std::array<std::int8_t, 3> fixed{};
    std::vector<TCal> list;
    TCal nested;
    // The list is compared only by length; its contents are checked separately through
    // b.list[1].b.
    bool operator==(const TAll &o) const
    {
        return u8 == o.u8 && i8 == o.i8 && u16 == o.u16 && i16 == o.i16 && i32 == o.i32 && u32 == o.u32 &&
               flag == o.flag && f == o.f && d == o.d && text == o.text && utf8 == o.utf8 &&
               fixed == o.fixed && list.size() == o.list.size() && nested.a == o.nested.a &&
               nested.b == o.nested.b;
    }
};
BRIM_RECORD(TAll, BRIM_F(u8), BRIM_F(i8), BRIM_F(u16), BRIM_F(i16), BRIM_F(i32), BRIM_F(u32), BRIM_F(flag),
            BRIM_F(f), BRIM_F(d), BRIM_F(text), BRIM_F(utf8), BRIM_F(fixed), BRIM_F(list), BRIM_F(nested))

struct TForce
{
    // The default of 7 lets the reader tests tell whether a failed read changed the field.
    std::uint16_t MaxForce = 7;
};
BRIM_RECORD(TForce, BRIM_F(MaxForce))

struct TFlags
{
    bool On = false;
    float Gain = 0;
    QString Name;
    std::array<std::uint8_t, 2> Pair{};
    // Count is a 32-bit unsigned field, tested over its full range and in its signed form.
    std::uint32_t Count = 0;
};
BRIM_RECORD(TFlags, BRIM_F(On), BRIM_F(Gain), BRIM_F(Name), BRIM_F(Pair), BRIM_F(Count))

struct TMeta
{
    QString name;
};
BRIM_RECORD(TMeta, BRIM_F(name))
struct TMetas
{
    std::vector<TMeta> plugins;
};
BRIM_RECORD(TMetas, BRIM_F(plugins))

} // namespace

// Keys follow descending KeyHash rather than declaration order: minor (0xcf65642a) comes before
// major (0xce5e541e), then version (0x69e0dd0d), then release (0x3afc29e8).
TEST(BrimJson, FlatRecordGoldenInHashOrder)
{
    const TVersionReport r{4, 2, 1, 5};
    EXPECT_EQ(Trec4Json<TVersionReport>::Rec2J(r).toStdString(),
              "{\r\n \"minor\": 1,\r\n \"major\": 2,\r\n \"version\": 4,\r\n \"release\": 5\r\n}");
}

TEST(BrimJson, NestedRecordAndArrayGolden)
{
    TShaping s;
    // 65535 is the top of the uint16 range, and -2 checks that the signed field is written with
    // its sign.
    s.CalRpt = {65535, -2};
    // The values run 0, 5, up to 100; a plain array is written on one line after "[", unlike an
    // object.
    for (std::size_t i = 0; i < s.TravelRanges.size(); ++i)
        s.TravelRanges[i] = static_cast<std::uint16_t>(i * 5);
    // CalRpt 0x47101f4c > TravelRanges 0x28f2ad5a; a 0x9e370062 < b 0x9e370063.
    EXPECT_EQ(Trec4Json<TShaping>::Rec2J(s).toStdString(),
              "{\r\n \"CalRpt\": {\r\n  \"b\": -2,\r\n  \"a\": 65535\r\n },\r\n \"TravelRanges\": [\r\n  "
              "0,5,10,15,20,25,30,35,40,45,50,55,60,65,70,75,80,85,90,95,100]\r\n}");
}

TEST(BrimJson, EmptyObjectArrayAndArrayOfRecords)
{
    // A record with no fields writes as "{}" with no line break, while an empty array field writes
    // as "[]" inside a normal object.
    EXPECT_EQ(Trec4Json<TEmpty>::Rec2J({}).toStdString(), "{}");
    TMetas m;
    EXPECT_EQ(Trec4Json<TMetas>::Rec2J(m).toStdString(), "{\r\n \"plugins\": []\r\n}");
    // Records inside an array open one level deeper, and they are joined by "},{" with no line
    // break between them.
    m.plugins = {{"a"}, {"b"}};
    EXPECT_EQ(
        Trec4Json<TMetas>::Rec2J(m).toStdString(),
        "{\r\n \"plugins\": [\r\n  {\r\n   \"name\": \"a\"\r\n  },{\r\n   \"name\": \"b\"\r\n  }]\r\n}");
}

// The empty key hashes to 0; these values also fix the key order in the golden strings above.
TEST(BrimJson, KeyHashTable)
{
    const struct
    {
        const char *key;
        std::uint32_t hash;
    } cases[] = {{"", 0},
                 {"a", 0x9e370062},
                 {"minor", 0xcf65642a},
                 {"major", 0xce5e541e},
                 {"version", 0x69e0dd0d},
                 {"release", 0x3afc29e8},
                 {"MaxForce", 0xcbd0039d}};
    for (const auto &c : cases)
        EXPECT_EQ(brim::json::KeyHash(std::string_view(c.key)), c.hash) << c.key;
}

TEST(BrimJson, EscapeTable)
{
    const struct
    {
        QString in;
        const char *out;
    } cases[] = {
        {QStringLiteral("\"\\/"), R"("\"\\\/")"},
        {QString(QChar(8)) + QChar(9) + QChar(10) + QChar(12) + QChar(13), R"("\b\t\n\f\r")"},
        {QString(QChar(1)) + QChar(0x1f), R"("\u0001\u001f")"},
        {QString(QChar(0x7f)) + QStringLiteral(" ~"), "\"\x7f ~\""},
        {QString(QChar(0xe9)), R"("\u00e9")"},
        {QString(QChar(0x20ac)), R"("\u20ac")"},
        {QString::fromUtf8("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},
    };
    for (const auto &c : cases) {
        std::string out;
        brim::json::AppendEscaped(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(BrimJson, FloatTableIgnoresLocale)
{
    // setlocale returns null when it cannot answer, so the saved fallback becomes "C".
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    // A numeric locale with a comma as decimal separator must not turn the dot into a comma.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // may be missing; the form must not depend on it
    const struct
    {
        double in;
        // 0.1f widened to double shows 15 significant digits. Whole numbers drop the fraction, and
        // NaN and both infinities write as "0".
        const char *out;
    } cases[] = {{static_cast<double>(0.1f), "0.100000001490116"},
                 {1.0, "1"},
                 {-2.5, "-2.5"},
                 {300, "300"},
                 {0, "0"},
                 {std::numeric_limits<double>::quiet_NaN(), "0"},
                 {std::numeric_limits<double>::infinity(), "0"},
                 {-std::numeric_limits<double>::infinity(), "0"}};
    for (const auto &c : cases)
        EXPECT_EQ(brim::json::FormatFloat(c.in, "x"), c.out) << c.in;
    // Exponent forms must read back as the same double.
    for (double v : {1e20, 1.5e-7, -3.25e300}) {
        const std::string text = brim::json::FormatFloat(v);
        // The text is read by the library's own parser rather than by J2Rec.
        EXPECT_DOUBLE_EQ(brim::json::Json::parse(text).get<double>(), v) << text;
    }
    // Restoring the saved locale keeps later tests on the original number format.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(BrimJson, NonFiniteFloatKeepsTheRecordLoadable)
{
    TFlags f;
    f.Gain = std::numeric_limits<float>::infinity();
    TFlags back;
    // Infinity is written as 0, so the read succeeds and yields 0 rather than failing.
    ASSERT_TRUE(Trec4Json<TFlags>::J2Rec(Trec4Json<TFlags>::Rec2J(f), back));
    EXPECT_EQ(back.Gain, 0.0f);
}

TEST(BrimJson, IntegerFieldTable)
{
    // Failing rows keep the default 7: missing key, null, out of uint16 range, a fraction, a
    // negative number, a non-numeric string, an array, a value past 32 bits, and a key that
    // differs only in case. Numeric strings, booleans (read as 1 and 0) and unknown extra keys are
    // accepted.
    const struct
    {
        const char *text;
        bool ok;
        int value;
    } cases[] = {
        {R"({})", false, 7},
        {R"({"MaxForce": null})", false, 7},
        {R"({"MaxForce": 70000})", false, 7},
        {R"({"MaxForce": 65536})", false, 7},
        {R"({"MaxForce": 12.5})", false, 7},
        {R"({"MaxForce": -1})", false, 7},
        {R"({"MaxForce": "abc"})", false, 7},
        {R"({"MaxForce": [1]})", false, 7},
        {R"({"MaxForce": 4294967297})", false, 7},
        {R"({"maxforce": 300})", false, 7},
        {R"({"MaxForce": 65535})", true, 65535},
        {R"({"MaxForce": 0})", true, 0},
        {R"({"MaxForce": "300"})", true, 300},
        {R"({"MaxForce": true})", true, 1},
        {R"({"MaxForce": "false"})", true, 0},
        {R"({"extra": {"x": 1}, "MaxForce": 9})", true, 9},
    };
    for (const auto &c : cases) {
        TForce r;
        EXPECT_EQ(Trec4Json<TForce>::J2Rec(c.text, r), c.ok) << c.text;
        EXPECT_EQ(r.MaxForce, c.value) << c.text;
    }
}

TEST(BrimJson, CardinalTakesTheFullUnsignedRangeBothWays)
{
    TFlags f;
    f.Count = 4294967295u;
    // The maximum is written in unsigned form and reads back unchanged, while one more than it is
    // rejected.
    const QString text = Trec4Json<TFlags>::Rec2J(f);
    EXPECT_TRUE(text.contains(QStringLiteral("\"Count\": 4294967295")));
    TFlags back;
    ASSERT_TRUE(Trec4Json<TFlags>::J2Rec(text, back));
    EXPECT_EQ(back.Count, 4294967295u);
    EXPECT_FALSE(Trec4Json<TFlags>::J2Rec(R"({"On":true,"Gain":1,"Pair":[1,2],"Count":4294967296})", back));
}

// The signed form of a 32-bit unsigned field (as other writers store it) is the same bit pattern.
TEST(BrimJson, CardinalAcceptsItsSignedForm)
{
    const struct
    {
        const char *count;
        bool ok;
        // Values from -2147483648 to -1 keep their 32 bits: -1 gives 0xFFFFFFFF, -2147483648 gives
        // 0x80000000, and a quoted "-2" works too. -2147483649 is below the int32 range, so it
        // fails and leaves 7.
        std::uint32_t value;
    } cases[] = {{"-1", true, 0xFFFFFFFFu},
                 {"-2147483648", true, 0x80000000u},
                 {"\"-2\"", true, 0xFFFFFFFEu},
                 {"-2147483649", false, 7}};
    for (const auto &c : cases) {
        TFlags r;
        r.Count = 7;
        const std::string text = std::string(R"({"On":true,"Gain":1,"Pair":[1,2],"Count":)") + c.count + "}";
        EXPECT_EQ(Trec4Json<TFlags>::J2Rec(text, r), c.ok) << c.count;
        EXPECT_EQ(r.Count, c.value) << c.count;
    }
}

// A zero is written "0" whatever its sign: "-0" reads back as the integer 0, whose next write would
// then differ from the first (a profile file held "PeakGain": -0e-45).
TEST(BrimJson, NegativeZeroWritesTheSameTextTwice)
{
    EXPECT_EQ(brim::json::FormatFloat(-0.0), "0");
    TFlags read;
    ASSERT_TRUE(Trec4Json<TFlags>::J2Rec(R"({"On":true,"Gain":-0e-45,"Pair":[1,2],"Count":0})", read));
    const QString written = Trec4Json<TFlags>::Rec2J(read);
    TFlags back;
    ASSERT_TRUE(Trec4Json<TFlags>::J2Rec(written, back));
    // The second write is compared with the first, not with fixed text.
    EXPECT_EQ(Trec4Json<TFlags>::Rec2J(back), written);
}

// Whatever the writer produces, the reader takes back: the ends of the float and double ranges too.
TEST(BrimJson, RangeEndsRoundTrip)
{
    // The largest float in both signs, the smallest normal, the smallest subnormal and 0.1f must
    // all read back exactly.
    const float floats[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                            0.1f};
    for (float value : floats) {
        TAll rec;
        rec.f = value;
        TAll back;
        ASSERT_TRUE(Trec4Json<TAll>::J2Rec(Trec4Json<TAll>::Rec2J(rec), back)) << value;
        EXPECT_EQ(back.f, value);
    }
    const double doubles[] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::min(), 1e300};
    for (double value : doubles) {
        TAll rec;
        rec.d = value;
        TAll back;
        ASSERT_TRUE(Trec4Json<TAll>::J2Rec(Trec4Json<TAll>::Rec2J(rec), back)) << value;
        // Doubles need only agree to a relative 1e-14, because the writer keeps 15 significant
        // digits.
        EXPECT_NEAR(back.d / value, 1.0, 1e-14) << value;
    }
    TAll largest;
    largest.f = std::numeric_limits<float>::max();
    // The 15-digit form rounds float max slightly upward, yet it must read back (see the loop
    // above), so the reader's range check tolerates that rounding.
    EXPECT_TRUE(Trec4Json<TAll>::Rec2J(largest).contains(QStringLiteral("3.40282346638529e+38")));
    // Past the written precision is past the range.
    TFlags r;
    EXPECT_FALSE(Trec4Json<TFlags>::J2Rec(R"({"On":true,"Gain":3.4028235e38,"Pair":[1,2],"Count":0})", r));
}

TEST(BrimJson, OtherKindsTable)
{
    // Booleans take any integer and the strings "true" and "false", but not 1.5 or "x". Floats
    // take numeric strings but not booleans, "nan" or 1e300. Fixed arrays need exactly their
    // length, with each element in range (256 is too big for a byte). A Name given as an array or
    // an object fails.
    const struct
    {
        const char *text;
        bool ok;
    } cases[] = {
        {R"({"On": 2, "Gain": 1, "Pair": [1,2], "Count": 0})", true},
        {R"({"On": "true", "Gain": "2.5", "Pair": [1,2], "Count": 0})", true},
        {R"({"On": "x", "Gain": 1, "Pair": [1,2], "Count": 0})", false},
        {R"({"On": 1.5, "Gain": 1, "Pair": [1,2], "Count": 0})", false},
        {R"({"On": true, "Gain": true, "Pair": [1,2], "Count": 0})", false},
        {R"({"On": true, "Gain": "nan", "Pair": [1,2], "Count": 0})", false},
        {R"({"On": true, "Gain": 1e300, "Pair": [1,2], "Count": 0})", false},
        {R"({"On": true, "Gain": 1, "Pair": [1], "Count": 0})", false},
        {R"({"On": true, "Gain": 1, "Pair": [1,2,3], "Count": 0})", false},
        {R"({"On": true, "Gain": 1, "Pair": [1,256], "Count": 0})", false},
        {R"({"On": true, "Gain": 1, "Pair": [1,2], "Count": 0, "Name": []})", false},
        {R"({"On": true, "Gain": 1, "Pair": [1,2], "Count": 0, "Name": {}})", false},
    };
    for (const auto &c : cases) {
        TFlags r;
        r.Name = QStringLiteral("keep");
        EXPECT_EQ(Trec4Json<TFlags>::J2Rec(c.text, r), c.ok) << c.text;
        if (!c.ok) {
            // Name is absent or invalid in every failing row, so its keeping "keep" shows that a
            // failed read writes nothing back.
            EXPECT_EQ(r.Name, QStringLiteral("keep")) << c.text;
        }
    }
    TFlags r;
    ASSERT_TRUE(
        Trec4Json<TFlags>::J2Rec(R"({"On": 2, "Gain": "2.5", "Pair": [1,2], "Count": 0, "Name": 5})", r));
    EXPECT_TRUE(r.On);
    EXPECT_EQ(r.Gain, 2.5f);
    // A number given for a string field becomes its text, and null below clears the string.
    EXPECT_EQ(r.Name, QStringLiteral("5"));
    ASSERT_TRUE(
        Trec4Json<TFlags>::J2Rec(R"({"On": false, "Gain": 0, "Pair": [0,0], "Count": 0, "Name": null})", r));
    EXPECT_EQ(r.Name, QString());
}

TEST(BrimJson, DynamicArrayMissingGivesEmpty)
{
    TMetas m;
    m.plugins = {{"old"}};
    // A missing dynamic array clears the vector instead of keeping the old entries.
    ASSERT_TRUE(Trec4Json<TMetas>::J2Rec("{}", m));
    EXPECT_TRUE(m.plugins.empty());
    // A null name inside an element is accepted; an object in place of the array, or an element
    // that is not a record, fails.
    ASSERT_TRUE(Trec4Json<TMetas>::J2Rec(R"({"plugins": [{"name": "x/y"}, {"name": null}]})", m));
    ASSERT_EQ(m.plugins.size(), 2u);
    EXPECT_EQ(m.plugins[0].name, QStringLiteral("x/y"));
    EXPECT_FALSE(Trec4Json<TMetas>::J2Rec(R"({"plugins": {"name": "x"}})", m));
    EXPECT_FALSE(Trec4Json<TMetas>::J2Rec(R"({"plugins": [1]})", m));
}

TEST(BrimJson, GarbageLeavesTheRecordUntouched)
{
    // The text is longer than MaxTextBytes even though it is otherwise valid JSON, so it must be
    // refused for its size.
    const std::string tooLong = "{\"MaxForce\": 1" + std::string(brim::json::MaxTextBytes, ' ') + "}";
    for (const std::string &text : {std::string(), std::string("{"), std::string("[1]"), std::string("nul"),
                                    std::string("5"), std::string("{\"MaxForce\": 1} x"), tooLong}) {
        TForce r;
        EXPECT_FALSE(Trec4Json<TForce>::J2Rec(text, r)) << text.substr(0, 20);
        EXPECT_EQ(r.MaxForce, 7);
    }
    TForce r;
    // A comment before the object is skipped.
    EXPECT_TRUE(Trec4Json<TForce>::J2Rec("/* comment */ {\"MaxForce\": 3}", r));
    EXPECT_EQ(r.MaxForce, 3);
}

TEST(BrimJson, RoundTripOfEveryKind)
{
    TAll a;
    a.u8 = 255;
    a.i8 = -128;
    a.u16 = 65535;
    a.i16 = -32768;
    a.i32 = std::numeric_limits<std::int32_t>::min();
    // 3000000000 is above the int32 maximum, so the test shows the value is not read through a
    // signed 32-bit path.
    a.u32 = 3000000000u;
    a.flag = true;
    a.f = 0.1f;
    a.d = -1.25e-5; // the 15-digit form is exact only for doubles with at most 15 digits
    a.text = QString::fromUtf8("é \"/\\ \xF0\x9F\x98\x80\n");
    a.utf8 = "Zürich";
    a.fixed = {-1, 0, 1};
    a.list = {{1, -1}, {2, -2}};
    a.nested = {40000, -300};
    const QString text = Trec4Json<TAll>::Rec2J(a);
    // Everything above 0x7f is escaped, so every character of the output must be below 128.
    for (const QChar ch : text)
        ASSERT_LT(ch.unicode(), 128) << "writer output must be ASCII";
    TAll b;
    ASSERT_TRUE(Trec4Json<TAll>::J2Rec(text, b)) << text.toStdString();
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.f, 0.1f);
    EXPECT_EQ(b.list[1].b, -2);
}

TEST(RecordWire, PackedLittleEndianInTableOrder)
{
    // Fields are packed back to back in table order with no padding: two 2-byte fields make 4.
    static_assert(brim::RecordWire<TCal>::Size == 4);
    static_assert(brim::RecordWire<TShaping>::Size == 4 + 42);
    TCal c{0x1234, -2};
    // 0x1234 is stored low byte first as 34 12, and -2 as int16 is fe ff.
    EXPECT_EQ(brim::RecordWire<TCal>::Encode(c), QByteArray::fromHex("3412feff"));
    TCal d;
    // Three bytes are too few for four, so decoding fails and d keeps its zero value.
    EXPECT_FALSE(brim::RecordWire<TCal>::Decode(QByteArray::fromHex("3412fe"), d));
    EXPECT_EQ(d.a, 0);
    // A trailing extra byte is ignored.
    ASSERT_TRUE(brim::RecordWire<TCal>::Decode(QByteArray::fromHex("3412feff00"), d));
    EXPECT_EQ(d.a, 0x1234);
    EXPECT_EQ(d.b, -2);
}
