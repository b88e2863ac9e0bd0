#pragma once

#include "Foundation/uBrimIni.h"
#include "Foundation/uSettingKeys.h"

#include <QAnyStringView>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

class QFileSystemWatcher;

// The settings file could not be read or written.
class EConfigFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The settings store: the whole settings file held in memory, typed reads with a caller's default,
// write-through (every change rewrites the whole file, atomically), and a poll that reloads the image
// when the file changed on disk and then emits OnReload.
//
// Threads: reads may come from any thread (the image sits behind a shared mutex, so a read sees it
// wholly before or wholly after a write or a reload). Writes, erasures and reloads belong on the main
// thread; they are serialised among themselves, so a stray write from another thread is still safe.
class TBrimConfig : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultPollIntervalMs = 200;
    // A larger file is refused as unreadable: a settings file is a few kilobytes, and reading a huge
    // one would stall the GUI thread at start and at every reload. Reads are sized by the file.
    static constexpr qint64 MaxFileBytes = 16 * 1024 * 1024;

    // The store watches its file (and the file's folder, as editors replace files) instead of looking
    // at it all the time: a change seen there runs the check pollIntervalMs later, and the check
    // repeats at that interval only while a reload fails or waits for a write. Switching automatic
    // reload on runs one check, which reloads once (nothing seen yet). GUI thread.
    explicit TBrimConfig(QObject *owner = nullptr, int pollIntervalMs = DefaultPollIntervalMs);
    ~TBrimConfig() override;

    // Empty: the program's settings file (SettingsFilePath). A bare file name is placed in AppDir with
    // the extension ".ini". A changed path is opened again at the next operation.
    QString Path() const;
    void SetPath(const QString &path);
    // The resolved file path; empty until the storage has been opened.
    QString FullFileName() const;

    bool AutoReload() const { return m_autoReload.load(); }
    void SetAutoReload(bool on);
    void SetPollInterval(int pollIntervalMs);
    // The check timer: runs only after a change was seen on disk, or while a reload cannot be done.
    const QTimer &PollTimer() const { return m_pollTimer; }

    // Every operation first opens the file when needed (once, or after SetPath). A missing file gives an
    // empty image; a file that exists but cannot be read (a folder, no permission, larger than
    // MaxFileBytes, text that does not decode, text without a section) raises EConfigFileError and is tried
    // again by the next operation, so no write can replace a file the store never read.
    //
    // OpenOrKeepInMemory opens the file now; when it cannot be read, the store goes on with an empty
    // image held in memory only: reads give their defaults, writes change the image, and the file is
    // neither written nor reloaded until SetPath names a file again. Answers why the file could not be
    // read, or an empty text.
    QString OpenOrKeepInMemory();
    bool MemoryOnly() const { return m_memoryOnly.load(); }

    //
    // Booleans are read as integers: non-zero is true, and text that is no integer ("false") gives
    // the default. Integers: decimal, or hexadecimal after "0x" or "$" (up to 32 bits, taken as the
    // bit pattern); anything else, or a decimal beyond 32 bits, gives the default. "Key=" reads as "".
    bool ReadBool(QAnyStringView section, QAnyStringView name, bool defaultValue) const;
    int ReadInteger(QAnyStringView section, QAnyStringView name, int defaultValue) const;
    QString ReadString(QAnyStringView section, QAnyStringView name, const QString &defaultValue) const;
    bool SectionExists(QAnyStringView section) const;
    bool ValueExists(QAnyStringView section, QAnyStringView name) const;
    QStringList ReadSections() const;
    QStringList ReadSection(QAnyStringView section) const; // the key names

    // Write-through: each call rewrites the file (inside a batch, EndUpdate does). Booleans are written
    // "1"/"0". CR, LF and NUL in a value become blanks, so a value can never add keys or sections.
    // A section or key name that would not read back as itself raises std::invalid_argument.
    // A failed file write raises EConfigFileError; the changed value stays in memory. A file that
    // would be larger than MaxFileBytes is not written (the next start would refuse it): the old file
    // stays, the change stays in memory, and the refusal is logged once until a write fits again.
    void WriteBool(const QString &section, const QString &name, bool value);
    void WriteInteger(const QString &section, const QString &name, int value);
    void WriteString(const QString &section, const QString &name, const QString &value);
    void EraseSection(const QString &section);
    void DeleteKey(const QString &section, const QString &name);

    // Typed access through the declared keys; integer reads are clamped to the key's range.
    bool Read(const SettingKey<bool> &key) const;
    int Read(const SettingKey<int> &key) const;
    QString Read(const SettingKey<QString> &key) const;
    void Write(const SettingKey<bool> &key, bool value);
    void Write(const SettingKey<int> &key, int value);
    void Write(const SettingKey<QString> &key, const QString &value);

    // Batches: between BeginUpdate and the matching EndUpdate writes change only the image; the
    // outermost EndUpdate writes the file once (when something changed) and raises when that fails.
    // No reload runs during a batch, so it cannot drop the pending changes.
    void BeginUpdate();
    void EndUpdate();

    // RAII batch. Commit() ends it and reports a failed write by raising; a batch left without
    // Commit() (also by an exception) is ended by the destructor, which logs a failed write.
    class Batch
    {
    public:
        explicit Batch(TBrimConfig &store) : m_store(&store) { m_store->BeginUpdate(); }
        ~Batch();
        void Commit();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        TBrimConfig *m_store;
    };

    // Writes the whole image to the file (atomically: a crash or a full disk never leaves half a file).
    // A file changed on disk since the store last read or wrote it (an outside edit less than one poll
    // period before, or with automatic reload off) is first read as a reload reads it, the changes not
    // yet written are made again on it, and OnReload follows from the store's thread's event loop,
    // once the writer is done; a changed file that cannot be read is kept beside it first (as
    // "<file>.unread-<date>-<time>").
    void UpdateIniFile();
    // True when AutoReload is on, the store is not writing, the file exists and its modification
    // time, size or identity differ from what the store last saw (nothing at first: so the first poll
    // after start reloads once).
    bool ReloadNeeded() const;
    // Reads the image anew; raises EConfigFileError when the file cannot be read (the image and the
    // remembered file state stay, so the next poll tries again). Emits OnReload on success.
    void Reload();
    // The check. Never raises: a reload that keeps failing is logged once per failure episode
    // and retried silently at every tick. Answers true when it must be tried again (the file could
    // not be read, or a write held the file).
    bool ReloadIfNeeded();
    bool IsUpdating() const { return m_updateCount.load() > 0; }
    // The changes kept until a write goes through (to be made again on an outside edit).
    std::size_t PendingChangeCount() const;

    // The image a settings file's bytes hold, read as every open and reload reads the file. Raises
    // EConfigFileError, naming path, for bytes that do not decode or text without a section.
    static BrimIni::Image ImageOfFile(QByteArray bytes, const QString &path);

signals:
    void OnReload(TBrimConfig *sender);
    // A value was written or erased (in the thread that wrote it; not for reloads, see OnReload).
    void Changed();

private:
    struct FileStamp
    {
        std::int64_t mtimeNs = 0;
        std::int64_t size = -1;
        std::uint64_t inode = 0;
        std::uint64_t device = 0;
        bool operator==(const FileStamp &) const = default;
    };
    // Raises the update count for its lifetime, also when the guarded code raises.
    class UpdateGuard
    {
    public:
        explicit UpdateGuard(std::atomic<int> &count) : m_count(count) { ++m_count; }
        ~UpdateGuard() { --m_count; }
        UpdateGuard(const UpdateGuard &) = delete;
        UpdateGuard &operator=(const UpdateGuard &) = delete;

    private:
        std::atomic<int> &m_count;
    };

    static bool StampOf(const QString &path, FileStamp &stamp);
    void EnsureStorage() const;
    QString ResolvePath() const;
    BrimIni::Image LoadImage(const QString &path, bool missingIsEmpty) const;
    const BrimIni::Entry *FindEntry(QAnyStringView section, QAnyStringView name) const;
    void OpenLocked() const;
    void Modify(BrimIni::ChangeRun::Change change);
    // Runs body with m_writeMutex held. When it read an outside edit first, OnReload is posted once
    // the lock is let go (not when body raises: the next write reports it).
    template <class Body> void RunWrite(Body &&body);
    // Called with m_writeMutex held.
    void FlushLocked();
    // Reads the file when it is no longer the one the store last read or wrote, making the changes
    // not yet written again on it; keeps it when it cannot be read and answers the kept name.
    QString ReadChangedFileLocked();
    // kept: the name an unreadable edit was kept under, for the log line.
    void WriteFileLocked(const QByteArray &bytes, const QString &kept);
    // Keeps the file a failed reload left on disk (the file a link leads to) beside it under a new
    // name, and returns that name; empty when there is no file; raises when it cannot.
    QString KeepUnreadFileLocked(const QString &path);
    void ForgetUnreadFileLocked() const;
    // A write read an outside edit: OnReload is due, posted to the store's thread.
    void ReloadedByWrite();

    // GUI thread: watch the file and its folder again (a replaced file is no longer watched).
    void ArmWatcher();
    void PollTick();

    QTimer m_pollTimer;
    QFileSystemWatcher *m_watcher = nullptr;
    std::atomic<bool> m_autoReload{false};
    std::atomic<int> m_updateCount{0};

    // Writers and reloads, in turn; taken before m_imageMutex.
    mutable std::recursive_mutex m_writeMutex;
    // Guards the image, the paths and the refresh flag.
    mutable std::shared_mutex m_imageMutex;
    mutable BrimIni::Image m_image;
    QString m_path;
    mutable QString m_fullFileName;
    mutable std::atomic<bool> m_needsOpen{true};
    mutable std::atomic<bool> m_memoryOnly{false};

    // Guarded by m_writeMutex.
    mutable FileStamp m_fileAge; // the file as last seen; zero at first
    // The file the image was last read from or written to (not there: the default stamp).
    mutable FileStamp m_knownFile;
    // An outside edit that could not be read and the name it is kept under, until a write replaces
    // it: a write that fails or is refused keeps it, and the next one finds it kept already.
    mutable FileStamp m_unreadFile;
    mutable QString m_unreadKept;
    // Changes made since the file was last written.
    mutable BrimIni::ChangeRun m_pending;
    bool m_reread = false;                // a write read an outside edit first: OnReload is due
    std::atomic<bool> m_reloadDue{false}; // and posted, not yet emitted
    int m_batchDepth = 0;
    bool m_batchDirty = false;
    bool m_reloadFailing = false;
    bool m_tooLargeSaid = false; // a write was refused as too large, and said so
};

// The Total of a numbered name list ("Name0".."Name<Total-1>") in `section`, bounded to
// 0..Keys::NameList::MaxEntries. A value beyond the bound is logged once per section and value.
int ReadNameListTotal(const TBrimConfig &config, const QString &section);

// The one settings store of the program, created by the main window. Null until then (tests may run
// without one), so callers check it.
TBrimConfig *ConfigFile();
void SetConfigFile(TBrimConfig *store);
