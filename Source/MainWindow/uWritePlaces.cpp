#include "MainWindow/uWritePlaces.h"

#include "Devices/uNumberedFolders.h"
#include "Devices/uPresets.h"
#include "Devices/uProfileStore.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Plugins/fScriptEditor.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The folder and name of a file the program writes whole.
TWritePlace FilePlace(const QString &path)
{
    const QFileInfo info(path);
    return TWritePlace{info.absolutePath(), {info.fileName()}};
}

} // namespace

QList<TWritePlace> ProgramWritePlaces()
{
    QList<TWritePlace> places;
    const QString settings = SettingsFilePath();
    places << FilePlace(settings);
    // A linked settings file is written where the link leads.
    if (const QString target = AtomicWriteTarget(settings); target != settings)
        places << FilePlace(target);
    places << FilePlace(HelpFilePath()) << FilePlace(TScriptEditForm::HistoryFilePath());
    places << TWritePlace{PluginsDir(), {QStringLiteral("*")}, false, true};
    // The script the editor has open may lie anywhere the user saved it.
    if (const TBrimConfig *config = ConfigFile()) {
        const QString script = config->Read(Keys::Plugins::LastScript);
        if (QFileInfo(script).isAbsolute() && QFileInfo(script).isFile())
            places << FilePlace(AtomicWriteTarget(script));
    }
    places << TProfileStore::WritePlaces() << PresetWritePlaces();
    return places;
}

void RecoverProgramStores()
{
    TNumberedFolders::RecoverAll(TProfileStore::AllFolders() + AllPresetFolders());
}
