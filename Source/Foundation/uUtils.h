#pragma once

// Shared helpers: waits, range mapping and clamps, hint texts, small conversions, safe file
// helpers, the timer-interval registry and the writing out of the resources the program carries.
// The maths, clamps, conversions and DelayMs may run on any thread; the rest on the main thread.
// The visual helpers (cursors, control hints, child iteration) are in Foundation/Widgets/uUtilsUi.h.

#include "Foundation/uAtomicFile.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <stop_token>

// Raised when a file cannot be written whole.
class EInOutError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Waits ms milliseconds.
//  - On the main thread a local event loop runs meanwhile (timers, queued calls and window events
//    go on, so handlers must tolerate re-entry); it returns at once when the program shuts down.
//  - Elsewhere the thread sleeps; the sleep ends early on a stop request or when the program
//    shuts down.
// Answers false when the wait was cut short.
bool DelayMs(int ms, std::stop_token stop = {});

// Milliseconds on a monotonic clock (counted from the first call): the default clock of the
// cooldowns, statistics and stopwatches that take an injectable one. Any thread.
std::int64_t MonotonicMs();

// Linear mapping of x from [inMin, inMax] to [outMin, outMax], clamped: a zero-width input range
// gives outMin, x below inMin outMin, x above inMax outMax.
long double MapRange(long double x, long double inMin, long double inMax, long double outMin,
                     long double outMax);
// The same on integers, truncated toward zero: MapRangeInt(1, 0, 20, -90, 180) == -76.
std::int64_t MapRangeInt(std::int64_t x, std::int64_t inMin, std::int64_t inMax, std::int64_t outMin,
                         std::int64_t outMax);

// The maximum is tested first, so the minimum wins when min > max.
std::int32_t ClampInt(std::int32_t value, std::int32_t min, std::int32_t max);
std::uint32_t ClampCardinal(std::uint32_t value, std::uint32_t min, std::uint32_t max);
double ClampFloat(double value, double min, double max);

// Hint texts of a range selector (two thumbs) and of a track bar, chosen by the control's tag.
QString RangeSelectorHintText(int tag, std::int64_t position1, std::int64_t position2);
QString TrackBarHintText(int tag, std::int64_t position);

// Blanks and control characters (codes up to 0x20) trimmed from both ends.
QString TrimControls(const QString &text);

// The first n of the 32 binary digits of value, most significant first.
QString IntToBin(std::uint32_t value, int n);
// The decimal text followed by one blank.
QString IntToCaption(std::int32_t value);
QString Int64ToCaption(std::int64_t value);
// Qt already works in device-independent pixels: sizes given at 96 dpi stay as they are.
int ScaleByPPI(int pixels);

// True when value equals one of values[0..high]; high is bounded by the array.
bool IntArrayContains(int value, std::span<const int> values, int high);
void AppendToStringArray(QStringList &array, const QString &text);

// Writes text as UTF-8 without byte-order mark, atomically (a crash leaves the old file).
// Raises EInOutError when the file cannot be written.
void SaveTextToFile(const QString &path, const QString &text);
// What writes cut short left in `places` (uAtomicFile.h): the unfinished writes of the files the
// program writes there, and the numbered folders it was still building, with everything in them.
// Only files and folders of the program's own names for those go, never a user's
// ("ZAVConfig.ini.backup" stays), never one that is itself a symbolic link, and only those no live
// writer holds (RemoveAbandonedWrite): a write of another copy or another install at that moment
// keeps its file, wherever it lies. Answers the paths removed.
QStringList RemoveUnfinishedWrites(const QList<TWritePlace> &places);
// Reads a whole file of at most maxBytes into bytes. The size is checked before anything is read
// and the read is sized by the file (plus one byte, so a file that grew meanwhile is still caught),
// so a huge file is never read and a small one never costs maxBytes of memory. Answers why it
// failed ("is a folder", the system's text, "larger than 64 KiB"), or an empty text; bytes is
// empty after a failure.
QString ReadFileCapped(const QString &path, qint64 maxBytes, QByteArray &bytes);
// "64 KiB", "16 MiB", "100 bytes": a size limit as the messages give it.
QString ByteSizeText(qint64 bytes);

// Deletes a folder with everything in it, only when it lies strictly inside AppDir(); anything
// else (empty path, "/", AppDir itself, a path leading outside) is refused and logged.
// Answers true when the folder is gone.
bool DeleteFolder(const QString &path);

// root + "/" + relative when the result stays strictly inside root (backslashes count as
// separators), also once symbolic links are resolved; an empty string when relative is empty,
// absolute or leads outside.
QString SafeJoin(const QString &root, const QString &relative);

// Records a timer's interval for the script function listTimers. A QTimer is entered under its
// objectName + "A" (a plain timer), or under its bare name when it carries the dynamic property
// "threadTimer" = true (a periodic-job timer); unnamed timers and other objects are ignored. The
// first registration of a name wins. ownerName is not used.
void RegisterTimerInterval(const QString &ownerName, QObject *component);
QHash<QString, quint32> TimerRegistry();

// Writes the resource `name` (":/res/<name>") to path unless the file exists. The bytes go to a
// temporary file that is renamed only when complete, so a missing resource or an interrupted
// write leaves no file behind. Never raises; failures are logged. Answers true when the file exists.
bool ExtractResourceFile(const QString &name, const QString &path);
// The help document: AppDir() + "help/ZAVConfig.html".
QString HelpFilePath();
bool ExtractHelpFile();
// Makes sure the program's resources are registered (they live in a static library).
void InitUtilsResources();
