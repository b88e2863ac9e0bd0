// The plug-in manager on the real interpreter, with plug-in folders written into a temporary AppDir.
#include "TelemetryTestSupport.h"

#include "Devices/DeviceTestSupport.h"
#include "Foundation/uConsts.h"
#include "Foundation/uUtils.h"
#include "Platform/uPowerEvents.h"
#include "Plugins/uPlugins.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <cmath>
#include <functional>

#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixture that gives each test a fresh temporary AppDir with a plugins folder, a captured log, a
// collected interpreter output and a selector that holds only the placeholder item. The manager is
// built later by Start or by the test itself, so that plug-in files can be written before
// discovery runs.
class PluginManagerTest : public TelemetryTest
{
protected:
    QTemporaryDir dir;
    DeviceLogCapture log;
    QStringList output;
    QComboBox selector;
    // Declared last, so it is destroyed first, but TearDown already resets it explicitly.
    std::unique_ptr<TPluginManager> manager;

    void SetUp() override
    {
        TelemetryTest::SetUp();
        // PluginsDir() is taken after this call, so the folder is created inside the temporary
        // directory.
        SetAppDir(dir.path());
        QDir().mkpath(PluginsDir());
        // Plug-ins run only from folders and files no one else may write, whatever the umask.
        QFile::setPermissions(PluginsDir(), QFile::permissions(PluginsDir()) &
                                                ~(QFileDevice::WriteGroup | QFileDevice::WriteOther));
        // Index 0 is this placeholder, so the first listed game plug-in is at index 1, as
        // LoadGameScript and GamePlugins expect.
        selector.addItem(QStringLiteral("Select Plugin"));
    }
    void TearDown() override
    {
        // The manager and its interpreter must go before the base class unlinks the shared blocks
        // and zeroes the telemetry state.
        manager.reset();
        TelemetryTest::TearDown();
    }

    TPythonOutputSink Sink()
    {
        // Each line the interpreter prints arrives here and is appended to output.
        return [this](const QString &line) { output << line; };
    }
    void Start()
    {
        // true enables the engine; DisabledManagerBuildsNothing passes false.
        manager = std::make_unique<TPluginManager>(nullptr, Sink(), true);
        ASSERT_TRUE(manager->Initialized());
    }
    static void Write(const QString &name, const QByteArray &text)
    {
        QFile f(PluginsDir() + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        // Mode 0644, so the file passes the ownership and write checks that discovery applies.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                         QFileDevice::ReadOther);
    }
    static QByteArray Meta(const char *name, const char *type, const char *extra = "")
    {
        // extra is placed after the class body with no indentation, so it runs as a module-level
        // statement: for example "publish = True\n" makes publish a global of the meta script.
        return QByteArray("class Info:\n    Name = \"") + name + "\"\n    PluginType = \"" + type +
               "\"\n    Author = \"me\"\n    Description = \"d\"\n    Version = \"1.0\"\n" + extra +
               "def PluginInfo():\n    return Info()\n";
    }
    bool Check(const char *expression)
    {
        // A false expression raises AssertionError, and RunText then returns false.
        return manager->RunText(QStringLiteral("assert ") + QString::fromLatin1(expression));
    }
    bool WindowHas(const QString &text) const
    {
        // endsWith ignores whatever the log adds in front of the message, so text must be the end
        // of the line.
        for (const QString &line : log.Window())
            if (line.endsWith(text))
                return true;
        return false;
    }
    QString Output() const { return output.join(QLatin1Char('\n')); }
};

TTmReportBytes Bytes(const TmHidReport &r)
{
    // Comparing the byte forms catches every field of the report at once; each of the
    // ReportDecoding cases relies on this.
    return TmReportBytes(r);
}

} // namespace

TEST(RunScriptPath, OnlyTheExtensionChanges)
{
    // Only the final extension is swapped and its case is kept: .ZAP becomes .ZAE, while a folder
    // or stem called zap or ZAP stays as it is.
    EXPECT_EQ(RunScriptPath(QStringLiteral("/home/zappa/plugins/game.zap")),
              QStringLiteral("/home/zappa/plugins/game.zae"));
    EXPECT_EQ(RunScriptPath(QStringLiteral("/opt/ZAP/a.ZAP")), QStringLiteral("/opt/ZAP/a.ZAE"));
    EXPECT_EQ(RunScriptPath(QStringLiteral("/p/zap.zap")), QStringLiteral("/p/zap.zae"));
}

TEST_F(PluginManagerTest, DiscoveryListsTelemetryPluginsRunsGenericOnesAndCachesCompleteInfo)
{
    // The set below covers each rule. Only type "telemetry" in lower case is listed. c has no run
    // script, e an empty name, f a raising meta script, g no Version, i no PluginInfo. h uses
    // upper-case extensions, and notes.txt is no plug-in at all.
    Write("a.zap", Meta("Game A", "telemetry"));
    Write("a.zae", "Report.Value = {'Gear': 1}\n");
    Write("B.zap", Meta("Tool B", "generic"));
    Write("B.zae", "b_runs = globals().get('b_runs', 0) + 1\n");
    Write("c.zap", Meta("No run script", "telemetry"));
    Write("d.zap", Meta("Capital", "Telemetry"));
    Write("d.zae", "\n");
    Write("e.zap", Meta("", "telemetry"));
    Write("e.zae", "\n");
    Write("f.zap", "raise RuntimeError('meta fails')\n");
    Write("f.zae", "\n");
    Write("g.zap", "class Info:\n    Name = 'g'\n    PluginType = 'telemetry'\n    Author = ''\n"
                   "    Description = ''\ndef PluginInfo():\n    return Info()\n");
    Write("g.zae", "\n");
    // The meta scripts run in one interpreter, so a PluginInfo left behind by h must not be taken
    // for i's.
    Write("i.zap", "x = 1\n"); // no PluginInfo of its own: h's must not answer for it
    Write("i.zae", "\n");
    Write("h.ZAP", Meta("Game H", "telemetry"));
    Write("h.ZAE", "\n");
    Write("notes.txt", "not a plug-in\n");
    Start();

    manager->LoadPlugins(&selector);

    QStringList items;
    for (int i = 0; i < selector.count(); ++i)
        items << selector.itemText(i);
    // d loads but is not listed, because "Telemetry" differs in case; B is generic and is run, not
    // listed.
    EXPECT_EQ(items, (QStringList{"Select Plugin", "Game A", "Game H"}));
    // The keys are selector indices: a at 1, h at 2.
    EXPECT_EQ(manager->GamePlugins().keys(), (QList<int>{1, 2}));
    // The run script's file name keeps the case of the files on disk.
    EXPECT_EQ(manager->GamePlugins().value(2).FileName, PluginsDir() + QStringLiteral("h.ZAE"));
    // A generic plug-in's run script runs exactly once during LoadPlugins.
    EXPECT_TRUE(Check("b_runs == 1"));

    QStringList cached = manager->Plugins().keys();
    cached.sort();
    // The cache holds every plug-in whose info was complete, whether or not it loaded: c and e are
    // kept, f, g and i are not. Keys are relative and lower-case, so h.ZAP is stored as
    // plugins/h.zap.
    EXPECT_EQ(cached, (QStringList{"plugins/B.zap", "plugins/a.zap", "plugins/c.zap", "plugins/d.zap",
                                   "plugins/e.zap", "plugins/h.zap"}));
    const TPluginInfo a = manager->Plugins().value(QStringLiteral("plugins/a.zap"));
    EXPECT_EQ(a.Name, QStringLiteral("Game A"));
    EXPECT_EQ(a.Author, QStringLiteral("me"));
    EXPECT_EQ(a.Version, QStringLiteral("1.0"));
    EXPECT_EQ(a.MetaScript, QString::fromUtf8(Meta("Game A", "telemetry")));

    const auto path = [](const char *name) { return PluginsDir() + QLatin1String(name); };
    EXPECT_TRUE(WindowHas(QStringLiteral("Loading plugin: ") + path("a.zap")));
    for (const char *loaded : {"a.zap", "B.zap", "d.zap", "h.ZAP"})
        EXPECT_TRUE(WindowHas(QStringLiteral("Plugin: %1 loaded").arg(path(loaded)))) << loaded;
    for (const char *notLoaded : {"c.zap", "e.zap", "f.zap", "g.zap", "i.zap"})
        EXPECT_TRUE(WindowHas(QStringLiteral("Plugin: %1 not loaded").arg(path(notLoaded)))) << notLoaded;
    // A meta script's exception reaches the output sink with its traceback text.
    EXPECT_TRUE(Output().contains(QStringLiteral("RuntimeError: meta fails")));

    // Loading order is the names' order whatever the file system lists.
    QStringList order;
    for (const QString &line : log.Window())
        if (line.contains(QStringLiteral("Loading plugin: ")))
            order << line.section(QLatin1Char('/'), -1);
    // The order is case-insensitive: B sorts between a and c, and h.ZAP between g and i.
    EXPECT_EQ(order,
              (QStringList{"a.zap", "B.zap", "c.zap", "d.zap", "e.zap", "f.zap", "g.zap", "h.ZAP", "i.zap"}));
}

TEST_F(PluginManagerTest, AFolderAnyoneMayWriteIsNotLoaded)
{
    Write("a.zap", Meta("Game A", "telemetry"));
    Write("a.zae", "\n");
    // A folder anyone may write refuses every plug-in in it, so only the placeholder stays.
    QFile::setPermissions(PluginsDir(), QFile::permissions(PluginsDir()) | QFileDevice::WriteOther);
    Start();
    manager->LoadPlugins(&selector);
    EXPECT_EQ(selector.count(), 1);
    EXPECT_FALSE(log.Window().filter(QStringLiteral("Plugin error: ")).isEmpty());
}

namespace {

// How a plug-in's files, their folders and links are laid out, and whether it may run.
struct TrustCase
{
    const char *name;
    // Receives the plugins folder, with its trailing separator, and a separate folder outside it;
    // it changes modes, owners or links after a.zap and a.zae are written.
    std::function<void(const QString &plugins, const QString &outside)> arrange;
    bool needsRoot;      // gives files to another user
    const char *refusal; // the reason logged; empty: the plug-in loads
};

void Mode(const QString &path, mode_t mode)
{
    // chmod sets the mode exactly, so the cases can add group or other write bits that the fixture
    // removed.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

void GiveAway(const QString &path)
{
    // lchown changes a link itself rather than its target; 12345 is the uid that the refusal texts
    // name.
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), 12345, 12345), 0) << path.toStdString();
}

// a.zap (moved to `to` and linked from its place)
void MoveAndLink(const QString &plugins, const QString &to)
{
    // The target's folder is created first, because cases such as LinkInside move the file into a
    // lib folder that does not exist yet.
    QDir().mkpath(QFileInfo(to).path());
    ASSERT_TRUE(QFile::rename(plugins + QStringLiteral("a.zap"), to));
    // QFile::link makes a symbolic link here, so the plug-in's path now resolves to `to`.
    ASSERT_TRUE(QFile::link(to, plugins + QStringLiteral("a.zap")));
}

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const TrustCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each refusal is a substring that the single "is not loaded: " log line must contain; an empty
// one means the plug-in is listed. A link that leaves the plug-ins folder is refused even when the
// file is one's own, and a link inside is accepted unless a folder on its way is writable by
// others.
const TrustCase kTrustCases[] = {
    {"OwnFiles", [](const QString &, const QString &) {}, false, ""},
    {"GroupWritableMeta", [](const QString &p, const QString &) { Mode(p + "a.zap", 0664); }, false,
     "a.zap is writable by its group"},
    {"OtherWritableRunScript", [](const QString &p, const QString &) { Mode(p + "a.zae", 0646); }, false,
     "a.zae is writable by every user"},
    {"GroupWritableFolder", [](const QString &p, const QString &) { Mode(p, 0775); }, false,
     "plugins is writable by its group"},
    {"MetaOfAnotherUser", [](const QString &p, const QString &) { GiveAway(p + "a.zap"); }, true,
     "a.zap is owned by uid 12345"},
    {"RunScriptOfAnotherUser", [](const QString &p, const QString &) { GiveAway(p + "a.zae"); }, true,
     "a.zae is owned by uid 12345"},
    {"FolderOfAnotherUser", [](const QString &p, const QString &) { GiveAway(p); }, true,
     "plugins is owned by uid 12345"},
    {"LinkToOwnFileOutside",
     [](const QString &p, const QString &o) { MoveAndLink(p, o + QStringLiteral("/a.zap")); }, false,
     "outside the plug-ins folder"},
    {"LinkToAnotherUsersFileOutside",
     [](const QString &p, const QString &o) {
         MoveAndLink(p, o + QStringLiteral("/a.zap"));
         GiveAway(o + QStringLiteral("/a.zap"));
         GiveAway(o);
     },
     true, "outside the plug-ins folder"},
    {"LinkedFolderOutside",
     [](const QString &p, const QString &o) {
         // lib itself lies inside the plugins folder, but it points outside, so a.zae reached
         // through it resolves outside.
         ASSERT_TRUE(QFile::link(o, p + QStringLiteral("lib")));
         ASSERT_TRUE(QFile::rename(p + QStringLiteral("a.zae"), o + QStringLiteral("/a.zae")));
         ASSERT_TRUE(QFile::link(p + QStringLiteral("lib/a.zae"), p + QStringLiteral("a.zae")));
     },
     false, "outside the plug-ins folder"},
    {"LinkInside", [](const QString &p, const QString &) { MoveAndLink(p, p + QStringLiteral("lib/a.zap")); },
     false, ""},
    {"LinkInsideThroughGroupWritableFolder",
     [](const QString &p, const QString &) {
         MoveAndLink(p, p + QStringLiteral("lib/a.zap"));
         // Mode 0775 on lib gives group write access to the folder that holds the link's target.
         Mode(p + QStringLiteral("lib"), 0775);
     },
     false, "lib is writable by its group"},
};

class PluginTrust : public PluginManagerTest, public ::testing::WithParamInterface<TrustCase>
{
};

struct ReportCase
{
    const char *name;
    const char *dict;
    TmHidReport expected;
    // True when the decode must log a VariantParse- line.
    bool parseError;
};

void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.name;
}

TmHidReport With(std::function<void(TmHidReport &)> f)
{
    // Fields f does not set stay as TmHidReport's default construction leaves them.
    TmHidReport r;
    f(r);
    return r;
}

class ReportDecoding : public PluginManagerTest, public ::testing::WithParamInterface<ReportCase>
{
};

// Decoding rules traced by these cases. Byte fields keep the low 8 bits: 300 gives 44 and -1 gives
// 255. Halves round to even: 2.5 gives 2, 3.5 gives 4, and 255.5 gives 256, which keeps 0. True is
// -1, so a byte holds 255 and a float -1.0. Text is trimmed and parsed, so '2.5' gives 2. The
// first bad value stops the decode: keys before it are kept, and later ones stay zero.
const ReportCase kReports[] = {
    {"RpmAndGear", "{'RPM': 7000.4, 'Gear': 3}", With([](auto &r) {
         r.RPM = 7000.4f;
         r.Gear = 3;
     }),
     false},
    {"MissingKeysAreZero", "{}", {}, false},
    {"ByteKeepsLow8Bits", "{'Gear': 300, 'GameID': -1}", With([](auto &r) {
         r.Gear = 44;
         r.GameID = 255;
     }),
     false},
    {"HalvesRoundToEven", "{'Gear': 2.5, 'ReportID': 3.5, 'PitLimiterOn': 255.5}", With([](auto &r) {
         r.Gear = 2;
         r.ReportID = 4;
         r.PitLimiterOn = 0;
     }),
     false},
    {"TrueIsMinusOne", "{'IsInPitLane': True, 'Fuel': True, 'TC': False}", With([](auto &r) {
         r.IsInPitLane = 255;
         r.Fuel = -1.0f;
     }),
     false},
    {"TextsSpellingNumbers", "{'Gear': ' 7 ', 'Fuel': '12.5', 'ReportID': '2.5'}", With([](auto &r) {
         r.Gear = 7;
         r.Fuel = 12.5f;
         r.ReportID = 2;
     }),
     false},
    {"EveryRealField",
     "{'FinalFFB': 1, 'Fuel': 2, 'MaxFuel': 3, 'Clutch': 4, 'RPM': 5, 'MaxRPM': 6, 'SpeedKmh': 7, 'TC': 8, "
     "'abs': 9, 'BrakeBias': 10}",
     With([](auto &r) {
         r.FinalFFB = 1;
         r.Fuel = 2;
         r.MaxFuel = 3;
         r.Clutch = 4;
         r.RPM = 5;
         r.MaxRPM = 6;
         r.SpeedKmh = 7;
         r.TC = 8;
         r.abs = 9;
         r.BrakeBias = 10;
     }),
     false},
    {"TextThatIsNoNumberStopsTheDecode", "{'ReportID': 5, 'Fuel': 'abc', 'Gear': 3}",
     With([](auto &r) { r.ReportID = 5; }), true},
    {"HugeIntegerStopsTheDecode", "{'ReportID': 1, 'GameID': 2**70, 'Gear': 3}",
     With([](auto &r) { r.ReportID = 1; }), true},
    {"NoneIsNoNumber", "{'Gear': None}", {}, true},
};

} // namespace

TEST_P(PluginTrust, OnlyFilesNoOneElseMayChangeRun)
{
    const TrustCase &c = GetParam();
    // The cases with needsRoot give files to another user, which needs root; without it they are
    // skipped, not failed.
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving files to another user needs root";
    QTemporaryDir outside;
    // Mode 0755 on the outside folder keeps write access for group and others off it, so the link
    // rules alone decide the outside cases.
    Mode(outside.path(), 0755);
    Write("a.zap", Meta("Game A", "telemetry"));
    Write("a.zae", "\n");
    c.arrange(PluginsDir(), outside.path());
    Start();
    manager->LoadPlugins(&selector);
    const QString refusal = QString::fromLatin1(c.refusal);
    if (refusal.isEmpty()) {
        EXPECT_EQ(selector.count(), 2);
        EXPECT_TRUE(log.Window().filter(QStringLiteral(" is not loaded: ")).isEmpty())
            << log.Window().join('\n').toStdString();
    } else {
        EXPECT_EQ(selector.count(), 1);
        const QStringList lines = log.Window().filter(QStringLiteral(" is not loaded: "));
        // Exactly one refusal line, so a refused plug-in is reported once and not for each of its
        // files.
        ASSERT_EQ(lines.size(), 1) << log.Window().join('\n').toStdString();
        EXPECT_TRUE(lines.first().contains(QStringLiteral("error: ")));
        EXPECT_TRUE(lines.first().contains(refusal)) << lines.first().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PluginTrust, ::testing::ValuesIn(kTrustCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ReportDecoding, DictionaryToReportBytes)
{
    const ReportCase &c = GetParam();
    Start();
    // The expected reports leave Gear zero, so this 99 must be overwritten by a decode that starts
    // from zero.
    TmReport.Gear = 99; // a decode always starts from zero
    // RunText still succeeds when the decode fails: decode errors are logged, not raised into the
    // script.
    ASSERT_TRUE(manager->RunText(QStringLiteral("Report.Value = ") + QString::fromLatin1(c.dict)));
    EXPECT_EQ(Bytes(TmReport), Bytes(c.expected));
    EXPECT_EQ(!log.Window().filter(QStringLiteral("VariantParse-")).isEmpty(), c.parseError);
}

INSTANTIATE_TEST_SUITE_P(Table, ReportDecoding, ::testing::ValuesIn(kReports),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PluginManagerTest, RawAndSendMode)
{
    Start();
    ASSERT_TRUE(manager->RunText(QStringLiteral("Report.Value = {'RAW': [1, 2, 255], 'SendMode': 1}")));
    EXPECT_EQ(TmRawData, (std::vector<std::uint8_t>{1, 2, 255}));
    // An absent SendMode sets 0, as the next assignment shows; a tuple is accepted as RAW just
    // like a list.
    EXPECT_EQ(TmSendMode, 1);
    ASSERT_TRUE(manager->RunText(QStringLiteral("Report.Value = {'RAW': (7,)}")));
    EXPECT_EQ(TmRawData, (std::vector<std::uint8_t>{7}));
    EXPECT_EQ(TmSendMode, 0);

    // A failure before the RAW step leaves RAW and SendMode as they were.
    ASSERT_TRUE(manager->RunText(QStringLiteral("Report.Value = {'RAW': [4], 'SendMode': 1}")));
    // The Fuel text fails first, so the RAW of 5 is never reached.
    ASSERT_TRUE(manager->RunText(QStringLiteral("Report.Value = {'Fuel': 'x', 'RAW': [5]}")));
    EXPECT_EQ(TmRawData, (std::vector<std::uint8_t>{4}));
    EXPECT_EQ(TmSendMode, 1);

    // RAW values that are no list of bytes.
    for (const char *bad : {"b'x'", "[256]", "[-1]", "[[1]]", "'12'"}) {
        // Cleared so that the count below sees only this iteration's line.
        log.Clear();
        ASSERT_TRUE(manager->RunText(QStringLiteral("Report.Value = {'RAW': %1}").arg(QLatin1String(bad))));
        EXPECT_TRUE(TmRawData.empty()) << bad;
        EXPECT_EQ(log.Window().filter(QStringLiteral("VariantParse-")).size(), 1) << bad;
    }
}

TEST_F(PluginManagerTest, ReportAndDatasVariables)
{
    Start();
    // The second assignment decides.
    ASSERT_TRUE(manager->RunText(QStringLiteral("Report.Value = {'Gear': 1}\nReport.Value = {'Gear': 2}")));
    EXPECT_EQ(TmReport.Gear, 2);
    // Changing the dictionary in place publishes nothing.
    ASSERT_TRUE(manager->RunText(QStringLiteral("Report.Value['Gear'] = 3")));
    EXPECT_EQ(TmReport.Gear, 2);
    EXPECT_TRUE(Check("Report.Value == {'Gear': 3}"));
    // A value that is no dictionary is ignored, but the report is decoded again.
    TmReport.Gear = 0;
    ASSERT_TRUE(manager->RunText(QStringLiteral("Report.Value = 5")));
    // The non-dictionary value is dropped and the stored dictionary, which was changed in place to
    // Gear 3, is decoded again.
    EXPECT_EQ(TmReport.Gear, 3);
    EXPECT_TRUE(Check("Report.Value == {'Gear': 3}"));

    // Datas.Value takes a dictionary the same way as Report.Value; an unknown key such as 'x' logs
    // one parse error.
    ASSERT_TRUE(manager->RunText(QStringLiteral("Datas.Value = {'RAW': [9, 8]}")));
    EXPECT_EQ(TmRawData, (std::vector<std::uint8_t>{9, 8}));
    log.Clear();
    ASSERT_TRUE(manager->RunText(QStringLiteral("Datas.Value = {'x': 1}")));
    EXPECT_EQ(log.Window().filter(QStringLiteral("VariantParse-")).size(), 1);
}

TEST_F(PluginManagerTest, ExecEmptiesTheReportAndKeepsTheLastDecodedValues)
{
    Write("a.zap", Meta("Game A", "telemetry", "publish = True\n"));
    // The run script copies what it finds in Report.Value before it publishes, so the second Exec
    // can show what Exec left there.
    Write("a.zae", "seen = dict(Report.Value)\nif publish:\n    Report.Value = {'Gear': 4}\n");
    Start();
    manager->LoadPlugins(&selector);
    ASSERT_TRUE(manager->LoadGameScript(1));
    // Index 0 is the placeholder and 7 is past the listed games; both are refused.
    EXPECT_FALSE(manager->LoadGameScript(0));
    EXPECT_FALSE(manager->LoadGameScript(7));

    manager->Exec();
    EXPECT_EQ(TmReport.Gear, 4);
    // One Exec of a script that succeeds counts as one message.
    EXPECT_EQ(manager->Stats().MsgCount(), 1);
    ASSERT_TRUE(manager->RunText(QStringLiteral("publish = False\nReport.Value['Gear'] = 9")));
    manager->Exec();
    EXPECT_TRUE(Check("seen == {}"));
    // Exec emptied Report.Value before running, so the in-place 9 was dropped; with nothing
    // assigned, the last decoded Gear of 4 stays.
    EXPECT_EQ(TmReport.Gear, 4);

    manager->Clear();
    EXPECT_TRUE(manager->Script().isEmpty());
}

TEST_F(PluginManagerTest, UtilsModule)
{
    Start();
    ASSERT_TRUE(manager->RunText(QStringLiteral("import utils\nutils.Log('hello from a script')")));
    EXPECT_TRUE(WindowHas(QStringLiteral("hello from a script")));

    ASSERT_TRUE(manager->RunText(QStringLiteral("utils.SetPattern(3, '$01 ?')")));
    EXPECT_EQ(UdpPatterns()[3], QStringLiteral("$01 ?"));
    EXPECT_TRUE(WindowHas(QStringLiteral("Packet with pattern $01 ? routed to shared memory block 3")));
    // Only block ids in range are accepted: 10 and -1 are logged as invalid and leave pattern 3 as
    // it was.
    for (int id : {10, -1}) {
        ASSERT_TRUE(manager->RunText(QStringLiteral("utils.SetPattern(%1, '$02')").arg(id)));
        EXPECT_TRUE(WindowHas(QStringLiteral("Invalid shared memory block Id %1").arg(id)));
    }
    EXPECT_EQ(UdpPatterns()[3], QStringLiteral("$01 ?"));

    for (const char *call :
         {"utils.Log(1)", "utils.Log(b'x')", "utils.SetPattern('a', 'b')", "utils.Log()"}) {
        output.clear();
        EXPECT_FALSE(manager->RunText(QString::fromLatin1(call))) << call;
        EXPECT_TRUE(Output().contains(QStringLiteral("TypeError"))) << call;
    }

    EXPECT_TRUE(Check("utils.Log.__doc__ == 'Log(string)'"));
    EXPECT_TRUE(Check("utils.SetPattern.__doc__ == 'SetPattern(int, string)'"));
    EXPECT_TRUE(Check("utils.ShowMemTracker.__doc__ == 'ShowMemTracker()'"));
    EXPECT_TRUE(Check("utils.listTimers.__doc__ == 'listTimer()'"));

    QObject owner;
    owner.setObjectName(QStringLiteral("Owner"));
    auto *timer = new QTimer(&owner);
    timer->setObjectName(QStringLiteral("ShortTimer"));
    timer->setInterval(150);
    // The threadTimer property is set on both timers before they are registered under their
    // owner's name, which listTimers then reads.
    timer->setProperty("threadTimer", true);
    auto *named = new QTimer(&owner);
    named->setObjectName(QStringLiteral("AVeryLongTimerName"));
    named->setInterval(20);
    named->setProperty("threadTimer", true);
    RegisterTimerInterval(QStringLiteral("Owner"), timer);
    RegisterTimerInterval(QStringLiteral("Owner"), named);
    output.clear();
    ASSERT_TRUE(manager->RunText(QStringLiteral("utils.listTimers()")));
    ASSERT_FALSE(output.isEmpty());
    // The header comes first, then one line per registered timer: its name, a dash and its
    // interval.
    EXPECT_EQ(output[0], QStringLiteral("Timer               Interval"));
    EXPECT_TRUE(output.contains(QStringLiteral("ShortTimer       -  150")));
    EXPECT_TRUE(output.contains(QStringLiteral("AVeryLongTimerName-  20")));

    // Only checks that the call returns without raising.
    ASSERT_TRUE(manager->RunText(QStringLiteral("utils.ShowMemTracker()")));
}

TEST_F(PluginManagerTest, AFailingGameScriptStopsThePumpAndClearsTheCheckBox)
{
    Write("a.zap", Meta("Game A", "telemetry"));
    Write("a.zae", "x = 1 / 0\n");
    Start();
    TTelemetryEngine engine;
    // The manager reaches the engine through this global; it is set back to null at the end
    // because engine is local to the test.
    TelemetryEngine = &engine;
    QCheckBox box;
    box.setChecked(true);
    manager->SetTelemetryCheckBox(&box);
    manager->LoadPlugins(&selector);
    ASSERT_TRUE(manager->LoadGameScript(1));
    engine.Start();

    manager->Exec();
    // A script that raises makes Exec stop the engine and uncheck the telemetry box that
    // SetTelemetryCheckBox handed over.
    EXPECT_FALSE(engine.Running());
    EXPECT_FALSE(box.isChecked());
    EXPECT_TRUE(WindowHas(QStringLiteral("ZeroDivisionError: division by zero")));
    EXPECT_TRUE(WindowHas(QStringLiteral("Stopping telemetry engine.")));
    // The traceback's line numbers are the script's own.
    EXPECT_TRUE(Output().contains(QStringLiteral("File \"<string>\", line 1")));
    // A failed run is not counted as a message.
    EXPECT_EQ(manager->Stats().MsgCount(), 0);
    TelemetryEngine = nullptr;
}

TEST_F(PluginManagerTest, ScriptsCannotEndOrBlockTheProgram)
{
    Start();
    // Each way of exiting raises SystemExit; the manager catches it, so RunText returns false and
    // the process goes on.
    for (const char *text : {"import sys\nsys.exit(3)", "exit()", "raise SystemExit"}) {
        output.clear();
        EXPECT_FALSE(manager->RunText(QString::fromLatin1(text))) << text;
        EXPECT_TRUE(Output().contains(QStringLiteral("SystemExit"))) << text;
    }
    EXPECT_TRUE(Check("not __import__('sys').stdin.closed")); // exit() closed it
    output.clear();
    // input() finds the end of stdin at once rather than waiting, so it raises EOFError.
    EXPECT_FALSE(manager->RunText(QStringLiteral("input()")));
    EXPECT_TRUE(Output().contains(QStringLiteral("EOFError"))) << Output().toStdString();
    // Output arrives in whole lines.
    output.clear();
    // The text without a newline is held until print('b') ends the line, so the sink gets "ab";
    // stderr reaches the same sink.
    ASSERT_TRUE(manager->RunText(
        QStringLiteral("print('a', end='')\nprint('b')\nimport sys\nprint('e', file=sys.stderr)")));
    EXPECT_EQ(output, (QStringList{"ab", "e"}));
    // The interpreter still runs after the output test.
    EXPECT_TRUE(Check("True"));
}

// sys.stdin behaves as a file at its end: closing it (as multiprocessing does in a child) works and
// is seen, and a closed one refuses to be read like any closed file.
TEST_F(PluginManagerTest, StdinClosesLikeAFile)
{
    Start();
    // The later Check calls share this namespace, so io and sys stay imported for them.
    ASSERT_TRUE(manager->RunText(QStringLiteral("import io, sys")));
    EXPECT_TRUE(Check("not sys.stdin.closed"));
    EXPECT_TRUE(Check("sys.stdin.readable() and not sys.stdin.isatty()"));
    EXPECT_TRUE(Check("sys.stdin.read() == '' and sys.stdin.readline() == ''"));
    ASSERT_TRUE(
        manager->RunText(QStringLiteral("try:\n    sys.stdin.fileno()\n    fileno_refused = False\n"
                                        "except io.UnsupportedOperation:\n    fileno_refused = True")));
    EXPECT_TRUE(Check("fileno_refused"));
    // A second close does not raise.
    ASSERT_TRUE(manager->RunText(QStringLiteral("sys.stdin.close()\nsys.stdin.close()")));
    EXPECT_TRUE(Check("sys.stdin.closed"));
    for (const char *call : {"sys.stdin.read()", "sys.stdin.readline()", "input()"}) {
        output.clear();
        EXPECT_FALSE(manager->RunText(QString::fromLatin1(call))) << call;
        // Once closed, every read raises ValueError, input() included.
        EXPECT_TRUE(Output().contains(QStringLiteral("ValueError"))) << call << Output().toStdString();
    }
}

// A plug-in that uses multiprocessing (the fork start method, Linux's default): the child runs its
// target and what it sends comes back to the plug-in.
TEST_F(PluginManagerTest, AMultiprocessingChildRunsAndAnswers)
{
    Start();
    output.clear();
    // child.join(30) bounds the wait, so a child that hangs fails the exitcode check instead of
    // blocking the test.
    ASSERT_TRUE(manager->RunText(QStringLiteral("import multiprocessing\n"
                                                "ctx = multiprocessing.get_context('fork')\n"
                                                "def answer(pipe, queue):\n"
                                                "    pipe.send(42)\n"
                                                "    queue.put('from the child')\n"
                                                "reader, writer = ctx.Pipe(duplex=False)\n"
                                                "queue = ctx.Queue()\n"
                                                "child = ctx.Process(target=answer, args=(writer, queue))\n"
                                                "child.start()\n"
                                                "child.join(30)\n")))
        << Output().toStdString();
    ASSERT_TRUE(Check("child.exitcode == 0")) << Output().toStdString();
    EXPECT_TRUE(Check("reader.poll(0) and reader.recv() == 42"));
    EXPECT_TRUE(Check("queue.get(timeout=30) == 'from the child'"));
    // Closing the queue and joining its feeder thread lets its background thread end before the
    // fixture tears the engine down.
    ASSERT_TRUE(manager->RunText(QStringLiteral("queue.close()\nqueue.join_thread()")));
}

// terminate() sends SIGTERM: the child ends by it, although the program catches that signal.
TEST_F(PluginManagerTest, AMultiprocessingChildEndsWhenTerminated)
{
    // Installs the program's own handling of termination signals for this test, so the child is
    // forked with it in place.
    TTerminationSignals termination;
    Start();
    output.clear();
    // started.wait(30) makes sure the child is inside its target before terminate(). kill() is a
    // fallback, so that a child that outlives SIGTERM does not outlive the test; the check below
    // then fails.
    ASSERT_TRUE(manager->RunText(QStringLiteral("import multiprocessing, signal, time\n"
                                                "ctx = multiprocessing.get_context('fork')\n"
                                                "started = ctx.Event()\n"
                                                "def wait(started):\n"
                                                "    started.set()\n"
                                                "    time.sleep(120)\n"
                                                "child = ctx.Process(target=wait, args=(started,))\n"
                                                "child.start()\n"
                                                "assert started.wait(30)\n"
                                                "child.terminate()\n"
                                                "child.join(30)\n"
                                                "if child.exitcode is None:\n"
                                                "    child.kill()\n"
                                                "    child.join(30)\n")))
        << Output().toStdString();
    // multiprocessing reports an end by signal as the signal's number, negated.
    EXPECT_TRUE(Check("child.exitcode == -signal.SIGTERM"));
}

TEST_F(PluginManagerTest, MainFormReachesChildrenPropertiesAndMethods)
{
    QWidget form;
    form.setObjectName(QStringLiteral("MainForm"));
    auto *box = new QCheckBox(QStringLiteral("Telemetry"), &form);
    box->setObjectName(QStringLiteral("chkEnableTelemetry"));
    // The form is passed as the parent, which the plugins module exposes as MainForm.
    manager = std::make_unique<TPluginManager>(&form, Sink(), true);
    ASSERT_TRUE(manager->Initialized());

    EXPECT_TRUE(Check("__import__('plugins').MainForm.objectName == 'MainForm'"));
    // Child widgets are reached as attributes by their objectName; Qt properties can be read and
    // written, and slots called.
    ASSERT_TRUE(manager->RunText(QStringLiteral("from plugins import MainForm\n"
                                                "MainForm.chkEnableTelemetry.checked = True")));
    EXPECT_TRUE(box->isChecked());
    ASSERT_TRUE(manager->RunText(QStringLiteral("MainForm.chkEnableTelemetry.toggle()")));
    EXPECT_FALSE(box->isChecked());
    ASSERT_TRUE(manager->RunText(QStringLiteral("MainForm.chkEnableTelemetry.setChecked(True)")));
    EXPECT_TRUE(box->isChecked());
    ASSERT_TRUE(manager->RunText(QStringLiteral("MainForm.chkEnableTelemetry.text = 'Live'")));
    EXPECT_EQ(box->text(), QStringLiteral("Live"));
    EXPECT_TRUE(Check("MainForm.chkEnableTelemetry.text == 'Live'"));
    output.clear();
    // A name that is no child, property or method raises AttributeError.
    EXPECT_FALSE(manager->RunText(QStringLiteral("MainForm.noSuchThing")));
    EXPECT_TRUE(Output().contains(QStringLiteral("AttributeError")));

    ASSERT_TRUE(manager->RunText(QStringLiteral("kept = MainForm.chkEnableTelemetry")));
    delete box;
    output.clear();
    // The Python wrapper outlives the widget, and using it after the delete raises RuntimeError
    // instead of touching freed memory.
    EXPECT_FALSE(manager->RunText(QStringLiteral("kept.text")));
    EXPECT_TRUE(Output().contains(QStringLiteral("RuntimeError")));
    // The manager goes before form, a local that is destroyed at the end of the test.
    manager.reset();
}

TEST_F(PluginManagerTest, RebuildStartsAFreshNamespaceAndReRunsTheGamesMetaScript)
{
    // The meta script counts its own runs in the shared namespace: once at LoadPlugins and again
    // for the chosen game, hence 2.
    Write("a.zap", Meta("Game A", "telemetry", "meta_runs = globals().get('meta_runs', 0) + 1\n"));
    Write("a.zae", "Report.Value = {'Gear': 6}\n");
    Write("b.zap", Meta("Tool", "generic"));
    Write("b.zae", "generic_ran = True\n");
    Start();
    manager->LoadPlugins(&selector);
    manager->SetCurrentGame(1);
    ASSERT_TRUE(manager->LoadGameScript(1));
    ASSERT_TRUE(manager->RunText(QStringLiteral("scratch = 1")));
    EXPECT_TRUE(Check("meta_runs == 2"));

    // Twenty rebuilds in a row must each succeed, and the state after them must match that after a
    // single one.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(manager->CreateEngine(Sink())) << i;

    // The rebuilt namespace has neither the scratch variable nor the globals left by the generic
    // plug-in, which is not run again.
    EXPECT_FALSE(manager->RunText(QStringLiteral("scratch")));
    EXPECT_FALSE(manager->RunText(QStringLiteral("generic_ran")));
    // Only the current game's meta script is run again, in the fresh namespace, so its count
    // starts over at 1.
    EXPECT_TRUE(Check("meta_runs == 1"));
    EXPECT_EQ(selector.count(), 2);
    manager->Exec();
    // The selector and the loaded game script survive the rebuild, so Exec still publishes Gear 6.
    EXPECT_EQ(TmReport.Gear, 6);
}

TEST_F(PluginManagerTest, DisabledManagerBuildsNothing)
{
    Write("a.zap", Meta("Game A", "telemetry"));
    Write("a.zae", "\n");
    // false builds no interpreter: LoadPlugins lists nothing, Exec does nothing and RunText
    // returns false, all without logging an error.
    manager = std::make_unique<TPluginManager>(nullptr, Sink(), false);
    EXPECT_FALSE(manager->Initialized());
    manager->LoadPlugins(&selector);
    manager->Exec();
    EXPECT_EQ(selector.count(), 1);
    EXPECT_FALSE(manager->RunText(QStringLiteral("1")));
    EXPECT_FALSE(WindowHas(QStringLiteral("Unable to initialize Plugin Engine")));
}

// A failed start cannot be retried in the same process, so this runs in a child process.
TEST_F(PluginManagerTest, ABadHomeLeavesTheEngineDown)
{
    // The threadsafe style runs the statement in a freshly started child process, so the failed
    // start does not reach this process's interpreter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A python/lib/python3.11 folder under AppDir gives the engine a home it cannot start from.
    // Neither manager then initializes, LoadPlugins lists nothing, and the failure is logged. The
    // result is passed back as the exit code; _Exit leaves without running destructors or exit
    // handlers.
    EXPECT_EXIT(
        {
            QDir().mkpath(AppDir() + QStringLiteral("python/lib/python3.11"));
            Write("a.zap", Meta("Game A", "telemetry"));
            Write("a.zae", "\n");
            TPluginManager broken(nullptr, Sink(), true);
            broken.LoadPlugins(&selector);
            broken.Exec();
            TPluginManager again(nullptr, Sink(), true);
            const bool ok = !broken.Initialized() && !again.Initialized() && selector.count() == 1 &&
                            WindowHas(QStringLiteral("Unable to initialize Plugin Engine"));
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// A thread a script leaves running, and how the test lets it end afterwards.
struct ThreadCase
{
    const char *name;
    // Runs in __main__ and must leave a live thread named blocked.
    const char *start;      // starts the thread "blocked" in __main__
    // The socket case ends its thread with a datagram to the bound port; the others set the Event
    // stop.
    bool releaseByDatagram; // else by setting the Event `stop`
};

void PrintTo(const ThreadCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each case leaves a thread that waits without a time limit until ReleaseThread frees it.
const ThreadCase kThreadCases[] = {
    {"ReaderOnASocket",
     "import socket, threading\n"
     "sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
     "sock.bind(('127.0.0.1', 0))\n"
     "port = sock.getsockname()[1]\n"
     "blocked = threading.Thread(target=lambda: sock.recv(16), name='udp reader')\n"
     "blocked.start()\n",
     true},
    {"WaiterOnAnEvent",
     "import threading\n"
     "stop = threading.Event()\n"
     "blocked = threading.Thread(target=stop.wait, name='waiter')\n"
     "blocked.start()\n",
     false},
    // Finalizing would not wait for it, but it would wake up inside the rebuilt interpreter.
    {"DaemonWaiter",
     "import threading\n"
     "stop = threading.Event()\n"
     "blocked = threading.Thread(target=stop.wait, name='waiter', daemon=True)\n"
     "blocked.start()\n",
     false},
};

class ScriptThreads : public PluginManagerTest, public ::testing::WithParamInterface<ThreadCase>
{
protected:
    quint16 port = 0;

    void StartThread()
    {
        // The thread must be alive here, or the restart below would find nothing to wait for.
        ASSERT_TRUE(manager->RunText(QString::fromLatin1(GetParam().start)));
        ASSERT_TRUE(Check("blocked.is_alive()"));
        if (GetParam().releaseByDatagram) {
            output.clear();
            // The port was bound to 0, so the system chose it; it is read back through the sink.
            ASSERT_TRUE(manager->RunText(QStringLiteral("print(port)")));
            port = output.value(0).toUShort();
            ASSERT_NE(port, 0);
        }
    }
    // Lets the thread end; it finishes once the interpreter's lock is free.
    void ReleaseThread()
    {
        if (GetParam().releaseByDatagram) {
            QUdpSocket socket;
            // One byte sent to the bound port ends the thread's recv.
            ASSERT_EQ(socket.writeDatagram("x", QHostAddress::LocalHost, port), 1);
        } else {
            ASSERT_TRUE(manager->RunText(QStringLiteral("stop.set()")));
        }
    }
    // The name is quoted the way the manager's messages name a thread.
    QString ThreadName() const { return GetParam().releaseByDatagram ? "\"udp reader\"" : "\"waiter\""; }
};

} // namespace

// Finalizing waits for a script's non-daemon threads without limit: a restart must not.
TEST_P(ScriptThreads, ARestartKeepsTheEngineWhileAScriptThreadRuns)
{
    Start();
    StartThread();
    output.clear();
    // While a script thread runs, CreateEngine returns true but keeps the existing engine, and
    // says why in the output and in the log.
    EXPECT_TRUE(manager->CreateEngine(Sink()));
    EXPECT_TRUE(manager->Initialized());
    EXPECT_TRUE(Output().contains(QStringLiteral("The Python engine was not restarted")))
        << Output().toStdString();
    // The message names the thread that is still running.
    EXPECT_TRUE(Output().contains(ThreadName())) << Output().toStdString();
    EXPECT_FALSE(log.Window().filter(QStringLiteral("was not restarted")).isEmpty());
    EXPECT_TRUE(Check("blocked.is_alive()")); // the same engine, its namespace kept

    // Once the thread is released, the next CreateEngine rebuilds the engine normally.
    ReleaseThread();
    output.clear();
    EXPECT_TRUE(manager->CreateEngine(Sink()));
    EXPECT_FALSE(Output().contains(QStringLiteral("was not restarted"))) << Output().toStdString();
    // The name blocked is gone, which shows the namespace is fresh.
    EXPECT_FALSE(manager->RunText(QStringLiteral("blocked"))); // a fresh namespace
}

// The program's end: the manager goes without waiting for ever; the interpreter is left to the
// process's end, and a later engine starts once the thread has ended.
// (Only the socket reader: nothing outside the interpreter can set an Event.)
class ScriptThreadsAtTheEnd : public ScriptThreads
{
};

TEST_P(ScriptThreadsAtTheEnd, TheEndLeavesTheEngineRunningWhileAScriptThreadRuns)
{
    Start();
    StartThread();
    // Destroying the manager while a thread runs leaves the interpreter alive and logs the names
    // of the running threads.
    manager.reset();
    EXPECT_TRUE(WindowHas(QStringLiteral("The Python engine was not shut down: script threads still run (") +
                          ThreadName() + QLatin1Char(')')));

    manager = std::make_unique<TPluginManager>(nullptr, Sink(), true);
    // A new manager refuses to start while the earlier interpreter still has script threads, and
    // logs why.
    EXPECT_FALSE(manager->Initialized());
    EXPECT_FALSE(
        log.Window().filter(QStringLiteral("an earlier Python engine still runs script threads")).isEmpty());

    ReleaseThread();
    // After the thread has ended, a manager starts again in the same process.
    Start();
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptThreads, ::testing::ValuesIn(kThreadCases),
                         [](const auto &info) { return std::string(info.param.name); });
// Only the socket case is used here, since an Event can be set only from inside the interpreter,
// which is no longer reachable.
INSTANTIATE_TEST_SUITE_P(Table, ScriptThreadsAtTheEnd, ::testing::Values(kThreadCases[0]),
                         [](const auto &info) { return std::string(info.param.name); });
