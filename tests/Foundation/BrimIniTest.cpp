/*
 * Tests the INI model: parsing text into an image of sections and entries, serializing the image
 * to bytes, decoding those bytes back to text, finding sections and keys without regard to case,
 * recording edits in a ChangeRun that can be replayed onto other images, and strict UTF-16
 * decoding. Most tests check a round trip. Either Parse, then Serialize, then DecodeText, then
 * Parse again must give an equal image, or Serialize of a parsed file must give back the same
 * bytes. The change-run test compares a replayed run with the same changes applied one at a time,
 * over three base images. It uses a fixed random seed, so a failing run repeats exactly.
 */
#include "Foundation/uBrimIni.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace {

TEST(BrimIniTest, SerializeThenParseGivesTheSameImage)
{
    // The text holds a key, a bare line without '=', a key with an empty value, a value containing
    // a space, and a trailing section with no entries, so [c] still counts among the three
    // sections.
    const BrimIni::Image image = BrimIni::Parse(QStringLiteral("[A]\na=1\nbare\nempty=\n[b]\nx=y z\n[c]\n"));
    ASSERT_EQ(image.Sections().size(), 3u);
    // Serialize gives bytes, so DecodeText must turn them back into text before the second Parse.
    EXPECT_EQ(BrimIni::Parse(BrimIni::DecodeText(BrimIni::Serialize(image))), image);
}

// A long run of changes, made again on any image, gives what making each change there gives,
// and holds no more than two changes per key and section it touched. Names differ in case, the
// images hold repeated keys and keys without value.
TEST(BrimIniTest, AChangeRunMakesWhatItsChangesMade)
{
    using Kind = BrimIni::ChangeRun::Kind;
    // "S" and "s" differ only in case, so changes to either must reach the same section.
    const QString sections[] = {QStringLiteral("S"), QStringLiteral("s"), QStringLiteral("T"),
                                QStringLiteral("U")};
    const QString keys[] = {QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("B"),
                            QStringLiteral("C")};
    // The bases are the empty image, one with key A repeated and a bare key C, and one whose [t]
    // matches section T only after case folding.
    const BrimIni::Image bases[] = {
        {},
        BrimIni::Parse(QStringLiteral("[S]\nA=1\nB=2\nA=3\n[T]\nC\n[U]\nB=4\n")),
        BrimIni::Parse(QStringLiteral("[U]\nC=1\n[V]\nA=2\n[t]\nb=3\n")),
    };
    // With a fixed seed every run is reproducible, and the trace printed on failure lists each
    // change as kind, section and key.
    std::mt19937 random(57);
    for (int run = 0; run < 4000; ++run) {
        BrimIni::ChangeRun changes;
        std::vector<BrimIni::Image> made(std::begin(bases), std::end(bases));
        std::set<QString> sectionsTouched, keysTouched;
        // Each run has between 1 and 40 changes.
        const int length = 1 + int(random() % 40);
        QStringList trace;
        for (int i = 0; i < length; ++i) {
            BrimIni::ChangeRun::Change change;
            // Only Write and Delete carry a key, and only Write carries a value, so the other two
            // kinds name just a section.
            change.kind = Kind(random() % 4);
            change.section = sections[random() % 4];
            if (change.kind == Kind::Write || change.kind == Kind::Delete)
                change.key = keys[random() % 4];
            if (change.kind == Kind::Write)
                change.value = QString::number(i);
            trace << QStringLiteral("%1 %2 %3").arg(int(change.kind)).arg(change.section, change.key);
            // Each change is applied directly to every base copy before it is moved into the run,
            // which gives the result expected of the replay.
            for (BrimIni::Image &image : made)
                change.Apply(image);
            // Names are folded as the image compares them, so "S" and "s" count once; a key is
            // joined to its section by a newline so that equal keys in different sections stay
            // distinct.
            sectionsTouched.insert(BrimIni::FoldName(change.section));
            if (!change.key.isEmpty())
                keysTouched.insert(BrimIni::FoldName(change.section) + u'\n' + BrimIni::FoldName(change.key));
            changes.Add(std::move(change));
            // After every prefix, the run may hold at most two changes per touched section and per
            // touched key. For example, three writes to S/A and then a delete of S/A touch one
            // section and one key, so at most 4 changes may remain.
            ASSERT_LE(changes.Size(), 2 * (sectionsTouched.size() + keysTouched.size()))
                << trace.join(u';').toStdString();
        }
        for (std::size_t b = 0; b < std::size(bases); ++b) {
            BrimIni::Image again = bases[b];
            // Replaying the whole run on a fresh copy of each base must match the step-by-step
            // result, including on the base with a repeated key.
            changes.ApplyTo(again);
            ASSERT_TRUE(again == made[b]) << "base " << b << ": " << trace.join(u';').toStdString() << "\n"
                                          << BrimIni::Serialize(again).toStdString() << "\nnot\n"
                                          << BrimIni::Serialize(made[b]).toStdString();
        }
    }
}

// Whatever a file says, writing it back says the same.
TEST(BrimIniTest, WritingBackKeepsWhatEveryLineMeans)
{
    // Each line mixes brackets, '=' and quotes in ways a writer could misread, and it sits between
    // [S] and After=1, so writing it back must not change its own meaning or the meaning of the
    // next line.
    const char *const lines[] = {
        "[k=\"]\"", "[k=]x", "[k = \" ] \"",    "[k",        "[k=",  "[k=\"\"",    "=v",
        "=[v]",     "k=[v]", "[=\"]\"",         "k=\" a \"", "k=\"", "k = a = b ", "[a]b] ",
        "[ a=b ]",  "[]",    "\xEF\xBB\xBFk=v",
    };
    for (const char *line : lines) {
        const QString text = QStringLiteral("[S]\n%1\nAfter=1\n").arg(QString::fromUtf8(line));
        const BrimIni::Image image = BrimIni::Parse(text);
        // The images are compared, not the bytes, so the writer may respell a line as long as it
        // reads back the same.
        EXPECT_EQ(BrimIni::Parse(BrimIni::DecodeText(BrimIni::Serialize(image))), image) << line;
    }
}

// Few keys are searched one by one, many through an index: both find names in any case and in
// any of the string forms callers use, and see the first of repeated keys.
TEST(BrimIniTest, NamesAreFoundWithoutRegardToCase)
{
    // Both sizes run the same checks, one size for each of the two search paths.
    for (int keys : {3, 40}) {
        BrimIni::Image image;
        BrimIni::Section &section = image.FindOrAdd(QStringLiteral("Zo\u00EB \u00DCn\u00EFcode"));
        for (int i = 0; i < keys; ++i)
            section.Add({QStringLiteral("Key%1").arg(i), QString::number(i)});
        // These two keys differ only in case, so Find must return the first one, whose value is
        // "first".
        section.Add({QStringLiteral("\u00C9t\u00E9"), QStringLiteral("first")});
        section.Add({QStringLiteral("\u00E9T\u00C9"), QStringLiteral("second")});
        image.FindOrAdd(QStringLiteral("zo\u00CB \u00FCN\u00CFCODE")); // the same section
        ASSERT_EQ(image.Sections().size(), 1u);

        // The same section is looked up through a UTF-8 literal, a Latin-1 view and a QString,
        // each in a different mix of cases.
        const BrimIni::Section *found = image.Find(u8"ZO\u00CB \u00FCn\u00CFCODE");
        ASSERT_EQ(found, &section) << keys;
        // The literal is split because a hex escape would otherwise swallow the hex letters that
        // follow it ('c', 'd', 'e').
        EXPECT_EQ(image.Find(QLatin1StringView("zo\xEB \xFCN\xEF"
                                               "code")),
                  &section);
        const BrimIni::Entry *e = found->Find(QLatin1StringView("\xC9T\xC9"));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->value, QStringLiteral("first"));
        EXPECT_EQ(found->Find("KEY2")->value, QStringLiteral("2"));
        EXPECT_EQ(found->Find(QStringLiteral("key%1").arg(keys - 1))->value, QString::number(keys - 1));
        // A prefix of a stored key must not match.
        EXPECT_EQ(found->Find("Key"), nullptr);

        image.FindOrAdd(QStringLiteral("Other"));
        // Erase is given yet another case mix, and it must remove only that section and leave
        // Other in place.
        image.Erase("ZO\u00CB \u00DCN\u00CFCODE");
        EXPECT_EQ(image.Find(QStringLiteral("zo\u00EB \u00FCn\u00EFcode")), nullptr);
        ASSERT_NE(image.Find("other"), nullptr);
        EXPECT_EQ(image.Sections().size(), 1u);
    }
}

// A file as the store writes it is written back byte for byte.
TEST(BrimIniTest, OrdinaryFilesComeBackByteForByte)
{
    // The files use CRLF line ends with a blank line after each section, as the store writes them.
    // They include values holding brackets, '=' and ';', an empty section name, a quoted value, a
    // bare line, an empty value and a key with an empty name.
    const QByteArray files[] = {
        "",
        "[Packets]\r\nQueueDelayMs=300\r\nJSON=1\r\n\r\n[General]\r\nName=Zo\xC3\xAB\r\n\r\n",
        "[Profiles]\r\nTotal=2\r\nName0=[old] one\r\nName1=a = b ; c\r\n\r\n[]\r\n\r\n",
        "[a]b]\r\nk=\" x \"\r\nbare\r\nempty=\r\n\r\n[Mid Blank]\r\n=v\r\n\r\n",
    };
    // Here the bytes must match exactly, which is stricter than the image comparison in the tests
    // above.
    for (const QByteArray &bytes : files)
        EXPECT_EQ(BrimIni::Serialize(BrimIni::Parse(BrimIni::DecodeText(bytes))), bytes)
            << bytes.toStdString();
}

// UTF-16 surrogates come in pairs, high then low; anything else is no text.
TEST(BrimIniTest, LoneSurrogatesDoNotDecode)
{
    // Builds the order mark chosen by bigEndian, then "[A]\nK=" followed by the given units, so
    // the units under test land inside a value.
    const auto utf16 = [](std::initializer_list<char16_t> units, bool bigEndian) {
        QByteArray bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t u : QList<char16_t>{u'[', u'A', u']', u'\n', u'K', u'='} + QList<char16_t>(units)) {
            // Each unit is split into a high and a low byte, and big-endian writes the high byte
            // first: 0xD83D gives D8 3D in big-endian and 3D D8 in little-endian.
            const char hi = char(u >> 8), lo = char(u & 0xFF);
            bytes.append(bigEndian ? hi : lo).append(bigEndian ? lo : hi);
        }
        return bytes;
    };
    const struct
    {
        const char *name;
        std::initializer_list<char16_t> units;
        bool decodes;
    } cases[] = {
        {"pair", {0xD83D, 0xDE00}, true},
        {"high at the end", {0xD83D}, false},
        {"high before text", {0xD83D, u'x'}, false},
        {"low alone", {u'x', 0xDE00}, false},
        {"low then high", {0xDE00, 0xD83D}, false},
        {"two highs then a low", {0xD83D, 0xD83D, 0xDE00}, false},
    };
    for (const auto &c : cases) {
        for (bool bigEndian : {false, true}) {
            QString why;
            // Only the pair decodes. Each bad case must fail in both byte orders and fill why with
            // text that mentions surrogates.
            const std::optional<QString> text = BrimIni::DecodeTextStrict(utf16(c.units, bigEndian), &why);
            EXPECT_EQ(text.has_value(), c.decodes) << c.name << (bigEndian ? " BE" : " LE");
            if (!c.decodes) {
                EXPECT_TRUE(why.contains(QStringLiteral("surrogate"))) << why.toStdString();
            }
        }
    }
}

} // namespace
