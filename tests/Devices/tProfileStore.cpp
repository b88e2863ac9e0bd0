// The user-profile store: folders, files and the settings entries, on a temporary AppDir.
#include "Devices/DeviceTestSupport.h"

#include "Devices/uProfileStore.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uUtils.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>

namespace {

// The files written for a known record: members in the hash order, CR LF, one blank of indent.
const char GoldenDirectDriveWheelbase[] = "{\r\n"
                                          " \"SquareGain\": 0,\r\n"
                                          " \"EnableTelemetryFFB\": false,\r\n"
                                          " \"SteeringAngle\": 900,\r\n"
                                          " \"MaxForce\": 10000,\r\n"
                                          " \"StopForce\": 0,\r\n"
                                          " \"FrictionFilterFc\": 0,\r\n"
                                          " \"TriangleGain\": 0,\r\n"
                                          " \"EnableMaxTorque\": true,\r\n"
                                          " \"SteeringLockAngle\": 720,\r\n"
                                          " \"reserve0\": 0,\r\n"
                                          " \"SawtoothDownGain\": 0,\r\n"
                                          " \"QFactor\": 0,\r\n"
                                          " \"InertiaFilterFc\": 0,\r\n"
                                          " \"SineGain\": 0,\r\n"
                                          " \"SpringGain\": 0,\r\n"
                                          " \"ReverseForce\": false,\r\n"
                                          " \"OverAllFilterFc\": 0,\r\n"
                                          " \"SawtoothUpGain\": 0,\r\n"
                                          " \"DamperFilterFc\": 0,\r\n"
                                          " \"FrictionGain\": 0,\r\n"
                                          " \"MinForce\": 0,\r\n"
                                          " \"InertiaGain\": 0,\r\n"
                                          " \"TotalForceGain\": 3000,\r\n"
                                          " \"DamperGain\": 0,\r\n"
                                          " \"ConstantGain\": 0,\r\n"
                                          " \"RampGain\": 0\r\n"
                                          "}";
// Expected usereffects.json bytes for the record saved in FilesAreTheRecordsAsGoldenJson. There,
// only DamperForce (10000) and EnableDamper (true) differ from the defaults. Like the wheelbase
// string, it is compared byte for byte, so any change to key order, line endings or indent makes
// that test fail.
const char GoldenUserEffects[] = "{\r\n"
                                 " \"InertiaForce\": 0,\r\n"
                                 " \"EnableSpring\": false,\r\n"
                                 " \"EnableInertia\": false,\r\n"
                                 " \"EffectCoefficent\": 0,\r\n"
                                 " \"EffectOffset\": 0,\r\n"
                                 " \"EffectGain\": 0,\r\n"
                                 " \"EffectSaturation\": 0,\r\n"
                                 " \"SpringGain\": 0,\r\n"
                                 " \"EnableFriction\": false,\r\n"
                                 " \"FrictionGain\": 0,\r\n"
                                 " \"SpringForce\": 0,\r\n"
                                 " \"InertiaGain\": 0,\r\n"
                                 " \"EnableDamper\": true,\r\n"
                                 " \"FrictionForce\": 0,\r\n"
                                 " \"DamperForce\": 10000,\r\n"
                                 " \"DamperGain\": 0\r\n"
                                 "}";

// A temporary AppDir with its own settings file.
struct StoreWorld
{
    // Declared first, so it is destroyed last: the stores and the settings file inside it are gone
    // before the folder is removed.
    QTemporaryDir dir;
    // Registered globally through SetConfigFile in the constructor. The destructor body runs
    // before members are destroyed, so the global pointer is cleared while this object still
    // exists.
    std::unique_ptr<TBrimConfig> config;
    // The store that writes names under the "Profiles" section, as the rename test shows for list
    // index 1.
    TProfileStore base{false};
    // The store most tests use: folders under profiles/dd/<n> and names in the "DDUserProfiles"
    // section.
    TProfileStore dd{true};

    StoreWorld()
    {
        // The app dir is pointed at the temporary folder first, so profile folders made by the
        // stores land inside it.
        SetAppDir(dir.path());
        config = std::make_unique<TBrimConfig>();
        // The settings file also lives in the temporary folder, so each StoreWorld starts with an
        // empty settings file.
        config->SetPath(dir.filePath(QStringLiteral("ZAVConfig.ini")));
        SetConfigFile(config.get());
    }
    ~StoreWorld() { SetConfigFile(nullptr); }

    // n user profiles in the dd store, each folder marked with its number in StopForce.
    QStringList MakeProfiles(int n)
    {
        // Four device entries come first, so user profile k sits at list index 4 + k. This is why
        // tests pass indexes such as 5 for user profile 1 and compare list.mid(4) with Names().
        QStringList list{"Profile 1", "Profile 2", "Profile 3", "Profile 4"};
        for (int i = 0; i < n; ++i) {
            TDirectDriveConfig rec;
            // Marker value: folder i gets StopForce 100 + i, so Marker returns i. For example,
            // folder 2 holds 102 and reads back as 2.
            rec.StopForce = static_cast<std::uint16_t>(100 + i);
            // The files for folder i are written before its name entry, and Total is written only
            // after the loop.
            dd.SaveProfileFiles(i, rec, TUserEffectConfig{});
            config->WriteString("DDUserProfiles", QStringLiteral("Name%1").arg(i),
                                QStringLiteral("P%1").arg(i));
            list << QStringLiteral("P%1").arg(i);
        }
        // Total is what Names and the store read, so profiles past it are not listed even if their
        // folders exist.
        config->WriteInteger("DDUserProfiles", "Total", n);
        return list;
    }
    // The marker of folder n, -1 when it does not load.
    int Marker(int n) const
    {
        // The caller's record is untouched unless the read reports Loaded; only then is StopForce
        // meaningful.
        TDirectDriveConfig rec;
        std::optional<TUserEffectConfig> fx;
        // Missing and Invalid both give -1, so a table entry of -1 means "no loadable profile in
        // this folder".
        return dd.ReadProfileFiles(n, rec, fx) == TProfileStore::TRead::Loaded ? rec.StopForce - 100 : -1;
    }
    QStringList Names() const
    {
        QStringList names;
        // Names follows Total, not the folders. The "?" default makes a missing NameN entry show
        // up in comparisons.
        const int total = config->ReadInteger("DDUserProfiles", "Total", 0);
        for (int i = 0; i < total; ++i)
            names << config->ReadString("DDUserProfiles", QStringLiteral("Name%1").arg(i), "?");
        return names;
    }
    void WriteFile(const QString &relative, const QByteArray &bytes) const
    {
        const QString path = dir.filePath(relative);
        // The parent folders are made first so nested relative paths work. This is also how a
        // plain file is placed exactly where a profile folder is expected.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // A fatal assertion in this void helper returns from the helper only; the calling test
        // continues.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

// Builds a name callback that accepts. It records "title|prompt|value" as proposed by the store,
// replaces value with name and returns true. proposed is captured as a pointer and must outlive
// the callback.
TProfileStore::TAskName Answer(const QString &name, QStringList *proposed = nullptr)
{
    return [name, proposed](const QString &title, const QString &prompt, QString &value) {
        if (proposed)
            *proposed << title + "|" + prompt + "|" + value;
        value = name;
        return true;
    };
}

// A name callback that leaves value as it is and reports a cancel by returning false.
bool Cancel(const QString &, const QString &, QString &)
{
    return false;
}

} // namespace

// Each row is migrated in place and compared with its expected text. userEffects selects which key
// rows apply.
TEST(ProfileStore, MigrationTable)
{
    struct Row
    {
        const char *in;
        bool userEffects;
        const char *out;
    };
    const Row rows[] = {
        {R"({"qFactor": 0.5, "overAllFilter": 1})", false, R"({"QFactor": 0.5, "OverAllFilterFc": 1})"},
        // Only the first occurrence of each row's key.
        {R"({"overAllFilter": 1, "overAllFilter": 2})", false,
         R"({"OverAllFilterFc": 1, "overAllFilter": 2})"},
        // Rows 0..15 are not applied to a wheelbase file: "eGain" would break "TotalForceGain".
        {R"({"TotalForceGain": 1, "eGain": 2})", false, R"({"TotalForceGain": 1, "eGain": 2})"},
        {R"({"eGain": 2, "eSaturation": 3})", true, R"({"EffectGain": 2, "EffectSaturation": 3})"},
        // The repeated pairs: the second row finds nothing left.
        {R"({"damperGain": 1, "frictionGain": 2})", true, R"({"DamperGain": 1, "FrictionGain": 2})"},
        // Case-sensitive: current names stay.
        {R"({"SteeringAngle": 900, "MaxForce": 1})", false, R"({"SteeringAngle": 900, "MaxForce": 1})"},
    };
    for (const Row &r : rows) {
        // The inputs are ASCII literals, so Latin-1 conversion keeps them exactly.
        QString text = QString::fromLatin1(r.in);
        MigrateProfileKeys(text, r.userEffects);
        // Streaming the input names the failing row in the test output.
        EXPECT_EQ(text, QString::fromLatin1(r.out)) << r.in;
    }
}

// Current-format output from Rec2J must pass through migration unchanged, and fully old files must
// afterwards parse with J2Rec.
TEST(ProfileStore, CurrentFilesAreUnchangedAndOldFilesLoadWhole)
{
    TDirectDriveConfig dd;
    dd.SteeringAngle = 720;
    TWheelBaseConfig wb;
    wb.MaxForce = 9000;
    TUserEffectConfig fx;
    fx.EffectCoefficent = 5;
    // text is taken by value, so each iteration migrates its own copy of the generated JSON.
    for (QString text : {Trec4Json<TDirectDriveConfig>::Rec2J(dd), Trec4Json<TWheelBaseConfig>::Rec2J(wb)}) {
        const QString before = text;
        MigrateProfileKeys(text, false);
        EXPECT_EQ(text, before);
    }
    QString effects = Trec4Json<TUserEffectConfig>::Rec2J(fx);
    const QString before = effects;
    MigrateProfileKeys(effects, true);
    EXPECT_EQ(effects, before);

    // An old user-effect file with every old key.
    QString old = R"({"damperForce": 1, "damperGain": 2, "frictionForce": 3, "frictionGain": 4,
        "inertiaForce": 5, "inertiaGain": 6, "springForce": 7, "springGain": 8, "eOffset": 9, "eGain": 10,
        "eSaturation": 11, "eCoefficent": 12, "enableDamper": true, "enableInertia": false,
        "enableFriction": true, "enableSpring": false})";
    MigrateProfileKeys(old, true);
    TUserEffectConfig got;
    // J2Rec succeeding shows every field of the record was found after the renames, not just the
    // few checked below.
    ASSERT_TRUE(Trec4Json<TUserEffectConfig>::J2Rec(old, got)) << old.toStdString();
    EXPECT_EQ(got.DamperForce, 1);
    EXPECT_EQ(got.EffectCoefficent, 12);
    EXPECT_TRUE(got.EnableFriction);

    // An old wheelbase file of a direct-drive base (the fields rows 16..39 do not know stay current).
    QString oldBase = R"({"qFactor": 0.5, "reserve0": 0, "EnableMaxTorque": false, "SteeringLockAngle": 900,
        "steeringAngle": 720, "stopForce": 1, "minForce": 2, "overAllFilter": 3, "damperFilter": 4,
        "inertiaFilter": 5, "frictionFilter": 6, "totalForceGain": 7, "constantGain": 8, "rampGain": 9,
        "squareGain": 10, "sineGain": 11, "triangleGain": 12, "sawtoothUpGain": 13, "sawtoothDownGain": 14,
        "springGain": 15, "damperGain": 16, "inertiaGain": 17, "frictionGain": 18,
        "enableTelemetryFfb": false, "maxForce": 9000, "reverseForce": true})";
    // oldBase mixes keys that already have current names (reserve0, EnableMaxTorque,
    // SteeringLockAngle) with old ones. Migration must convert the old keys without touching the
    // current ones.
    MigrateProfileKeys(oldBase, false);
    TDirectDriveConfig gotBase;
    ASSERT_TRUE(Trec4Json<TDirectDriveConfig>::J2Rec(oldBase, gotBase)) << oldBase.toStdString();
    EXPECT_EQ(gotBase.SteeringAngle, 720);
    EXPECT_EQ(gotBase.FrictionGain, 18);
    EXPECT_EQ(gotBase.MaxForce, 9000);
}

TEST(ProfileStore, FilesAreTheRecordsAsGoldenJson)
{
    StoreWorld w;
    DeviceLogCapture log;
    TDirectDriveConfig rec;
    rec.SteeringAngle = 900;
    rec.SteeringLockAngle = 720;
    rec.EnableMaxTorque = true;
    rec.MaxForce = 10000;
    rec.TotalForceGain = 3000;
    TUserEffectConfig fx;
    fx.DamperForce = 10000;
    fx.EnableDamper = true;
    // Slot 0 of the dd store, written to profiles/dd/0 inside the temporary app dir.
    w.dd.SaveProfileFiles(0, rec, fx);
    const QString folder = w.dir.filePath("profiles/dd/0");
    QFile base(folder + "/wheelbase.json");
    ASSERT_TRUE(base.open(QIODevice::ReadOnly));
    // A raw byte comparison, so CR LF line endings, the one-blank indent and member order all
    // count.
    EXPECT_EQ(base.readAll(), QByteArray(GoldenDirectDriveWheelbase));
    QFile user(folder + "/usereffects.json");
    ASSERT_TRUE(user.open(QIODevice::ReadOnly));
    EXPECT_EQ(user.readAll(), QByteArray(GoldenUserEffects));
    // Exactly one matching "saved" line with the full folder path. The whole log window is printed
    // on failure.
    EXPECT_EQ(log.Window().filter("Profile 0 saved. Location: " + folder).size(), 1)
        << log.Window().join('\n').toStdString();
}

TEST(ProfileStore, AddProposesTheNextNameAndWritesTheFiles)
{
    StoreWorld w;
    // Three listed profiles make a list of 7 and Total 3, so the new profile gets index 3.
    QStringList list = w.MakeProfiles(3);
    QStringList asked;
    QString building;
    // The builder receives a scratch folder to fill. After it returns, the store puts that folder
    // in place as the new slot and returns the new index.
    const auto n = w.dd.AddProfile(list, Answer("Wet", &asked), [&](const QString &folder) {
        building = folder;
        TProfileStore::WriteProfileFiles(folder, TDirectDriveConfig{}, TUserEffectConfig{});
    });
    ASSERT_EQ(n, 3);
    // Built beside the other profiles under a name of the program's own, then put in place.
    EXPECT_TRUE(IsUnfinishedNumberedFolder(QFileInfo(building).fileName())) << building.toStdString();
    EXPECT_EQ(QFileInfo(building).absolutePath() + "/", w.dd.BaseFolder());
    // The scratch folder no longer exists once the Add finishes: it became folder 3.
    EXPECT_FALSE(QFileInfo::exists(building));
    EXPECT_TRUE(w.dd.HasFiles(3));
    // The proposed name counts from 1: with three profiles the default is "User 4". The title and
    // prompt are those the store passes.
    EXPECT_EQ(asked, QStringList{"Add Profile|Enter profile name|User 4"});
    EXPECT_EQ(list.last(), "Wet");
    EXPECT_EQ(w.Names(), (QStringList{"P0", "P1", "P2", "Wet"}));

    // Cancelled: nothing; a pasted line break cannot add a key to the settings file.
    EXPECT_FALSE(w.dd.AddProfile(list, Cancel, [&](const QString &) { FAIL(); }));
    // 7 + "Wet" = 8, so the cancel added nothing to the list.
    EXPECT_EQ(list.size(), 8);
    // Carriage returns and line feeds are dropped from the name: "Dry\r\n[General]\nX=1" becomes
    // "Dry[General]X=1".
    w.dd.AddProfile(list, Answer("Dry\r\n[General]\nX=1"), {});
    EXPECT_EQ(list.last(), "Dry[General]X=1");
    EXPECT_EQ(w.Names().last(), "Dry[General]X=1");
    // Because the line breaks are gone, the text cannot begin a new section in the settings file.
    EXPECT_FALSE(w.config->SectionExists("General"));
}

// A kill at any step of an Add: what is on disk at that moment is what the next start reads, and
// it never lists a profile whose files are not both there. The steps are the files (one, then the
// other) and the settings entry; the check runs before, between and after them.
TEST(ProfileStore, AKillAtAnyStepOfAnAddLeavesNoListedProfileWithoutItsFiles)
{
    StoreWorld w;
    QStringList list = w.MakeProfiles(1);
    // Reads the settings file through a fresh TBrimConfig, so it sees only what is on disk, not
    // what w.config holds in memory.
    const auto listedHaveFiles = [&] {
        TBrimConfig disk; // as the next start reads the file
        disk.SetPath(w.config->FullFileName());
        const int total = disk.ReadInteger("DDUserProfiles", "Total", 0);
        for (int n = 0; n < total; ++n)
            if (!w.dd.HasFiles(n))
                return false;
        return true;
    };
    // Four checkpoints: before any file, after wheelbase.json only, after both files, and after
    // AddProfile returns. Each must hold.
    std::vector<bool> steps;
    const auto n = w.dd.AddProfile(list, Answer("Wet"), [&](const QString &folder) {
        steps.push_back(listedHaveFiles());
        // WriteFileAtomically reports success with an empty result.
        ASSERT_TRUE(WriteFileAtomically(folder + "/wheelbase.json",
                                        Trec4Json<TDirectDriveConfig>::Rec2J(TDirectDriveConfig{}).toUtf8())
                        .isEmpty());
        steps.push_back(listedHaveFiles());
        // The target slot appears only after the builder returns, so a half-built profile is never
        // at a listed path.
        EXPECT_FALSE(QFileInfo::exists(w.dd.ProfileFolder(1))); // nothing in place yet
        // Writes both files, including wheelbase.json again, into the scratch folder.
        TProfileStore::WriteProfileFiles(folder, TDirectDriveConfig{}, TUserEffectConfig{});
        steps.push_back(listedHaveFiles());
    });
    steps.push_back(listedHaveFiles());
    ASSERT_EQ(n, 1);
    EXPECT_EQ(steps, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(w.Names(), (QStringList{"P0", "Wet"}));
    // MissingProfiles is empty: every listed profile has both its files.
    EXPECT_TRUE(w.dd.MissingProfiles().isEmpty());

    // Killed after the files, before the entry: the next Add lists the folder nobody lists and
    // writes its own files into the next one, never over those.
    TDirectDriveConfig stale;
    // Folder 2 gets stale files with no name entry, as if the run had been killed after the files
    // but before the entry. The marker is 999 - 100 = 899.
    stale.StopForce = 999;
    w.dd.SaveProfileFiles(2, stale, TUserEffectConfig{});
    // This Add first lists folder 2 under the default name for index 2 ("User 3"), then builds
    // Snow into folder 3.
    w.dd.AddProfile(list, Answer("Snow"), [&](const QString &folder) {
        TProfileStore::WriteProfileFiles(folder, TDirectDriveConfig{}, TUserEffectConfig{});
    });
    EXPECT_EQ(w.Names(), (QStringList{"P0", "Wet", "User 3", "Snow"}));
    // The in-memory list stays in step with the names on disk.
    EXPECT_EQ(list.mid(4), w.Names());
    EXPECT_EQ(w.Marker(2), 899); // the files of the Add cut short stay
}

// A file write that fails ends the Add before anything is listed.
TEST(ProfileStore, AnAddWhoseFilesCannotBeWrittenListsNothing)
{
    StoreWorld w;
    QStringList list = w.MakeProfiles(1);
    // A plain file sits at profiles/dd/1, the slot the Add would fill.
    w.WriteFile("profiles/dd/1", "in the way");
    // The Add throws EInOutError instead of returning, and the checks below show nothing was
    // listed.
    EXPECT_THROW(w.dd.AddProfile(list, Answer("Wet"),
                                 [&](const QString &folder) {
                                     TProfileStore::WriteProfileFiles(folder, TDirectDriveConfig{},
                                                                      TUserEffectConfig{});
                                 }),
                 EInOutError);
    EXPECT_EQ(w.Names(), (QStringList{"P0"}));
    // 4 device entries + P0: the list is unchanged.
    EXPECT_EQ(list.size(), 5);
}

TEST(ProfileStore, RenameDeviceAndUserProfiles)
{
    StoreWorld w;
    QStringList list = w.MakeProfiles(2);
    DeviceLogCapture log;
    QStringList asked;
    // List index 1 is the device entry "Profile 2". Its current text is offered as the starting
    // value, and the new name goes to Profiles/Name1.
    ASSERT_TRUE(w.base.RenameProfile(list, 1, Answer("Wet", &asked)));
    EXPECT_EQ(asked, QStringList{"Rename Profile|Enter new profile name|Profile 2"});
    EXPECT_EQ(w.config->ReadString("Profiles", "Name1", ""), "Wet");
    EXPECT_EQ(list[1], "Wet");
    // Index 5 is user profile 5 - 4 = 1, so the dd store writes DDUserProfiles/Name1.
    ASSERT_TRUE(w.dd.RenameProfile(list, 5, Answer("Snow")));
    EXPECT_EQ(w.config->ReadString("DDUserProfiles", "Name1", ""), "Snow");
    // The same name, a cancel and no selection change nothing.
    EXPECT_FALSE(w.dd.RenameProfile(list, 5, Answer("Snow")));
    EXPECT_FALSE(w.dd.RenameProfile(list, 5, Cancel));
    // Both -1 and an index past the list give false without asking for a name.
    EXPECT_FALSE(w.dd.RenameProfile(list, -1, Answer("X")));
    EXPECT_FALSE(w.dd.RenameProfile(list, 9, Answer("X")));
}

TEST(ProfileStore, DeleteRenumbersTheFoldersAndTheNames)
{
    struct Row
    {
        const char *what;
        int profiles;
        int index;
        bool deleted;
        QStringList names;
        // markers[k] is the old profile number folder k now holds; -1 means the folder has nothing
        // loadable.
        std::vector<int> markers; // folder k holds the old profile markers[k]
    };
    // In "delete in the middle", index 5 removes P1. Folder 1 then holds old profile 2, and folder
    // 2 is empty. Device indexes (0, 3) and indexes past the list delete nothing.
    const std::vector<Row> rows = {
        {"delete in the middle", 3, 5, true, {"P0", "P2"}, {0, 2, -1}},
        {"delete the last one", 1, 4, true, {}, {-1}},
        {"delete the first of three", 3, 4, true, {"P1", "P2"}, {1, 2, -1}},
        {"a device profile", 2, 3, false, {"P0", "P1"}, {0, 1}},
        {"nothing selected", 2, -1, false, {"P0", "P1"}, {0, 1}},
        {"a second quick click finds entry 0", 2, 0, false, {"P0", "P1"}, {0, 1}},
        {"an index beyond the list", 2, 6, false, {"P0", "P1"}, {0, 1}},
    };
    for (const Row &r : rows) {
        // Each row gets a fresh world, so rows cannot affect each other.
        StoreWorld w;
        QStringList list = w.MakeProfiles(r.profiles);
        EXPECT_EQ(w.dd.DeleteProfile(list, r.index), r.deleted) << r.what;
        EXPECT_EQ(w.Names(), r.names) << r.what;
        EXPECT_EQ(list.mid(4), r.names) << r.what;
        for (std::size_t k = 0; k < r.markers.size(); ++k)
            EXPECT_EQ(w.Marker(static_cast<int>(k)), r.markers[k]) << r.what << " folder " << k;
        // Total is rewritten to the number of remaining names.
        EXPECT_EQ(w.config->ReadInteger("DDUserProfiles", "Total", -1), r.names.size()) << r.what;
    }
    // The last one gone: the section holds nothing but Total 0.
    StoreWorld w;
    QStringList list = w.MakeProfiles(1);
    ASSERT_TRUE(w.dd.DeleteProfile(list, 4));
    // Deleting the last profile removes its NameN key, leaving only Total.
    EXPECT_EQ(w.config->ReadSection("DDUserProfiles"), QStringList{"Total"});
}

TEST(ProfileStore, RenumberingSkipsAMissingFolderAndAFailedDeleteChangesNothing)
{
    {
        StoreWorld w;
        QStringList list = w.MakeProfiles(4);
        // Folder 2 is removed without touching the names, so renumbering meets a gap.
        QDir(w.dd.ProfileFolder(2)).removeRecursively();
        ASSERT_TRUE(w.dd.DeleteProfile(list, 4));
        // 1 -> 0; 2 is missing and leaves a gap; 3 -> 2.
        EXPECT_EQ(w.Marker(0), 1);
        EXPECT_EQ(w.Marker(1), -1);
        EXPECT_EQ(w.Marker(2), 3);
        // The names shift by one regardless of the folder gap.
        EXPECT_EQ(w.Names(), (QStringList{"P1", "P2", "P3"}));
    }
    {
        // Profile 1's "folder" is a file that the folder delete does not remove: nothing is renumbered,
        // the names stay, and the failure is told instead of "deleted.".
        StoreWorld w;
        QStringList list = w.MakeProfiles(3);
        // The real folder is removed first, so the plain file can take its path.
        QDir(w.dd.ProfileFolder(1)).removeRecursively();
        w.WriteFile("profiles/dd/1", "not a folder");
        DeviceLogCapture log;
        // Index 5 is user profile 1. Because the delete fails, the result is false and neither
        // folders nor names are renumbered.
        EXPECT_FALSE(w.dd.DeleteProfile(list, 5));
        EXPECT_EQ(list.size(), 7);
        EXPECT_EQ(w.Names(), (QStringList{"P0", "P1", "P2"}));
        // Folder 2 still holds profile 2: no later folder moved down.
        EXPECT_EQ(w.Marker(2), 2);
        EXPECT_EQ(log.Window().filter("could not be deleted").size(), 1)
            << log.Window().join('\n').toStdString();
    }
}

TEST(ProfileStore, TotalIsClamped)
{
    StoreWorld w;
    // Total reads as a value from 0 to 1000: 5000 becomes 1000, -3 becomes 0, and 7 stays 7.
    for (auto [stored, expected] : {std::pair{5000, 1000}, {-3, 0}, {7, 7}}) {
        w.config->WriteInteger("DDUserProfiles", "Total", stored);
        EXPECT_EQ(w.dd.Total(), expected) << stored;
    }
}

TEST(ProfileStore, ReadTable)
{
    // Default records serialised to UTF-8 serve as the known-good files for the rows.
    const QByteArray good = Trec4Json<TDirectDriveConfig>::Rec2J(TDirectDriveConfig{}).toUtf8();
    const QByteArray effects = Trec4Json<TUserEffectConfig>::Rec2J(TUserEffectConfig{}).toUtf8();
    QByteArray tooLarge = good;
    // The same file with MaxForce set to a value the read must reject.
    tooLarge.replace("\"MaxForce\": 0", "\"MaxForce\": 70000");
    QByteArray missingKey = good;
    // Renaming the key leaves MaxForce absent, so the record cannot be filled.
    missingKey.replace("\"MaxForce\"", "\"Other\"");
    // Encodes as UTF-16LE with a byte-order mark, so the read has to detect the encoding.
    auto utf16 = [](const QByteArray &utf8) {
        QStringEncoder enc(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
        return QByteArray(enc(QString::fromUtf8(utf8)));
    };
    // An extra member holding a surrogate without its partner: as UTF-16 units, and encoded in UTF-8.
    QByteArray loneUtf16 = utf16(effects);
    // Inserted at byte 4, after the two-byte mark and the opening brace unit. The length 16 is
    // given explicitly because the bytes contain zeros.
    loneUtf16.insert(4, QByteArray("\"\0x\0\"\0:\0\"\0\0\xD8\"\0,\0", 16));
    QByteArray encodedSurrogate = effects;
    // Inserted right after the opening brace, so it becomes the first member.
    encodedSurrogate.insert(1, "\"x\": \"\xED\xA0\x80\",");
    struct Row
    {
        const char *what;
        std::optional<QByteArray> wheelbase, usereffects;
        TProfileStore::TRead result;
        bool effectsRead;
    };
    // A profile needs both files: wheelbase.json alone counts as Missing, not Loaded.
    const std::vector<Row> rows = {
        {"both good", good, effects, TProfileStore::TRead::Loaded, true},
        {"only wheelbase.json", good, std::nullopt, TProfileStore::TRead::Missing, false},
        {"no folder", std::nullopt, std::nullopt, TProfileStore::TRead::Missing, false},
        {"broken JSON", QByteArray("{\"SteeringAngle\": "), effects, TProfileStore::TRead::Invalid, false},
        {"MaxForce 70000", tooLarge, effects, TProfileStore::TRead::Invalid, false},
        {"a key missing", missingKey, effects, TProfileStore::TRead::Invalid, false},
        {"bad user effects", good, QByteArray("nonsense"), TProfileStore::TRead::Invalid, false},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + good, effects, TProfileStore::TRead::Loaded, true},
        {"UTF-16LE byte-order mark", utf16(good), utf16(effects), TProfileStore::TRead::Loaded, true},
        {"UTF-16LE, a lone surrogate", good, loneUtf16, TProfileStore::TRead::Invalid, false},
        {"UTF-8, an encoded surrogate", good, encodedSurrogate, TProfileStore::TRead::Invalid, false},
    };
    for (const Row &r : rows) {
        StoreWorld w;
        if (r.wheelbase)
            w.WriteFile("profiles/dd/0/wheelbase.json", *r.wheelbase);
        if (r.usereffects)
            w.WriteFile("profiles/dd/0/usereffects.json", *r.usereffects);
        TDirectDriveConfig rec;
        // A sentinel value that any non-Loaded read must leave as it is.
        rec.SteeringAngle = 4321;
        std::optional<TUserEffectConfig> fx;
        EXPECT_EQ(w.dd.ReadProfileFiles(0, rec, fx), r.result) << r.what;
        // The effects are filled only when the whole read is Loaded.
        EXPECT_EQ(fx.has_value(), r.effectsRead) << r.what;
        if (r.result != TProfileStore::TRead::Loaded) {
            EXPECT_EQ(rec.SteeringAngle, 4321) << r.what << ": the record is left alone";
        }
    }
}

TEST(ProfileStore, AFailedWriteIsReportedAndNotLoggedAsSaved)
{
    StoreWorld w;
    DeviceLogCapture log;
    // A file where the folder should be: the folder cannot be made.
    w.WriteFile("profiles/dd/0", "in the way");
    EXPECT_THROW(w.dd.SaveProfileFiles(0, TDirectDriveConfig{}, TUserEffectConfig{}), EInOutError);
    // No "saved" line may appear once the write has failed.
    EXPECT_TRUE(log.Window().filter("saved").isEmpty());
}
