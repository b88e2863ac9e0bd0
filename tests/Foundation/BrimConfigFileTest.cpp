#include "Foundation/LogEventIntf.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uExceptionNotifier.h"
#include "support/FileSizeLimit.h"
#include "support/ProcessUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <variant>

#include <unistd.h>
#include <utime.h>

namespace {

QByteArray ReadBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes as another program would (in place) and gives the file a modification time of its own,
// so the change shows even within one timer tick.
void WriteExternal(const QString &path, const QByteArray &bytes)
{
    static long s_fakeTime = 1'600'000'000;
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    s_fakeTime += 10;
    utimbuf times{s_fakeTime, s_fakeTime};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// The lines the log window would show while it lives.
class LogWindowLines
{
public:
    LogWindowLines()
        : m_sub(EventBus::instance().subscribe<TLogEvent>(QString(), ThreadMode::Posting,
                                                          [this](const TLogEvent &e) {
                                                              std::lock_guard lock(m_mutex);
                                                              m_lines << e.GetText();
                                                          }))
    {}
    QStringList Containing(const QString &part) const
    {
        std::lock_guard lock(m_mutex);
        return m_lines.filter(part);
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
    Subscription m_sub;
};

class BrimConfigTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("ZAVConfig.ini"));

    // A store on `path` that does not poll by itself: tests drive ReloadIfNeeded.
    std::unique_ptr<TBrimConfig> MakeStore(bool autoReload = true)
    {
        auto store = std::make_unique<TBrimConfig>(nullptr, 24 * 3600 * 1000);
        store->SetPath(path);
        store->SetAutoReload(autoReload);
        return store;
    }
};

// ---- reading ----------------------------------------------------------------------------------------

using Value = std::variant<int, bool, QString>;

struct ReadCase
{
    const char *section;
    const char *key;
    Value defaultValue;
    Value expected;
};

Value ReadAs(const TBrimConfig &store, const ReadCase &c)
{
    if (auto *i = std::get_if<int>(&c.defaultValue))
        return store.ReadInteger(c.section, c.key, *i);
    if (auto *b = std::get_if<bool>(&c.defaultValue))
        return store.ReadBool(c.section, c.key, *b);
    return store.ReadString(c.section, c.key, std::get<QString>(c.defaultValue));
}

TEST_F(BrimConfigTest, ReadsFollowTheFileRules)
{
    WriteExternal(path, "junk=before any section\r\n"
                        "; comment\r\n"
                        "[Packets]\r\n"
                        "  QueueDelayMs  =   300   \r\n"
                        "CaptureRecvPkts=1\r\n"
                        "Hex=0x10\r\n"
                        "Dollar=$10\r\n"
                        "Neg=-5\r\n"
                        "AllBits=$FFFFFFFF\r\n"
                        "Min=-2147483648\r\n"
                        "Big=2147483648\r\n"
                        "HexTooBig=0x100000000\r\n"
                        "Junk=12abc\r\n"
                        "BareHex=0x\r\n"
                        "NoEquals\r\n"
                        "Empty=\r\n"
                        "\r\n"
                        "[ General ]\n" // LF only, blanks inside the brackets
                        "Check4Updates=false\n"
                        "[packets]\r\n"
                        "QueueDelayMs=999\r\n"
                        "Extra=1\r\n"
                        "[Other]\r\n"
                        "\t Name = a = b \t\r\n");
    auto store = MakeStore();

    const ReadCase cases[] = {
        {"Packets", "QueueDelayMs", 0, 300},
        {"PACKETS", "queuedelayms", 0, 300},
        {"Packets", "Extra", 7, 7}, // the repeated [packets] block is ignored
        {"Packets", "CaptureRecvPkts", false, true},
        {"Packets", "Hex", 0, 16},
        {"Packets", "Dollar", 0, 16},
        {"Packets", "Neg", 0, -5},
        {"Packets", "AllBits", 0, -1},
        {"Packets", "Min", 0, INT_MIN},
        {"Packets", "Big", 7, 7},
        {"Packets", "HexTooBig", 7, 7},
        {"Packets", "Junk", 7, 7},
        {"Packets", "BareHex", 7, 7},
        {"Packets", "NoEquals", QStringLiteral("dflt"), QStringLiteral("dflt")},
        {"Packets", "NoEquals", 7, 7},
        {"Packets", "Empty", QStringLiteral("dflt"), QString()},
        {"Packets", "Empty", 7, 7},
        {"General", "Check4Updates", true, true}, // "false" is no integer
        {"General", "Check4Updates", false, false},
        {"Other", "Name", QStringLiteral("dflt"), QStringLiteral("a = b")},
        {"Other", "Missing", 42, 42},
        {"Missing", "Name", QStringLiteral("dflt"), QStringLiteral("dflt")},
    };
    for (const ReadCase &c : cases)
        EXPECT_EQ(ReadAs(*store, c), c.expected) << c.section << "/" << c.key;
    EXPECT_EQ(store->ReadSections(), QStringList({"Packets", "General", "Other"}));
}

TEST_F(BrimConfigTest, EveryByteOrderMarkIsDetected)
{
    const QString text = QStringLiteral("[Profiles]\r\nName0=Zoë Ünïcode\r\n");
    const auto utf16 = [&](QStringConverter::Encoding e) {
        QStringEncoder encoder(e, QStringEncoder::Flag::WriteBom);
        return QByteArray(encoder(text));
    };
    const struct
    {
        const char *name;
        QByteArray bytes;
    } files[] = {
        {"UTF-8", text.toUtf8()},
        {"UTF-8 BOM", "\xEF\xBB\xBF" + text.toUtf8()},
        {"UTF-16LE BOM", utf16(QStringConverter::Utf16LE)},
        {"UTF-16BE BOM", utf16(QStringConverter::Utf16BE)},
        {"Latin-1", text.toLatin1()},
    };
    for (const auto &f : files) {
        WriteExternal(path, f.bytes);
        auto store = MakeStore();
        EXPECT_EQ(store->ReadString("profiles", "name0", {}), QStringLiteral("Zoë Ünïcode")) << f.name;
    }
}

TEST_F(BrimConfigTest, ByteOrderMarkAfterOwnWriteLosesNoKey)
{
    auto store = MakeStore();
    store->WriteInteger("Packets", "QueueDelayMs", 300);
    WriteExternal(path, "\xEF\xBB\xBF[Packets]\r\nQueueDelayMs=400\r\n");
    store->ReloadIfNeeded();
    EXPECT_EQ(store->ReadInteger("Packets", "QueueDelayMs", 0), 400);
}

// Old Mac files end their lines in a lone CR; mixed line ends read as well.
TEST_F(BrimConfigTest, LoneCrEndsALine)
{
    WriteExternal(path, "[A]\rK=1\r");
    auto store = MakeStore();
    EXPECT_EQ(store->ReadInteger("A", "K", 0), 1);
    store->WriteInteger("B", "L", 2);
    EXPECT_EQ(ReadBytes(path), "[A]\r\nK=1\r\n\r\n[B]\r\nL=2\r\n\r\n");

    WriteExternal(path, "[A]\r\nK=1\n[B]\rL=2\r\n\rM=3");
    store->ReloadIfNeeded();
    EXPECT_EQ(store->ReadInteger("A", "K", 0), 1);
    EXPECT_EQ(store->ReadInteger("B", "L", 0), 2);
    EXPECT_EQ(store->ReadInteger("B", "M", 0), 3);
    // Also where a line is no UTF-8 and is read as Latin-1 on its own.
    WriteExternal(path, "[A]\rK=\xE9\r[B]\rL=\xC3\xA9\r");
    store->ReloadIfNeeded();
    EXPECT_EQ(store->ReadString("A", "K", {}), QStringLiteral("\u00E9"));
    EXPECT_EQ(store->ReadString("B", "L", {}), QStringLiteral("\u00E9"));
}

// Text that yields no section is no settings file: read as empty, the first write would replace it.
// It is kept byte for byte, like text that does not decode. Blank lines alone are an empty file.
TEST_F(BrimConfigTest, TextWithoutASectionIsKeptByteForByte)
{
    const QByteArray files[] = {"K=1", "; [Packets]\r\n", "K=1\r\n[Packets\r\n"};
    for (const QByteArray &bytes : files) {
        SCOPED_TRACE(bytes.toStdString());
        WriteExternal(path, bytes);
        auto store = MakeStore();
        const QString why = store->OpenOrKeepInMemory();
        EXPECT_TRUE(why.contains(path)) << why.toStdString();
        EXPECT_TRUE(why.contains(QStringLiteral("no [section] line"))) << why.toStdString();
        EXPECT_TRUE(store->MemoryOnly());
        store->WriteInteger("Packets", "Limit", 5);
        EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 5);
        store.reset();
        EXPECT_EQ(ReadBytes(path), bytes);
    }
    // Replaced so by another program while the store runs: the reload fails and the image stays.
    ASSERT_TRUE(QFile::remove(path));
    auto store = MakeStore();
    store->WriteInteger("Packets", "Limit", 5);
    WriteExternal(path, "K=1");
    EXPECT_THROW(store->Reload(), EConfigFileError);
    EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 5);

    for (const QByteArray &empty : {QByteArray(), QByteArray(" \r\n\t\r\n"), QByteArray("\xEF\xBB\xBF")}) {
        WriteExternal(path, empty);
        auto fresh = MakeStore();
        EXPECT_EQ(fresh->OpenOrKeepInMemory(), QString());
        fresh->WriteInteger("A", "B", 1);
        EXPECT_EQ(ReadBytes(path), "[A]\r\nB=1\r\n\r\n");
    }
}

// ---- writing ----------------------------------------------------------------------------------------

TEST_F(BrimConfigTest, WritesTheWholeFileInFirstSeenOrderWithCrLf)
{
    auto store = MakeStore();
    store->WriteInteger("Packets", "QueueDelayMs", 300);
    store->WriteBool("Packets", "JSON", false);
    store->WriteString("General", "Name", QStringLiteral("Zoë"));
    store->WriteBool("packets", "json", true); // the first spelling stays
    store->WriteInteger("Packets", "Limit", -12);
    EXPECT_EQ(ReadBytes(path), QStringLiteral("[Packets]\r\nQueueDelayMs=300\r\nJSON=1\r\nLimit=-12\r\n\r\n"
                                              "[General]\r\nName=Zoë\r\n\r\n")
                                   .toUtf8());

    store->EraseSection("PACKETS");
    EXPECT_EQ(ReadBytes(path), QStringLiteral("[General]\r\nName=Zoë\r\n\r\n").toUtf8());
    EXPECT_FALSE(store->SectionExists("Packets"));
}

// A key line that begins with "[" stays a key: written as it was read, never as a section header
// that would take the keys after it.
TEST_F(BrimConfigTest, KeyThatBeginsWithABracketStaysAKey)
{
    const QByteArray fixture = "[UserProfiles]\r\n[comment=\"old names]\"\r\nTotal=1\r\n";
    WriteExternal(path, fixture);
    auto store = MakeStore();
    EXPECT_EQ(store->ReadString("UserProfiles", "[comment", {}), QStringLiteral("old names]"));
    store->WriteInteger("General", "X", 1);
    EXPECT_EQ(ReadBytes(path), fixture + "\r\n[General]\r\nX=1\r\n\r\n");
    auto fresh = MakeStore();
    EXPECT_EQ(fresh->ReadInteger("UserProfiles", "Total", 0), 1);
    EXPECT_EQ(fresh->ReadSections(), QStringList({"UserProfiles", "General"}));
}

// Whatever is written comes back from the file exactly, apart from CR, LF and NUL.
TEST_F(BrimConfigTest, ValuesComeBackExactlyAsWritten)
{
    const QString values[] = {
        QStringLiteral("  leading"),
        QStringLiteral("trailing  "),
        QStringLiteral("\tboth\t"),
        QStringLiteral(" "),
        QString(),
        QStringLiteral("\"quoted\""),
        QStringLiteral("\""),
        QStringLiteral("\"\""),
        QStringLiteral("\"open"),
        QStringLiteral("a = b ; c [d]"),
        QStringLiteral(";like a comment"),
        QStringLiteral("[like a section]"),
        QChar(0xFEFF) + QStringLiteral("mark first"),
        QStringLiteral("Zoë € ") + QString::fromUcs4(U"\U0001F600"),
        QStringLiteral("\x01control\x1F"),
    };
    auto store = MakeStore();
    int n = 0;
    for (const QString &value : values)
        store->WriteString("Values", QStringLiteral("V%1").arg(n++), value);
    // A key whose line starts with U+FEFF: only a mark at the very start of the file is one.
    const QString markKey = QChar(0xFEFF) + QStringLiteral("Marked");
    store->WriteString("Values", markKey, QStringLiteral("m"));

    auto fresh = MakeStore();
    n = 0;
    for (const QString &value : values)
        EXPECT_EQ(fresh->ReadString("Values", QStringLiteral("V%1").arg(n++), QStringLiteral("dflt")), value)
            << "V" << n - 1;
    EXPECT_EQ(fresh->ReadString("Values", markKey, {}), QStringLiteral("m"));
    EXPECT_EQ(fresh->ReadSection("Values").size(), n + 1);
}

TEST_F(BrimConfigTest, HandWrittenQuotesAreTakenOff)
{
    WriteExternal(path, "[A]\r\nQuoted=\"  x  \"\r\nOne=\"\r\nInner=a\"b\"c\r\n");
    auto store = MakeStore();
    EXPECT_EQ(store->ReadString("A", "Quoted", {}), QStringLiteral("  x  "));
    EXPECT_EQ(store->ReadString("A", "One", {}), QStringLiteral("\""));
    EXPECT_EQ(store->ReadString("A", "Inner", {}), QStringLiteral("a\"b\"c"));
}

TEST_F(BrimConfigTest, FileOverTheSizeLimitIsRefusedUnread)
{
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(TBrimConfig::MaxFileBytes + 1));
    }
    auto store = MakeStore();
    try {
        store->ReadInteger("A", "B", 0);
        FAIL() << "no error";
    } catch (const EConfigFileError &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("larger than 16 MiB"))) << e.what();
    }
    {
        // At the limit it is read (blanks: a file of NUL bytes is no text).
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(QByteArray(TBrimConfig::MaxFileBytes, ' ')), TBrimConfig::MaxFileBytes);
    }
    EXPECT_EQ(MakeStore()->ReadInteger("A", "B", 5), 5);
}

// The store never writes a file it would refuse to read: the old file stays and the refusal is
// said once, loudly, until a write fits again.
TEST_F(BrimConfigTest, ImageLargerThanTheReadLimitIsNotWritten)
{
    // Both files are read; written back (CR LF, UTF-8) each grows past the limit.
    const qsizetype lineBytes = 1000;
    QByteArray lfLines = "[A]\n";
    for (int i = 0; lfLines.size() + lineBytes <= TBrimConfig::MaxFileBytes; ++i)
        lfLines += "K" + QByteArray::number(i) + "=" + QByteArray(lineBytes - 12, 'x') + "\n";
    const QByteArray latin1 = "[A]\r\nK=" + QByteArray(TBrimConfig::MaxFileBytes - 12, '\xE9') + "\r\n";
    const struct
    {
        const char *name;
        const QByteArray &bytes;
    } files[] = {{"LF line ends", lfLines}, {"Latin-1", latin1}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_LE(f.bytes.size(), TBrimConfig::MaxFileBytes);
        WriteExternal(path, f.bytes);
        LogWindowLines log;
        auto store = MakeStore();
        ASSERT_EQ(store->OpenOrKeepInMemory(), QString());
        EXPECT_NO_THROW(store->WriteInteger("General", "X", 1));
        EXPECT_NO_THROW(store->WriteInteger("General", "X", 2));
        EXPECT_EQ(store->ReadInteger("General", "X", 0), 2);
        EXPECT_TRUE(ReadBytes(path) == f.bytes);
        const QStringList said = log.Containing(path);
        ASSERT_EQ(said.size(), 1) << said.join(u'\n').toStdString();
        EXPECT_TRUE(said.first().contains(QStringLiteral("larger than 16 MiB")))
            << said.first().toStdString();
        EXPECT_FALSE(store->IsUpdating());

        // Small enough again: written, and a later refusal is said again.
        store->EraseSection("A");
        EXPECT_EQ(ReadBytes(path), "[General]\r\nX=2\r\n\r\n");
        store->WriteString("A", "K", QString(TBrimConfig::MaxFileBytes, u'x'));
        EXPECT_EQ(ReadBytes(path), "[General]\r\nX=2\r\n\r\n");
        EXPECT_EQ(log.Containing(path).size(), 2);
    }
}

// A file that cannot be read at start: the program goes on with defaults and never writes it.
TEST_F(BrimConfigTest, UnreadableFileAtOpenKeepsChangesInMemoryOnly)
{
    ASSERT_TRUE(QDir().mkpath(path));
    auto store = MakeStore();
    const QString why = store->OpenOrKeepInMemory();
    EXPECT_TRUE(why.contains(path)) << why.toStdString();
    EXPECT_TRUE(why.contains(QStringLiteral("is a folder"))) << why.toStdString();
    EXPECT_TRUE(store->MemoryOnly());

    EXPECT_EQ(store->ReadInteger("Packets", "Limit", 450), 450);
    EXPECT_NO_THROW(store->WriteInteger("Packets", "Limit", 5));
    EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 5);
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_FALSE(store->ReloadNeeded());

    // A readable file opens as before.
    auto readable = MakeStore();
    readable->SetPath(dir.filePath(QStringLiteral("other.ini")));
    EXPECT_EQ(readable->OpenOrKeepInMemory(), QString());
    EXPECT_FALSE(readable->MemoryOnly());
}

// Text that does not decode is unreadable like a folder: read as an empty image it would be
// rewritten with only the new keys. The file stays byte for byte.
TEST_F(BrimConfigTest, FileThatDoesNotDecodeIsKeptByteForByte)
{
    const QString text = QStringLiteral("[Packets]\r\nLimit=7\r\n");
    const auto encode = [&](QStringConverter::Encoding e, bool bom) {
        QStringEncoder encoder(e, bom ? QStringEncoder::Flag::WriteBom : QStringEncoder::Flag::Default);
        return QByteArray(encoder(text));
    };
    const struct
    {
        const char *name;
        QByteArray bytes;
    } files[] = {
        {"UTF-16LE without BOM", encode(QStringConverter::Utf16LE, false)},
        {"UTF-16BE without BOM", encode(QStringConverter::Utf16BE, false)},
        {"UTF-32LE behind a UTF-16LE BOM", "\xFF\xFE" + encode(QStringConverter::Utf32LE, false)},
        {"UTF-16LE BOM, odd byte count", encode(QStringConverter::Utf16LE, true) + 'x'},
        {"UTF-8 BOM, invalid UTF-8", "\xEF\xBB\xBF[Packets]\r\nLimit=\xC3\x28\r\n"},
        // Would be written back as "?".
        {"UTF-16LE BOM, lone surrogate", QByteArray("\xFF\xFE[\0A\0]\0\n\0K\0=\0\0\xD8", 16)},
        {"binary", QByteArray("\x7F"
                              "ELF\x02\x01\x01\0\0\0",
                              10)},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        WriteExternal(path, f.bytes);
        auto store = MakeStore();
        const QString why = store->OpenOrKeepInMemory();
        EXPECT_TRUE(why.contains(path)) << why.toStdString();
        EXPECT_TRUE(store->MemoryOnly());
        EXPECT_EQ(store->ReadInteger("Packets", "Limit", 450), 450);
        store->WriteInteger("Packets", "Limit", 5);
        EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 5);
        EXPECT_FALSE(store->ReloadNeeded());
        store.reset();
        EXPECT_EQ(ReadBytes(path), f.bytes);
    }
    // Read by an operation without OpenOrKeepInMemory it raises, so no write can follow.
    WriteExternal(path, encode(QStringConverter::Utf16LE, false));
    EXPECT_THROW(MakeStore()->ReadInteger("Packets", "Limit", 0), EConfigFileError);
}

TEST_F(BrimConfigTest, FileWithoutReadPermissionKeepsChangesInMemoryOnly)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "runs as root, which may read a file of mode 000";
    WriteExternal(path, "[Packets]\r\nLimit=7\r\n");
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));
    auto store = MakeStore();
    EXPECT_TRUE(store->OpenOrKeepInMemory().contains(path));
    store->WriteInteger("Packets", "Limit", 5);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(ReadBytes(path), "[Packets]\r\nLimit=7\r\n");
}

TEST_F(BrimConfigTest, AValueCannotAddKeysOrSections)
{
    auto store = MakeStore();
    store->WriteString("Profiles", "Name0", QStringLiteral("x\r\n[Plugins]\r\nStore=evil") + QChar(0) + u'y');
    auto fresh = MakeStore();
    EXPECT_FALSE(fresh->SectionExists("Plugins"));
    EXPECT_EQ(fresh->ReadString("Profiles", "Name0", {}), QStringLiteral("x  [Plugins]  Store=evil y"));
    EXPECT_EQ(fresh->ReadSection("Profiles"), QStringList{"Name0"});
}

TEST_F(BrimConfigTest, NamesThatWouldNotReadBackAreRefused)
{
    auto store = MakeStore();
    const std::pair<const char *, const char *> bad[] = {
        {"Pro]files", "Name"},  {"[Profiles", "Name"}, {" Profiles", "Name"},
        {"Pro\nfiles", "Name"}, {"Profiles", "a=b"},   {"Profiles", "[x]"},
        {"Profiles", ";x"},     {"Profiles", "Name "}, {"Profiles", "a\rb"},
    };
    for (const auto &[section, key] : bad)
        EXPECT_THROW(store->WriteString(section, key, "v"), std::invalid_argument) << section << "/" << key;
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(BrimConfigTest, BatchWritesTheFileOnce)
{
    auto store = MakeStore();
    store->WriteString("UserProfiles", "Name0", "old");
    store->WriteString("General", "Other", "kept");
    {
        TBrimConfig::Batch batch(*store);
        store->EraseSection("UserProfiles");
        EXPECT_TRUE(store->IsUpdating());
        QFile::remove(path); // shows whether anything is written before the batch ends
        store->WriteString("UserProfiles", "Name0", "A");
        store->WriteInteger("UserProfiles", "Total", 1);
        EXPECT_FALSE(QFile::exists(path));
        batch.Commit();
    }
    EXPECT_FALSE(store->IsUpdating());
    EXPECT_EQ(ReadBytes(path), "[General]\r\nOther=kept\r\n\r\n[UserProfiles]\r\nName0=A\r\nTotal=1\r\n\r\n");
}

// ---- missing file, reload -------------------------------------------------------------------------

TEST_F(BrimConfigTest, MissingFileGivesDefaultsAndTheFirstWriteCreatesIt)
{
    auto store = MakeStore();
    QSignalSpy reloads(store.get(), &TBrimConfig::OnReload);
    EXPECT_EQ(store->ReadInteger("Packets", "QueueDelayMs", 200), 200);
    EXPECT_TRUE(store->ReadBool("General", "Check4Updates", true));
    store->ReloadIfNeeded();
    EXPECT_EQ(reloads.count(), 0);
    EXPECT_FALSE(QFile::exists(path));

    store->WriteBool("Debug", "LogToFile", true);
    EXPECT_EQ(ReadBytes(path), "[Debug]\r\nLogToFile=1\r\n\r\n");
    store->ReloadIfNeeded();
    EXPECT_EQ(reloads.count(), 0);
}

TEST_F(BrimConfigTest, ReloadsOnceAtStartAndOncePerOutsideChangeButNeverForOwnWrites)
{
    WriteExternal(path, "[Packets]\r\nLimit=1\r\n");
    auto store = MakeStore();
    QSignalSpy reloads(store.get(), &TBrimConfig::OnReload);

    store->ReloadIfNeeded(); // nothing seen yet: the first poll reloads
    store->ReloadIfNeeded();
    EXPECT_EQ(reloads.count(), 1);
    EXPECT_EQ(reloads.at(0).at(0).value<TBrimConfig *>(), store.get());

    WriteExternal(path, "[Packets]\r\nLimit=2\r\n"); // same size: only the time tells
    store->ReloadIfNeeded();
    store->ReloadIfNeeded();
    EXPECT_EQ(reloads.count(), 2);
    EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 2);

    store->WriteInteger("Packets", "Limit", 3);
    store->ReloadIfNeeded();
    EXPECT_EQ(reloads.count(), 2);

    QFile::remove(path);
    store->ReloadIfNeeded();
    EXPECT_EQ(reloads.count(), 2);
    EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 3); // memory stays
    store->WriteString("Other", "Key", "v");
    EXPECT_EQ(ReadBytes(path), "[Packets]\r\nLimit=3\r\n\r\n[Other]\r\nKey=v\r\n\r\n");

    store->SetAutoReload(false);
    WriteExternal(path, "[Packets]\r\nLimit=4\r\n");
    store->ReloadIfNeeded();
    EXPECT_EQ(reloads.count(), 2);
}

// An outside edit that cannot be read (seen by the poll, or made just before the write with no poll
// between) leaves the settings in use in memory; the next write does not replace the edited file
// without a word: it is kept beside, byte for byte, and the log window says where.
TEST_F(BrimConfigTest, AnEditThatCannotBeReadIsKeptBeforeTheNextWrite)
{
    const struct
    {
        const char *name;
        QByteArray edit;
        bool polled;
    } edits[] = {
        {"no section line", "Limit=9\r\n", true},
        {"a NUL", QByteArray("[Packets]\r\nLimit=9\0\r\n", 20), true},
        {"no section line, no poll between", "Limit=9\r\n", false},
        {"a NUL, no poll between", QByteArray("[Packets]\r\nLimit=9\0\r\n", 20), false},
    };
    for (const auto &e : edits) {
        SCOPED_TRACE(e.name);
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        WriteExternal(path, "[Packets]\r\nLimit=1\r\n");
        auto store = MakeStore();
        store->ReloadIfNeeded();
        ASSERT_EQ(store->ReadInteger("Packets", "Limit", 0), 1);

        LogWindowLines window;
        WriteExternal(path, e.edit);
        if (e.polled) {
            store->ReloadIfNeeded();
            EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 1) << "the reload keeps the settings in use";
        }
        store->WriteInteger("Packets", "Limit", 2);

        EXPECT_EQ(ReadBytes(path), "[Packets]\r\nLimit=2\r\n\r\n");
        const QStringList kept = QDir(dir.path()).entryList({QStringLiteral("ZAVConfig.ini.*")}, QDir::Files);
        ASSERT_EQ(kept.size(), 1) << kept.join(u' ').toStdString();
        EXPECT_EQ(ReadBytes(dir.filePath(kept.first())), e.edit);
        EXPECT_EQ(window.Containing(kept.first()).size(), 1);

        // The file is the store's own again: the next write keeps nothing more.
        store->WriteInteger("Packets", "Limit", 3);
        EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("ZAVConfig.ini.*")}, QDir::Files), kept);
    }
}

// A write refused as too large leaves the unread edit where it is, and the write that replaces
// it later still keeps it first.
TEST_F(BrimConfigTest, AnUnreadEditOutlivesAWriteRefusedAsTooLarge)
{
    WriteExternal(path, "[Packets]\r\nLimit=1\r\n");
    auto store = MakeStore();
    store->ReloadIfNeeded();
    ASSERT_EQ(store->ReadInteger("Packets", "Limit", 0), 1);

    LogWindowLines window;
    const QByteArray edit = "Limit=9\r\n"; // no section line: cannot be read
    WriteExternal(path, edit);
    store->WriteString("Big", "K", QString(TBrimConfig::MaxFileBytes, u'x'));
    EXPECT_EQ(ReadBytes(path), edit);
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("ZAVConfig.ini.*")}, QDir::Files), QStringList());

    store->EraseSection("Big");
    EXPECT_EQ(ReadBytes(path), "[Packets]\r\nLimit=1\r\n\r\n");
    const QStringList kept = QDir(dir.path()).entryList({QStringLiteral("ZAVConfig.ini.*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << kept.join(u' ').toStdString();
    EXPECT_EQ(ReadBytes(dir.filePath(kept.first())), edit);
    EXPECT_EQ(window.Containing(kept.first()).size(), 1);
}

// Writes that fail keep the unread edit once and say where; the write that then goes through
// names the same copy.
TEST_F(BrimConfigTest, AnUnreadEditIsKeptOnceThroughFailedWrites)
{
    IgnoreFileSizeLimitSignal();
    WriteExternal(path, "[Packets]\r\nLimit=1\r\n");
    auto store = MakeStore();
    store->ReloadIfNeeded();
    ASSERT_EQ(store->ReadInteger("Packets", "Limit", 0), 1);

    LogWindowLines window;
    const QByteArray edit = "Limit=9\r\n";
    WriteExternal(path, edit);
    QStringList told;
    {
        ScopedFileSizeLimit limit(16);
        ASSERT_TRUE(limit.ok());
        for (const int value : {2, 3}) {
            try {
                store->WriteInteger("Packets", "Limit", value);
                ADD_FAILURE() << "no error";
            } catch (const EConfigFileError &e) {
                told << QString::fromUtf8(e.what());
            }
        }
    }
    EXPECT_EQ(ReadBytes(path), edit);
    const QStringList kept = QDir(dir.path()).entryList({QStringLiteral("ZAVConfig.ini.*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << kept.join(u' ').toStdString();
    EXPECT_EQ(ReadBytes(dir.filePath(kept.first())), edit);
    ASSERT_EQ(told.size(), 2);
    for (const QString &t : told)
        EXPECT_TRUE(t.contains(dir.filePath(kept.first()))) << t.toStdString();

    store->WriteInteger("Packets", "Limit", 4);
    EXPECT_EQ(ReadBytes(path), "[Packets]\r\nLimit=4\r\n\r\n");
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("ZAVConfig.ini.*")}, QDir::Files), kept);
    EXPECT_EQ(window.Containing(kept.first()).size(), 1);
}

// An edit made a moment before the program's next write (no poll between, or automatic reload
// off) is read before the write, not written over: its values stay, the write's own changes (a whole
// batch of them) go on top, and the reload handler runs once, as after a reload. It runs once the
// writer is done, not inside the write: the writer goes on with what it took from the store before,
// and would overwrite what the handler shows.
TEST_F(BrimConfigTest, AnEditJustBeforeAWriteIsReadFirst)
{
    for (const bool autoReload : {true, false}) {
        SCOPED_TRACE(autoReload ? "automatic reload" : "no automatic reload");
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        WriteExternal(path, "[Packets]\r\nLimit=1\r\n");
        auto store = MakeStore(autoReload);
        store->ReloadIfNeeded();
        ASSERT_EQ(store->ReadInteger("Packets", "Limit", 0), 1);
        QSignalSpy reloads(store.get(), &TBrimConfig::OnReload);

        WriteExternal(path, "[Packets]\r\nLimit=1\r\nQueueDelayMs=300\r\n[Themes]\r\nActive=1\r\n");
        store->WriteInteger("Packets", "Limit", 2);
        EXPECT_EQ(ReadBytes(path),
                  "[Packets]\r\nLimit=2\r\nQueueDelayMs=300\r\n\r\n[Themes]\r\nActive=1\r\n\r\n");
        EXPECT_EQ(store->ReadInteger("Themes", "Active", 0), 1);
        EXPECT_EQ(reloads.count(), 0);
        ASSERT_TRUE(ProcessUntil([&] { return reloads.count() == 1; }));
        store->ReloadIfNeeded(); // the store's own write is no outside change
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(reloads.count(), 1);

        WriteExternal(path, "[Packets]\r\nLimit=9\r\n[Other]\r\nKey=x\r\n");
        {
            TBrimConfig::Batch batch(*store);
            store->WriteInteger("Packets", "QueueDelayMs", 400);
            store->EraseSection("Themes");
            batch.Commit();
        }
        EXPECT_EQ(ReadBytes(path),
                  "[Packets]\r\nLimit=9\r\nQueueDelayMs=400\r\n\r\n[Other]\r\nKey=x\r\n\r\n");
        ASSERT_TRUE(ProcessUntil([&] { return reloads.count() == 2; }));
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(reloads.count(), 2);
        EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("ZAVConfig.ini.*")}, QDir::Files),
                  QStringList());
    }
}

// An edit read by a write that then fails (past the file-size limit) is what memory holds: the
// reload handler runs all the same, once, and finds the edit there, for a single write and a batch.
TEST_F(BrimConfigTest, AnEditReadByAWriteThatFailsIsFollowedByTheReloadHandler)
{
    IgnoreFileSizeLimitSignal();
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "single write");
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        WriteExternal(path, "[Packets]\r\nLimit=1\r\n");
        auto store = MakeStore(false);
        ASSERT_EQ(store->ReadInteger("Packets", "Limit", 0), 1);
        QList<int> shown;
        QObject::connect(store.get(), &TBrimConfig::OnReload, store.get(),
                         [&] { shown << store->ReadInteger("Packets", "QueueDelayMs", 0); });

        WriteExternal(path, "[Packets]\r\nLimit=1\r\nQueueDelayMs=300\r\n");
        {
            ScopedFileSizeLimit limit(16);
            ASSERT_TRUE(limit.ok());
            if (batch) {
                TBrimConfig::Batch writes(*store);
                store->WriteInteger("Packets", "Limit", 2);
                EXPECT_THROW(writes.Commit(), EConfigFileError);
            } else {
                EXPECT_THROW(store->WriteInteger("Packets", "Limit", 2), EConfigFileError);
            }
        }
        EXPECT_EQ(ReadBytes(path), "[Packets]\r\nLimit=1\r\nQueueDelayMs=300\r\n");
        ASSERT_TRUE(ProcessUntil([&] { return !shown.isEmpty(); }));
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(shown, QList<int>{300});
    }
}

// A line that is no UTF-8 is read as Latin-1, also where its bytes look like an encoded surrogate
// ("í¡¡" is ED A1 A1): the rest of the file is read as it stands.
TEST_F(BrimConfigTest, ALatin1LineThatLooksLikeAnEncodedSurrogateIsReadAsLatin1)
{
    WriteExternal(path, "[General]\r\nName=\xED\xA1\xA1\r\n[Packets]\r\nLimit=7\r\n");
    auto store = MakeStore();
    EXPECT_EQ(store->OpenOrKeepInMemory(), QString());
    EXPECT_FALSE(store->MemoryOnly());
    EXPECT_EQ(store->ReadString("General", "Name", QString()), QString::fromUtf8("í¡¡"));
    EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 7);
}

// A file whose last line ends in a cut-off UTF-8 sequence loses no byte: that line is no UTF-8 and
// is read as Latin-1 like any other, and a write keeps it.
TEST_F(BrimConfigTest, ACutOffUtf8SequenceAtTheEndIsReadAsLatin1)
{
    const struct
    {
        const char *tail, *value;
    } cases[] = {
        {"\xC3", "\xC3\x83"},             // "Ã"
        {"bar\xEF", "bar\xC3\xAF"},       // "barï": the fuzzer's input
        {"\xE2\x82", "\xC3\xA2\xC2\x82"}, // "â" and U+0082
        {"\xF0\x9F\x98", "\xC3\xB0\xC2\x9F\xC2\x98"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tail);
        WriteExternal(path, QByteArray("[General]\r\nName=Zo\xC3\xAB\r\nLast=") + c.tail);
        auto store = MakeStore();
        EXPECT_EQ(store->OpenOrKeepInMemory(), QString());
        EXPECT_EQ(store->ReadString("General", "Name", QString()), QString::fromUtf8("Zo\xC3\xAB"));
        EXPECT_EQ(store->ReadString("General", "Last", QString()), QString::fromUtf8(c.value));
    }
}

TEST_F(BrimConfigTest, PollTimerRunsAtTheInjectedInterval)
{
    WriteExternal(path, "[Packets]\r\nLimit=1\r\n");
    TBrimConfig store(nullptr, 5);
    store.SetPath(path);
    store.SetAutoReload(true);
    QSignalSpy reloads(&store, &TBrimConfig::OnReload);
    ASSERT_TRUE(reloads.wait(5000));
    WriteExternal(path, "[Packets]\r\nLimit=2\r\n");
    ASSERT_TRUE(reloads.wait(5000));
    EXPECT_EQ(store.ReadInteger("Packets", "Limit", 0), 2);
}

// The store does not look at its file all the time: it watches it (and its folder, as editors
// replace files) and checks once a change was seen.
TEST_F(BrimConfigTest, TheCheckRunsOnlyAfterAChangeOnDisk)
{
    WriteExternal(path, "[Packets]\r\nLimit=1\r\n");
    TBrimConfig store(nullptr, 20);
    store.SetPath(path);
    QSignalSpy reloads(&store, &TBrimConfig::OnReload);
    store.SetAutoReload(true);
    // The first check reloads once, then nothing is checked while nothing changes.
    ASSERT_TRUE(reloads.wait(20000));
    ASSERT_TRUE(ProcessUntil([&] { return !store.PollTimer().isActive(); }));
    // Written in place by another program.
    WriteExternal(path, "[Packets]\r\nLimit=2\r\n");
    ASSERT_TRUE(ProcessUntil([&] { return store.ReadInteger("Packets", "Limit", 0) == 2; }));
    EXPECT_EQ(reloads.count(), 2);
    ASSERT_TRUE(ProcessUntil([&] { return !store.PollTimer().isActive(); }));
    // Replaced by an editor (a new file renamed over it): still seen.
    const QString fresh = dir.filePath(QStringLiteral("fresh.tmp"));
    WriteExternal(fresh, "[Packets]\r\nLimit=3\r\n");
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(fresh, path));
    ASSERT_TRUE(ProcessUntil([&] { return store.ReadInteger("Packets", "Limit", 0) == 3; }));
    ASSERT_TRUE(ProcessUntil([&] { return !store.PollTimer().isActive(); }));
    // And changed in place again after the replacement.
    WriteExternal(path, "[Packets]\r\nLimit=4\r\n");
    ASSERT_TRUE(ProcessUntil([&] { return store.ReadInteger("Packets", "Limit", 0) == 4; }));
    // The store's own write reloads nothing.
    const int before = reloads.count();
    store.WriteInteger("Packets", "Limit", 5);
    ASSERT_TRUE(ProcessUntil([&] { return !store.PollTimer().isActive(); }));
    EXPECT_EQ(reloads.count(), before);
    EXPECT_EQ(store.ReadInteger("Packets", "Limit", 0), 5);
}

// ---- failures ---------------------------------------------------------------------------------------

TEST_F(BrimConfigTest, FailedWriteRaisesAndLeavesReloadWorking)
{
    // Tests may run as root, so a read-only folder would not stop the write: a file where the
    // folder should be does.
    const QString folder = dir.filePath(QStringLiteral("sub"));
    WriteExternal(folder, "not a folder");
    path = folder + QStringLiteral("/ZAVConfig.ini");
    auto store = MakeStore();
    QSignalSpy reloads(store.get(), &TBrimConfig::OnReload);

    EXPECT_THROW(store->WriteInteger("Packets", "Limit", 5), EConfigFileError);
    EXPECT_FALSE(store->IsUpdating());
    {
        TBrimConfig::Batch batch(*store);
        store->WriteInteger("Packets", "Limit", 6);
        EXPECT_THROW(batch.Commit(), EConfigFileError);
    }
    EXPECT_FALSE(store->IsUpdating());
    EXPECT_NO_THROW(store->ReloadIfNeeded());

    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().mkpath(folder));
    WriteExternal(path, "[Packets]\r\nLimit=7\r\n");
    store->ReloadIfNeeded();
    EXPECT_EQ(reloads.count(), 1);
    EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 7);

    store->WriteInteger("Packets", "Limit", 8);
    EXPECT_EQ(ReadBytes(path), "[Packets]\r\nLimit=8\r\n\r\n");
}

// While writes fail, the changes kept for the next one stay as many as the keys they touch, and
// once a write goes through on top of an outside edit, the file holds the edit with what they made.
TEST_F(BrimConfigTest, ChangesKeptWhileWritesFailStayFew)
{
    const QString folder = dir.filePath(QStringLiteral("sub"));
    WriteExternal(folder, "not a folder");
    path = folder + QStringLiteral("/ZAVConfig.ini");
    auto store = MakeStore();
    for (int i = 0; i < 500; ++i) {
        EXPECT_THROW(store->WriteInteger("Packets", "Limit", i), EConfigFileError);
        EXPECT_THROW(store->WriteInteger("Base", "Angle", i % 7), EConfigFileError);
        if (i % 2)
            EXPECT_THROW(store->DeleteKey("Base", "Gone"), EConfigFileError);
        else
            EXPECT_THROW(store->WriteString("Base", "Gone", QStringLiteral("x")), EConfigFileError);
        EXPECT_THROW(store->EraseSection("Old"), EConfigFileError);
    }
    EXPECT_LE(store->PendingChangeCount(), 8u);

    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().mkpath(folder));
    WriteExternal(path, "[Old]\r\nX=1\r\n[Base]\r\nGone=y\r\nKept=z\r\n");
    store->UpdateIniFile();
    EXPECT_EQ(ReadBytes(path), "[Base]\r\nKept=z\r\nAngle=2\r\n\r\n[Packets]\r\nLimit=499\r\n\r\n");
    EXPECT_EQ(store->PendingChangeCount(), 0u);
}

// A write past the file-size limit fails with the system's reason, and the program lives on.
TEST_F(BrimConfigTest, WritePastTheFileSizeLimitReportsTheCause)
{
    IgnoreFileSizeLimitSignal();
    auto store = MakeStore();
    store->WriteString("A", "Short", QStringLiteral("x"));
    {
        ScopedFileSizeLimit limit(64);
        ASSERT_TRUE(limit.ok());
        try {
            store->WriteString("A", "Long", QString(200, u'y'));
            FAIL() << "no error";
        } catch (const EConfigFileError &e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::fromLocal8Bit(std::strerror(EFBIG))))
                << e.what();
        }
    }
    EXPECT_EQ(ReadBytes(path), "[A]\r\nShort=x\r\n\r\n");
    EXPECT_FALSE(store->IsUpdating());
}

TEST_F(BrimConfigTest, UnreadableFileNeverLetsAnExceptionOutOfThePoll)
{
    auto store = MakeStore();
    store->WriteInteger("Packets", "Limit", 1);
    QSignalSpy reloads(store.get(), &TBrimConfig::OnReload);

    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path)); // exists, but cannot be read as a file
    EXPECT_THROW(store->Reload(), EConfigFileError);
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(store->ReloadIfNeeded());
    EXPECT_EQ(reloads.count(), 0);
    EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 1);

    ASSERT_TRUE(QDir(path).removeRecursively());
    WriteExternal(path, "[Packets]\r\nLimit=2\r\n");
    store->ReloadIfNeeded();
    EXPECT_EQ(reloads.count(), 1);
    EXPECT_EQ(store->ReadInteger("Packets", "Limit", 0), 2);
}

// ---- typed keys, global ---------------------------------------------------------------------------

TEST_F(BrimConfigTest, DeclaredKeysReadTheirDefaultAndClamp)
{
    WriteExternal(path, "[General]\r\nCheck4Updates=false\r\n[Packets]\r\nGraphSamplingRate=5\r\n"
                        "QueueDelayMs=$7D0\r\n");
    auto store = MakeStore();
    EXPECT_TRUE(store->Read(Keys::General::Check4Updates));
    EXPECT_EQ(store->Read(Keys::Packets::GraphSamplingRate), 10);
    EXPECT_EQ(store->Read(Keys::Packets::QueueDelayMs), 2000);
    EXPECT_EQ(store->Read(Keys::Plugins::LastScript), QStringLiteral("FileNotFound"));
    EXPECT_EQ(store->Read(Keys::Packets::Limit), 450);

    store->Write(Keys::Packets::GraphSamplingRate, 101);
    EXPECT_EQ(store->Read(Keys::Packets::GraphSamplingRate), 100);
    EXPECT_EQ(store->ReadInteger("Packets", "GraphSamplingRate", 0), 101); // written as given
    store->Write(Keys::General::Check4Updates, false);
    EXPECT_FALSE(store->Read(Keys::General::Check4Updates));
    store->Write(Keys::NameList::Total(Keys::NameList::HPresets), 2);
    EXPECT_EQ(store->ReadInteger("HPresets", "Total", 0), 2);
}

// A name list is built item by item from its Total: a damaged count is bounded, and said once.
TEST_F(BrimConfigTest, NameListTotalIsBoundedToWhatAListHoldsAndLoggedOnce)
{
    struct Row
    {
        const char *stored; // nullptr: no Total at all
        int expected;
        bool logged;
    };
    // Each value is used once in this process: the once-only note is kept per section and value.
    const Row rows[] = {
        {nullptr, 0, false},  {"0", 0, false},           {"1000", 1000, false},
        {"1001", 1000, true}, {"100000000", 1000, true}, {"2147483647", 1000, true},
        {"-7", 0, true},      {"Name", 0, false},
    };
    std::atomic<int> notes{0};
    QString lastNote;
    std::mutex mutex;
    Subscription sub =
        EventBus::instance().subscribe<TLogEvent>(QString(), ThreadMode::Posting, [&](const TLogEvent &e) {
            std::lock_guard lock(mutex);
            lastNote = e.GetText();
            ++notes;
        });
    for (const Row &row : rows) {
        QByteArray text = "[UserProfiles]\r\n";
        if (row.stored)
            text += QByteArray("Total=") + row.stored + "\r\n";
        WriteExternal(path, text);
        auto store = MakeStore();
        const int before = notes.load();
        EXPECT_EQ(ReadNameListTotal(*store, QStringLiteral("UserProfiles")), row.expected) << row.stored;
        EXPECT_EQ(notes.load() - before, row.logged ? 1 : 0) << row.stored;
        if (row.logged) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(lastNote.contains(QStringLiteral("[UserProfiles] Total=%1").arg(row.stored)))
                << lastNote.toStdString();
        }
        // Read again (start-up reads each list more than once): no second note.
        EXPECT_EQ(ReadNameListTotal(*store, QStringLiteral("userprofiles")), row.expected);
        EXPECT_EQ(notes.load() - before, row.logged ? 1 : 0) << row.stored;
    }
}

TEST(ConfigFileAccessorTest, FollowsTheStoreItWasGiven)
{
    TBrimConfig *const before = ConfigFile();
    {
        TBrimConfig store;
        SetConfigFile(&store);
        EXPECT_EQ(ConfigFile(), &store);
    }
    EXPECT_EQ(ConfigFile(), nullptr); // cleared when the store goes
    SetConfigFile(before);
}

// ---- threads ----------------------------------------------------------------------------------------

TEST_F(BrimConfigTest, ReadersSeeOnlyWholeValuesWhileWritesAndReloadsRun)
{
    auto store = MakeStore();
    store->WriteString("S", "Text", "alpha");
    store->WriteInteger("S", "K", 1);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const int k = store->ReadInteger("S", "K", -1);
                const QString text = store->ReadString("s", "text", {});
                if (k < 1 || k > 3 || (text != "alpha" && text != "beta"))
                    ++bad;
                ++reads;
                std::this_thread::yield(); // the machine may have fewer free cores than threads
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        if (i % 10 == 9) {
            WriteExternal(path, QStringLiteral("[S]\r\nK=%1\r\nText=beta\r\n").arg(i % 3 + 1).toUtf8());
            store->Reload();
        } else {
            TBrimConfig::Batch batch(*store);
            store->WriteInteger("S", "K", i % 3 + 1);
            store->WriteString("S", "Text", i % 2 ? "alpha" : "beta");
            batch.Commit();
        }
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

} // namespace

// The settings file is a link to a file elsewhere (a dotfiles folder). An outside edit that
// cannot be read must still be there, byte for byte, under the name the log window gives.
TEST_F(BrimConfigTest, AnUnreadEditBehindALinkIsKept)
{
    const QString real = dir.filePath(QStringLiteral("elsewhere.ini"));
    WriteExternal(real, "[Packets]\r\nLimit=1\r\n");
    ASSERT_TRUE(QFile::link(real, path));
    auto store = MakeStore();
    store->ReloadIfNeeded();
    ASSERT_EQ(store->ReadInteger("Packets", "Limit", 0), 1);

    const QByteArray edit = "Limit=9\r\n"; // no section line: cannot be read
    WriteExternal(real, edit);
    store->ReloadIfNeeded();
    store->WriteInteger("Packets", "Limit", 2);

    const QStringList kept = QDir(dir.path()).entryList({QStringLiteral("ZAVConfig.ini.*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << kept.join(u' ').toStdString();
    EXPECT_EQ(ReadBytes(dir.filePath(kept.first())), edit);
}
