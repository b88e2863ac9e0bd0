#pragma once

#include "Foundation/uSettingKeys.h"

#include <QAnyStringView>
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

class QFileSystemWatcher;

// The in-memory image of an INI file and its text form.
//
// Reading: lines end in CR LF, LF or a lone CR. Every line is trimmed of characters up to U+0020;
// empty lines and ";" lines are skipped, and so are lines before the first section. "[name]" starts a
// section; a repeated header (names compare without regard to case) is ignored with its whole block, so the
// first occurrence wins. A key is the text before the first "=" (right-trimmed), its value the text after it
// (left-trimmed); a line without "=" is a key without value, which reads as the caller's default. A value in
// double quotes loses one pair of them. Writing: "[name]", one "key=value" line per key, then an empty line,
// each ending in CR LF, in the order sections and keys were first read or added. A value that would not read
// back as itself (blanks or control characters at either end, or quotes around it) is written in double
// quotes, so every value comes back exactly; so is a value that would turn the line of a key beginning with
// "[" into a section header. Comments do not survive a write. Sections and keys are found through a hash of
// their case-folded names, so a large file loads and reads in linear time.
namespace BrimIni {

struct Entry
{
    QString name;
    QString value;
    bool hasValue = true;
    bool operator==(const Entry &) const = default;
};

// The case-folded form of a name.
QString FoldName(QAnyStringView name);
bool SameName(QAnyStringView a, QAnyStringView b);

// Where each name first stands in a list, found without regard to case. A flat open-addressed table
// of hashes and positions: no allocation per name, so a file of a million sections loads quickly.
class NameIndex
{
public:
    static constexpr std::size_t npos = std::size_t(-1);

    // Equal for names that compare equal without regard to case.
    static std::uint32_t Hash(QAnyStringView name);

    // The position of the first item called name, or npos; nameAt(position) gives an item's name.
    NameIndex() = default;
    NameIndex(const NameIndex &other);
    NameIndex &operator=(const NameIndex &other);
    NameIndex(NameIndex &&other) noexcept;
    NameIndex &operator=(NameIndex &&other) noexcept;
    ~NameIndex() = default;

    template <class NameAt> std::size_t Find(QAnyStringView name, const NameAt &nameAt) const
    {
        if (m_count == 0)
            return npos;
        const Slot &slot = m_slots[SlotOf(name, Hash(name), nameAt)];
        return slot.position == 0 ? npos : slot.position - 1;
    }
    // Enters position for name unless an earlier item has that name; answers the position that
    // stands for the name.
    template <class NameAt> std::size_t Insert(QStringView name, std::size_t position, const NameAt &nameAt)
    {
        if ((std::size_t(m_count) + 1) * 4 > std::size_t(m_size) * 3)
            Grow();
        const std::uint32_t hash = Hash(name);
        Slot &slot = m_slots[SlotOf(name, hash, nameAt)];
        if (slot.position != 0)
            return slot.position - 1;
        slot = Slot{hash, std::uint32_t(position + 1)};
        ++m_count;
        return position;
    }
    void Clear()
    {
        m_slots.reset();
        m_size = 0;
        m_count = 0;
    }
    bool IsEmpty() const { return m_count == 0; }

private:
    struct Slot
    {
        std::uint32_t hash = 0;
        std::uint32_t position = 0; // the position + 1; 0 is a free slot
    };
    // The slot holding name, or the free slot where it would go.
    template <class NameAt>
    std::size_t SlotOf(QAnyStringView name, std::uint32_t hash, const NameAt &nameAt) const
    {
        const std::size_t mask = m_size - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot &slot = m_slots[i];
            if (slot.position == 0 || (slot.hash == hash && SameName(nameAt(slot.position - 1), name)))
                return i;
        }
    }
    void Grow();

    // Small, as every section holds one: m_size slots, a power of two, at most three quarters used.
    std::unique_ptr<Slot[]> m_slots;
    std::uint32_t m_size = 0;
    std::uint32_t m_count = 0;
};

class Section
{
public:
    Section() = default;
    explicit Section(QString name) : name(std::move(name)) {}
    Section(Section &&) noexcept = default;
    Section &operator=(Section &&) noexcept = default;
    Section(const Section &) = default;
    Section &operator=(const Section &) = default;

    QString name;

    const std::vector<Entry> &Entries() const { return m_entries; }
    // The first key of that name.
    const Entry *Find(QAnyStringView key) const;
    Entry *Find(QAnyStringView key);
    // Adds a key line at the end (a repeated name is kept, as a file may hold it; lookups see the first).
    Entry &Add(Entry entry);
    // Removes every key of that name.
    void Erase(QAnyStringView key);

    bool operator==(const Section &other) const { return name == other.name && m_entries == other.m_entries; }

private:
    // Up to this many keys are searched one by one: most sections hold a few keys, and an index
    // for each of a million sections would cost more than it saves.
    static constexpr std::size_t LinearSearchMax = 8;
    void IndexEntries();

    std::vector<Entry> m_entries;
    NameIndex m_index; // empty while the keys are few
};

class Image
{
public:
    // A deque: a million sections grow without being moved, and a pointer to one stays valid
    // while more are added.
    const std::deque<Section> &Sections() const { return m_sections; }
    const Section *Find(QAnyStringView section) const;
    Section *Find(QAnyStringView section);
    // The section of that name, added at the end when missing.
    Section &FindOrAdd(const QString &section);
    void Erase(QAnyStringView section);
    bool IsEmpty() const { return m_sections.empty(); }

    bool operator==(const Image &other) const { return m_sections == other.m_sections; }

private:
    void IndexSections();

    std::deque<Section> m_sections;
    NameIndex m_index;
};

// Decodes file bytes: a UTF-8, UTF-16LE or UTF-16BE byte-order mark selects that encoding;
// without one each line is UTF-8, or Latin-1 when it is no valid UTF-8. Only the mark at the very
// start is dropped: a U+FEFF anywhere else is text.
QString DecodeText(const QByteArray &bytes);
// As DecodeText, but no text when the bytes do not decode: NUL bytes without a mark (UTF-16 or
// UTF-32 without one, or no text file at all), bytes the marked encoding does not allow, a UTF-16
// surrogate without its partner, a surrogate encoded in 8-bit text (ED A0 80 and the like, which a
// line read as Latin-1 would silently turn into other characters), or NUL characters in the
// decoded text. why gets the reason.
std::optional<QString> DecodeTextStrict(const QByteArray &bytes, QString *why = nullptr);
// As DecodeTextStrict, but a line with an encoded surrogate is no UTF-8 and so is read as Latin-1
// like any other ("\xED\xA1\xA1" is "í¡¡"): the settings file's rule.
std::optional<QString> DecodeSettingsText(const QByteArray &bytes, QString *why = nullptr);
Image Parse(const QString &text);
// UTF-8 without a byte-order mark, CR LF line ends.
QByteArray Serialize(const Image &image);

// A run of changes to an image, to be made again on another image. Kept as what each change does:
// a write of a key replaces the earlier write of that key, a deleted key or an erased section drops
// the changes it undoes. So the run holds at most two changes per key and per section it touched,
// however long it went on, and made again on any image it gives what the whole run gave.
class ChangeRun
{
public:
    enum class Kind {
        Write,        // the key gets the value (the section is added when missing)
        Delete,       // every key of that name goes
        EraseSection, // the section goes
        AddSection,   // the section is added when missing
    };
    struct Change
    {
        Kind kind = Kind::Write;
        QString section;
        QString key;
        QString value;
        void Apply(Image &image) const;
    };

    ChangeRun() = default;
    // Iterators into the run are kept, so a copy would point into the original.
    ChangeRun(const ChangeRun &) = delete;
    ChangeRun &operator=(const ChangeRun &) = delete;

    void Add(Change change);
    void ApplyTo(Image &image) const;
    void Clear();
    std::size_t Size() const { return m_changes.size(); }

private:
    using Iter = std::list<Change>::iterator;
    struct KeyChanges
    {
        // When both: the delete came first.
        std::optional<Iter> deleted, written;
    };
    struct SectionChanges
    {
        std::optional<Iter> erased;
        // The first change after the erasure that adds the section: it stays while the section's
        // other changes come and go, so the section keeps its place among the others.
        std::optional<Iter> firstAdding;
        std::optional<Iter> added;       // an AddSection change
        QHash<QString, KeyChanges> keys; // by folded name
    };

    std::list<Change> m_changes;
    QHash<QString, SectionChanges> m_sections; // by folded name
};

} // namespace BrimIni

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
