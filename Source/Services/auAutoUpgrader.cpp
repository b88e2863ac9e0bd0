/*
 * Checks a remote information file for a newer version, downloads the files it lists into a
 * private staging folder, hands them to a separate updater process and then closes the program.
 * UpdateInfo's static functions read that text: key values, the numbered download queue, the
 * update method, version or date ordering, and local paths held inside the program folder.
 * TauAutoUpgrader runs the flow on its HTTP base's signals: CheckUpdate reads the information
 * file, OnDoneHandler passes a body to ProcessInfoFile while FQueryInfoStage is set or to
 * SaveDownload while m_updating is set, and DoUpgrade fetches FDownloadQueue one entry at a time
 * until Finishing and RunUpdater. Callers wait through m_waiters, which ReleaseWaiters empties
 * before calling each callback once. Abort clears the update flags, closes the wizard and deletes
 * staged downloads, and the constructor first finishes or rolls back any update the updater's
 * journal shows as cut short.
 */
#include "Services/auAutoUpgrader.h"

#include "Foundation/Widgets/fInformationDialog.h"
#include "Foundation/uAtomicFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Platform/SystemTools.h"
#include "Platform/uFileTransaction.h"
#include "Platform/uInstanceLock.h"
#include "Services/auAutoUpgraderTexts.h"
#include "Services/auAutoUpgraderWizard.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringEncoder>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

// Raises std::invalid_argument with the text as UTF-8; ExpandEntryPath, PlanDownloads and
// GetExeMD5 use it, and DoUpgrade catches it, logs the text and aborts.
[[noreturn]] void refuse(const QString &what)
{
    throw std::invalid_argument(what.toStdString());
}

// Windows folders and user folders outside the program's folder: an update may not write there.
const char *const RefusedPlaceholders[] = {"%desktop%",      "%mydocuments%", "%mypictures%", "%appdata%",
                                           "%programfiles%", "%windows%",     "%system%",     "%temp%",
                                           "%help%",         "%media%",       "%cursors%"};

// True only when the whole string is an optional sign followed by digits: "-12" and "+3" pass,
// while "1a", "" and " 7" fail.
bool isInteger(const QString &part)
{
    // Anchored at the very end: "$" would also take a line break after the digits.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
    return digits.match(part).hasMatch();
}

} // namespace

// ---- the information file and the update's files ----

QString UpdateInfo::GetInfoValue(const QString &text, const QString &key)
{
    // Only "#message" takes the braced form, whose value runs to the next '}' and may span lines;
    // every other key's value ends at the first control character, so "#version=1.2.3\r\n" yields
    // "1.2.3".
    const bool braced = key.compare(QLatin1String("#message"), Qt::CaseInsensitive) == 0;
    const QString match = key + (braced ? QStringLiteral("={") : QStringLiteral("="));
    // The first case-insensitive hit wins, and a later repeat of the key is never read.
    const qsizetype at = text.indexOf(match, 0, Qt::CaseInsensitive);
    if (at < 0)
        return {};
    const qsizetype start = at + match.size();
    qsizetype end = start;
    if (braced) {
        // With no closing brace the message runs to the end of the text.
        end = text.indexOf(u'}', start);
        if (end < 0)
            end = text.size();
    } else {
        while (end < text.size() && text.at(end).unicode() >= 32)
            ++end;
    }
    return text.mid(start, end - start);
}

// Builds the ordered list of download entries: the "#url=" value, then "#url1=", then "#url2=",
// "#url3=" and on until the first number whose value is missing or empty. With keys #url, #url2
// and #url4 the queue holds the #url and #url2 values; #url4 is never reached because #url3 is
// absent.
QStringList UpdateInfo::DownloadQueue(const QString &text)
{
    // Where each "#url<digits>=" first stands, found in one pass: searching the text anew for every
    // number would take time growing with the square of its length (a mebibyte of numbered keys
    // holds the GUI thread for minutes). A key matches as GetInfoValue matches it: "#url" in any
    // case, then exactly those digits and "=".
    const QString url = QStringLiteral("#url");
    // The keys are views into text, which stays alive for the whole call, so no key is copied.
    QHash<QStringView, qsizetype> valueAt; // by the digits after "#url"
    for (qsizetype at = text.indexOf(url, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(url, at + 1, Qt::CaseInsensitive)) {
        const qsizetype digits = at + url.size();
        qsizetype end = digits;
        while (end < text.size() && text.at(end) >= u'0' && text.at(end) <= u'9')
            ++end;
        const QStringView key = QStringView(text).sliced(digits, end - digits);
        // Keeping only the first hit per key matches GetInfoValue. A key such as "#url01" is
        // stored under "01" and is never looked up, because QString::number yields "1".
        if (end < text.size() && text.at(end) == u'=' && !valueAt.contains(key))
            valueAt.insert(key, end + 1);
    }
    // A missing key and an empty value both give an empty string, which callers treat the same
    // way.
    const auto value = [&](const QString &digits) {
        const auto it = valueAt.constFind(QStringView(digits));
        if (it == valueAt.cend())
            return QString();
        qsizetype end = *it;
        while (end < text.size() && text.at(end).unicode() >= 32)
            ++end;
        return text.mid(*it, end - *it);
    };
    QStringList queue;
    // The unnumbered key and "#url1" are each optional: a gap in either does not stop the numbered
    // run that follows.
    for (const QString &digits : {QString(), QStringLiteral("1")}) {
        const QString entry = value(digits);
        if (!entry.isEmpty())
            queue << entry;
    }
    // From 2 upward the numbers must run without a gap; the first absent or empty one ends the
    // queue.
    for (int n = 2;; ++n) {
        const QString entry = value(QString::number(n));
        if (entry.isEmpty())
            break;
        queue << entry;
    }
    return queue;
}

// Looks only at the first character: "1" (or "12") selects an external setup, "2" a redirect, and
// anything else, including a missing key, a self upgrade.
TUpdateMethod UpdateInfo::Method(const QString &text)
{
    const QString value = GetInfoValue(text, QStringLiteral("#method"));
    if (value.startsWith(u'1'))
        return umUseExternalSetup;
    if (value.startsWith(u'2'))
        return umRedirectToURL;
    return umSelfUpgrade;
}

namespace {

// One part of a version as runs of digits and single other characters. A part that is a whole
// integer (with a sign) is one signed number.
struct VersionToken
{
    // Set for a run of digits; a token with it cleared holds one non-digit character.
    bool number = false;
    // Set only for a whole-part integer with a '-' sign and a nonzero value.
    bool negative = false;
    // Stripping leading zeros lets compareTokens rank magnitude by length first, so digits of any
    // length compare without converting to an int.
    QStringView digits; // without leading zeros; empty for 0
    char16_t character = 0;
};

// A part that is a whole signed integer becomes one number token; anything else is split into
// digit runs and single characters, with signs kept as plain characters. "10b2" gives [10, 'b', 2]
// and "rc1" gives ['r', 'c', 1]; an empty part gives no tokens.
std::vector<VersionToken> versionTokens(QStringView part)
{
    const auto digitsOf = [](QStringView run) {
        while (!run.isEmpty() && run.front() == u'0')
            run = run.sliced(1);
        return run;
    };
    if (isInteger(part.toString())) {
        const bool sign = part.front() == u'+' || part.front() == u'-';
        const QStringView digits = digitsOf(part.sliced(sign ? 1 : 0));
        // "-0" and "-000" strip to empty digits, so they compare equal to 0 rather than below it.
        return {VersionToken{true, part.front() == u'-' && !digits.isEmpty(), digits, 0}};
    }
    std::vector<VersionToken> tokens;
    qsizetype at = 0;
    while (at < part.size()) {
        qsizetype end = at;
        while (end < part.size() && part[end] >= u'0' && part[end] <= u'9')
            ++end;
        if (end > at) {
            tokens.push_back(VersionToken{true, false, digitsOf(part.sliced(at, end - at)), 0});
            at = end;
        } else {
            tokens.push_back(VersionToken{false, false, {}, part[at].unicode()});
            ++at;
        }
    }
    return tokens;
}

// Reduces a difference to -1, 0 or 1 so compareTokens can flip the sign for negatives.
int sign(int c)
{
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numbers by value, of any length, below every other character; characters by code.
int compareTokens(const VersionToken &x, const VersionToken &y)
{
    // Any number sorts below any character, so "1.2.3" beats "1.2.a" while "1.2.a" sits above
    // "1.2.9".
    if (x.number != y.number)
        return x.number ? -1 : 1;
    if (!x.number)
        return sign(int(x.character) - int(y.character));
    if (x.negative != y.negative)
        return x.negative ? -1 : 1;
    // A longer digit run is larger: "10" beats "9" by length before any digit is compared; equal
    // lengths fall back to a character-by-character compare.
    int magnitude = sign(int(x.digits.size() - y.digits.size()));
    if (magnitude == 0)
        magnitude = sign(x.digits.compare(y.digits));
    // For two negatives the order reverses, so -10 sorts below -9.
    return x.negative ? -magnitude : magnitude;
}

} // namespace

int UpdateInfo::CompareVersions(const QString &a, const QString &b)
{
    const auto parts = [](const QString &v) {
        QStringList p = v.split(u'.');
        while (p.size() < 4)
            p << QStringLiteral("0");
        return p.mid(0, 4);
    };
    const QStringList pa = parts(a);
    const QStringList pb = parts(b);
    for (int i = 0; i < 4; ++i) {
        const std::vector<VersionToken> x = versionTokens(pa[i]);
        const std::vector<VersionToken> y = versionTokens(pb[i]);
        for (std::size_t k = 0; k < std::min(x.size(), y.size()); ++k)
            if (const int c = compareTokens(x[k], y[k]))
                return c;
        // When one part's tokens are a prefix of the other's, the longer part wins: "1a" is above
        // "1". An empty part from "1..2" has no tokens, so it falls below "1.0.2".
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
    }
    return 0;
}

// Reads the date as month/day/year, each part a whole integer; a wrong number of parts, a
// non-integer part, or a combination QDate rejects (month 13, say) gives the caller's today
// instead.
QDate UpdateInfo::ParseInfoDate(const QString &text, const QDate &today)
{
    const QStringList p = text.split(u'/');
    if (p.size() != 3 || !isInteger(p[0]) || !isInteger(p[1]) || !isInteger(p[2]))
        return today;
    const QDate date(p[2].toInt(), p[0].toInt(), p[1].toInt());
    return date.isValid() ? date : today;
}

// The text before the first '=', trimmed; an entry without '=' is all address.
QString UpdateInfo::EntryAddress(const QString &entry)
{
    const qsizetype eq = entry.indexOf(u'=');
    return (eq < 0 ? entry : entry.left(eq)).trimmed();
}

// Returns the absolute local target of an entry, or an empty string when the entry names no place
// (no '=' or nothing after it). Any other path must end up strictly inside programDir. With
// programDir "/opt/app", "u=%current%lib\\a.so" gives "/opt/app/lib/a.so", while "u=sub/../../etc"
// cleans to "/opt/etc" and "u=." cleans to "/opt/app"; both are refused.
QString UpdateInfo::ExpandEntryPath(const QString &entry, const QString &programDir)
{
    const qsizetype eq = entry.indexOf(u'=');
    if (eq < 0 || eq + 1 >= entry.size())
        return {};
    const QString raw = entry.mid(eq + 1);
    // Placeholders are checked in the raw text, before any substitution or cleaning.
    for (const char *placeholder : RefusedPlaceholders)
        if (raw.contains(QLatin1String(placeholder), Qt::CaseInsensitive))
            refuse(QStringLiteral("Refused update path (outside the program's folder): \"%1\"").arg(raw));
    QString path = raw;
    // Backslashes become slashes so the absolute-path and containment tests below see one
    // separator.
    path.replace(u'\\', u'/');
    // Only the program's folder may be written: no absolute path, no drive.
    if (path.startsWith(u'/') || (path.size() > 1 && path.at(1) == u':'))
        refuse(QStringLiteral("Refused update path (absolute): \"%1\"").arg(raw));
    const QString root = QDir::cleanPath(programDir);
    // %current% is replaced with the folder and a slash; a path that does not already start there
    // is then placed under it.
    path.replace(QStringLiteral("%current%"), root + u'/', Qt::CaseInsensitive);
    if (!path.startsWith(root + u'/'))
        path = root + u'/' + path;
    const QString target = QDir::cleanPath(path);
    // cleanPath has resolved "..", so this prefix test is what keeps the target inside the folder;
    // a target that is the folder itself lacks the trailing slash and is refused too.
    if (!target.startsWith(root + u'/') || target.endsWith(u'/'))
        refuse(QStringLiteral("Refused update path (outside the program's folder): \"%1\"").arg(raw));
    return target;
}

// Index 0 gives "<md5>.zav" and index 2 gives "<md5>.2.zav". DeleteTemporaryFiles recognises every
// such name by its ".zav" ending.
QString UpdateInfo::StagedFileName(const QString &md5, int index)
{
    return index == 0 ? md5 + QStringLiteral(".zav")
                      : md5 + u'.' + QString::number(index) + QStringLiteral(".zav");
}

// Each path is followed by CR LF, and the whole text is UTF-16 little-endian with no byte-order
// mark. An empty list gives empty bytes, though RunUpdater writes the file only when it has
// targets.
QByteArray UpdateInfo::QueueFileContents(const QStringList &paths)
{
    QString text;
    for (const QString &path : paths)
        text += path + QStringLiteral("\r\n");
    QStringEncoder encoder(QStringConverter::Utf16LE); // no byte-order mark unless asked
    return encoder.encode(text);
}

// Combines the current file's percent with the files already done. For percent 50, index 1 and
// count 4: 50 / 4 truncates to 12, plus 25, giving 37. With index 1 and count 8, 12.5 rounds to
// 12. A count of zero or less gives 0.
int UpdateInfo::AllFilesPercent(int percent, int index, int count)
{
    if (count <= 0)
        return 0;
    // Round halves to even, as the figures always have.
    return percent / count + int(std::nearbyint(double(index) * 100.0 / double(count)));
}

// ---- the component ----

TauAutoUpgrader::TauAutoUpgrader(QObject *parent) : TauAutoUpgrader(Options{}, parent) {}

// Fills every option left empty. programPath comes first because ProgramDir and the other defaults
// are derived from it.
TauAutoUpgrader::TauAutoUpgrader(Options options, QObject *parent)
    : TauCustomHTTP(parent), m_options(std::move(options))
{
    if (m_options.programPath.isEmpty())
        m_options.programPath = QCoreApplication::applicationFilePath();
    if (m_options.updaterPath.isEmpty())
        m_options.updaterPath =
            QFileInfo(m_options.programPath).absolutePath() + u'/' + QLatin1String(UpdaterFileName);
    // One staging folder and one queue per program folder: another install of the same user may be
    // downloading or handing over its own update while this one starts.
    if (m_options.stagingDir.isEmpty())
        m_options.stagingDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
                               QStringLiteral("/update/") + FolderKey(ProgramDir());
    if (m_options.queueDir.isEmpty()) {
        // Per user and private: a fixed name in the shared temporary folder could be planted.
        m_options.queueDir = UpdateQueueFolder(ProgramDir());
        // With no per-user queue folder available, the queue shares the staging folder.
        if (m_options.queueDir.isEmpty())
            m_options.queueDir = m_options.stagingDir;
    }
    if (!m_options.urlOpener)
        m_options.urlOpener = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    if (!m_options.askLostFile)
        m_options.askLostFile = [](const QString &caption, const QString &text) {
            QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No,
                            TauAutoUpgraderWizardForm::Instance());
            box.setObjectName(QStringLiteral("UpdateLostFileBox"));
            // Plain text keeps markup in a server-supplied name from being rendered.
            box.setTextFormat(Qt::PlainText); // the file name comes from the server
            box.setWindowModality(Qt::ApplicationModal);
            box.setWindowFlag(Qt::WindowStaysOnTopHint); // above the wizard, which stays on top
            return box.exec() == QMessageBox::Yes;
        };
    if (!m_options.installKind) {
        const QString program = m_options.programPath;
        m_options.installKind = [program] { return InstallKindOf(program); };
    }
    if (!m_options.confirmClose)
        m_options.confirmClose = [] { return ConfirmDialog(UpgraderMessage(27)) == DialogResultOk; };

    // Every HTTP signal reaches its handler through CatchAndLog, under a tag naming the handler.
    connect(this, &TauCustomHTTP::OnDone, this, [this](const QByteArray &body, qint64) {
        CatchAndLog("Updater.OnDone", [&] { OnDoneHandler(body); });
    });
    connect(this, &TauCustomHTTP::OnProgress, this,
            [this](double rate, int percent, qint64 eta, qint64, qint64, qint64) {
                CatchAndLog("Updater.OnProgress", [&] { OnProgressHandler(rate, percent, eta); });
            });
    connect(this, &TauCustomHTTP::OnHTTPError, this,
            [this](int code) { CatchAndLog("Updater.OnHTTPError", [&] { OnHTTPErrorHandler(code); }); });
    connect(this, &TauCustomHTTP::OnHostUnreachable, this,
            [this] { CatchAndLog("Updater.OnHostUnreachable", [&] { OnHostUnreachableHandler(); }); });
    connect(this, &TauCustomHTTP::OnConnLost, this,
            [this] { CatchAndLog("Updater.OnConnLost", [&] { OnConnLostHandler(); }); });
    connect(this, &TauCustomHTTP::OnTooLarge, this,
            [this] { CatchAndLog("Updater.OnTooLarge", [&] { OnTooLargeHandler(); }); });

    // Runs before any check can stage new files, so leftovers of a cut-short update are settled
    // first.
    CatchAndLog("Updater.FinishInterruptedUpdate", [this] { FinishInterruptedUpdate(); });
}

// Settles an update the updater left unfinished, then clears staged downloads and any queue file
// no updater took up. When recovery fails it returns early, so those files stay for the updater's
// next run.
void TauAutoUpgrader::FinishInterruptedUpdate()
{
    // The program holds its single-instance lock, which the updater holds while it works: no
    // updater runs now, and whatever its journal names was cut short.
    TFileTransaction::Options options;
    // The transaction works on the program folder, against the journal kept for that folder.
    options.root = ProgramDir();
    options.journalPath = TFileTransaction::UpdateJournalPath(ProgramDir());
    options.log = [](const QString &text) { LogMsg(LogLevel::Error, text, true); };
    TFileTransaction transaction(std::move(options));
    switch (transaction.Recover()) {
    case TFileTransaction::Outcome::Done:
        LogMsg(LogLevel::Info, QStringLiteral("An interrupted update was finished"), true);
        break;
    case TFileTransaction::Outcome::RolledBack:
        LogMsg(LogLevel::Info, QStringLiteral("An interrupted update was rolled back"), true);
        break;
    case TFileTransaction::Outcome::Failed:
        LogMsg(LogLevel::Error, QStringLiteral("An interrupted update could not be finished or rolled back"),
               true);
        return;                               // its downloads stay for the updater's next run
    case TFileTransaction::Outcome::SetAside: // said by the transaction
    case TFileTransaction::Outcome::Nothing:
    case TFileTransaction::Outcome::Stopped:
        break;
    }
    // Downloads and a queue that no updater took up.
    DeleteTemporaryFiles();
    // The existence test keeps a missing queue file from logging a warning.
    if (QFileInfo::exists(QueueFilePath()) && !QFile::remove(QueueFilePath()))
        LogMsg(LogLevel::Warn, QStringLiteral("Unable to delete %1").arg(QueueFilePath()), false);
}

QString TauAutoUpgrader::PackagedUpdateNotice()
{
    return QStringLiteral(
               "A newer version of %1 is available. This install cannot update itself: updates come "
               "with its package, and nothing is downloaded.")
        .arg(ApplicationTitle());
}

QString TauAutoUpgrader::ReadOnlyUpdateNotice(const QString &programDir)
{
    return QStringLiteral("A newer version of %1 is available. This install cannot update itself: its folder "
                          "%2 cannot be written, and nothing is downloaded. Install the newer version "
                          "the way this one was installed.")
        .arg(ApplicationTitle(), programDir);
}

// A packaged install is reported first whatever its permissions; otherwise both the program file
// and its folder must be writable for a Writable result.
TInstallKind TauAutoUpgrader::InstallKindOf(const QString &programPath)
{
    const QString dir = QDir::cleanPath(QFileInfo(programPath).absolutePath());
    if (IsPackagedInstall(dir))
        return TInstallKind::Package;
    return QFileInfo(programPath).isWritable() && QFileInfo(dir).isWritable() ? TInstallKind::Writable
                                                                              : TInstallKind::ReadOnly;
}

QString TauAutoUpgrader::DefaultInfoFileURL()
{
    return Keys::Updater::InfoFileURL.Default();
}

// An empty setting means the default. A set value is used only when it parses strictly as https
// with a host; an http address or a hostless value is logged and replaced by the default.
QString TauAutoUpgrader::InfoFileURLFromSetting(const QString &configured)
{
    if (configured.isEmpty())
        return DefaultInfoFileURL();
    const QUrl url(configured, QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
        return configured;
    LogMsg(LogLevel::Warn,
           QStringLiteral("Updater/InfoFileURL is not an https address and is not used: \"%1\"; checking %2")
               .arg(configured, DefaultInfoFileURL()),
           true);
    return DefaultInfoFileURL();
}

// Releasing the waiters here also emits CheckFinished as Failed when a check is still running.
TauAutoUpgrader::~TauAutoUpgrader()
{
    // Nobody may be left waiting; the wizard cannot outlive its updater.
    ReleaseWaiters(TCheckOutcome::Failed);
    CloseWizard();
}

QString TauAutoUpgrader::ProgramDir() const
{
    return QDir::cleanPath(QFileInfo(m_options.programPath).absolutePath());
}

TauAutoUpgraderWizardForm *TauAutoUpgrader::WizardForm() const
{
    return m_wizard.data();
}

QString TauAutoUpgrader::QueueFilePath() const
{
    return m_options.queueDir + u'/' + QLatin1String(QueueFileName);
}

void TauAutoUpgrader::CheckUpdate(bool JustCheckIsUpdateAvailable, bool ShowError,
                                  std::function<void(TCheckOutcome)> done)
{
    if (m_updating) {
        // An update is already on its way: this check has its answer.
        if (done)
            done(TCheckOutcome::UpdateFound);
        return;
    }
    if (done)
        m_waiters.push_back(std::move(done));
    // Cleared so that WizardFinished after a new check is not blocked by an earlier abort.
    FAborted = false;
    if (Busy()) {
        // Joins the running check: one transfer answers both; a request to upgrade wins.
        FShowError = FShowError || ShowError;
        if (!JustCheckIsUpdateAvailable)
            FJustCheckButDontUpgrade = false;
        return;
    }
    // A fresh check starts from this call's own flags, unlike the joined case above.
    FShowError = ShowError;
    FJustCheckButDontUpgrade = JustCheckIsUpdateAvailable;
    FCanUpgrade = false;
    FQueryInfoStage = true;
    // Marks a check that ReleaseWaiters must end with exactly one CheckFinished signal.
    m_checkRunning = true;
    URL = InfoFileURL;
    LogMsg(LogLevel::Debug, URL, false);
    // The information file gets its own size limit; exceeding it arrives through
    // OnTooLargeHandler.
    setMaxBytes(MaxListBytes);
    // A refusal raised while starting the read ends the check at once as Failed.
    try {
        Read();
    } catch (const std::invalid_argument &e) {
        FQueryInfoStage = false;
        LogMsg(LogLevel::Error, QString::fromStdString(e.what()), true);
        ReleaseWaiters(TCheckOutcome::Failed);
    }
}

// Swapping first empties m_waiters before any callback runs, so a callback that calls CheckUpdate
// registers for the new check instead of being answered with this outcome, and the loop never
// walks a vector that is growing.
void TauAutoUpgrader::ReleaseWaiters(TCheckOutcome outcome)
{
    std::vector<std::function<void(TCheckOutcome)>> waiters;
    waiters.swap(m_waiters);
    for (auto &waiter : waiters)
        CatchAndLog("Updater.CheckFinished", [&] { waiter(outcome); });
    // Only the first release after CheckUpdate emits; later releases, such as Abort after
    // ProcessInfoFile, find nothing to do.
    if (m_checkRunning) {
        m_checkRunning = false;
        emit CheckFinished(outcome);
    }
}

// A body that arrives in neither stage, for example after an abort, is dropped.
void TauAutoUpgrader::OnDoneHandler(const QByteArray &body)
{
    if (FQueryInfoStage)
        ProcessInfoFile(body);
    else if (m_updating)
        SaveDownload(body);
}

// By date, a missing or unreadable date falls back to today's date; by version, a missing version
// is never newer.
bool TauAutoUpgrader::IsNewerUpdate(const QString &info) const
{
    if (VersionControl == byDate)
        return UpdateInfo::ParseInfoDate(UpdateInfo::GetInfoValue(info, QStringLiteral("#date"))) >
               UpdateInfo::ParseInfoDate(VersionDate);
    // A blank after the number would turn the comparison into a text one that never says newer.
    const QString version = UpdateInfo::GetInfoValue(info, QStringLiteral("#version")).trimmed();
    return !version.isEmpty() && UpdateInfo::CompareVersions(version, VersionNumber) > 0;
}

void TauAutoUpgrader::ProcessInfoFile(const QByteArray &body)
{
    // Cleared first, so every later body goes to SaveDownload.
    FQueryInfoStage = false;
    const QString text = QString::fromUtf8(body);
    LogMsg(LogLevel::Debug, text, false);
    FDownloadQueue = UpdateInfo::DownloadQueue(text);
    // An update counts only when it is newer and lists at least one download.
    if (IsNewerUpdate(text) && !FDownloadQueue.isEmpty()) {
        FCanUpgrade = true;
        FUpdateMethod = UpdateInfo::Method(text);
        // Order of decisions: a packaged install only logs a notice; a plain check only notifies;
        // a redirect opens the page even on a read-only install; a read-only install logs a
        // notice; everything else starts the download.
        const TInstallKind install = m_options.installKind();
        if (install == TInstallKind::Package)
            // A packaged install is updated with its package: no update link, no download page, no
            // download; only the notice.
            LogMsg(LogLevel::Info, PackagedUpdateNotice(), true);
        else if (FJustCheckButDontUpgrade)
            NotifyUpdateAvailable();
        else if (FUpdateMethod == umRedirectToURL)
            OpenDownloadPage();
        else if (install == TInstallKind::ReadOnly)
            // The updater could not put the files in place: downloading them would only waste them.
            LogMsg(LogLevel::Info, ReadOnlyUpdateNotice(ProgramDir()), true);
        else
            DoUpgrade(true);
    } else if (FShowError) {
        LogMsg(LogLevel::Error, UpgraderMessage(24), true);
    }
    // When DoUpgrade has already aborted, Abort released the waiters with UpdateFound, so this
    // call finds none and emits nothing.
    ReleaseWaiters(FCanUpgrade ? TCheckOutcome::UpdateFound : TCheckOutcome::NoUpdate);
}

void TauAutoUpgrader::NotifyUpdateAvailable()
{
    // With no notify callback set, a plain check reports only through its outcome.
    if (m_options.notify)
        m_options.notify(QStringLiteral("Update available"), NotifyTimeoutMs, true);
}

void TauAutoUpgrader::OpenDownloadPage()
{
    // Only the address part, only https, never through a shell: a crafted entry cannot become
    // browser options.
    const QString address = UpdateInfo::EntryAddress(FDownloadQueue.value(0));
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        address.contains(QRegularExpression(QStringLiteral("\\s")))) {
        LogMsg(LogLevel::Error, QStringLiteral("Refused download page address: \"%1\"").arg(address), true);
        return;
    }
    if (m_options.urlOpener(url))
        return;
    // MissingUrlOpener may explain the failure; when it returns nothing, the address alone is
    // logged.
    const QString missing = MissingUrlOpener();
    LogMsg(LogLevel::Error,
           missing.isEmpty()
               ? QStringLiteral("Unable to open the download page %1").arg(address)
               : QStringLiteral("Unable to open the download page %1: %2").arg(address, missing),
           true);
}

// Checks every entry before anything is downloaded: one non-https address refuses the whole
// update. Entries that name a place become "address=absolute target" and come first, in their
// order; the single entry without a place goes last, so it is staged last and RunUpdater passes it
// as the program.
QStringList TauAutoUpgrader::PlanDownloads() const
{
    QStringList withPath;
    QStringList withoutPath;
    for (const QString &entry : FDownloadQueue) {
        const QString address = UpdateInfo::EntryAddress(entry);
        const QUrl url(address, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
            refuse(QStringLiteral("Refused update address (https only): \"%1\"").arg(address));
        const QString target = UpdateInfo::ExpandEntryPath(entry, ProgramDir());
        if (target.isEmpty())
            withoutPath << address;
        else
            withPath << address + u'=' + target;
    }
    // The updater replaces the program with the one file that names no place; two such files
    // would leave it guessing.
    if (withoutPath.size() > 1)
        refuse(QStringLiteral("Refused update: %1 files without a local path").arg(withoutPath.size()));
    return withPath + withoutPath;
}

// With FirstFile set it plans the queue, prepares the staging folder, hashes the program, clears
// leftovers and shows the wizard; otherwise it moves to the next entry. Each call then starts one
// transfer, or calls Finishing after the last entry.
void TauAutoUpgrader::DoUpgrade(bool FirstFile)
{
    if (FirstFile) {
        FQueryInfoStage = false;
        FCurrentFileIndex = 0;
        FUpdatesReady = false;
        try {
            FDownloadQueue = PlanDownloads();
            const QString staging = m_options.stagingDir;
            // The staging folder must not be a symbolic link, and it is set to owner-only access
            // before anything is written into it.
            if (QFileInfo(staging).isSymLink() || !QDir().mkpath(staging) ||
                !QFile::setPermissions(staging, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner))
                refuse(QStringLiteral("Unable to prepare the update folder %1").arg(staging));
            // The program's hash names every staged file and the file passed to the updater.
            m_md5 = GetExeMD5();
        } catch (const std::invalid_argument &e) {
            LogMsg(LogLevel::Error, QString::fromStdString(e.what()), true);
            Abort(false);
            return;
        }
        m_updating = true;
        m_staged.clear();
        // Leftovers of an earlier update must not reach the updater.
        DeleteTemporaryFiles();
        QFile::remove(QueueFilePath());
        // The wizard is made once per update and is reused if one is already open.
        if (Wizard.Enabled && !m_wizard) {
            m_wizard = new TauAutoUpgraderWizardForm(Wizard);
            m_wizard->ConfirmClose = m_options.confirmClose;
            m_wizard->OnFinished = [this] { CatchAndLog("Updater.Finish", [this] { WizardFinished(); }); };
            m_wizard->OnCancelled = [this] { CatchAndLog("Updater.Cancel", [this] { Abort(false); }); };
            m_wizard->show();
        }
    } else {
        ++FCurrentFileIndex;
    }
    // A cancel from the wizard or an earlier abort clears m_updating, which stops the walk here.
    if (!m_updating)
        return;
    if (FCurrentFileIndex >= FDownloadQueue.size()) {
        Finishing();
        return;
    }
    const QString address = UpdateInfo::EntryAddress(FDownloadQueue[FCurrentFileIndex]);
    if (m_wizard)
        m_wizard->SetCurrentFile(address, FCurrentFileIndex, int(FDownloadQueue.size()));
    URL = address;
    setMaxBytes(MaxDownloadBytes);
    CloseTransfer();
    Read();
}

// Staged names count saved files, not queue positions: with three entries and the second skipped,
// the files are "<md5>.zav" and "<md5>.1.zav". m_staged records the planned entry, so RunUpdater
// can read its target.
void TauAutoUpgrader::SaveDownload(const QByteArray &body)
{
    FCurrentFileName = UpdateInfo::StagedFileName(m_md5, int(m_staged.size()));
    const QString path = m_options.stagingDir + u'/' + FCurrentFileName;
    if (const QString failure = WriteFileAtomically(path, body); !failure.isEmpty()) {
        LogMsg(LogLevel::Error, QStringLiteral("Unable to save the update file %1: %2").arg(path, failure),
               true);
        Abort(false);
        return;
    }
    m_staged << FDownloadQueue.value(FCurrentFileIndex);
    DoUpgrade(false);
}

// Progress of the information-file read is not shown; during downloads the wizard gets the file
// index and count along with the rate.
void TauAutoUpgrader::OnProgressHandler(double rate, int percent, qint64 eta)
{
    if (FQueryInfoStage || !m_wizard)
        return;
    m_wizard->ShowProgress(percent, rate, eta, FCurrentFileIndex, int(FDownloadQueue.size()));
}

void TauAutoUpgrader::Finishing()
{
    // All files skipped by the user leave nothing staged.
    if (m_staged.isEmpty()) {
        // Every file was skipped: there is nothing to install.
        LogMsg(LogLevel::Error,
               QStringLiteral("No update file could be downloaded; the update was cancelled."), true);
        Abort(false);
        return;
    }
    if (m_wizard) {
        // The user restarts the program with the wizard's OK button.
        m_wizard->Finish();
        return;
    }
    WizardFinished();
}

// Ignored after an abort, or once RunUpdater has handed over and cleared m_updating.
void TauAutoUpgrader::WizardFinished()
{
    if (FAborted || !m_updating)
        return;
    FUpdatesReady = true;
    RestartApplication();
}

// Without a finished download the staged files are only deleted; with one the updater is started.
void TauAutoUpgrader::RestartApplication()
{
    if (!FUpdatesReady) {
        DeleteTemporaryFiles();
        return;
    }
    RunUpdater();
}

// Writes the queue of target paths, starts the updater detached with the program path and the last
// staged file name, and then closes the program. Any failure before the updater starts aborts the
// update, removing the queue file once it may have been written.
void TauAutoUpgrader::RunUpdater()
{
    const QString updater = m_options.updaterPath;
    const QString program = m_options.programPath;
    // The last staged file: the program itself when one file names no place (PlanDownloads).
    const QString fileName = UpdateInfo::StagedFileName(m_md5, int(m_staged.size()) - 1);
    if (!QFileInfo(updater).isExecutable()) {
        LogMsg(LogLevel::Error, QStringLiteral("Unable to start the updater: %1 is missing").arg(updater),
               true);
        Abort(false);
        return;
    }

    // Only entries that name a place carry a target; the path-less program entry is not in the
    // queue.
    QStringList targets;
    for (const QString &entry : std::as_const(m_staged)) {
        const qsizetype eq = entry.indexOf(u'=');
        if (eq >= 0)
            targets << entry.mid(eq + 1);
    }
    if (!targets.isEmpty()) {
        const QByteArray contents = UpdateInfo::QueueFileContents(targets);
        const QString queueDir = m_options.queueDir;
        // An existing queue folder is used as it stands; a new one is created with owner-only
        // access.
        if (!QFileInfo(queueDir).isDir() &&
            (!QDir().mkpath(queueDir) ||
             !QFile::setPermissions(queueDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner))) {
            LogMsg(LogLevel::Error, QStringLiteral("Unable to make the folder %1").arg(queueDir), true);
            Abort(false);
            return;
        }
        if (const QString failure = WriteFileAtomically(QueueFilePath(), contents); !failure.isEmpty()) {
            LogMsg(LogLevel::Error, QStringLiteral("Unable to write %1: %2").arg(QueueFilePath(), failure),
                   true);
            Abort(false);
            return;
        }
    }

    LogMsg(LogLevel::Debug,
           QStringLiteral("[upgrader] Executing upgrader: ") +
               QString::asprintf("\"%s\" \"%s\" \"%s\"", qUtf8Printable(updater), qUtf8Printable(program),
                                 qUtf8Printable(fileName)),
           false);
    // An argument list, no shell; the updater finds the files in its working folder.
    QProcess process;
    process.setProgram(updater);
    // The updater gets only the program path and the staged file name; it reads the files from its
    // working folder, the staging folder.
    process.setArguments({program, fileName});
    process.setWorkingDirectory(m_options.stagingDir);
    // Detached, so the updater keeps running after this program exits.
    if (!process.startDetached()) {
        LogMsg(LogLevel::Error,
               QStringLiteral("Unable to start the updater %1: %2").arg(updater, process.errorString()),
               true);
        QFile::remove(QueueFilePath());
        Abort(false);
        return;
    }
    // Cleared before closing, so WizardFinished and OnDoneHandler do nothing while the program
    // shuts down.
    FRestarting = true;
    m_updating = false;
    // A host-supplied close hook replaces the default exit with code 0.
    if (OnDoOwnCloseAppMethod)
        OnDoOwnCloseAppMethod();
    else
        QCoreApplication::exit(0);
}

// The flags are cleared before anything else, so WizardFinished, DoUpgrade and the handlers see
// the update as stopped. Waiters get UpdateFound when the check had already found an update,
// Failed otherwise.
void TauAutoUpgrader::Abort(bool Imediately)
{
    FAborted = true;
    m_updating = false;
    FQueryInfoStage = false;
    ReleaseWaiters(FCanUpgrade ? TCheckOutcome::UpdateFound : TCheckOutcome::Failed);
    TauCustomHTTP::Abort(Imediately);
    CloseWizard();
    DeleteTemporaryFiles();
}

// During an update every transfer failure aborts it; during a check it ends the check with the
// given outcome.
void TauAutoUpgrader::StopTransfer(TCheckOutcome outcome)
{
    if (m_updating) {
        // A broken transfer cancels the update; only a missing file may be skipped, when the user
        // says so.
        Abort(false);
        return;
    }
    FQueryInfoStage = false;
    ReleaseWaiters(outcome);
}

void TauAutoUpgrader::CloseWizard()
{
    // The member is cleared before the wizard closes, so a second call, from the destructor for
    // instance, finds nothing to close.
    if (TauAutoUpgraderWizardForm *wizard = m_wizard.data()) {
        m_wizard = nullptr;
        wizard->CloseWithoutAsking();
    }
}

void TauAutoUpgrader::DeleteTemporaryFiles()
{
    // Scans one folder, hidden and system files included: names matching download are deleted
    // outright, and names matching unfinished go to RemoveAbandonedWrite. An empty or missing
    // folder is skipped.
    const auto removeFrom = [](const QString &folder, const std::function<bool(const QString &)> &download,
                               const std::function<bool(const QString &)> &unfinished) {
        QDir dir(folder);
        if (folder.isEmpty() || !dir.exists())
            return;
        for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
            const QString path = dir.filePath(name);
            if (download(name)) {
                if (!dir.remove(name))
                    LogMsg(LogLevel::Warn, QStringLiteral("Unable to delete %1").arg(path), false);
                continue;
            }
            // Only what no live writer holds: another copy of this install may be writing there.
            QString why;
            if (unfinished(name) && RemoveAbandonedWrite(path, &why) == TLeftover::Kept)
                LogMsg(LogLevel::Warn, QStringLiteral("Unable to delete %1: %2").arg(path, why), false);
        }
    };
    // The downloads, and what a download or queue write cut short left: both folders are this
    // program folder's own.
    removeFrom(
        m_options.stagingDir,
        [](const QString &name) { return name.endsWith(QLatin1String(".zav"), Qt::CaseInsensitive); },
        [](const QString &name) { return IsUnfinishedWriteOfAnyFile(name); });
    // In the queue folder only unfinished writes of the queue file are touched; callers remove the
    // queue file itself. When the queue shares the staging folder, that folder is scanned twice.
    removeFrom(
        m_options.queueDir, [](const QString &) { return false; },
        [](const QString &name) { return IsUnfinishedWrite(name, QLatin1String(QueueFileName)); });
}

// Hashes the whole program file and returns lowercase hex; a file that cannot be opened or read
// raises the refusal that DoUpgrade logs.
QString TauAutoUpgrader::GetExeMD5() const
{
    QFile file(m_options.programPath);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        refuse(QStringLiteral("Unable to read %1: %2").arg(m_options.programPath, file.errorString()));
    return QString::fromLatin1(hash.result().toHex());
}

// Only an open wizard with a non-empty error text shows it.
void TauAutoUpgrader::ShowErrorInWizard()
{
    if (m_wizard && !ErrorMessage().isEmpty())
        m_wizard->ShowError(ErrorMessage());
}

// During the check the error ends it as Failed. During a download the user chooses between
// skipping the file and cancelling. Outside both stages nothing more happens.
void TauAutoUpgrader::OnHTTPErrorHandler(int code)
{
    ShowErrorInWizard();
    if (FQueryInfoStage) {
        if (FShowError)
            LogMsg(LogLevel::Error, UpgraderMessage(25), true);
        StopTransfer(TCheckOutcome::Failed);
        return;
    }
    if (!m_updating)
        return;
    // Yes skips the file and goes on with the next one; No cancels the update.
    const int index = FCurrentFileIndex;
    const QString address = UpdateInfo::EntryAddress(FDownloadQueue.value(index));
    // The question shows only the file name taken from the address.
    const QString name = QUrl(address).fileName();
    // The question runs its own event loop, in which this object may be destroyed, the update
    // cancelled or the index moved on; the guard and the index copy catch each case.
    const QPointer<TauAutoUpgrader> self(this);
    const bool goOn =
        m_options.askLostFile(UpgraderMessage(21) + QStringLiteral(" #") + QString::number(code),
                              UpgraderFormat(28, qUtf8Printable(name)));
    // The question waits for the user: the update may have been cancelled meanwhile.
    if (!self || !m_updating || FCurrentFileIndex != index)
        return;
    if (!goOn) {
        Abort(false);
        return;
    }
    LogMsg(LogLevel::Warn, QStringLiteral("Update file %1 skipped").arg(address), true);
    // Moving on without saving leaves the skipped file out of m_staged.
    DoUpgrade(false);
}

// Stops the check or update, logging only when errors were asked for.
void TauAutoUpgrader::OnHostUnreachableHandler()
{
    ShowErrorInWizard();
    if (FShowError)
        LogMsg(LogLevel::Error, QStringLiteral("Unable to connect to update server"), true);
    StopTransfer(TCheckOutcome::Failed);
}

// Ends a dropped connection as Failed, aborting any update in progress.
void TauAutoUpgrader::OnConnLostHandler()
{
    ShowErrorInWizard();
    if (FShowError)
        LogMsg(LogLevel::Error, UpgraderMessage(30), true);
    StopTransfer(TCheckOutcome::Failed);
}

// Both the information file and each download are capped, and either cap ends in Failed or an
// abort.
void TauAutoUpgrader::OnTooLargeHandler()
{
    // The log line of the transfer says what happened.
    ShowErrorInWizard();
    StopTransfer(TCheckOutcome::Failed);
}
