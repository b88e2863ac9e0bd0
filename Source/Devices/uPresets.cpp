#include "Devices/uPresets.h"

#include "Devices/uDevTypes.h"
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

namespace {

const QString InvalidPoints = QStringLiteral("Invalid number of chart points");

int PresetTotal(const TBrimConfig &config, const QString &section)
{
    return ReadNameListTotal(config, section);
}

// A name goes into the settings file as one line.
QString OneLine(QString name)
{
    for (QChar &c : name)
        if (c == u'\r' || c == u'\n' || c == u'\0')
            c = u' ';
    return name;
}

TBrimConfig &Settings()
{
    TBrimConfig *config = ConfigFile();
    if (!config)
        throw std::runtime_error("no settings store");
    return *config;
}

} // namespace

QString PresetBase(const QString &id)
{
    return AppDir() + QStringLiteral("presets/") + id + QLatin1Char('/');
}

QString PresetFolder(const QString &id, int n)
{
    return PresetBase(id) + QString::number(n);
}

QString PresetFile(const QString &id, int n)
{
    return PresetFolder(id, n) + QLatin1Char('/') + id + QStringLiteral(".json");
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
    if (points.size() != ShapingPoints) {
        LogMsg(LogLevel::Warn, InvalidPoints, true);
        return false;
    }
    if (n < 0 || id.isEmpty())
        return false;
    const QString folder = PresetFolder(id, n);
    if (!QDir().mkpath(folder)) {
        LogMsg(LogLevel::Error, QStringLiteral("Could not create %1").arg(folder), true);
        return false;
    }
    const QString json = Trec4Json<TShapingConfig>::Rec2J(CurveToConfig(points));
    const QString failure = WriteFileAtomically(PresetFile(id, n), json.toUtf8());
    if (!failure.isEmpty()) {
        LogMsg(LogLevel::Error, QStringLiteral("Could not write %1: %2").arg(PresetFile(id, n), failure),
               true);
        return false;
    }
    LogMsg(LogLevel::Info, QStringLiteral("Preset %1 saved. Location: %2").arg(n).arg(folder), true);
    return true;
}

bool AddPreset(const TCurvePoints &points, TDeviceSelector &selector, const QString &section,
               const QString &id, const TAskName &askName)
{
    // A cleared chart would be stored as a flat zero curve.
    if (points.size() != ShapingPoints) {
        LogMsg(LogLevel::Warn, InvalidPoints, true);
        return false;
    }
    TBrimConfig &config = Settings();
    const int t = PresetTotal(config, section);
    QString name = Keys::NameList::DefaultUserName(t);
    if (!askName || !askName(QStringLiteral("Add Preset"), QStringLiteral("Enter preset name"), name))
        return false;
    name = OneLine(name);
    selector.Add(name);
    {
        TBrimConfig::Batch batch(config);
        config.WriteString(section, Keys::NameList::NameKey(t), name);
        config.WriteInteger(section, QStringLiteral("Total"), t + 1);
        batch.Commit();
    }
    return SaveChartPreset(points, t, id);
}

bool RenamePreset(TDeviceSelector &selector, const QString &section, const TAskName &askName)
{
    const int s = selector.ItemIndex();
    if (s < ShapingPreset::FirstUser || s >= selector.Count())
        return false;
    const QString old = selector.Text();
    QString name = old;
    if (!askName || !askName(QStringLiteral("Rename Preset"), QStringLiteral("Enter new preset name"), name))
        return false;
    name = OneLine(name);
    if (name == old)
        return false;
    QStringList items = selector.Items();
    items[s] = name;
    selector.SetItems(items);
    selector.SetItemIndex(s);
    Settings().WriteString(section, Keys::NameList::NameKey(s - ShapingPreset::FirstUser), name);
    LogMsg(LogLevel::Info, QStringLiteral("Preset %1 has been renamed to %2").arg(old, name), false);
    return true;
}

bool DeletePreset(TDeviceSelector &selector, const QString &section, const QString &id)
{
    const int s = selector.ItemIndex();
    if (s < ShapingPreset::FirstUser || s >= selector.Count())
        return false;
    TBrimConfig &config = Settings();
    selector.Delete(s);
    RenumberPresetFolders(s - ShapingPreset::FirstUser, PresetTotal(config, section), id);
    const QStringList items = selector.Items();
    {
        TBrimConfig::Batch batch(config);
        config.EraseSection(section);
        int k = 0;
        for (; ShapingPreset::FirstUser + k < items.size(); ++k)
            config.WriteString(section, Keys::NameList::NameKey(k), items[ShapingPreset::FirstUser + k]);
        config.WriteInteger(section, QStringLiteral("Total"), k);
        batch.Commit();
    }
    selector.SetItemIndex(ShapingPreset::None);
    return true;
}

void RenumberPresetFolders(int n, int total, const QString &id)
{
    if (n < 0 || id.isEmpty())
        return;
    const QString base = PresetBase(id);
    const QString folder = base + QString::number(n);
    if (DeleteFolder(folder))
        LogMsg(LogLevel::Info, QStringLiteral("Preset %1 deleted.").arg(folder), false);
    else
        LogMsg(LogLevel::Error, QStringLiteral("Preset %1 could not be deleted.").arg(folder), false);
    LogMsg(LogLevel::Info, QStringLiteral("Adjusting other presets..."), false);
    for (int c = n + 1; c <= std::min(total, MaxUserPresets) - 1; ++c) {
        const QString from = base + QString::number(c);
        const QString to = base + QString::number(c - 1);
        if (!QFileInfo(from).isDir())
            continue;
        if (QDir().rename(from, to))
            LogMsg(LogLevel::Info, QStringLiteral("Preset %1 renamed to %2").arg(from, to), false);
        else
            LogMsg(LogLevel::Error, QStringLiteral("Preset %1 could not be renamed to %2").arg(from, to),
                   false);
    }
}

void LoadPresetNames(TDeviceSelector &selector, const QString &section)
{
    QStringList items;
    for (const QString &name : BuiltInPresetNames())
        items << name;
    // Without a settings store (a page made before it) only the built-in items are listed.
    if (const TBrimConfig *config = ConfigFile(); config && !section.isEmpty()) {
        const int total = PresetTotal(*config, section);
        for (int n = 0; n < total; ++n)
            items << config->ReadString(section, Keys::NameList::NameKey(n),
                                        Keys::NameList::DefaultUserName(n));
    }
    selector.SetItems(items);
}
