// The numbered folders behind profiles and presets: a kill at any step of a Delete or a Rename, a
// Delete's journal as a kill or an edit may leave it, a folder that cannot be deleted, folders on
// disk that no settings list, settings not kept.
#include "Devices/DeviceTestSupport.h"

#include "Devices/uDevTypes.h"
#include "Devices/uNumberedFolders.h"
#include "Devices/uPresets.h"
#include "Devices/uProfileStore.h"
#include "Devices/uRenumberJournal.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uUtils.h"
#include "support/FileBytes.h"
#include "support/UnfinishedWriter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace {

const QString DdSection = QStringLiteral("DDUserProfiles");
const QString PresetId = QStringLiteral("pedal-ry");
const QString PresetSection = QStringLiteral("PPresetsRY");

// Profiles or presets, each entry marked with its own number in its files, named "P<number>".
enum class Kind { Profiles, Presets };

// The mark in folder n under AppDir, -1 when it does not load.
int MarkerOf(Kind kind, int n)
{
    if (kind == Kind::Profiles) {
        TDirectDriveConfig rec;
        std::optional<TUserEffectConfig> fx;
        return TProfileStore(true).ReadProfileFiles(n, rec, fx) == TProfileStore::TRead::Loaded
                   ? rec.StopForce - 100
                   : -1;
    }
    if (!QFile::exists(PresetFile(PresetId, n)))
        return -1;
    const auto curve = LoadPresetCurve(PresetId, n);
    return curve ? static_cast<int>((*curve)[0]) / 1000 - 1 : -1;
}

// A temporary AppDir with its settings file.
struct World
{
    QTemporaryDir dir;
    std::unique_ptr<TBrimConfig> config;
    Kind kind;

    explicit World(Kind k, bool withSettings = true) : kind(k)
    {
        SetAppDir(dir.path());
        if (withSettings)
            OpenSettings();
    }
    ~World()
    {
        SetConfigFile(nullptr);
        TNumberedFolders::SetKillSeam({});
        SetAtomicWriteSeam({});
    }
    void OpenSettings()
    {
        config = std::make_unique<TBrimConfig>();
        config->SetPath(dir.filePath(QStringLiteral("ZAVConfig.ini")));
        SetConfigFile(config.get());
    }
    QString Section() const { return kind == Kind::Profiles ? DdSection : PresetSection; }

    // Writes entry n's files marked n, without listing it.
    void WriteEntry(int n) const
    {
        if (kind == Kind::Profiles) {
            TDirectDriveConfig rec;
            rec.StopForce = static_cast<std::uint16_t>(100 + n);
            TProfileStore(true).SaveProfileFiles(n, rec, TUserEffectConfig{});
        } else {
            ASSERT_TRUE(SaveChartPreset(Curve(n), n, PresetId));
        }
    }
    static TCurvePoints Curve(int n)
    {
        TCurvePoints curve = BuiltInCurve(ShapingPreset::Linear);
        curve[0] = 1000.0 * (n + 1);
        return curve;
    }
    // n listed entries P0..P<n-1>.
    void Make(int n)
    {
        for (int i = 0; i < n; ++i) {
            WriteEntry(i);
            config->WriteString(Section(), QStringLiteral("Name%1").arg(i), QStringLiteral("P%1").arg(i));
        }
        config->WriteInteger(Section(), QStringLiteral("Total"), n);
    }
    int Marker(int n) const { return MarkerOf(kind, n); }
    QStringList Names() const
    {
        QStringList names;
        const int total = config->ReadInteger(Section(), "Total", 0);
        for (int i = 0; i < total; ++i)
            names << config->ReadString(Section(), QStringLiteral("Name%1").arg(i), "?");
        return names;
    }
    QStringList Items() const
    {
        QStringList items;
        if (kind == Kind::Profiles)
            items = {"Profile 1", "Profile 2", "Profile 3", "Profile 4"};
        else
            for (const QString &name : BuiltInPresetNames())
                items << name;
        return items + Names();
    }
    int Offset() const
    {
        return kind == Kind::Profiles ? TProfileStore::DeviceProfiles : ShapingPreset::FirstUser;
    }

    bool Delete(int entry)
    {
        QStringList items = Items();
        if (kind == Kind::Profiles)
            return TProfileStore(true).DeleteProfile(items, Offset() + entry);
        TDeviceSelector sel;
        sel.SetItems(items);
        sel.SetItemIndex(Offset() + entry);
        return DeletePreset(sel, PresetSection, PresetId);
    }
    bool Rename(int entry, const QString &name)
    {
        const auto ask = [name](const QString &, const QString &, QString &value) {
            value = name;
            return true;
        };
        QStringList items = Items();
        if (kind == Kind::Profiles)
            return TProfileStore(true).RenameProfile(items, Offset() + entry, ask);
        TDeviceSelector sel;
        sel.SetItems(items);
        sel.SetItemIndex(Offset() + entry);
        return RenamePreset(sel, PresetSection, ask);
    }
    std::optional<int> Add(const QString &name, int marker = 50)
    {
        return AddEntry(kind, Items(), name, marker);
    }

    // Adds an entry marked `marker` to the list `items`, as the page does.
    static std::optional<int> AddEntry(Kind kind, QStringList items, const QString &name, int marker)
    {
        const auto ask = [name](const QString &, const QString &, QString &value) {
            value = name;
            return true;
        };
        if (kind == Kind::Profiles)
            return TProfileStore(true).AddProfile(items, ask, [marker](const QString &folder) {
                TDirectDriveConfig rec;
                rec.StopForce = static_cast<std::uint16_t>(100 + marker);
                TProfileStore::WriteProfileFiles(folder, rec, TUserEffectConfig{});
            });
        TDeviceSelector sel;
        sel.SetItems(items);
        if (!AddPreset(Curve(marker), sel, PresetSection, PresetId, ask))
            return std::nullopt;
        return sel.Count() - 1 - ShapingPreset::FirstUser;
    }
};

// Where every profile and preset store writes whole files, as the start's cleanup walks them.
QList<TWritePlace> StoreWritePlaces()
{
    return TProfileStore::WritePlaces() + PresetWritePlaces();
}

// Both seams: the steps of a Delete, Rename or Add, and each whole-file write just before its
// rename.
void SetKillSeams(const std::function<void(const QString &step)> &seam)
{
    TNumberedFolders::SetKillSeam(seam);
    SetAtomicWriteSeam(seam ? [seam](const QString &target) { seam(QStringLiteral("write ") + target); }
                            : std::function<void(const QString &)>());
}

// The next start on `copy` removes what writes cut short left, as the program's start does (the
// settings file, every store); nothing of the program's own names may stay then.
void StartRemovesTheLeftovers(const QString &copy, const QString &what)
{
    SetDataFolderHeld(true);
    const auto release = qScopeGuard([] { SetDataFolderHeld(false); });
    RemoveUnfinishedWrites(QList<TWritePlace>{{copy, {QStringLiteral("ZAVConfig.ini")}}} +
                           StoreWritePlaces());
    QDirIterator it(copy, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = it.nextFileInfo().fileName();
        EXPECT_FALSE(name.contains(QLatin1String(".zav-unfinished-")))
            << what.toStdString() << ": " << it.filePath().toStdString();
    }
}

// The next start on `copy`: its leftovers go, `config` becomes the settings, and what was cut short is
// finished.
void NextStart(TBrimConfig &config, const QString &copy, const QString &what)
{
    SetAppDir(copy);
    StartRemovesTheLeftovers(copy, what);
    config.SetPath(copy + QStringLiteral("/ZAVConfig.ini"));
    SetConfigFile(&config);
    TNumberedFolders::RecoverAll(TProfileStore::AllFolders() + AllPresetFolders());
}

// The numbered folders under base that hold something.
int NumberedFoldersIn(const QString &base)
{
    int count = 0;
    for (const QString &name : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        name.toInt(&number);
        count += number && !QDir(base + name).isEmpty() ? 1 : 0;
    }
    return count;
}

const char *KindName(Kind kind)
{
    return kind == Kind::Profiles ? "profiles" : "presets";
}

// What a kill leaves is what lies on disk at that moment: a copy of the AppDir.
void CopyTree(const QString &from, const QString &to)
{
    std::filesystem::copy(from.toStdString(), to.toStdString(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks);
}

// The next start on a copy: finish what was cut short, then every listed name must be on its own
// files (name "P<k>" or "P<k> old" on the files marked k; `missing` names the one without files), and no
// journal or folder set aside stays.
void ExpectEveryNameOnItsOwnFiles(Kind kind, const QString &copy, const QString &what, int missing = -1)
{
    TBrimConfig config;
    NextStart(config, copy, what);
    const QString section = kind == Kind::Profiles ? DdSection : PresetSection;
    const int total = config.ReadInteger(section, "Total", 0);
    for (int i = 0; i < total; ++i) {
        const QString name = config.ReadString(section, QStringLiteral("Name%1").arg(i), "?");
        // "P<k>", or "P<k> old" before a Rename; the entry whose folder was missing stays without files.
        const int own = name.mid(1).section(QLatin1Char(' '), 0, 0).toInt();
        EXPECT_EQ(MarkerOf(kind, i), own == missing ? -1 : own)
            << what.toStdString() << ": folder " << i << " under the name " << name.toStdString();
    }
    const QString base =
        kind == Kind::Profiles ? copy + "/profiles/dd/" : copy + "/presets/" + PresetId + "/";
    EXPECT_FALSE(QFile::exists(base + TNumberedFolders::JournalName)) << what.toStdString();
    EXPECT_FALSE(QFile::exists(base + TNumberedFolders::AsideName)) << what.toStdString();
    SetConfigFile(nullptr);
}

// Every file under `root` with its bytes, hidden ones too.
std::map<QString, QByteArray> Tree(const QString &root)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files[QDir(root).relativeFilePath(path)] = file.open(QIODevice::ReadOnly) ? file.readAll() : "?";
    }
    return files;
}

} // namespace

// A kill at every step of a Delete and of a Rename, for profiles and for presets: the steps are
// found by a first run, then each is hit in a run of its own.
TEST(NumberedFolders, AKillAtAnyStepOfADeleteOrRenameLeavesEveryNameOnItsOwnFiles)
{
    struct Row
    {
        const char *what;
        int entries;
        bool rename;
        int entry;
        int gap; // a folder missing before the Delete, -1 for none
    };
    const Row rows[] = {
        {"delete the first of four", 4, false, 0, -1},
        {"delete the second of four", 4, false, 1, -1},
        {"delete the last of three", 3, false, 2, -1},
        {"delete the first of four, folder 2 missing", 4, false, 0, 2},
        {"rename the second of three", 3, true, 1, -1},
    };
    for (const Kind kind : {Kind::Profiles, Kind::Presets}) {
        for (const Row &r : rows) {
            const QString what = QStringLiteral("%1, %2").arg(KindName(kind), r.what);
            const auto run = [&](World &w) {
                return r.rename
                           ? w.Rename(r.entry, QStringLiteral("P%1").arg(r.entry)) // names mark the files
                           : w.Delete(r.entry);
            };
            const auto prepare = [&](World &w) {
                w.Make(r.entries);
                if (r.gap >= 0)
                    QDir(kind == Kind::Profiles ? TProfileStore(true).ProfileFolder(r.gap)
                                                : PresetFolder(PresetId, r.gap))
                        .removeRecursively();
                if (r.rename) // the Rename gives it back its plain name
                    w.config->WriteString(w.Section(), QStringLiteral("Name%1").arg(r.entry),
                                          QStringLiteral("P%1 old").arg(r.entry));
            };
            QStringList steps;
            {
                World w(kind);
                prepare(w);
                SetKillSeams([&](const QString &step) { steps << step; });
                EXPECT_TRUE(run(w)) << what.toStdString();
            }
            EXPECT_GE(steps.size(), r.rename ? 2 : 5)
                << what.toStdString() << ": " << steps.join(", ").toStdString();
            for (int kill = 0; kill <= steps.size(); ++kill) {
                World w(kind);
                prepare(w);
                QTemporaryDir copies;
                const QString copy = copies.filePath("app");
                int step = 0;
                SetKillSeams([&](const QString &) {
                    if (step++ == kill)
                        CopyTree(w.dir.path(), copy);
                });
                run(w);
                SetKillSeams({});
                if (kill == steps.size())
                    CopyTree(w.dir.path(), copy); // after the last step
                const QString at = kill < steps.size() ? steps[kill] : QStringLiteral("the end");
                ExpectEveryNameOnItsOwnFiles(kind, copy, what + QStringLiteral(", killed at ") + at, r.gap);
            }
        }
    }
}

// A kill at every step of an Add (the folder built, each file written, the folder put in place,
// the names written), for profiles and presets, then a start and an Add there: nothing of the
// program's own names is left, no half-written folder is listed, the typed name is on the Add's
// own files or nowhere, and every listed name loads its own files.
TEST(NumberedFolders, AKillAtAnyStepOfAnAddLeavesNoHalfWrittenFolder)
{
    for (const Kind kind : {Kind::Profiles, Kind::Presets}) {
        QStringList steps;
        {
            World w(kind);
            w.Make(2);
            SetKillSeams([&](const QString &step) { steps << step; });
            EXPECT_EQ(w.Add(QStringLiteral("New")), 2) << KindName(kind);
        }
        // Built, its file(s), in place, the names.
        EXPECT_GE(steps.size(), kind == Kind::Profiles ? 5 : 4)
            << KindName(kind) << ": " << steps.join(", ").toStdString();
        for (int kill = 0; kill <= steps.size(); ++kill) {
            const QString at = kill < steps.size() ? steps[kill] : QStringLiteral("the end");
            const QString what = QStringLiteral("%1, killed at %2").arg(KindName(kind), at);
            QTemporaryDir copies;
            const QString copy = copies.filePath("app");
            {
                World w(kind);
                w.Make(2);
                int step = 0;
                SetKillSeams([&](const QString &) {
                    if (step++ == kill)
                        CopyTree(w.dir.path(), copy);
                });
                w.Add(QStringLiteral("New"));
                SetKillSeams({});
                if (kill == steps.size())
                    CopyTree(w.dir.path(), copy);
            }
            // The next start, and an Add in it.
            TBrimConfig config;
            NextStart(config, copy, what);
            const QString section = kind == Kind::Profiles ? DdSection : PresetSection;
            // What the Add put in place is listed by the start already.
            const QString base =
                kind == Kind::Profiles ? copy + "/profiles/dd/" : copy + "/presets/" + PresetId + "/";
            EXPECT_EQ(NumberedFoldersIn(base), config.ReadInteger(section, "Total", 0)) << what.toStdString();
            QStringList items = kind == Kind::Profiles
                                    ? QStringList{"Profile 1", "Profile 2", "Profile 3", "Profile 4"}
                                    : QStringList();
            if (kind == Kind::Presets)
                for (const QString &name : BuiltInPresetNames())
                    items << name;
            for (int i = 0; i < config.ReadInteger(section, "Total", 0); ++i)
                items << config.ReadString(section, QStringLiteral("Name%1").arg(i), "?");
            ASSERT_TRUE(World::AddEntry(kind, items, QStringLiteral("Next"), 60)) << what.toStdString();
            const int total = config.ReadInteger(section, "Total", 0);
            int added = 0;
            for (int i = 0; i < total; ++i) {
                const QString name = config.ReadString(section, QStringLiteral("Name%1").arg(i), "?");
                const int marker = MarkerOf(kind, i);
                if (name == QLatin1String("New") || name.startsWith(QLatin1String("User "))) {
                    EXPECT_EQ(marker, 50) << what.toStdString() << ": " << name.toStdString();
                    ++added;
                } else if (name == QLatin1String("Next")) {
                    EXPECT_EQ(marker, 60) << what.toStdString();
                } else {
                    EXPECT_EQ(marker, name.mid(1).toInt())
                        << what.toStdString() << ": " << name.toStdString();
                }
            }
            // The Add cut short is there whole once (listed by its name or by the next Add), or not at all.
            EXPECT_LE(added, 1) << what.toStdString();
            EXPECT_EQ(total, 3 + added) << what.toStdString();
            SetConfigFile(nullptr);
        }
    }
}

// An Add killed after its folder was put in place and before its name was written: the next start
// lists that folder, and one above it, as an Add would, says so in the log window and keeps the
// names; a second start lists nothing more.
TEST(NumberedFolders, TheStartListsTheFoldersAKilledAddLeftUnnamed)
{
    for (const Kind kind : {Kind::Profiles, Kind::Presets}) {
        World w(kind);
        w.Make(2);
        w.WriteEntry(2);
        w.WriteEntry(3);
        DeviceLogCapture log;
        SetDataFolderHeld(true);
        const auto release = qScopeGuard([] { SetDataFolderHeld(false); });
        TNumberedFolders::RecoverAll(TProfileStore::AllFolders() + AllPresetFolders());
        EXPECT_EQ(w.Names(), (QStringList{"P0", "P1", "User 3", "User 4"})) << KindName(kind);
        for (int n = 0; n < 4; ++n)
            EXPECT_EQ(w.Marker(n), n) << KindName(kind) << " " << n;
        const QString base = kind == Kind::Profiles ? w.dir.path() + "/profiles/dd/"
                                                    : w.dir.path() + "/presets/" + PresetId + "/";
        const QString kindWord = kind == Kind::Profiles ? "Profile" : "Preset";
        const QString said = kindWord + " folder " + base + "2 was in no list; it is listed as \"User 3\".";
        EXPECT_EQ(log.Window().filter(said).size(), 1) << log.Window().join('\n').toStdString();
        // Kept: the settings file holds them, not only memory.
        TBrimConfig reread;
        reread.SetPath(w.dir.filePath(QStringLiteral("ZAVConfig.ini")));
        EXPECT_EQ(reread.ReadInteger(w.Section(), "Total", 0), 4) << KindName(kind);
        // A second start finds nothing more to list.
        TNumberedFolders::RecoverAll(TProfileStore::AllFolders() + AllPresetFolders());
        EXPECT_EQ(w.Names().size(), 4) << KindName(kind);
        EXPECT_EQ(log.Window().filter("was in no list").size(), 2) << log.Window().join('\n').toStdString();
    }
}

// A Delete cut short after its folder went is finished at the next start: the entry is gone and
// the others keep their names; one cut short before is taken back whole.
TEST(NumberedFolders, TheNextStartFinishesOrTakesBackADelete)
{
    for (const Kind kind : {Kind::Profiles, Kind::Presets}) {
        for (const auto &[killAt, names] :
             {std::pair{QStringLiteral("set aside"), QStringList{"P0", "P1", "P2"}},
              std::pair{QStringLiteral("move 2"), QStringList{"P0", "P2"}}}) {
            World w(kind);
            w.Make(3);
            QTemporaryDir copies;
            const QString copy = copies.filePath("app");
            TNumberedFolders::SetKillSeam([&](const QString &step) {
                if (step == killAt)
                    CopyTree(w.dir.path(), copy);
            });
            ASSERT_TRUE(w.Delete(1));
            TNumberedFolders::SetKillSeam({});
            ExpectEveryNameOnItsOwnFiles(kind, copy, QString::fromLatin1(KindName(kind)) + " " + killAt);
            SetAppDir(copy);
            TBrimConfig next;
            next.SetPath(copy + "/ZAVConfig.ini");
            QStringList got;
            for (int i = 0; i < next.ReadInteger(w.Section(), "Total", 0); ++i)
                got << next.ReadString(w.Section(), QStringLiteral("Name%1").arg(i), "?");
            EXPECT_EQ(got, names) << KindName(kind) << " " << killAt.toStdString();
        }
    }
}

// A journal left by hand (or by another program) may find a link where the folder set aside for
// deleting should be. The next start never deletes what a link leads to: not another profile, not a
// folder elsewhere in the data folder or outside it. The delete stays unfinished, and every profile
// keeps its files.
TEST(NumberedFolders, AJournalNeverDeletesWhatALinkSetAsideLeadsTo)
{
    QTemporaryDir outside;
    ASSERT_TRUE(QDir().mkpath(outside.filePath("kept")));
    for (const QString &leadsTo : {QStringLiteral("0"), QStringLiteral("../../logs"),
                                   outside.filePath("kept"), QStringLiteral("nowhere")}) {
        SCOPED_TRACE(leadsTo.toStdString());
        World w(Kind::Profiles);
        w.Make(3);
        ASSERT_TRUE(QDir().mkpath(w.dir.filePath("logs")));
        ASSERT_TRUE(WriteFileBytes(w.dir.filePath("logs/application.log"), "log"));
        ASSERT_TRUE(WriteFileBytes(outside.filePath("kept/f"), "the user's"));
        const TNumberedFolders store = TProfileStore(true).Folders();
        ASSERT_TRUE(QFile::link(leadsTo, store.Base() + TNumberedFolders::AsideName));
        TRenumberJournal journal;
        journal.section = DdSection;
        journal.deleted = 1;
        journal.names = {"P0", "P2"};
        journal.moves = {{2, 1}};
        ASSERT_TRUE(WriteFileBytes(store.Base() + TNumberedFolders::JournalName, journal.ToJson()));
        DeviceLogCapture log;
        EXPECT_FALSE(store.Recover());
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(w.Marker(n), n) << n;
        EXPECT_EQ(ReadFileBytes(w.dir.filePath("logs/application.log")), "log");
        EXPECT_EQ(ReadFileBytes(outside.filePath("kept/f")), "the user's");
        EXPECT_EQ(w.Names(), (QStringList{"P0", "P1", "P2"}));
        EXPECT_EQ(log.Window().filter("could not be finished").size(), 1)
            << log.Window().join('\n').toStdString();
    }
}

// Journals of a Delete on the numbered folders as a kill, a later edit or another program may leave
// them: each step cut short, a folder missing or one too many, a step already done, moves no Delete
// plans, a link where the folder set aside should be. Whatever the journal says, the next start
// loses no profile and shows none twice: it finishes the Delete, takes it back, or leaves it
// unfinished with everything where it was. Entry k is marked k; the folder set aside holds entry 9.
TEST(NumberedFolders, ANextStartLosesNoProfileWhateverTheJournalSays)
{
    enum class Aside { None, Own, LinkToFirst, LinkOutside, Dangling };
    enum class End { Finished, TakenBack, Refused };
    struct Row
    {
        const char *what;
        QList<int> folders; // folder i holds entry folders[i] (-1: no folder i)
        Aside aside;
        int deleted; // the journal's names are P0..P5 without this entry
        QList<std::pair<int, int>> moves;
        int moved; // -1: still deleting ("phase": "delete")
        End end;
        QList<int> after; // the folders after a finished run; a run that does not finish changes none
    };
    const QList<std::pair<int, int>> all{{2, 1}, {3, 2}, {4, 3}, {5, 4}};
    const QList<int> six{0, 1, 2, 3, 4, 5}, one{0, -1, 2, 3, 4, 5}, done{0, 2, 3, 4, 5};
    using enum Aside;
    using enum End;
    // clang-format off
    const Row rows[] = {
        // What a Delete of entry 1 leaves at each step, also a step done just before its count.
        {"killed before setting aside", six, None, 1, all, -1, TakenBack, six},
        {"killed after setting aside", one, Own, 1, all, -1, Finished, done},
        {"killed after deleting", one, None, 1, all, -1, Finished, done},
        {"killed after two moves", {0, 2, 3, -1, 4, 5}, None, 1, all, 2, Finished, done},
        {"killed after a move, before its count", {0, 2, 3, -1, 4, 5}, None, 1, all, 1, Finished, done},
        {"killed after the moves", done, None, 1, all, 4, Finished, done},
        {"the last entry set aside", {0, 1, 2, 3, 4}, Own, 5, {}, -1, Finished, {0, 1, 2, 3, 4}},
        // Entry 3 has no folder: the moves skip it, and the gap moves down with the names.
        {"a gap above", {0, -1, 2, -1, 4, 5}, Own, 1, {{2, 1}, {4, 3}, {5, 4}}, -1, Finished,
         {0, 2, -1, 4, 5}},
        {"the deleted entry had no folder", {0, 1, 2, -1, 4, 5}, None, 3, {{4, 3}, {5, 4}}, -1, Finished,
         {0, 1, 2, 4, 5}},

        // A link where the folder set aside should be: never deleted, never put in place under a number.
        {"a link to entry 0 set aside, a number without folder", six, LinkToFirst, 13, all, -1, Refused, {}},
        {"a link to entry 0 set aside, the next number", six, LinkToFirst, 6, {}, -1, Refused, {}},
        {"a link to entry 0 set aside, the deleted folder gone", one, LinkToFirst, 1, all, -1, Refused, {}},
        {"a link out of the data folder set aside", six, LinkOutside, 7, {}, -1, Refused, {}},
        {"a link to nothing set aside", six, Dangling, 6, {}, -1, Refused, {}},

        // One folder too many: the deleted entry's folder is there while the journal says it went.
        {"set aside, and its folder there again", six, Own, 1, all, -1, Refused, {}},
        {"moving, and the deleted folder there", six, None, 5, {}, 0, Refused, {}},
        {"moving past a gap, the deleted folder there", {0, 1, -1, 3, 4, 5}, None, 1,
         {{3, 2}, {4, 3}, {5, 4}}, 0, Refused, {}},

        // Moves no Delete plans: up, out of the list, by two, below the deleted entry, twice, out of order.
        {"a move up", {0, 1, 2, -1, 4, 5}, Own, 3, {{2, 3}}, -1, Refused, {}},
        {"a move out of the list", one, Own, 1, {{0, 7}}, -1, Refused, {}},
        {"a move by two", one, Own, 1, {{3, 1}}, -1, Refused, {}},
        {"a move below the deleted entry", {-1, 1, 2, -1, 4, 5}, Own, 3, {{1, 0}}, -1, Refused, {}},
        {"a move twice", one, Own, 1, {{2, 1}, {2, 1}, {3, 2}}, -1, Refused, {}},
        {"moves out of order", one, Own, 1, {{3, 2}, {2, 1}}, -1, Refused, {}},
    };
    // clang-format on
    QTemporaryDir outside;
    ASSERT_TRUE(QDir().mkpath(outside.filePath("kept")));
    ASSERT_TRUE(WriteFileBytes(outside.filePath("kept/f"), "the user's"));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        World w(Kind::Profiles);
        const TNumberedFolders store = TProfileStore(true).Folders();
        // Each entry written under its own number, then moved where the row has it.
        for (const int entry : r.folders + QList<int>{9}) {
            if (entry < 0)
                continue;
            w.WriteEntry(entry);
            ASSERT_TRUE(
                QDir().rename(store.Folder(entry), store.Base() + QStringLiteral("entry%1").arg(entry)));
        }
        for (int i = 0; i < r.folders.size(); ++i) {
            if (r.folders[i] >= 0) {
                ASSERT_TRUE(QDir().rename(store.Base() + QStringLiteral("entry%1").arg(r.folders[i]),
                                          store.Folder(i)));
            }
        }
        const QString aside = store.Base() + TNumberedFolders::AsideName;
        switch (r.aside) {
        case Aside::None:
            break;
        case Aside::Own:
            ASSERT_TRUE(QDir().rename(store.Base() + "entry9", aside));
            break;
        case Aside::LinkToFirst:
            ASSERT_TRUE(QFile::link(QStringLiteral("0"), aside));
            break;
        case Aside::LinkOutside:
            ASSERT_TRUE(QFile::link(outside.filePath("kept"), aside));
            break;
        case Aside::Dangling:
            ASSERT_TRUE(QFile::link(QStringLiteral("nowhere"), aside));
            break;
        }
        QDir(store.Base() + "entry9").removeRecursively();
        QStringList names;
        for (int k = 0; k < 6; ++k) {
            names << QStringLiteral("P%1").arg(k);
            w.config->WriteString(w.Section(), QStringLiteral("Name%1").arg(k), names[k]);
        }
        w.config->WriteInteger(w.Section(), "Total", 6);
        TRenumberJournal journal;
        journal.section = DdSection;
        journal.deleted = r.deleted;
        journal.names = names;
        journal.names.removeAt(std::min(r.deleted, 5));
        journal.moves = r.moves;
        journal.moving = r.moved >= 0;
        journal.moved = std::max(r.moved, 0);
        const QString journalPath = store.Base() + TNumberedFolders::JournalName;
        ASSERT_TRUE(WriteFileBytes(journalPath, journal.ToJson()));
        const auto before = Tree(w.dir.path());

        DeviceLogCapture log;
        const bool recovered = store.Recover();

        EXPECT_EQ(ReadFileBytes(outside.filePath("kept/f")), "the user's");
        // What each numbered folder holds: an entry (a link to another one shows it twice), -2 for
        // anything else, -1 for nothing.
        const auto there = [](const QString &path) {
            return QFileInfo(path).isSymLink() || QFileInfo::exists(path);
        };
        QList<int> folders;
        for (const QString &name :
             QDir(store.Base()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            bool number = false;
            const int n = name.toInt(&number);
            if (!number || !there(store.Folder(n)))
                continue;
            while (folders.size() <= n)
                folders << -1;
            folders[n] = w.Marker(n) >= 0 ? w.Marker(n) : -2;
        }
        if (r.end == End::Refused) {
            EXPECT_FALSE(recovered);
            EXPECT_TRUE(Tree(w.dir.path()) == before) << "something changed";
            EXPECT_EQ(folders, r.folders);
            EXPECT_EQ(there(aside), r.aside != Aside::None);
            EXPECT_EQ(w.Names(), names);
            EXPECT_EQ(log.Window().filter("could not be finished").size(), 1)
                << log.Window().join('\n').toStdString();
            continue;
        }
        EXPECT_TRUE(recovered);
        EXPECT_FALSE(there(journalPath));
        EXPECT_FALSE(there(aside));
        if (r.end == End::TakenBack) {
            EXPECT_EQ(folders, r.folders);
            EXPECT_EQ(w.Names(), names);
            continue;
        }
        EXPECT_EQ(folders, r.after);
        EXPECT_EQ(w.Names(), journal.names);
    }
}

// The preset folder is a link to a folder outside the program's (shared between installs): the
// folder cannot be deleted, so nothing is renumbered or renamed, and the log window says why.
TEST(NumberedFolders, APresetFolderThatCannotBeDeletedRenumbersNothing)
{
    QTemporaryDir shared;
    World w(Kind::Presets);
    ASSERT_TRUE(QDir().mkpath(w.dir.filePath("presets")));
    ASSERT_TRUE(QFile::link(shared.path(), w.dir.filePath("presets/" + PresetId)));
    w.Make(3);
    DeviceLogCapture log;
    EXPECT_FALSE(w.Delete(0));
    EXPECT_EQ(w.Names(), (QStringList{"P0", "P1", "P2"}));
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(w.Marker(n), n) << n;
    EXPECT_EQ(log.Window().filter("could not be deleted").size(), 1) << log.Window().join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(w.dir.filePath("presets/" + PresetId + "/" + TNumberedFolders::AsideName)));
}

// An Add of another copy or another install builds its folder under a name of the program's own, in
// the store here or in one a link leads to (shared between installs). A start at that moment leaves
// it to the Add, which puts it in place; what a killed Add left goes, there too.
TEST(NumberedFolders, AStartLeavesAFolderBeingBuiltToItsAddAndRemovesAKilledOne)
{
    for (const bool linked : {false, true}) {
        QTemporaryDir shared;
        World w(Kind::Presets);
        const QString store = w.dir.filePath("presets/" + PresetId);
        ASSERT_TRUE(QDir().mkpath(linked ? w.dir.filePath("presets") : store));
        if (linked) {
            ASSERT_TRUE(QFile::link(shared.path(), store));
        }
        const auto building = [&] {
            return QDir(store).entryList({QStringLiteral(".*.zav-unfinished-*")}, QDir::Dirs | QDir::Hidden);
        };
        TUnfinishedWriter dead, live;
        ASSERT_TRUE(dead.StartFolder(store, 1));
        dead.Kill();
        const QStringList left = building();
        ASSERT_EQ(left.size(), 1);
        ASSERT_TRUE(live.StartFolder(store, 0));

        QStringList removed;
        for (const QString &path : RemoveUnfinishedWrites(StoreWritePlaces()))
            removed << QFileInfo(path).fileName();
        EXPECT_EQ(removed, left) << (linked ? "linked" : "own");
        EXPECT_EQ(live.Finish(), QStringLiteral("written")) << (linked ? "linked" : "own");
        EXPECT_TRUE(QFile::exists(store + QStringLiteral("/0/entry.json"))) << (linked ? "linked" : "own");
        EXPECT_EQ(building(), QStringList()) << (linked ? "linked" : "own");
    }
}

// The settings file was deleted (a user resetting the program) while the folders stayed: an Add
// writes into none of them. They are listed first, then the new entry.
TEST(NumberedFolders, AnAddWithFoldersOnDiskAndNoSettingsFileWritesOverNone)
{
    for (const Kind kind : {Kind::Profiles, Kind::Presets}) {
        World w(kind, false);
        w.WriteEntry(0);
        w.WriteEntry(1);
        w.OpenSettings();
        ASSERT_FALSE(QFile::exists(w.dir.filePath("ZAVConfig.ini")));
        DeviceLogCapture log;
        const auto n = w.Add(QStringLiteral("New"));
        ASSERT_EQ(n, 2) << KindName(kind);
        EXPECT_EQ(w.Marker(0), 0) << KindName(kind);
        EXPECT_EQ(w.Marker(1), 1) << KindName(kind);
        EXPECT_EQ(w.Marker(2), 50) << KindName(kind);
        EXPECT_EQ(w.Names(), (QStringList{"User 1", "User 2", "New"})) << KindName(kind);
        EXPECT_EQ(log.Window().filter("was in no list").size(), 2) << log.Window().join('\n').toStdString();
    }
}

// The settings file cannot be read: the run keeps its settings in memory only. The commands that
// change a profile's or preset's files say why they cannot and write nothing.
TEST(NumberedFolders, NothingChangesInARunWhoseSettingsAreNotKept)
{
    for (const Kind kind : {Kind::Profiles, Kind::Presets}) {
        World w(kind);
        w.Make(2);
        const QByteArray settings = "no section in here\r\n";
        {
            QFile f(w.dir.filePath("ZAVConfig.ini"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(settings);
        }
        w.OpenSettings();
        ASSERT_FALSE(w.config->OpenOrKeepInMemory().isEmpty());
        ASSERT_TRUE(w.config->MemoryOnly());
        DeviceLogCapture log;
        EXPECT_FALSE(w.Add(QStringLiteral("New"))) << KindName(kind);
        // As a stale list would still show them.
        w.config->WriteInteger(w.Section(), "Total", 2);
        EXPECT_FALSE(w.Rename(0, QStringLiteral("X"))) << KindName(kind);
        EXPECT_FALSE(w.Delete(0)) << KindName(kind);
        for (int n = 0; n < 2; ++n)
            EXPECT_EQ(w.Marker(n), n) << KindName(kind);
        EXPECT_EQ(w.Marker(2), -1) << KindName(kind);
        QFile f(w.dir.filePath("ZAVConfig.ini"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), settings);
        EXPECT_EQ(log.Window().filter("could not be read").size(), 3)
            << log.Window().join('\n').toStdString();
    }
}

// A copy that runs without the data folder's lock finds a Delete's journal: another copy may be in
// the middle of that Delete, so this one neither finishes nor takes it back. Add, Rename and Delete
// say why in the log window and write nothing; a copy that holds the folder finishes it first.
TEST(NumberedFolders, AnUnguardedCopyLeavesAnotherCopysDeleteAlone)
{
    for (const Kind kind : {Kind::Profiles, Kind::Presets}) {
        World w(kind);
        w.Make(3);
        const QString base = kind == Kind::Profiles ? w.dir.path() + "/profiles/dd/"
                                                    : w.dir.path() + "/presets/" + PresetId + "/";
        // Another copy's Delete of the second entry, its journal written and nothing moved yet.
        {
            QFile journal(base + TNumberedFolders::JournalName);
            ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
            journal.write(QStringLiteral(R"({"section": "%1", "delete": 1, "names": ["P0", "P2"],
                                             "moves": [[2, 1]], "moved": 0, "phase": "delete"})")
                              .arg(w.Section())
                              .toUtf8());
        }
        const auto before = Tree(w.dir.path());
        SetDataFolderHeld(false, QStringLiteral("the lock cannot be taken"));
        const auto release = qScopeGuard([] { SetDataFolderHeld(false); });
        DeviceLogCapture log;
        EXPECT_FALSE(w.Add(QStringLiteral("New"))) << KindName(kind);
        EXPECT_FALSE(w.Rename(0, QStringLiteral("X"))) << KindName(kind);
        EXPECT_FALSE(w.Delete(0)) << KindName(kind);
        EXPECT_TRUE(Tree(w.dir.path()) == before) << KindName(kind);
        EXPECT_EQ(w.Names(), (QStringList{"P0", "P1", "P2"})) << KindName(kind);
        EXPECT_EQ(log.Window().filter("another copy of the program may be changing " + base).size(), 3)
            << log.Window().join('\n').toStdString();

        // Holding the folder, the Delete cut short is taken back (its folder is still there) first.
        SetDataFolderHeld(true);
        EXPECT_TRUE(w.Rename(0, QStringLiteral("X"))) << KindName(kind);
        EXPECT_EQ(w.Names(), (QStringList{"X", "P1", "P2"})) << KindName(kind);
        EXPECT_FALSE(QFile::exists(base + TNumberedFolders::JournalName)) << KindName(kind);
    }
}
