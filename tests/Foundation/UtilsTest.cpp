#include "Foundation/uConsts.h"
#include "Foundation/uFunctions.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "support/FileBytes.h"
#include "support/NfsLockRule.h"
#include "support/UnfinishedWriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/inotify.h>
#include <unistd.h>

TEST(Utils, MapRangeIntTable)
{
    const struct
    {
        std::int64_t x, inMin, inMax, outMin, outMax, expected;
    } cases[] = {
        {32768, 0, 65535, 0, 100, 50}, {7, 5, 5, 10, 20, 10},
        {-1, 0, 100, 0, 10, 0},        {101, 0, 100, 0, 10, 10},
        {1, 0, 20, -90, 180, -76},     {3, 0, 20, -90, 180, -49},
        {0, 0, 20, -90, 180, -90},     {20, 0, 20, -90, 180, 180},
        {50, 100, 0, 0, 10, 0}, // reversed: below inMin
        {150, 100, 0, 0, 10, 10},      {65535, 0, 65535, 0, 4294967295LL, 4294967295LL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MapRangeInt(c.x, c.inMin, c.inMax, c.outMin, c.outMax), c.expected)
            << c.x << " in " << c.inMin << ".." << c.inMax << " to " << c.outMin << ".." << c.outMax;
}

TEST(Utils, MapRangeFloat)
{
    EXPECT_DOUBLE_EQ(static_cast<double>(MapRange(5, 0, 10, 0, 1)), 0.5);
    EXPECT_DOUBLE_EQ(static_cast<double>(MapRange(3, 3, 3, -1, 1)), -1.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(MapRange(-0.5L, 0, 1, 2, 4)), 2.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(MapRange(1.5L, 0, 1, 2, 4)), 4.0);
}

TEST(Utils, ClampTable)
{
    EXPECT_EQ(ClampInt(5, 10, 0), 10); // min wins when min > max
    EXPECT_EQ(ClampInt(200, 50, 2000), 200);
    EXPECT_EQ(ClampInt(49, 50, 2000), 50);
    EXPECT_EQ(ClampInt(2001, 50, 2000), 2000);
    EXPECT_EQ(ClampInt(7, 7, 7), 7);
    EXPECT_EQ(ClampCardinal(4294967295u, 0, 4000000000u), 4000000000u);
    EXPECT_EQ(ClampCardinal(3, 10, 4000000000u), 10u);
    EXPECT_DOUBLE_EQ(ClampFloat(0.5, 1.0, 2.0), 1.0);
    EXPECT_DOUBLE_EQ(ClampFloat(2.5, 1.0, 2.0), 2.0);
}

TEST(Utils, TextTable)
{
    EXPECT_EQ(IntToBin(0x80000001u, 16), QStringLiteral("1000000000000000"));
    EXPECT_EQ(IntToBin(5, 32), QStringLiteral("00000000000000000000000000000101"));
    EXPECT_EQ(IntToBin(5, 0), QString());
    EXPECT_EQ(IntToCaption(-3), QStringLiteral("-3 "));
    EXPECT_EQ(Int64ToCaption(5000000000LL), QStringLiteral("5000000000 "));

    const struct
    {
        int tag;
        std::int64_t p1, p2;
        const char *text;
    } ranges[] = {
        {9997, 2550, 7010, "Effective Range (%): 25-70"},     {9998, 10, 90, "Min-Max Torque (%): 10-90"},
        {9999, 0, 100, "Effective stroke length (%): 0-100"}, {0, 0, 100, "Force Range: 0-65535"},
        {0, 32768, 65535, "Force Range: 21474508-42948362"}, // overflowed in 32 bits
    };
    for (const auto &r : ranges)
        EXPECT_EQ(RangeSelectorHintText(r.tag, r.p1, r.p2), QString::fromUtf8(r.text));

    const struct
    {
        int tag;
        std::int64_t pos;
        const char *text;
    } bars[] = {
        {1080, 900, "900°"},         {1081, 1080, "Max Angle: 1080°"}, {1082, 540, "Max Lock Angle: 540°"},
        {8001, 3, "Stroke Step: 3"}, {8002, 80, "Stroke Length: 80"},  {0, -4, "-4"}};
    for (const auto &b : bars)
        EXPECT_EQ(TrackBarHintText(b.tag, b.pos), QString::fromUtf8(b.text));
}

TEST(Utils, ArrayHelpers)
{
    const int values[] = {1, 2, 3};
    EXPECT_TRUE(IntArrayContains(2, values, 1));
    EXPECT_FALSE(IntArrayContains(3, values, 1));
    EXPECT_TRUE(IntArrayContains(3, values, 100)); // high bounded by the array
    EXPECT_FALSE(IntArrayContains(1, values, -1));
    EXPECT_FALSE(IntArrayContains(1, {}, 5));

    std::vector<std::uint32_t> ids;
    TArrayUtils<std::uint32_t>::Append(ids, 0x6699);
    TArrayUtils<std::uint32_t>::Append(ids, 0x0483);
    EXPECT_TRUE(TArrayUtils<std::uint32_t>::Contains(0x0483, ids));
    EXPECT_FALSE(TArrayUtils<std::uint32_t>::Contains(0x1234, ids));
    QStringList list;
    AppendToStringArray(list, QStringLiteral("a"));
    EXPECT_EQ(list, QStringList{QStringLiteral("a")});
    EXPECT_EQ(ScaleByPPI(75), 75);
}

TEST(Utils, TimerRegistryFirstWins)
{
    QObject owner;
    auto *plain = new QTimer(&owner);
    plain->setObjectName(QStringLiteral("TimerSaveDelay"));
    plain->setInterval(3000);
    auto *again = new QTimer(&owner);
    again->setObjectName(QStringLiteral("TimerSaveDelay"));
    again->setInterval(10);
    auto *periodic = new QTimer(&owner);
    periodic->setObjectName(QStringLiteral("TimerDevMonRegTest"));
    periodic->setProperty("threadTimer", true);
    periodic->setInterval(200);
    auto *unnamed = new QTimer(&owner);
    unnamed->setInterval(5);
    auto *other = new QObject(&owner);
    other->setObjectName(QStringLiteral("NotATimer"));

    for (QObject *o : {static_cast<QObject *>(plain), static_cast<QObject *>(again),
                       static_cast<QObject *>(periodic), static_cast<QObject *>(unnamed), other})
        RegisterTimerInterval(QStringLiteral("owner"), o);
    const auto reg = TimerRegistry();
    EXPECT_EQ(reg.value(QStringLiteral("TimerSaveDelayA")), 3000u);
    EXPECT_FALSE(reg.contains(QStringLiteral("TimerSaveDelay")));
    EXPECT_EQ(reg.value(QStringLiteral("TimerDevMonRegTest")), 200u);
    EXPECT_FALSE(reg.contains(QStringLiteral("NotATimer")));
    EXPECT_FALSE(reg.contains(QStringLiteral("NotATimerA")));
    EXPECT_FALSE(reg.contains(QStringLiteral("A")));
}

TEST(Utils, DelayMsOnMainThreadRunsTheEventLoop)
{
    EXPECT_TRUE(DelayMs(0));
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(DelayMs(100));
    EXPECT_TRUE(ran);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST(Utils, DelayMsOnMainThreadEndsOnShutdownAndStop)
{
    ShuttingDown = true;
    EXPECT_FALSE(DelayMs(60000));
    ShuttingDown = false;

    // A shutdown that starts inside the wait ends it.
    QTimer::singleShot(10, [] { ShuttingDown = true; });
    EXPECT_FALSE(DelayMs(60000));
    ShuttingDown = false;

    std::stop_source stop;
    std::jthread requester([&] { stop.request_stop(); });
    EXPECT_FALSE(DelayMs(60000, stop.get_token()));
}

TEST(Utils, DelayMsOffMainThreadSleepsAndEndsOnStop)
{
    std::atomic<int> outcome{-1};
    std::jthread sleeper([&](std::stop_token st) { outcome = DelayMs(60000, st) ? 1 : 0; });
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(outcome.load(), 0);

    std::jthread shortSleep([&](std::stop_token st) { outcome = DelayMs(5, st) ? 1 : 0; });
    shortSleep.join();
    EXPECT_EQ(outcome.load(), 1);
}

class UtilsFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_oldAppDir = AppDir();
        SetAppDir(m_dir.path());
    }
    void TearDown() override { SetAppDir(m_oldAppDir); }
    QString path(const QString &rel) const { return m_dir.path() + QLatin1Char('/') + rel; }

    QTemporaryDir m_dir;
    QString m_oldAppDir;
};

TEST_F(UtilsFiles, ExtractionWritesMissingFilesOnlyAndAtomically)
{
    ASSERT_TRUE(ExtractHelpFile());
    QFile res(QStringLiteral(":/res/ZAVHLP"));
    ASSERT_TRUE(res.open(QIODevice::ReadOnly));
    QFile help(HelpFilePath());
    ASSERT_TRUE(help.open(QIODevice::ReadOnly));
    EXPECT_EQ(help.readAll(), res.readAll());
    help.close();
    EXPECT_TRUE(HelpFilePath().startsWith(AppDir() + QStringLiteral("help/")));

    // An existing file keeps its content and time.
    SaveTextToFile(HelpFilePath(), QStringLiteral("mine"));
    const QDateTime before = QFileInfo(HelpFilePath()).lastModified();
    EXPECT_TRUE(ExtractHelpFile());
    QFile again(HelpFilePath());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), QByteArray("mine"));
    EXPECT_EQ(QFileInfo(HelpFilePath()).lastModified(), before);

    // A missing resource leaves no file; nothing but the help folder exists.
    EXPECT_FALSE(ExtractResourceFile(QStringLiteral("NOSUCH"), path(QStringLiteral("x.bin"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("x.bin"))));
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("help")});
    EXPECT_EQ(QDir(path(QStringLiteral("help"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("ZAVConfig.html")});

    // An unusable folder raises nothing.
    EXPECT_FALSE(ExtractResourceFile(QStringLiteral("ZAVHLP"), path(QStringLiteral("no/such/dir/x.html"))));
}

TEST_F(UtilsFiles, SaveTextToFileRaisesOnFailure)
{
    SaveTextToFile(path(QStringLiteral("p.json")), QString::fromUtf8("é"));
    QFile f(path(QStringLiteral("p.json")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("\xc3\xa9"));
    EXPECT_THROW(SaveTextToFile(path(QStringLiteral("none/p.json")), QStringLiteral("x")), EInOutError);
}

// The name the cleanup removes is the one a write really uses until its rename; a finished write
// leaves nothing but its file, and keeps the file's permissions and a symbolic link to it.
TEST_F(UtilsFiles, AnAtomicWriteUsesTheNameTheCleanupKnows)
{
    const QString target = path(QStringLiteral("wheelbase.json"));
    SaveTextToFile(target, QStringLiteral("old"));
    ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const auto closeWatch = qScopeGuard([&] { ::close(watch); });
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(m_dir.path()).constData(), IN_CREATE), 0);
    ASSERT_EQ(WriteFileAtomically(target, "new"), QString());
    QStringList created;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            if (event->len > 0)
                created << QFile::decodeName(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    ASSERT_EQ(created.size(), 1) << created.join(u' ').toStdString();
    EXPECT_TRUE(IsUnfinishedWrite(created.first(), QStringLiteral("wheelbase.json")))
        << created.first().toStdString();

    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("wheelbase.json")});
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "new");
    // Owner, group and others (not the "user" flags, which repeat the owner's for its owner).
    EXPECT_EQ(int(QFileInfo(target).permissions() & QFileDevice::Permissions(0xF0FF)),
              int(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    const QString link = path(QStringLiteral("link.json"));
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_EQ(WriteFileAtomically(link, "through the link"), QString());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    QFile again(target);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), "through the link");
}

// The start's cleanup takes only what no live writer holds: a write of another process at that
// moment keeps its new file and ends well, and so does a write of this process (the lock belongs to
// the open file, not to the process), and a numbered folder still being built; what a killed writer
// or a builder that is gone left goes.
TEST_F(UtilsFiles, TheCleanupTakesOnlyWhatNoLiveWriterHolds)
{
    const QList<TWritePlace> places{
        {m_dir.path(),
         {QStringLiteral("live.json"), QStringLiteral("dead.json"), QStringLiteral("own.json")},
         true}};
    const auto unfinished = [&](const QString &name) {
        return QDir(m_dir.path())
            .entryList({QLatin1Char('.') + name + QStringLiteral(".zav-unfinished-*")},
                       QDir::Files | QDir::Dirs | QDir::Hidden);
    };

    TUnfinishedWriter live, dead;
    ASSERT_TRUE(live.StartFile(path(QStringLiteral("live.json")), QStringLiteral("live")));
    ASSERT_TRUE(dead.StartFile(path(QStringLiteral("dead.json")), QStringLiteral("dead")));
    dead.Kill();
    ASSERT_EQ(unfinished(QStringLiteral("live.json")).size(), 1);
    ASSERT_EQ(unfinished(QStringLiteral("dead.json")).size(), 1);
    const QString leftover = path(unfinished(QStringLiteral("dead.json")).first());

    TUnfinishedLock building;
    const QString built = MakeUnfinishedFolder(path(QStringLiteral("3")), building, nullptr);
    ASSERT_FALSE(built.isEmpty());
    QString abandoned;
    {
        TUnfinishedLock gone;
        abandoned = MakeUnfinishedFolder(path(QStringLiteral("4")), gone, nullptr);
        ASSERT_TRUE(QDir().mkpath(abandoned + QStringLiteral("/half")));
    }

    // The cleanup runs while a write of this process holds its new file.
    QStringList removed;
    SetAtomicWriteSeam([&](const QString &) { removed = RemoveUnfinishedWrites(places); });
    const auto noSeam = qScopeGuard([] { SetAtomicWriteSeam({}); });
    EXPECT_EQ(WriteFileAtomically(path(QStringLiteral("own.json")), "own"), QString());
    SetAtomicWriteSeam({});
    QStringList expected{leftover, abandoned};
    expected.sort();
    removed.sort();
    EXPECT_EQ(removed, expected);
    EXPECT_FALSE(QFileInfo::exists(abandoned));
    EXPECT_TRUE(QFileInfo(built).isDir());

    EXPECT_EQ(live.Finish(), QStringLiteral("written"));
    EXPECT_EQ(ReadFileBytes(path(QStringLiteral("live.json"))), "live");
    EXPECT_EQ(ReadFileBytes(path(QStringLiteral("own.json"))), "own");
    // Beside them only the marker of the folder still being built.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QFileInfo(built).fileName() + QStringLiteral(".building"),
                           QStringLiteral("live.json"), QStringLiteral("own.json")}));
}

// The start's cleanup of the leftover at path, in a process of its own under NFS's lock rule: "removed",
// "live" or "kept: <why>".
static QByteArray CleanupOnANetworkHome(const QString &path)
{
    QProcess cleanup;
    cleanup.setProcessEnvironment(WithNfsLockRule());
    cleanup.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    cleanup.start(QCoreApplication::applicationDirPath() + QStringLiteral("/unfinished_write_probe"),
                  {QStringLiteral("remove"), path});
    if (!cleanup.waitForFinished(ProcessLimitMs))
        return "did not end";
    return cleanup.readAllStandardOutput().trimmed();
}

// Two writers, each in a process of its own under NFS's lock rule: one stopped in its write, one
// killed in it.
struct NetworkHomeWriters
{
    NetworkHomeWriters()
    {
        live.SetEnvironment(WithNfsLockRule());
        dead.SetEnvironment(WithNfsLockRule());
    }

    TUnfinishedWriter live, dead;
};

// A leftover on a network home and what the cleanup must say of it.
struct NetworkHomeLeftover
{
    const char *name;
    QString path;
    QByteArray said;
};

// The cleanup of each leftover: a killed writer's goes, with what `companions` names beside it
// (suffixes of its path), a live writer's stays whole.
static void ExpectCleanupOnANetworkHome(std::initializer_list<NetworkHomeLeftover> leftovers,
                                        const QStringList &companions = {})
{
    for (const NetworkHomeLeftover &c : leftovers) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.path.isEmpty());
        EXPECT_EQ(CleanupOnANetworkHome(c.path), c.said);
        const bool kept = c.said == "live";
        EXPECT_EQ(QFileInfo::exists(c.path), kept);
        for (const QString &companion : companions)
            EXPECT_EQ(QFileInfo::exists(c.path + companion), kept) << companion.toStdString();
    }
}

// On a network home (NFS) a lock needs a descriptor open for writing: the start's cleanup still takes
// what a killed writer left there, and leaves a live writer's file alone. Writers and cleanup run
// with NFS's lock rule, each in a process of its own.
TEST_F(UtilsFiles, OnANetworkHomeTheCleanupStillTakesWhatAKilledWriterLeft)
{
    const auto unfinished = [&](const QString &name) {
        const QStringList found =
            QDir(m_dir.path())
                .entryList({QLatin1Char('.') + name + QStringLiteral(".zav-unfinished-*")},
                           QDir::Files | QDir::Hidden);
        return found.size() == 1 ? path(found.first()) : QString();
    };
    NetworkHomeWriters writers;
    ASSERT_TRUE(writers.live.StartFile(path(QStringLiteral("live.json")), QStringLiteral("live")));
    ASSERT_TRUE(writers.dead.StartFile(path(QStringLiteral("dead.json")), QStringLiteral("dead")));
    writers.dead.Kill();

    ASSERT_NO_FATAL_FAILURE(ExpectCleanupOnANetworkHome({
        {"a killed writer's", unfinished(QStringLiteral("dead.json")), "removed"},
        {"a live writer's", unfinished(QStringLiteral("live.json")), "live"},
    }));
    EXPECT_EQ(writers.live.Finish(), QStringLiteral("written"));
    EXPECT_EQ(ReadFileBytes(path(QStringLiteral("live.json"))), "live");
}

// On a network home a folder cannot be locked (a lock needs a descriptor open for writing): an Add
// that builds a numbered folder locks a marker file beside it. The start's cleanup takes the folder a
// killed Add left, and its marker, and leaves a live Add's alone, which then puts its folder in place
// with nothing of the marker in it. Builders and cleanup run with NFS's lock rule, each in a process of
// its own.
TEST_F(UtilsFiles, OnANetworkHomeTheCleanupTakesTheFolderAKilledAddLeft)
{
    const auto building = [&](int n) {
        const QStringList found = QDir(m_dir.path())
                                      .entryList({QStringLiteral(".%1.zav-unfinished-*").arg(n)},
                                                 QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        return found.size() == 1 ? path(found.first()) : QString();
    };
    NetworkHomeWriters writers;
    ASSERT_TRUE(writers.live.StartFolder(m_dir.path(), 1));
    ASSERT_TRUE(writers.dead.StartFolder(m_dir.path(), 2));
    writers.dead.Kill();

    ASSERT_NO_FATAL_FAILURE(ExpectCleanupOnANetworkHome(
        {
            {"a killed Add's", building(2), "removed"},
            {"a live Add's", building(1), "live"},
        },
        {QStringLiteral(".building")}));
    EXPECT_EQ(writers.live.Finish(), QStringLiteral("written"));
    EXPECT_EQ(
        QDir(path(QStringLiteral("1"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList{QStringLiteral("entry.json")});
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("1")});
}

// A marker whose folder was put in place before a kill (the Add's last step) goes at the next start;
// the folder stays. A marker of a folder still being built stays with it, and a user's file named
// like one (not of the program's own names) is never touched.
TEST_F(UtilsFiles, TheCleanupTakesAMarkerWhoseFolderIsInPlace)
{
    const QString orphan = path(QStringLiteral(".3.zav-unfinished-k3Jd9Q.building"));
    const QString users = path(QStringLiteral("3.building"));
    ASSERT_TRUE(QDir().mkdir(path(QStringLiteral("3"))));
    ASSERT_TRUE(WriteFileBytes(orphan, ""));
    ASSERT_TRUE(WriteFileBytes(users, "the user's"));
    TUnfinishedLock lock;
    const QString live = MakeUnfinishedFolder(path(QStringLiteral("4")), lock, nullptr);
    ASSERT_FALSE(live.isEmpty());

    const QList<TWritePlace> places{{m_dir.path(), {}, true}};
    EXPECT_EQ(RemoveUnfinishedWrites(places), QStringList{path(QStringLiteral(".3.zav-unfinished-k3Jd9Q"))});
    EXPECT_FALSE(QFileInfo::exists(orphan));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("3"))).isDir());
    EXPECT_TRUE(QFileInfo::exists(users));
    EXPECT_TRUE(QFileInfo(live).isDir());
    EXPECT_TRUE(QFileInfo::exists(live + QStringLiteral(".building")));
    // Once the builder lets go, its marker goes with the lock.
    lock = TUnfinishedLock();
    EXPECT_FALSE(QFileInfo::exists(live + QStringLiteral(".building")));
}

TEST_F(UtilsFiles, ReadFileCappedReadsUpToTheLimitOnly)
{
    const QString file = path(QStringLiteral("f.bin"));
    const auto make = [&](qint64 size) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(QByteArray(size, 'a')), size);
    };
    const struct
    {
        qint64 size, cap;
        const char *failure; // empty: read
    } cases[] = {
        {0, 10, ""},
        {10, 10, ""},
        {11, 10, "larger than 10 bytes"},
        {64 * 1024, 64 * 1024, ""},
        {64 * 1024 + 1, 64 * 1024, "larger than 64 KiB"},
        {2 * 1024 * 1024 + 1, 2 * 1024 * 1024, "larger than 2 MiB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        make(c.size);
        QByteArray bytes("stale");
        EXPECT_EQ(ReadFileCapped(file, c.cap, bytes), QString::fromLatin1(c.failure));
        EXPECT_EQ(bytes.size(), *c.failure ? 0 : c.size);
    }
    QByteArray bytes;
    EXPECT_EQ(ReadFileCapped(m_dir.path(), 10, bytes), QStringLiteral("is a folder"));
    EXPECT_FALSE(ReadFileCapped(path(QStringLiteral("missing")), 10, bytes).isEmpty());
    // A file that tells no size (as one that grew after its size was taken) is read on to the limit.
    ASSERT_TRUE(QFileInfo(QStringLiteral("/proc/self/status")).size() == 0);
    EXPECT_EQ(ReadFileCapped(QStringLiteral("/proc/self/status"), 1024 * 1024, bytes), QString());
    EXPECT_TRUE(bytes.startsWith("Name:"));
    EXPECT_EQ(ReadFileCapped(QStringLiteral("/proc/self/status"), 10, bytes),
              QStringLiteral("larger than 10 bytes"));
    EXPECT_TRUE(bytes.isEmpty());
}

TEST_F(UtilsFiles, DeleteFolderStaysInsideAppDir)
{
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("profiles/1/deep"))));
    SaveTextToFile(path(QStringLiteral("profiles/1/deep/a.json")), QStringLiteral("{}"));
    for (const QString &refused :
         {QString(), QStringLiteral("/"), m_dir.path(), m_dir.path() + QStringLiteral("/"),
          path(QStringLiteral("profiles/..")), path(QStringLiteral("../x")), QStringLiteral("../x")})
        EXPECT_FALSE(DeleteFolder(refused)) << refused.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("profiles/1/deep/a.json"))));
    EXPECT_TRUE(DeleteFolder(path(QStringLiteral("profiles/1"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("profiles/1"))));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("profiles"))));
}

TEST(Utils, SafeJoinTable)
{
    const QString root = QStringLiteral("/data/plugins");
    const struct
    {
        const char *rel;
        const char *joined;
    } cases[] = {{"a/b.py", "/data/plugins/a/b.py"},
                 {"a\\b.py", "/data/plugins/a/b.py"},
                 {"a/../b.py", "/data/plugins/b.py"},
                 {"", ""},
                 {".", ""},
                 {"..", ""},
                 {"../x", ""},
                 {"a/../../x", ""},
                 {"..\\x", ""},
                 {"/etc/passwd", ""},
                 {"../plugins2/x", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(SafeJoin(root, QString::fromUtf8(c.rel)), QString::fromUtf8(c.joined)) << c.rel;
}

// A link inside the folder that points out of it must not carry a path outside.
TEST(Utils, SafeJoinRefusesASymlinkThatLeadsOutside)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("plugins"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/inner")));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("outside"))));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside")), root + QStringLiteral("/out")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/inner"), root + QStringLiteral("/alias")));

    EXPECT_EQ(SafeJoin(root, QStringLiteral("out")), QString());
    EXPECT_EQ(SafeJoin(root, QStringLiteral("out/x.py")), QString());
    EXPECT_EQ(SafeJoin(root, QStringLiteral("out/new/deeper.py")), QString());
    EXPECT_EQ(SafeJoin(root, QStringLiteral("alias/x.py")), root + QStringLiteral("/alias/x.py"));
}

TEST(Consts, PluginsDirAndBanner)
{
    EXPECT_EQ(PluginsDir(), AppDir() + QStringLiteral("plugins/"));
    const QStringList lines = BannerText().split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("<Title1>Zav Simulation Configuration UI"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("<Title3>")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral("2020")));
}
