#pragma once

#include "Devices/uDeviceStats.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;

// The meta information of a plug-in (its ".zap" file).
struct TPluginInfo
{
    QString Path; // relative to AppDir, "/" separators, ".zap"
    QString Name;
    QString Author;
    QString PluginType;
    QString Description;
    QString Version;
    QString MetaScript;
};

// A telemetry plug-in as the game selector holds it.
struct TPluginData
{
    QString FileName; // the run script (".zae")
    QString Script;
    QString MetaScript;
};

// Where the interpreter's output goes, one whole line at a time (the script editor's output pane).
using TPythonOutputSink = std::function<void(const QString &line)>;

// Hosts the embedded CPython interpreter (the system's libpython 3.11): the modules `utils` and
// `plugins`, the variables `Report` and `Datas` in the one shared `__main__`, plug-in discovery,
// the current game script and its run per telemetry tick.
//
// Main thread only, like every entry into the interpreter. Exceptions never leave the public
// calls: each logs its own. There is one interpreter per process; a failed start cannot be retried
// in the same process, so after one the engine stays down until the program restarts.
class TPluginManager : public QObject
{
    Q_OBJECT
public:
    // `AEnabled` false: nothing is built, no plug-in is loaded, Exec does nothing.
    TPluginManager(QObject *owner, TPythonOutputSink sink, bool AEnabled);
    ~TPluginManager() override;

    // Builds the interpreter anew (finalizing a running one first); answers whether it is up. While
    // threads a script started still run after a short wait, the running interpreter is kept and
    // the output pane says so; at destruction it is then left unfinalized.
    bool CreateEngine(TPythonOutputSink sink);
    // Discovers the plug-ins in PluginsDir(); telemetry plug-ins are appended to the selector,
    // whose first item ("Select Plugin") the caller keeps.
    void LoadPlugins(QComboBox *selector);
    bool LoadGameScript(int GameID);
    // One run of the current game script (every pump tick).
    void Exec();
    // Empties the current game script.
    void Clear();
    // Runs a text in `__main__` (the script editor's Execute and console); errors go to the sink
    // and answer false.
    bool RunText(const QString &text);
    // Empties the report dictionary scripts fill (before a tick's run and the editor's Execute).
    void ClearReport();

    bool Enabled() const { return FEnabled; }
    bool Initialized() const { return FInitialized; }
    int CurrentGame() const { return FCurrentGameID; }
    void SetCurrentGame(int id) { FCurrentGameID = id; }
    // Every plug-in whose meta information was read in full, by Path.
    const QHash<QString, TPluginInfo> &Plugins() const { return FPluginCache; }
    // The telemetry plug-ins by game-selector index.
    const QMap<int, TPluginData> &GamePlugins() const { return FPlugins; }
    QString Script() const { return FScript; }
    TDeviceStats &Stats() { return FStats; }

    // The main window's Telemetry check box, cleared when the game script fails.
    void SetTelemetryCheckBox(QCheckBox *box);
    // The object scripts reach as plugins.MainForm (default: the owner).
    void SetMainForm(QObject *form) { m_mainForm = form; }
    TPythonOutputSink OutputSink() const { return m_sink; }

    // Lines for the output pane (the module functions write through it).
    void Output(const QString &line) const;

    struct TEngine;

private:
    void ReleaseEngine();
    bool LoadPluginInfo(const QString &fileName, TPluginInfo &info);
    void AddPlugin(QComboBox *selector, const QString &fileName, const TPluginInfo &info);

    bool FEnabled;
    bool FInitialized = false;
    int FCurrentGameID = 0;
    QMap<int, TPluginData> FPlugins;
    QHash<QString, TPluginInfo> FPluginCache;
    QString FScript;
    TDeviceStats FStats;
    TPythonOutputSink m_sink;
    QPointer<QObject> m_telemetryCheck; // a QCheckBox
    QPointer<QObject> m_mainForm;
    std::unique_ptr<TEngine> m_engine;
};

extern QPointer<TPluginManager> PluginManager;

// The run script of a meta script: the ".zap" extension replaced (letter case kept), nothing else.
QString RunScriptPath(const QString &metaPath);
