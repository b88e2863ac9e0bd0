#pragma once

#include "Services/auHTTP.h"

#include <QDate>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <vector>

class TauAutoUpgraderWizardForm;

enum TVersionControl {
    byDate,
    byNumber,
};

enum TUpdateMethod : std::uint8_t {
    umSelfUpgrade = 0,
    umUseExternalSetup = 1,
    umRedirectToURL = 2,
};

// How a check ended, for the caller that asked: a failure (no server, no information file) is
// not "no update".
enum class TCheckOutcome {
    UpdateFound,
    NoUpdate,
    Failed,
};

// Who may replace the program's files, which decides what a newer version gets.
enum class TInstallKind {
    Writable, // the user can replace the program and its folder: it updates itself
    Package,  // below /usr (not /usr/local): the package manager owns it, also when root runs it
    ReadOnly, // any other install the user cannot write: /opt or /usr/local owned by root, a
              // bundle on a read-only file system
};

struct TUpgraderWizardSettings
{
    bool Enabled = true;
    bool StayOnTop = true;
    bool HideFileLocation = true;
};

// The update information file and the update's own files: pure functions, no I/O.
namespace UpdateInfo {
// The value of key (case-insensitive, anywhere, directly followed by "=", or by "={" for
// "#message"): up to the first character below 32 ("}" for "#message") or the end. Empty when the
// key is missing or its value is empty. Nothing is trimmed.
QString GetInfoValue(const QString &text, const QString &key);
// "#url", "#url1", "#url2" ... up to the first missing number.
QStringList DownloadQueue(const QString &text);
TUpdateMethod Method(const QString &text);
// -1, 0, 1. Four dot-separated parts (missing parts 0, text after a fourth dot ignored), compared in
// turn: integers by value (of any length); a part with other characters as its runs of digits and
// its other characters, a number below any character, characters by code. An order, so newer is
// never circular: comparing whole texts by code where a part is no integer made 2 < 10 < 1x < 2.
int CompareVersions(const QString &a, const QString &b);
// month/day/year; today when the text is not such a date.
QDate ParseInfoDate(const QString &text, const QDate &today = QDate::currentDate());
// The address part of a queue entry (before the first "="), trimmed.
QString EntryAddress(const QString &entry);
// The local path of a queue entry expanded into an absolute path inside programDir; empty when the
// entry has none. Throws std::invalid_argument for a path that would end outside programDir or
// names a system folder.
QString ExpandEntryPath(const QString &entry, const QString &programDir);
// "<md5>.zav" for the first file, "<md5>.<index>.zav" for the others.
QString StagedFileName(const QString &md5, int index);
// The queue file: one path per line, CRLF, UTF-16LE without a byte-order mark.
QByteArray QueueFileContents(const QStringList &paths);
// The all-files bar: percent of the current file div count + round(index * 100 / count).
int AllFilesPercent(int percent, int index, int count);
} // namespace UpdateInfo

// The self-update: checks the information file, downloads the new files into a private staging
// folder and hands them to the updater program, which replaces the program after it has ended.
// Main thread; every transfer runs asynchronously, so no caller waits.
class TauAutoUpgrader : public TauCustomHTTP
{
    Q_OBJECT
public:
    // Seams for tests; the defaults are the real program's.
    struct Options
    {
        QString programPath; // applicationFilePath()
        QString updaterPath; // "ZAVUpdater" beside the program
        QString stagingDir;  // the user's cache folder + "/update/" + the program folder's key, private
        QString queueDir;    // UpdateQueueFolder of the program's folder, else the staging folder
        std::function<bool(const QUrl &)> urlOpener; // the desktop's URL handler
        // The lost-file question (a warning with Yes and No): true goes on with the next file.
        std::function<bool(const QString &caption, const QString &text)> askLostFile;
        std::function<void(const QString &msg, int timeoutMs, bool isUpdate)> notify; // the toast
        // Whether the program's file and folder can be replaced (InstallKindOf the program).
        std::function<TInstallKind()> installKind;
        std::function<bool()> confirmClose; // the wizard's close question (message 27)
    };

    static constexpr const char *QueueFileName = "UpgraderQueue.txt";
    static constexpr const char *UpdaterFileName = "ZAVUpdater";
    static constexpr int NotifyTimeoutMs = 20000;

    // What a check that finds a newer version says, in the log window, when the install is a
    // package's: nothing else is offered, opened or downloaded.
    static QString PackagedUpdateNotice();
    // What running an update says in an install the user cannot write that is no package's: the
    // toast and the download page still come, but nothing is downloaded that could not be put in place.
    static QString ReadOnlyUpdateNotice(const QString &programDir);
    // A package's when its folder lies below /usr (IsPackagedInstall); else writable when the user
    // may replace the program file and write its folder (access(), so a read-only mount counts).
    static TInstallKind InstallKindOf(const QString &programPath);
    // The information file's address when Updater/InfoFileURL names none that may be used.
    static QString DefaultInfoFileURL();
    // The configured address when it is an https address, else (logged) the default.
    static QString InfoFileURLFromSetting(const QString &configured);

    explicit TauAutoUpgrader(QObject *parent = nullptr);
    TauAutoUpgrader(Options options, QObject *parent = nullptr);
    ~TauAutoUpgrader() override;

    QString InfoFileURL;
    TVersionControl VersionControl = byNumber;
    QString VersionNumber;
    QString VersionDate; // month/day/year
    TUpgraderWizardSettings Wizard;
    // How the program closes itself for the updater (the exit routine).
    std::function<void()> OnDoOwnCloseAppMethod;

    // Fetches the information file. With JustCheckIsUpdateAvailable a newer version only shows
    // the toast; without it the update runs. `done` is called once when this check ends, also when
    // the check joined one already running.
    void CheckUpdate(bool JustCheckIsUpdateAvailable, bool ShowError,
                     std::function<void(TCheckOutcome)> done = {});
    void DoUpgrade(bool FirstFile);
    // Cancels the update: stops the transfer, closes the wizard, deletes the staged files.
    void Abort(bool Imediately);
    void RestartApplication();
    // Deletes the downloads ("*.zav") in the staging folder, and what a download or queue write cut
    // short left in the staging and queue folders, but only what no live writer holds; nothing else.
    void DeleteTemporaryFiles();
    // At the program's start (the component is made then): finishes or rolls back an update the
    // updater did not end, then deletes downloads and a queue of this program folder that no
    // updater took up (another install's are its own).
    void FinishInterruptedUpdate();

    bool IsNewerUpdate(const QString &info) const;
    QString GetExeMD5() const;
    bool CanUpgrade() const { return FCanUpgrade; }
    bool Updating() const { return m_updating; }
    bool Restarting() const { return FRestarting; }
    const Options &options() const { return m_options; }
    QString QueueFilePath() const;
    TauAutoUpgraderWizardForm *WizardForm() const;

signals:
    // After every check, with its outcome.
    void CheckFinished(TCheckOutcome outcome);

private:
    void OnDoneHandler(const QByteArray &body);
    void OnProgressHandler(double rate, int percent, qint64 eta);
    void OnHTTPErrorHandler(int code);
    void OnHostUnreachableHandler();
    void OnConnLostHandler();
    void OnTooLargeHandler();
    // While the wizard is open, its current-file box tells the last failure.
    void ShowErrorInWizard();
    void ProcessInfoFile(const QByteArray &body);
    void SaveDownload(const QByteArray &body);
    void NotifyUpdateAvailable();
    void OpenDownloadPage();
    // Checks every entry and orders them: entries with a local path first, then at most one
    // without, which is the program itself. Throws std::invalid_argument.
    QStringList PlanDownloads() const;
    void Finishing();
    void WizardFinished();
    void RunUpdater();
    // Ends the running transfer after a failure: a file stage is cancelled, a check is answered.
    void StopTransfer(TCheckOutcome outcome);
    void ReleaseWaiters(TCheckOutcome outcome);
    void CloseWizard();
    QString ProgramDir() const;

    Options m_options;
    QStringList FDownloadQueue;
    int FCurrentFileIndex = 0;
    QString FCurrentFileName;
    TUpdateMethod FUpdateMethod = umSelfUpgrade;
    bool FCanUpgrade = false;
    bool FJustCheckButDontUpgrade = false;
    bool FQueryInfoStage = false;
    bool FShowError = false;
    bool FAborted = false;
    bool FUpdatesReady = false;
    bool FRestarting = false;
    bool m_checkRunning = false;
    bool m_updating = false; // from the first download until the updater starts or the update ends
    QString m_md5;
    // The queue entries whose files arrived, in order; the staged files are numbered by this list,
    // so a skipped file leaves no gap and nothing of it reaches the updater.
    QStringList m_staged;
    std::vector<std::function<void(TCheckOutcome)>> m_waiters;
    QPointer<TauAutoUpgraderWizardForm> m_wizard;
};
