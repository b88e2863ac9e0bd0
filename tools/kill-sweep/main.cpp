// The kill sweep's driver: one step of a profile or preset store in a process of its own, so that
// killpoint (preloaded) can kill it at any file-system step, and the next start on what it left.
//   kill_sweep_driver prepare <dir> <profile|preset> <n>   n listed entries "P<k>", each marked k
//   kill_sweep_driver add <dir> <profile|preset>           an Add of "New", marked 50
//   kill_sweep_driver delete <dir> <profile|preset> <k>    a Delete of entry k
//   kill_sweep_driver start <dir> <profile|preset> <names>...
//       the next start (leftovers removed, a Delete cut short finished or taken back, folders no list
//       names listed), then checks: no leftover, journal or folder set aside, no numbered folder left
//       unlisted, every listed name on its own files ("New" and "User <n>" on the Add's), and the
//       list one of <names> ("|" between names). Prints "ok" or what failed (exit 1).
#include "Devices/uDevTypes.h"
#include "Devices/uNumberedFolders.h"
#include "Devices/uPresets.h"
#include "Devices/uProfileStore.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cstdio>
#include <exception>

namespace {

const QString PresetId = QStringLiteral("pedal-ry");
const QString PresetSection = QStringLiteral("PPresetsRY");
const QString ProfileSection = QStringLiteral("DDUserProfiles");

bool s_profiles = true;

QString Section()
{
    return s_profiles ? ProfileSection : PresetSection;
}

QString Base()
{
    return s_profiles ? AppDir() + QStringLiteral("profiles/dd/") : AppDir() + "presets/" + PresetId + "/";
}

TCurvePoints Curve(int marker)
{
    TCurvePoints curve = BuiltInCurve(ShapingPreset::Linear);
    curve[0] = 1000.0 * (marker + 1);
    return curve;
}

// The mark of entry n's files, -1 when they do not load.
int Marker(int n)
{
    if (s_profiles) {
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

QStringList Names(const TBrimConfig &config)
{
    QStringList names;
    for (int i = 0; i < config.ReadInteger(Section(), "Total", 0); ++i)
        names << config.ReadString(Section(), QStringLiteral("Name%1").arg(i), "?");
    return names;
}

QStringList Items(const TBrimConfig &config)
{
    QStringList items;
    if (s_profiles)
        items = {"Profile 1", "Profile 2", "Profile 3", "Profile 4"};
    else
        for (const QString &name : BuiltInPresetNames())
            items << name;
    return items + Names(config);
}

int Offset()
{
    return s_profiles ? TProfileStore::DeviceProfiles : ShapingPreset::FirstUser;
}

const TProfileStore::TAskName Answer(const QString &name)
{
    return [name](const QString &, const QString &, QString &value) {
        value = name;
        return true;
    };
}

bool Add(TBrimConfig &config, const QString &name, int marker)
{
    QStringList items = Items(config);
    if (s_profiles)
        return TProfileStore(true)
            .AddProfile(items, Answer(name),
                        [marker](const QString &folder) {
                            TDirectDriveConfig rec;
                            rec.StopForce = static_cast<std::uint16_t>(100 + marker);
                            TProfileStore::WriteProfileFiles(folder, rec, TUserEffectConfig{});
                        })
            .has_value();
    TDeviceSelector sel;
    sel.SetItems(items);
    return AddPreset(Curve(marker), sel, PresetSection, PresetId, Answer(name));
}

bool Delete(TBrimConfig &config, int entry)
{
    QStringList items = Items(config);
    if (s_profiles)
        return TProfileStore(true).DeleteProfile(items, Offset() + entry);
    TDeviceSelector sel;
    sel.SetItems(items);
    sel.SetItemIndex(Offset() + entry);
    return DeletePreset(sel, PresetSection, PresetId);
}

void Prepare(TBrimConfig &config, int n)
{
    for (int k = 0; k < n; ++k) {
        if (s_profiles) {
            TDirectDriveConfig rec;
            rec.StopForce = static_cast<std::uint16_t>(100 + k);
            TProfileStore(true).SaveProfileFiles(k, rec, TUserEffectConfig{});
        } else if (!SaveChartPreset(Curve(k), k, PresetId)) {
            throw std::runtime_error("preset not saved");
        }
        config.WriteString(Section(), QStringLiteral("Name%1").arg(k), QStringLiteral("P%1").arg(k));
    }
    config.WriteInteger(Section(), QStringLiteral("Total"), n);
}

// The next start, then what must hold after it; empty when all does.
QStringList StartAndCheck(TBrimConfig &config, const QStringList &allowed)
{
    RemoveUnfinishedWrites(QList<TWritePlace>{{AppDir(), {QStringLiteral("ZAVConfig.ini")}}} +
                           TProfileStore::WritePlaces() + PresetWritePlaces());
    TNumberedFolders::RecoverAll(TProfileStore::AllFolders() + AllPresetFolders());

    QStringList failed;
    QDirIterator it(AppDir(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = it.nextFileInfo().fileName();
        if (name.contains(QLatin1String(".zav-unfinished-")) || name == TNumberedFolders::JournalName ||
            name == TNumberedFolders::AsideName)
            failed << QStringLiteral("left: %1").arg(it.filePath());
    }
    const QStringList names = Names(config);
    for (const QString &entry : QDir(Base()).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int n = entry.toInt(&number);
        if (number && n >= names.size() && !QDir(Base() + entry).isEmpty())
            failed << QStringLiteral("unlisted: folder %1").arg(n);
    }
    for (int i = 0; i < names.size(); ++i) {
        const QString &name = names[i];
        const bool added = name == QLatin1String("New") || name.startsWith(QLatin1String("User "));
        const int own = added ? 50 : name.mid(1).toInt();
        if (Marker(i) != own)
            failed << QStringLiteral("folder %1 named \"%2\" holds %3").arg(i).arg(name).arg(Marker(i));
    }
    bool known = false;
    for (const QString &list : allowed)
        known = known || names.join(u'|') == list;
    if (!known)
        failed << QStringLiteral("names %1").arg(names.join(u'|'));
    return failed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    const QString mode = args[1];
    s_profiles = args[3] == QLatin1String("profile");
    SetAppDir(args[2]);
    TBrimConfig config;
    config.SetPath(AppDir() + QStringLiteral("ZAVConfig.ini"));
    SetConfigFile(&config);
    // As the copy that holds the data folder.
    SetDataFolderHeld(true);
    try {
        if (mode == QLatin1String("prepare")) {
            Prepare(config, args.value(4).toInt());
        } else if (mode == QLatin1String("add")) {
            if (!Add(config, QStringLiteral("New"), 50))
                return 3;
        } else if (mode == QLatin1String("delete")) {
            if (!Delete(config, args.value(4).toInt()))
                return 3;
        } else if (mode == QLatin1String("start")) {
            const QStringList failed = StartAndCheck(config, args.mid(4));
            std::printf("%s\n", failed.isEmpty() ? "ok" : qUtf8Printable(failed.join(QStringLiteral("; "))));
            SetConfigFile(nullptr);
            return failed.isEmpty() ? 0 : 1;
        } else {
            return 2;
        }
    } catch (const std::exception &e) {
        std::printf("failed: %s\n", e.what());
        SetConfigFile(nullptr);
        return 1;
    }
    SetConfigFile(nullptr);
    return 0;
}
