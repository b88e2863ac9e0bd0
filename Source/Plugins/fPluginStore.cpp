/*
 * Runs the plug-in store window. One HTTP client first reads the store's plugins.json into the
 * list, then local plug-ins the store does not name are appended. Installing reuses the same
 * client to fetch a meta file and then its run script, writes both only after both have arrived,
 * and reloads the list; uninstalling deletes both files and reloads. FQueryInfoStage tells
 * HTTPDone and TransferFailed whether a reply belongs to the list query or to an install. Every
 * path from the server passes PluginTargetPath, and checkRealFolder checks the real folder before
 * files are written or deleted.
 */
#include "Plugins/fPluginStore.h"

#include "Foundation/uAtomicFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uConfig.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Services/auHTTP.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace {

// These texts are both what the State column shows and what PopupMenu1Popup compares to choose the
// action, so changing one changes both.
const QString StInstalled = QStringLiteral("Installed");
const QString StBroken = QStringLiteral("Broken");
const QString StNotInstalled = QStringLiteral("Not Installed");
const QString StLocal = QStringLiteral("Local");

// Indices follow the order of the header labels set in FormCreate.
enum Column {
    ColSeq,
    ColName,
    ColFileName,
    ColVersion,
    ColState,
};

// The std::invalid_argument lets GetPluginState tell a refused path apart; other callers let it
// reach their std::exception handlers, which show its text in the status label.
[[noreturn]] void refuse(const QString &path)
{
    throw std::invalid_argument(QStringLiteral("Refused plug-in path: \"%1\"").arg(path).toStdString());
}

// A symbolic link inside plugins/ could still lead out of it: compare the real folders.
void checkRealFolder(const QString &target)
{
    // canonicalFilePath gives an empty string for a path that does not exist, so both folders must
    // exist or the target is refused. The "/" added to root keeps a sibling folder such as
    // "plugins2" from passing as a prefix of "plugins".
    const QString root = QFileInfo(PluginsDir()).canonicalFilePath();
    const QString dir = QFileInfo(QFileInfo(target).absolutePath()).canonicalFilePath();
    if (root.isEmpty() || dir.isEmpty() || (dir != root && !dir.startsWith(root + u'/')))
        refuse(target);
}

} // namespace

QString PluginTargetPath(const QString &path)
{
    // No segment may start with ".", so neither ".." nor hidden files; letters, digits, "_-." only.
    // Anchored at the very end: "$" would let a line break after ".zap" through.
    static const QRegularExpression safe(QRegularExpression::anchoredPattern(
        QStringLiteral(R"(plugins/([A-Za-z0-9_-][A-Za-z0-9_.-]*/)*[A-Za-z0-9_-][A-Za-z0-9_.-]*\.zap)")));
    // Example: "plugins/tools/a.zap" matches; "plugins/../a.zap" and "plugins/.a.zap" fail because
    // no segment may start with ".", and "plugins/a.zap/" fails because the name must end in
    // ".zap".
    if (!safe.match(path).hasMatch())
        refuse(path);
    // The resolved path is checked again against PluginsDir(), so the result lies under it by name
    // whatever form AppDir() and PluginsDir() take; symbolic links are not followed here, which
    // checkRealFolder covers before a write or delete.
    const QString root = QDir::cleanPath(PluginsDir());
    const QString target = QDir::cleanPath(AppDir() + path);
    if (!target.startsWith(root + u'/'))
        refuse(path);
    return target;
}

QString GetPluginState(const QString &path)
{
    QString target;
    try {
        target = PluginTargetPath(path);
    } catch (const std::invalid_argument &) {
        return StNotInstalled;
    }
    if (!QFileInfo::exists(target))
        return StNotInstalled;
    // A meta file without its run script gives "Broken", for which the menu offers a re-install.
    return QFileInfo::exists(RunScriptPath(target)) ? StInstalled : StBroken;
}

QString PluginActionCaption(const QString &state)
{
    if (state == StInstalled)
        return QStringLiteral("Uninstall");
    if (state == StBroken)
        return QStringLiteral("Re-Install");
    if (state == StNotInstalled)
        return QStringLiteral("Install");
    // "Local" rows, and the empty state when no row is current, land here.
    return QStringLiteral("Not Available");
}

TFormPlugins::TFormPlugins(QWidget *parent) : TFormPlugins(Options{}, parent) {}

TFormPlugins::TFormPlugins(Options options, QWidget *parent) : TForm(parent), m_options(std::move(options))
{
    // A function the caller supplies is kept; only missing ones get the defaults.
    if (!m_options.storeUrl)
        m_options.storeUrl = [] { return Config.PluginMetaURL.load(); };
    if (!m_options.localPlugins)
        m_options.localPlugins = [] {
            QList<TPluginInfo> list;
            // With no plug-in manager the local list is empty; sorting by Path gives local rows a
            // stable order.
            if (PluginManager)
                list = PluginManager->Plugins().values();
            std::sort(list.begin(), list.end(),
                      [](const TPluginInfo &a, const TPluginInfo &b) { return a.Path < b.Path; });
            return list;
        };
    FormCreate();
}

void TFormPlugins::FormCreate()
{
    setObjectName(QStringLiteral("FormPlugins"));
    setWindowTitle(QStringLiteral("Plugin Store"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(640, 485);

    PluginList = new QTreeWidget(this);
    PluginList->setObjectName(QStringLiteral("PluginList"));
    PluginList->setHeaderLabels({QStringLiteral("Seq."), QStringLiteral("Name"), QStringLiteral("File Name"),
                                 QStringLiteral("Version"), QStringLiteral("State")});
    PluginList->setRootIsDecorated(false);
    PluginList->setSelectionBehavior(QAbstractItemView::SelectRows);
    PluginList->setSelectionMode(QAbstractItemView::SingleSelection);
    PluginList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    PluginList->setStyleSheet(QStringLiteral("QTreeWidget { background: black; color: white; }"
                                             "QTreeWidget::item { border: 1px solid #404040; }"));
    PluginList->setColumnWidth(ColName, 200);
    PluginList->setColumnWidth(ColFileName, 200);
    PluginList->setColumnWidth(ColVersion, 60);
    PluginList->setColumnWidth(ColState, 94);
    // The custom policy makes the tree emit customContextMenuRequested, connected below, instead
    // of showing a default menu.
    PluginList->setContextMenuPolicy(Qt::CustomContextMenu);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    // The text and data of this single action are set again by PopupMenu1Popup before each popup.
    mAction = PopupMenu1->addAction(QStringLiteral("Install"));
    mAction->setObjectName(QStringLiteral("mAction"));

    btnRefresh = new QPushButton(QStringLiteral("Refresh"), this);
    btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
    btnClose = new QPushButton(QStringLiteral("Close"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    // Plain text, because the label shows exception texts that carry paths from the server and
    // must not be read as markup.
    lblStatus->setTextFormat(Qt::PlainText);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(lblStatus, 1);
    buttons->addWidget(btnRefresh);
    buttons->addWidget(btnClose);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(PluginList, 1);
    layout->addLayout(buttons);

    m_client = new TauCustomHTTP(this);
    // The second value sent with the body is not used; an exception from the list or install
    // handling is logged by CatchAndLog instead of escaping the slot.
    connect(m_client, &TauCustomHTTP::OnDone, this, [this](const QByteArray &body, qint64) {
        CatchAndLog("TFormPlugins.HTTPDone", [&] { HTTPDone(body); });
    });
    connect(m_client, &TauCustomHTTP::OnHTTPError, this, [this](int code) { HTTPError(code); });
    connect(m_client, &TauCustomHTTP::OnTooLarge, this, [this] { ShowStatus(m_client->ErrorMessage()); });
    connect(m_client, &TauCustomHTTP::OnAnyError, this,
            [this] { CatchAndLog("TFormPlugins.TransferFailed", [&] { TransferFailed(); }); });

    connect(btnRefresh, &QPushButton::clicked, this,
            [this] { CatchAndLog("TFormPlugins.Refresh", [&] { Reload(); }); });
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    // Caption and action are prepared before the menu opens, so they match the row that is current
    // at that moment.
    connect(PluginList, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1Popup();
        PopupMenu1->popup(PluginList->viewport()->mapToGlobal(pos));
    });
    connect(mAction, &QAction::triggered, this,
            [this] { CatchAndLog("TFormPlugins.mActionClick", [&] { mActionClick(); }); });
    lblStatus->clear();
}

void TFormPlugins::showEvent(QShowEvent *event)
{
    TForm::showEvent(event);
    // Centred on the parent's top-level window only at the first showing, so a place the user
    // moved the window to is kept on later showings.
    if (!m_centered && parentWidget()) {
        move(parentWidget()->window()->frameGeometry().center() - rect().center());
        m_centered = true;
    }
    CatchAndLog("TFormPlugins.FormShow", [&] { Reload(); });
}

bool TFormPlugins::Busy() const
{
    return m_client->Busy();
}

void TFormPlugins::UpdateActions()
{
    btnRefresh->setEnabled(!Busy());
    mAction->setEnabled(!Busy());
}

void TFormPlugins::ShowStatus(const QString &text)
{
    lblStatus->setText(text);
}

void TFormPlugins::Reload()
{
    // While Busy() nothing changes, so a running transfer and the list it belongs to stay as they
    // are.
    if (Busy())
        return;
    PluginList->clear();
    // The list and the cache of store paths are emptied together, since AddLocalRows uses the
    // cache to skip store plug-ins.
    FPluginCache.clear();
    FQueryInfoStage = true;
    const QString store = m_options.storeUrl();
    // Without a store URL only the local plug-ins are listed.
    if (store.isEmpty()) {
        ShowStatus(QStringLiteral("The plug-in store is not configured (Plugins/Store)."));
        AddLocalRows();
        UpdateActions();
        return;
    }
    try {
        m_client->CloseTransfer();
        // The store URL is joined by plain concatenation, so it carries its own trailing
        // separator; DownloadNext builds each file's URL the same way.
        m_client->URL = store + QStringLiteral("plugins.json");
        m_client->setMaxBytes(TauCustomHTTP::MaxListBytes);
        m_client->Read();
    } catch (const std::exception &e) {
        // A failure to start the read only shows its message; UpdateActions still runs so the
        // buttons follow Busy().
        ShowStatus(QString::fromStdString(e.what()));
    }
    UpdateActions();
}

void TFormPlugins::HTTPDone(const QByteArray &body)
{
    // In the list stage the body is the plugins.json reply; otherwise it is the next file of an
    // install.
    if (FQueryInfoStage) {
        FillList(body);
        AddLocalRows();
        UpdateActions();
        return;
    }
    // Downloads run one at a time in queue order, so each body's index in m_downloaded equals its
    // path's index in FDownloadQueue.
    m_downloaded << body;
    DownloadNext(false);
}

void TFormPlugins::FillList(const QByteArray &body)
{
    try {
        TPluginMetas metas;
        // An empty body gives an empty list without parsing; a body that does not parse drops
        // whatever J2Rec filled in, so no partial list is shown.
        if (!body.isEmpty() &&
            !Trec4Json<TPluginMetas>::J2Rec(std::string_view(body.constData(), body.size()), metas))
            metas.plugins.clear();
        int n = 0;
        for (const TPluginMeta &meta : metas.plugins) {
            auto *row = new QTreeWidgetItem(PluginList);
            // Store rows are numbered from 1, and FPluginCache remembers each store path for
            // AddLocalRows.
            row->setText(ColSeq, QString::number(++n));
            row->setText(ColName, meta.name);
            row->setText(ColFileName, meta.path);
            row->setText(ColVersion, meta.version);
            row->setText(ColState, GetPluginState(meta.path));
            FPluginCache.insert(meta.path);
        }
    } catch (const std::exception &e) {
        ShowStatus(QString::fromStdString(e.what()));
    }
}

void TFormPlugins::AddLocalRows()
{
    for (const TPluginInfo &info : m_options.localPlugins()) {
        if (FPluginCache.contains(info.Path))
            continue;
        auto *row = new QTreeWidgetItem(PluginList);
        // Counted after the row was added, so numbering goes on from the store rows: with three
        // store rows the first local row gets 4.
        row->setText(ColSeq, QString::number(PluginList->topLevelItemCount()));
        row->setText(ColName, info.Name);
        row->setText(ColFileName, info.Path);
        row->setText(ColVersion, info.Version);
        row->setText(ColState, StLocal);
    }
}

void TFormPlugins::HTTPError(int code)
{
    ShowStatus(QStringLiteral("StatusCode: %1").arg(code));
}

void TFormPlugins::TransferFailed()
{
    // A failed install writes nothing; the list shows the files as they are.
    if (!FQueryInfoStage) {
        // In an install the queue and any partial bodies are dropped and the list is read again;
        // in the list stage only the buttons are updated.
        FDownloadQueue.clear();
        m_downloaded.clear();
        Reload();
        return;
    }
    UpdateActions();
}

void TFormPlugins::DownloadNext(bool restart)
{
    // Example with an install's two-entry queue: restart sets the index to 0 and fetches the meta
    // file; its reply sets 1 and fetches the run script; the next reply sets 2, past the end, so
    // both files are written.
    FCurrentFileIndex = restart ? 0 : FCurrentFileIndex + 1;
    if (FCurrentFileIndex < FDownloadQueue.size()) {
        FCurrentFileName = FDownloadQueue.at(FCurrentFileIndex);
        m_client->URL = m_options.storeUrl() + FCurrentFileName;
        // Downloads get their own size limit, apart from the one used for plugins.json in Reload.
        m_client->setMaxBytes(TauCustomHTTP::MaxDownloadBytes);
        m_client->CloseTransfer();
        m_client->Read();
        UpdateActions();
        return;
    }
    try {
        WriteDownloads();
    } catch (const std::exception &e) {
        ShowStatus(QString::fromStdString(e.what()));
        // The error is shown in the status label and also logged; the queue is cleared either way.
        LogMsg(LogLevel::Error, QStringLiteral("Plugin Store: ") + QString::fromStdString(e.what()), true);
    }
    FDownloadQueue.clear();
    m_downloaded.clear();
    Reload();
}

// Both files are written only once both have arrived, the run script first: a plug-in is never
// left with a meta script that points at a missing or older run script.
void TFormPlugins::WriteDownloads()
{
    // Counting down writes the run script (index 1) before the meta file (index 0). Both targets
    // come from the validated meta path: the run script goes to RunScriptPath of the meta file's
    // target, not to a path of its own.
    for (int i = FDownloadQueue.size() - 1; i >= 0; --i) {
        const QString target = i == 0 ? PluginTargetPath(FDownloadQueue.at(0))
                                      : RunScriptPath(PluginTargetPath(FDownloadQueue.at(0)));
        // The folder is created before checkRealFolder, whose canonical paths need it to exist.
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            throw std::runtime_error(
                QStringLiteral("Cannot create the folder of %1").arg(target).toStdString());
        checkRealFolder(target);
        // WriteFileAtomically returns an empty text on success and a reason otherwise; a throw on
        // the run script leaves the meta file unwritten.
        if (const QString failure = WriteFileAtomically(target, m_downloaded.value(i)); !failure.isEmpty())
            throw std::runtime_error(
                QStringLiteral("Cannot write %1: %2").arg(target, failure).toStdString());
    }
}

void TFormPlugins::Uninstall(const QString &path)
{
    // A refused path throws here, before anything is deleted, and mActionClick shows the message.
    const QString meta = PluginTargetPath(path);
    if (!QFileInfo::exists(QFileInfo(meta).absolutePath()))
        return;
    checkRealFolder(meta);
    for (const QString &target : {meta, RunScriptPath(meta)}) {
        // A file that cannot be removed is reported and the other one is still tried.
        if (QFileInfo::exists(target) && !QFile::remove(target))
            ShowStatus(QStringLiteral("Cannot delete %1").arg(target));
    }
}

void TFormPlugins::PopupMenu1Popup()
{
    const QTreeWidgetItem *row = PluginList->currentItem();
    const QString state = row ? row->text(ColState) : QString();
    mAction->setText(PluginActionCaption(state));
    // The chosen action is kept in the QAction's data as an int; no current row, or a "Local" row,
    // gives Action::None.
    mAction->setData(row ? QVariant(int(state == StInstalled                           ? Action::Uninstall
                                        : state == StBroken || state == StNotInstalled ? Action::Install
                                                                                       : Action::None))
                         : QVariant(int(Action::None)));
    mAction->setEnabled(!Busy());
}

void TFormPlugins::mActionClick()
{
    const QTreeWidgetItem *row = PluginList->currentItem();
    if (!row || Busy())
        return;
    const QString path = row->text(ColFileName);
    ShowStatus(QString());
    try {
        switch (Action(mAction->data().toInt())) {
        case Action::Install:
            // Called only to validate: a refused path throws before any download starts, and its
            // message goes to the status label.
            PluginTargetPath(path);
            FQueryInfoStage = false;
            // The run script's URL is built from its store path, while WriteDownloads derives its
            // place on disk from the meta file's target.
            FDownloadQueue = {path, RunScriptPath(path)};
            m_downloaded.clear();
            DownloadNext(true);
            return;
        case Action::Uninstall:
            Uninstall(path);
            Reload();
            return;
        case Action::None:
            return;
        }
    } catch (const std::exception &e) {
        ShowStatus(QString::fromStdString(e.what()));
    }
}
