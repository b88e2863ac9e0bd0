#include "Devices/uPresets.h"

#include "Devices/uDevTypes.h"
#include "Devices/uNumberedFolders.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <utility>

namespace {

const QString InvalidPoints = QStringLiteral("Invalid number of chart points");

// A name goes into the settings file as one line.
QString OneLine(QString name)
{
    for (QChar &c : name)
        if (c == u'\r' || c == u'\n' || c == u'\0')
            c = u' ';
    return name;
}

// The folders and names of a chart's user presets. Without an id (a rename) the section names it:
// "PPresetsRX" is "pedal-rx", "HPresets" is "handbrake".
TNumberedFolders PresetFolders(const QString &section, QString id)
{
    if (id.isEmpty())
        id = section.startsWith(QLatin1String("PPresets"), Qt::CaseInsensitive)
                 ? QStringLiteral("pedal-") + section.mid(8).toLower()
                 : QStringLiteral("handbrake");
    return TNumberedFolders(PresetBase(id), section, QStringLiteral("Preset"));
}

// Refuses, said in the log window, a curve of other than 21 points.
bool RefusedPoints(const TCurvePoints &points)
{
    if (points.size() == ShapingPoints)
        return false;
    LogMsg(LogLevel::Warn, InvalidPoints, true);
    return true;
}

// The preset file of the curve.
QByteArray PresetJson(const TCurvePoints &points)
{
    return Trec4Json<TShapingConfig>::Rec2J(CurveToConfig(points)).toUtf8();
}

// Writes a preset file whole: an empty text, or why it was not written.
QString WritePresetFile(const QString &file, const QByteArray &json)
{
    if (const QString failure = WriteFileAtomically(file, json); !failure.isEmpty())
        return QStringLiteral("Could not write %1: %2").arg(file, failure);
    return {};
}

void LogPresetSaved(int n, const QString &folder)
{
    LogMsg(LogLevel::Info, QStringLiteral("Preset %1 saved. Location: %2").arg(n).arg(folder), true);
}

// Every chart's preset store: its id and the section of its names.
constexpr std::pair<const char *, const char *> PresetStores[] = {
    {"handbrake", Keys::NameList::HPresets},  {"pedal-rx", Keys::NameList::PPresetsRX},
    {"pedal-ry", Keys::NameList::PPresetsRY}, {"pedal-rz", Keys::NameList::PPresetsRZ},
    {"pedal-z", Keys::NameList::PPresetsZ},
};

} // namespace

QString PresetBase(const QString &id)
{
    return AppDir() + QStringLiteral("presets/") + id + QLatin1Char('/');
}

QString PresetFolder(const QString &id, int n)
{
    return PresetBase(id) + QString::number(n);
}

QString PresetFileName(const QString &id)
{
    return id + QStringLiteral(".json");
}

QString PresetFile(const QString &id, int n)
{
    return PresetFolder(id, n) + QLatin1Char('/') + PresetFileName(id);
}

QList<TNumberedFolders> AllPresetFolders()
{
    QList<TNumberedFolders> folders;
    for (const auto &[id, section] : PresetStores)
        folders << PresetFolders(QString::fromLatin1(section), QString::fromLatin1(id));
    return folders;
}

QList<TWritePlace> PresetWritePlaces()
{
    QList<TWritePlace> places;
    for (const auto &[id, section] : PresetStores) {
        const QString name = QString::fromLatin1(id);
        places << PresetFolders(QString::fromLatin1(section), name).WritePlaces({PresetFileName(name)});
    }
    return places;
}

std::optional<TCurvePoints> LoadPresetCurve(const QString &id, int n)
{
    QFile file(PresetFile(id, n));
    if (n < 0 || id.isEmpty() || !file.exists()) {
        LogMsg(LogLevel::Error, QStringLiteral("Preset not found or corrupted"), true);
        return std::nullopt;
    }
    // Capped like profiles: a huge file would be read whole on the GUI thread.
    QString why;
    QString text = ReadRecordFileText(file.fileName(), &why);
    if (text.isNull()) {
        LogMsg(LogLevel::Error, QStringLiteral("Preset not found or corrupted"), true);
        LogMsg(LogLevel::Debug, QStringLiteral("%1: %2").arg(file.fileName(), why), false);
        return std::nullopt;
    }
    MigratePresetKeys(text);
    TShapingConfig rec;
    if (!Trec4Json<TShapingConfig>::J2Rec(text, rec)) {
        LogMsg(LogLevel::Warn, QStringLiteral("Invalid or corrupted preset."), true);
        return std::nullopt;
    }
    return ConfigToCurve(rec);
}

std::optional<TCurvePoints> FillShapingChart(TDeviceSelector &selector, const QString &id, int yMax, int n)
{
    const int index = selector.ItemIndex();
    if (index < ShapingPreset::FirstUser)
        return BuiltInCurve(index, yMax, n);
    try {
        auto points = LoadPresetCurve(id, index - ShapingPreset::FirstUser);
        if (!points)
            selector.SetItemIndex(ShapingPreset::None);
        return points;
    } catch (const std::exception &e) {
        selector.SetItemIndex(ShapingPreset::None);
        LogMsg(LogLevel::Warn, QString::fromUtf8(e.what()), true);
        return std::nullopt;
    }
}

bool SaveChartPreset(const TCurvePoints &points, int n, const QString &id)
{
    if (RefusedPoints(points))
        return false;
    if (n < 0 || id.isEmpty())
        return false;
    const QString folder = PresetFolder(id, n);
    if (!QDir().mkpath(folder)) {
        LogMsg(LogLevel::Error, QStringLiteral("Could not create %1").arg(folder), true);
        return false;
    }
    if (const QString why = WritePresetFile(PresetFile(id, n), PresetJson(points)); !why.isEmpty()) {
        LogMsg(LogLevel::Error, why, true);
        return false;
    }
    LogPresetSaved(n, folder);
    return true;
}

bool AddPreset(const TCurvePoints &points, TDeviceSelector &selector, const QString &section,
               const QString &id, const TAskName &askName)
{
    // A cleared chart would be stored as a flat zero curve.
    if (RefusedPoints(points))
        return false;
    const TNumberedFolders folders = PresetFolders(section, id);
    // Never into a folder that holds something: those nobody lists are listed first.
    QStringList unlisted;
    QString why = folders.WhyUnchangeable();
    const int t = why.isEmpty() ? folders.FreeNumber(unlisted, why) : -1;
    if (t < 0) {
        LogMsg(LogLevel::Error, QStringLiteral("No preset can be added: %1.").arg(why), true);
        return false;
    }
    QString name = Keys::NameList::DefaultUserName(t);
    if (!askName || !askName(QStringLiteral("Add Preset"), QStringLiteral("Enter preset name"), name))
        return false;
    name = OneLine(name);
    // The whole folder first, then the list: a kill before the folder is in place leaves no folder
    // t, one after it a whole folder that nothing lists (the next Add lists it), never a preset
    // without its curve.
    const QByteArray json = PresetJson(points);
    try {
        folders.AddFolder(t, [&](const QString &folder) {
            const QString file = folder + QLatin1Char('/') + PresetFileName(id);
            if (const QString why = WritePresetFile(file, json); !why.isEmpty())
                throw EInOutError(why.toStdString());
        });
    } catch (const EInOutError &e) {
        LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
        return false;
    }
    LogPresetSaved(t, PresetFolder(id, t));
    const int first = t - static_cast<int>(unlisted.size());
    folders.SayListed(first, unlisted);
    for (const QString &unlistedName : unlisted)
        selector.Add(unlistedName);
    selector.Add(name);
    folders.AppendNames(first, unlisted + QStringList{name});
    return true;
}

bool RenamePreset(TDeviceSelector &selector, const QString &section, const TAskName &askName)
{
    const int s = selector.ItemIndex();
    if (s < ShapingPreset::FirstUser || s >= selector.Count())
        return false;
    const QString old = selector.Text();
    const TNumberedFolders folders = PresetFolders(section, QString());
    if (const QString why = folders.WhyUnchangeable(); !why.isEmpty()) {
        LogMsg(LogLevel::Error, QStringLiteral("Preset %1 cannot be renamed: %2.").arg(old, why), true);
        return false;
    }
    QString name = old;
    if (!askName || !askName(QStringLiteral("Rename Preset"), QStringLiteral("Enter new preset name"), name))
        return false;
    name = OneLine(name);
    if (name == old)
        return false;
    folders.Rename(s - ShapingPreset::FirstUser, name);
    QStringList items = selector.Items();
    items[s] = name;
    selector.SetItems(items);
    selector.SetItemIndex(s);
    LogMsg(LogLevel::Info, QStringLiteral("Preset %1 has been renamed to %2").arg(old, name), false);
    return true;
}

bool DeletePreset(TDeviceSelector &selector, const QString &section, const QString &id)
{
    const int s = selector.ItemIndex();
    if (s < ShapingPreset::FirstUser || s >= selector.Count() || id.isEmpty())
        return false;
    const int n = s - ShapingPreset::FirstUser;
    QStringList after = selector.Items().mid(ShapingPreset::FirstUser);
    after.removeAt(n);
    const TNumberedFolders folders = PresetFolders(section, id);
    // Nothing is renumbered or renamed when the folder cannot be deleted.
    if (!folders.Delete(n, std::max(folders.Total(), n + 1), after))
        return false;
    selector.Delete(s);
    selector.SetItemIndex(ShapingPreset::None);
    return true;
}

void LoadPresetNames(TDeviceSelector &selector, const QString &section)
{
    QStringList items;
    for (const QString &name : BuiltInPresetNames())
        items << name;
    // Without a settings store (a page made before it) only the built-in items are listed.
    if (const TBrimConfig *config = ConfigFile(); config && !section.isEmpty()) {
        const int total = ReadNameListTotal(*config, section);
        for (int n = 0; n < total; ++n)
            items << config->ReadString(section, Keys::NameList::NameKey(n),
                                        Keys::NameList::DefaultUserName(n));
    }
    selector.SetItems(items);
}
