/*
 * Gathers general helpers: delays that give up on a stop request or at program shutdown, range
 * mapping and clamping, hint and caption texts, capped file reading, removal of leftovers from
 * unfinished writes, folder deletion and path joining kept inside a root, a registry of timer
 * intervals, and extraction of built-in resources. DelayMs runs a nested event loop on the main
 * thread so the GUI keeps working, and a sliced sleep on any other thread. The path helpers share
 * resolved and strictlyInside, which compare paths after symbolic links have been resolved.
 */
#include "Foundation/uUtils.h"

#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Resources are compiled into a static library, so their registration must be referenced.
static void initUtilsResourcesOnce()
{
    Q_INIT_RESOURCE(uUtils);
}

void InitUtilsResources()
{
    // Repeated or concurrent calls register the resources only once.
    static std::once_flag once;
    std::call_once(once, initUtilsResourcesOnce);
}

namespace {

// How often a main-thread wait looks at the shutdown flag.
constexpr int ShutdownPollMs = 20;
// Longest single sleep off the main thread between looks at the shutdown flag.
constexpr auto SleepSlice = std::chrono::milliseconds(50);

bool delayOnMainThread(int ms, std::stop_token stop)
{
    // Once shutdown has begun, the delay is refused at once and reports false, as if it had been
    // cut.
    if (ShuttingDown.load() || QCoreApplication::closingDown())
        return false;
    // A nested event loop keeps events and painting flowing while the main thread waits.
    QEventLoop loop;
    bool cut = false;
    QTimer done;
    done.setSingleShot(true);
    done.setTimerType(Qt::PreciseTimer); // a coarse timer may end the wait up to 5 % early
    QObject::connect(&done, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The shutdown flag is an atomic that emits no signal, so this 20 ms timer checks it while the
    // loop runs.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (ShuttingDown.load()) {
            cut = true;
            loop.quit();
        }
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &loop, [&] {
        cut = true;
        loop.quit();
    });
    // Destroyed before the loop, so the callback never sees a dead loop.
    std::stop_callback onStop(stop,
                              [&loop] { QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection); });
    done.start(ms);
    poll.start(ShutdownPollMs);
    loop.exec();
    // True only when the single-shot timer ended the loop; a shutdown, an application quit or a
    // stop request gives false.
    return !cut && !stop.stop_requested();
}

bool sleepOffMainThread(int ms, std::stop_token stop)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
        if (stop.stop_requested() || ShuttingDown.load())
            return false;
        const auto now = Clock::now();
        if (now >= deadline)
            return true;
        // Slices of at most 50 ms bound how late the shutdown flag is noticed; a 120 ms sleep
        // waits 50, 50 and then 20 ms.
        const auto slice = std::min<Clock::duration>(deadline - now, SleepSlice);
        // Nothing notifies this local condition variable and the predicate is always false, so
        // each wait lasts its slice unless a stop request ends it early; the loop head then
        // decides what to return.
        wake.wait_for(lock, stop, slice, [] { return false; });
    }
}

} // namespace

std::int64_t MonotonicMs()
{
    // The start point is fixed on the first call, which returns 0; later values count from that
    // moment.
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

bool DelayMs(int ms, std::stop_token stop)
{
    // A zero or negative delay does not wait at all; it only reports whether a stop was already
    // requested.
    if (ms <= 0)
        return !stop.stop_requested();
    if (QCoreApplication::instance() != nullptr && IsMainThread())
        return delayOnMainThread(ms, stop);
    return sleepOffMainThread(ms, stop);
}

long double MapRange(long double x, long double inMin, long double inMax, long double outMin,
                     long double outMax)
{
    // A zero-width input range would divide by zero, so it maps to outMin. Inputs outside the
    // range are clamped to its ends. For example, x = 5 in 0..10 mapped to 0..100 gives 50.
    if (inMax - inMin == 0)
        return outMin;
    if (x < inMin)
        return outMin;
    if (x > inMax)
        return outMax;
    return (x - inMin) * (outMax - outMin) / (inMax - inMin) + outMin;
}

std::int64_t MapRangeInt(std::int64_t x, std::int64_t inMin, std::int64_t inMax, std::int64_t outMin,
                         std::int64_t outMax)
{
    // Uses the same guards as MapRange. For example, x = 3 in 0..4 mapped to 0..10 gives 30 / 4 =
    // 7.5, which is returned as 7.
    if (inMax == inMin)
        return outMin;
    if (x < inMin)
        return outMin;
    if (x > inMax)
        return outMax;
    // Wide product and long double quotient: exact for every 32-bit range the program maps.
    const __int128 product = static_cast<__int128>(outMax - outMin) * static_cast<__int128>(x - inMin);
    const long double mapped = static_cast<long double>(product) / static_cast<long double>(inMax - inMin) +
                               static_cast<long double>(outMin);
    return static_cast<std::int64_t>(mapped); // truncates toward zero
}

namespace {

// The maximum is tested first, so the minimum wins when min > max (std::clamp requires min <= max).
template <class T> T clampMinWins(T value, T min, T max)
{
    // With min 10, max 5 and value 7, the first test gives 5 and the second gives 10, so 10 is
    // returned.
    T result = value;
    if (value >= max)
        result = max;
    if (value <= min)
        result = min;
    return result;
}

} // namespace

std::int32_t ClampInt(std::int32_t value, std::int32_t min, std::int32_t max)
{
    return clampMinWins(value, min, max);
}

std::uint32_t ClampCardinal(std::uint32_t value, std::uint32_t min, std::uint32_t max)
{
    return clampMinWins(value, min, max);
}

double ClampFloat(double value, double min, double max)
{
    return clampMinWins(value, min, max);
}

QString RangeSelectorHintText(int tag, std::int64_t position1, std::int64_t position2)
{
    // The tag picks the caption. Tag 9997 shows positions divided by 100, so 2550 shows as 25.
    switch (tag) {
    case 9997:
        return QStringLiteral("Effective Range (%): %1-%2").arg(position1 / 100).arg(position2 / 100);
    case 9998:
        return QStringLiteral("Min-Max Torque (%): %1-%2").arg(position1).arg(position2);
    case 9999:
        return QStringLiteral("Effective stroke length (%): %1-%2").arg(position1).arg(position2);
    // For example, position 50 gives 50 * 65535 / 100 = 32767 after integer division.
    default:
        // 64-bit: positions of 32768 and more overflow 32 bits when multiplied by 65535.
        return QStringLiteral("Force Range: %1-%2").arg(position1 * 65535 / 100).arg(position2 * 65535 / 100);
    }
}

QString TrackBarHintText(int tag, std::int64_t position)
{
    const QString n = QString::number(position);
    switch (tag) {
    // Tags 1080 to 1082 add a degree sign; any unknown tag gives the bare number.
    case 1080:
        return n + QStringLiteral("°");
    case 1081:
        return QStringLiteral("Max Angle: ") + n + QStringLiteral("°");
    case 1082:
        return QStringLiteral("Max Lock Angle: ") + n + QStringLiteral("°");
    case 8001:
        return QStringLiteral("Stroke Step: ") + n;
    case 8002:
        return QStringLiteral("Stroke Length: ") + n;
    default:
        return n;
    }
}

QString IntToBin(std::uint32_t value, int n)
{
    // bitset writes the most significant bit first, so the first n of its 32 digits are the
    // highest n bits. n is held to the range 0..32.
    const std::string digits = std::bitset<32>(value).to_string();
    return QString::fromLatin1(digits.data(), std::clamp(n, 0, 32));
}

QString TrimControls(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Code units up to 0x20 are the space and the control characters. Only the two ends are
    // trimmed, so an all-blank text gives an empty string.
    while (begin < end && text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

QString IntToCaption(std::int32_t value)
{
    // The caption carries one trailing space after the number.
    return QString::number(value) + QLatin1Char(' ');
}

QString Int64ToCaption(std::int64_t value)
{
    return QString::number(value) + QLatin1Char(' ');
}

int ScaleByPPI(int pixels)
{
    return pixels;
}

bool IntArrayContains(int value, std::span<const int> values, int high)
{
    // high is an inclusive last index, capped at the array's end. With values {5, 6, 7, 8} and
    // high 2, only 5, 6 and 7 are searched. A negative high or an empty array finds nothing.
    if (high < 0 || values.empty())
        return false;
    const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(high), values.size() - 1);
    return std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(last) + 1, value) !=
           values.begin() + static_cast<std::ptrdiff_t>(last) + 1;
}

void AppendToStringArray(QStringList &array, const QString &text)
{
    array.append(text);
}

QStringList RemoveUnfinishedWrites(const QList<TWritePlace> &places)
{
    QStringList removed;
    // tried keeps a path from being judged twice, as happens when places overlap or when a marker
    // and its numbered folder both lead to the same folder.
    QSet<QString> tried;
    // Only what no live writer holds goes: a write of another copy, here or in a folder shared with
    // another install, keeps its file.
    const auto remove = [&](const QString &path) {
        if (tried.contains(path))
            return;
        tried.insert(path);
        QString why;
        // Removed paths are reported. A live write is left alone without a message. A failure to
        // remove is logged and the walk goes on.
        switch (RemoveAbandonedWrite(path, &why)) {
        case TLeftover::Removed:
            removed << path;
            break;
        case TLeftover::Live:
            break;
        case TLeftover::Kept:
            LogMsg(LogLevel::Warn, QStringLiteral("Cannot remove %1: %2").arg(path, why), false);
            break;
        }
    };
    const auto clean = [&](const QString &folder, const TWritePlace &place) {
        // Hidden and system entries are listed too, but symbolic links are not, so nothing outside
        // the folder is reached through a link.
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            if (entry.isDir()) {
                if (place.newFolders && IsUnfinishedNumberedFolder(name))
                    remove(entry.filePath());
                continue;
            }
            // The marker beside a folder being built; the folder goes with it, or the marker alone
            // when the folder was already put in place.
            if (const QString building = UnfinishedFolderOfMarker(name);
                place.newFolders && IsUnfinishedNumberedFolder(building)) {
                remove(entry.path() + u'/' + building);
                continue;
            }
            // A place names the files it writes; "*" stands for an unfinished write of any file
            // name.
            const bool ours = std::any_of(place.files.begin(), place.files.end(), [&](const QString &file) {
                return file == QLatin1String("*") ? IsUnfinishedWriteOfAnyFile(name)
                                                  : IsUnfinishedWrite(name, file);
            });
            if (ours)
                remove(entry.filePath());
        }
    };
    for (const TWritePlace &place : places) {
        if (place.folder.isEmpty())
            continue;
        clean(place.folder, place);
        // When tree is set, every subfolder at any depth is cleaned the same way, again without
        // following links.
        if (!place.tree)
            continue;
        QDirIterator sub(place.folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                         QDirIterator::Subdirectories);
        while (sub.hasNext())
            clean(sub.next(), place);
    }
    return removed;
}

QString ByteSizeText(qint64 bytes)
{
    constexpr qint64 KiB = 1024;
    // Whole mebibytes and whole kibibytes are named as such; anything else is given in bytes. For
    // example, 2097152 gives "2 MiB" and 1536 gives "1536 bytes". Zero and negative sizes always
    // stay in bytes.
    if (bytes > 0 && bytes % (KiB * KiB) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (KiB * KiB));
    if (bytes > 0 && bytes % KiB == 0)
        return QStringLiteral("%1 KiB").arg(bytes / KiB);
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString ReadFileCapped(const QString &path, qint64 maxBytes, QByteArray &bytes)
{
    // An empty result means success. Any other result is the reason for failure, and bytes is then
    // left empty.
    bytes.clear();
    const QString tooLarge = QStringLiteral("larger than ") + ByteSizeText(maxBytes);
    if (QFileInfo(path).isDir())
        return QStringLiteral("is a folder");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    const qint64 size = file.size();
    if (size > maxBytes)
        return tooLarge;
    // One byte more than the file holds: a file that grew since its size was taken (or one that
    // tells no size, as /proc files) is read on in small steps up to the limit.
    bytes = file.read(size + 1);
    constexpr qint64 StepBytes = 64 * 1024;
    // The loop runs only when the first read returned more than the reported size. It stops at end
    // of file or once one byte past maxBytes is held, which the check below turns into "larger
    // than".
    while (bytes.size() > size && bytes.size() <= maxBytes) {
        const QByteArray more = file.read(std::min(StepBytes, maxBytes + 1 - bytes.size()));
        if (more.isEmpty())
            break;
        bytes += more;
    }
    if (file.error() != QFileDevice::NoError) {
        bytes.clear();
        return file.errorString();
    }
    if (bytes.size() > maxBytes) {
        bytes.clear();
        return tooLarge;
    }
    return {};
}

void SaveTextToFile(const QString &path, const QString &text)
{
    // The text is written as UTF-8; a failure is thrown as EInOutError rather than returned.
    const QString failure = WriteFileAtomically(path, text.toUtf8());
    if (!failure.isEmpty())
        throw EInOutError(QStringLiteral("Cannot write %1: %2").arg(path, failure).toStdString());
}

namespace {

// The path with every symbolic link resolved: the deepest part that exists is made canonical and
// the rest (which cannot hold a link yet) appended, so a link inside the tree cannot lead out of it.
QString resolved(const QString &path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    // For example, if /app/data exists and new/file does not yet, /app/data is made canonical and
    // new/file is appended to it.
    for (;;) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty())
            return rest.isEmpty() ? canonical : QDir::cleanPath(canonical + QLatin1Char('/') + rest);
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        // When no ancestor can be resolved, the cleaned absolute path is used as it stands.
        if (slash <= 0)
            return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        const QString name = existing.mid(slash + 1);
        rest = rest.isEmpty() ? name : name + QLatin1Char('/') + rest;
        existing = existing.left(slash);
    }
}

bool strictlyInside(const QString &path, const QString &root)
{
    // The trailing slash keeps /app from counting /apple as inside it, and the length test refuses
    // the root itself.
    QString base = root;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return path.startsWith(base) && path.size() > base.size();
}

} // namespace

bool DeleteFolder(const QString &path)
{
    // Empty and all-blank paths are refused with a warning before any resolution.
    if (path.trimmed().isEmpty()) {
        LogMsg(LogLevel::Warn, QStringLiteral("DeleteFolder: refused an empty path"), false);
        return false;
    }
    const QString target = resolved(path);
    const QString root = resolved(AppDir());
    // Only folders strictly below the program folder, after links are resolved, may be deleted;
    // the program folder itself is refused.
    if (!strictlyInside(target, root)) {
        LogMsg(LogLevel::Warn, QStringLiteral("DeleteFolder: refused %1 (outside %2)").arg(path, root),
               false);
        return false;
    }
    QDir dir(target);
    // A folder that is already gone counts as deleted.
    if (!dir.exists())
        return true;
    if (!dir.removeRecursively()) {
        LogMsg(LogLevel::Error, QStringLiteral("DeleteFolder: could not delete %1 completely").arg(target),
               false);
        return false;
    }
    return true;
}

QString SafeJoin(const QString &root, const QString &relative)
{
    QString rel = relative;
    // Backslashes are treated as separators so that a Windows-style relative path is checked the
    // same way.
    rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (rel.trimmed().isEmpty() || QDir::isAbsolutePath(rel) || root.isEmpty())
        return {};
    const QString base = QDir::cleanPath(QDir(root).absolutePath());
    const QString joined = QDir::cleanPath(base + QLatin1Char('/') + rel);
    // Both the plain join and its link-resolved form must stay below the root, so neither ../ nor
    // a link inside the root can lead out. An empty result means the join was refused.
    if (!strictlyInside(joined, base) || !strictlyInside(resolved(joined), resolved(base)))
        return {};
    return joined;
}

namespace {

std::mutex s_timerMutex;
QHash<QString, quint32> s_timerRegistry;

} // namespace

void RegisterTimerInterval(const QString &ownerName, QObject *component)
{
    Q_UNUSED(ownerName);
    const auto *timer = qobject_cast<const QTimer *>(component);
    if (timer == nullptr || timer->objectName().isEmpty())
        return;
    // The owner name plays no part in the key. Timers not marked with the threadTimer property get
    // an A after their name, so a thread timer and another timer with the same name keep separate
    // entries.
    QString key = timer->objectName();
    if (!timer->property("threadTimer").toBool())
        key += QLatin1Char('A');
    std::lock_guard lock(s_timerMutex);
    // The first interval registered under a key is kept; a negative interval is stored as 0.
    if (!s_timerRegistry.contains(key))
        s_timerRegistry.insert(key, static_cast<quint32>(std::max(0, timer->interval())));
}

QHash<QString, quint32> TimerRegistry()
{
    std::lock_guard lock(s_timerMutex);
    // Returns a copy taken under the lock, so the caller reads it without holding the mutex.
    return s_timerRegistry;
}

bool ExtractResourceFile(const QString &name, const QString &path)
{
    InitUtilsResources();
    // An existing file is never overwritten, and its presence counts as success.
    if (QFileInfo::exists(path))
        return true;
    QFile resource(QStringLiteral(":/res/") + name);
    if (!resource.open(QIODevice::ReadOnly)) {
        LogMsg(LogLevel::Warn, QStringLiteral("Resource %1 is missing; %2 not written").arg(name, path),
               false);
        return false;
    }
    const QByteArray bytes = resource.readAll();
    // A write failure is logged and reported as false.
    if (const QString failure = WriteFileAtomically(path, bytes); !failure.isEmpty()) {
        LogMsg(LogLevel::Warn, QStringLiteral("Cannot write %1: %2").arg(path, failure), false);
        return false;
    }
    return true;
}

QString HelpFilePath()
{
    return AppDir() + QStringLiteral("help/ZAVConfig.html");
}

bool ExtractHelpFile()
{
    const QString folder = AppDir() + QStringLiteral("help");
    // The help folder is created first, because the extraction writes only the file itself.
    if (!QDir().mkpath(folder)) {
        LogMsg(LogLevel::Warn, QStringLiteral("Cannot create %1").arg(folder), false);
        return false;
    }
    return ExtractResourceFile(QStringLiteral("ZAVHLP"), HelpFilePath());
}
