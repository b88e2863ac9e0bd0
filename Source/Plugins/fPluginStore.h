#pragma once

#include "Foundation/uRecordFields.h"
#include "Plugins/uPlugins.h"
#include "Services/uFormCursor.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTreeWidget;
class TauCustomHTTP;

// One entry of the store's "plugins.json".
struct TPluginMeta
{
    QString name;
    QString path; // relative to AppDir, "/" separators, ".zap"
    QString version;
};
BRIM_RECORD(TPluginMeta, BRIM_F(name), BRIM_F(path), BRIM_F(version))

struct TPluginMetas
{
    std::vector<TPluginMeta> plugins;
};
BRIM_RECORD(TPluginMetas, BRIM_F(plugins))

// The absolute file a store path stands for. The path comes from the server, so it must name a
// ".zap" under plugins/ (no "..", no hidden segment, no "\", not absolute) and resolve inside
// PluginsDir(); anything else throws std::invalid_argument.
QString PluginTargetPath(const QString &path);
// "Installed", "Broken" or "Not Installed" from the files under AppDir (a refused path counts as
// "Not Installed": nothing of it can be on disk where the store would put it).
QString GetPluginState(const QString &path);
// The context menu caption for a row's state; an unknown state gives "Not Available".
QString PluginActionCaption(const QString &state);

// "Plugin Store": the store's plug-ins beside the ones on this machine; installs, re-installs and
// uninstalls a plug-in's two files.
class TFormPlugins : public TForm
{
    Q_OBJECT
public:
    struct Options
    {
        std::function<QString()> storeUrl;                // default: Plugins/Store
        std::function<QList<TPluginInfo>()> localPlugins; // default: the plug-in manager's list
    };

    explicit TFormPlugins(QWidget *parent = nullptr);
    TFormPlugins(Options options, QWidget *parent = nullptr);

    TauCustomHTTP *client() const { return m_client; }
    QTreeWidget *PluginList = nullptr;
    QLabel *lblStatus = nullptr;
    QPushButton *btnRefresh = nullptr;
    QPushButton *btnClose = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *mAction = nullptr;

    void Reload();
    void PopupMenu1Popup();
    void mActionClick();
    // True from the start of a transfer to the end of its handling (the actions are disabled then).
    bool Busy() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    enum class Action {
        None,
        Install,
        Uninstall,
    };

    void FormCreate();
    void HTTPDone(const QByteArray &body);
    void HTTPError(int code);
    void TransferFailed();
    void FillList(const QByteArray &body);
    void AddLocalRows();
    void DownloadNext(bool restart);
    void WriteDownloads();
    void Uninstall(const QString &path);
    void UpdateActions();
    void ShowStatus(const QString &text);

    Options m_options;
    TauCustomHTTP *m_client = nullptr;
    bool FQueryInfoStage = false;
    QString FCurrentFileName;
    int FCurrentFileIndex = 0;
    QStringList FDownloadQueue;
    QList<QByteArray> m_downloaded; // bodies of FDownloadQueue, written together at the end
    QSet<QString> FPluginCache;
    bool m_centered = false;
};
