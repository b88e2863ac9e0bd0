/*
 * Settings kept as a parsed INI image in memory, read under a shared lock and swapped whole under
 * an exclusive one. Opening is lazy: SetPath only marks the store as needing an open, and the
 * first read (through EnsureStorage) or OpenOrKeepInMemory resolves the path and loads the file
 * under the write mutex. Wherever both are taken, the write mutex is taken before the image mutex.
 * A file stamp of size, modification time and, on Unix, inode and device is kept for the file as
 * it was before reading. One store is published process-wide through an atomic pointer.
 */
#include "Foundation/uBrimConfigFile.h"

#include "Foundation/uBrimIniInternal.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

using BrimIni::Trim;

// Atomic so ConfigFile can be called from any thread; the store does not own what it points to.
std::atomic<TBrimConfig *> s_configFile{nullptr};

int HexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Decimal within 32 bits, or hexadecimal after "0x"/"$" of up to 32 bits taken as the bit pattern
// (so "$FFFFFFFF" is -1); an optional sign in front of either.
std::optional<int> ParseInteger(QStringView s)
{
    // A sign comes before any "0x" or "$" prefix, and any other character, a space included,
    // rejects the whole text.
    bool negative = false;
    if (!s.isEmpty() && (s[0] == u'-' || s[0] == u'+')) {
        negative = s[0] == u'-';
        s = s.mid(1);
    }
    const bool hex = s.startsWith(u'$') || s.startsWith(u"0x", Qt::CaseInsensitive);
    if (hex)
        s = s.mid(s.startsWith(u'$') ? 1 : 2);
    if (s.isEmpty())
        return std::nullopt;

    // Example: "-2147483648" is allowed because the negative limit is one higher, while
    // "2147483648" exceeds 0x7FFFFFFF and gives nullopt.
    const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    std::uint64_t value = 0;
    for (QChar c : s) {
        const int digit = hex ? HexDigit(c) : (c >= u'0' && c <= u'9' ? c.unicode() - u'0' : -1);
        if (digit < 0)
            return std::nullopt;
        value = value * (hex ? 16 : 10) + std::uint64_t(digit);
        // Checking after every digit keeps value below 0xFFFFFFFF*16+16, so the 64-bit accumulator
        // never overflows.
        if (value > limit)
            return std::nullopt;
    }
    auto bits = std::uint32_t(value);
    if (negative)
        bits = std::uint32_t(0) - bits;
    return std::int32_t(bits);
}

} // namespace

// ---------------------------------------------------------------------------------------------------

TBrimConfig::TBrimConfig(QObject *owner, int pollIntervalMs) : QObject(owner)
{
    m_pollTimer.setObjectName(QStringLiteral("ConfigPollTimer"));
    m_pollTimer.setInterval(pollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &TBrimConfig::PollTick);
}

TBrimConfig::~TBrimConfig()
{
    TBrimConfig *self = this;
    // The pointer is cleared only if it still points to this store, so destroying a store that was
    // never published leaves the published one in place.
    s_configFile.compare_exchange_strong(self, nullptr);
}

QString TBrimConfig::Path() const
{
    std::shared_lock lock(m_imageMutex);
    return m_path;
}

void TBrimConfig::SetPath(const QString &path)
{
    std::lock_guard write(m_writeMutex);
    std::unique_lock lock(m_imageMutex);
    // The same path returns without marking, so nothing is reloaded.
    if (path == m_path)
        return;
    m_path = path;
    m_needsOpen = true;
}

QString TBrimConfig::FullFileName() const
{
    std::shared_lock lock(m_imageMutex);
    return m_fullFileName;
}

void TBrimConfig::SetPollInterval(int pollIntervalMs)
{
    m_pollTimer.setInterval(pollIntervalMs);
}

// Reads m_path without the image lock; its callers here hold the write mutex, which SetPath also
// takes. Example: "ZAV.conf" resolves to AppDir() + "ZAV.ini", while a text containing '/' is used
// unchanged.
QString TBrimConfig::ResolvePath() const
{
    const QString p = m_path;
    if (p.isEmpty())
        return SettingsFilePath();
    if (!p.contains(u'/'))
        return AppDir() + QFileInfo(p).completeBaseName() + QStringLiteral(".ini");
    return p;
}

bool TBrimConfig::StampOf(const QString &path, FileStamp &stamp)
{
#ifdef Q_OS_UNIX
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    // Without Unix the stamp has only millisecond resolution and leaves inode and device as they
    // were, so only time and size tell files apart.
    stamp.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.size = st.st_size;
    stamp.inode = st.st_ino;
    stamp.device = st.st_dev;
#else
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    stamp.mtimeNs = info.lastModified().toMSecsSinceEpoch() * 1'000'000;
    stamp.size = info.size();
#endif
    return true;
}

BrimIni::Image TBrimConfig::LoadImage(const QString &path, bool missingIsEmpty) const
{
    if (!QFileInfo::exists(path)) {
        // OpenLocked passes true, so a missing file opens as an empty store rather than an error.
        if (missingIsEmpty)
            return {};
        throw EConfigFileError(QStringLiteral("Settings file not found: %1").arg(path).toStdString());
    }
    const auto unreadable = [&](const QString &why) {
        return EConfigFileError(
            QStringLiteral("Can't read settings file %1: %2").arg(path, why).toStdString());
    };
    // The size first, so a huge file is not read at all.
    QByteArray bytes;
    const QString failure = ReadFileCapped(path, MaxFileBytes, bytes);
    if (!failure.isEmpty())
        throw unreadable(failure);
    return ImageOfFile(std::move(bytes), path);
}

BrimIni::Image TBrimConfig::ImageOfFile(QByteArray bytes, const QString &path)
{
    const auto unreadable = [&](const QString &why) {
        return EConfigFileError(
            QStringLiteral("Can't read settings file %1: %2").arg(path, why).toStdString());
    };
    // A file that does not decode would come back as an empty image and then be overwritten.
    QString why;
    // The exchange moves the bytes out, so the raw buffer is freed once decoding ends.
    const std::optional<QString> text = BrimIni::DecodeSettingsText(std::exchange(bytes, {}), &why);
    if (!text)
        throw unreadable(why);
    BrimIni::Image image = BrimIni::Parse(*text);
    // Text read as no section at all would be replaced by the first write. Blanks alone are empty.
    if (image.IsEmpty() && !Trim(*text).isEmpty())
        throw unreadable(QStringLiteral("holds text but no [section] line"));
    return image;
}

void TBrimConfig::EnsureStorage() const
{
    // Double-checked: the atomic flag is read without a lock on the common path and read again
    // under the write mutex, so only one thread opens and the others see false once it finishes.
    if (!m_needsOpen.load())
        return;
    std::lock_guard write(m_writeMutex);
    if (!m_needsOpen.load())
        return;
    // An EConfigFileError thrown here reaches the reader and leaves m_needsOpen set, so the next
    // read tries again.
    OpenLocked();
}

QString TBrimConfig::OpenOrKeepInMemory()
{
    std::lock_guard write(m_writeMutex);
    if (!m_needsOpen.load())
        return {};
    try {
        OpenLocked();
        return {};
    } catch (const EConfigFileError &e) {
        {
            std::unique_lock lock(m_imageMutex);
            m_image = {};
            m_fullFileName = ResolvePath();
        }
        m_memoryOnly = true;
        m_needsOpen = false;
        return QString::fromStdString(e.what());
    }
}

// Called with m_writeMutex held.
void TBrimConfig::OpenLocked() const
{
    const QString fullName = ResolvePath();
    // The state before reading: a change while we read shows as another file at the next write.
    FileStamp read;
    // A missing file gives a zeroed stamp.
    if (!StampOf(fullName, read))
        read = FileStamp{};
    BrimIni::Image image = LoadImage(fullName, true);
    {
        // The new image replaces the old under the exclusive lock, so a concurrent reader sees one
        // or the other, never a mix.
        std::unique_lock lock(m_imageMutex);
        m_image = std::move(image);
        m_fullFileName = fullName;
    }
    m_knownFile = read;
    ForgetUnreadFileLocked();
    m_pending.Clear();
    // Nothing seen yet: the first poll reloads once.
    m_fileAge = FileStamp{};
    m_needsOpen = false;
    m_memoryOnly = false;
}

const BrimIni::Entry *TBrimConfig::FindEntry(QAnyStringView section, QAnyStringView name) const
{
    const BrimIni::Section *s = m_image.Find(section);
    const BrimIni::Entry *e = s ? s->Find(name) : nullptr;
    // An entry without a value counts as absent, so reads give the default for it.
    return e && e->hasValue ? e : nullptr;
}

// ---- reads ----------------------------------------------------------------------------------------

bool TBrimConfig::ReadBool(QAnyStringView section, QAnyStringView name, bool defaultValue) const
{
    // Any nonzero integer is true: "2" reads as true, while "yes" does not parse and gives the
    // default.
    return ReadInteger(section, name, defaultValue ? 1 : 0) != 0;
}

int TBrimConfig::ReadInteger(QAnyStringView section, QAnyStringView name, int defaultValue) const
{
    EnsureStorage();
    std::shared_lock lock(m_imageMutex);
    const BrimIni::Entry *entry = FindEntry(section, name);
    if (!entry)
        return defaultValue;
    // A value that does not parse gives the default, not 0.
    return ParseInteger(entry->value).value_or(defaultValue);
}

QString TBrimConfig::ReadString(QAnyStringView section, QAnyStringView name,
                                const QString &defaultValue) const
{
    EnsureStorage();
    std::shared_lock lock(m_imageMutex);
    const BrimIni::Entry *entry = FindEntry(section, name);
    return entry ? entry->value : defaultValue;
}

bool TBrimConfig::SectionExists(QAnyStringView section) const
{
    EnsureStorage();
    std::shared_lock lock(m_imageMutex);
    return m_image.Find(section) != nullptr;
}

bool TBrimConfig::ValueExists(QAnyStringView section, QAnyStringView name) const
{
    EnsureStorage();
    std::shared_lock lock(m_imageMutex);
    return FindEntry(section, name) != nullptr;
}

QStringList TBrimConfig::ReadSections() const
{
    EnsureStorage();
    std::shared_lock lock(m_imageMutex);
    QStringList names;
    for (const BrimIni::Section &s : m_image.Sections())
        names << s.name;
    return names;
}

QStringList TBrimConfig::ReadSection(QAnyStringView section) const
{
    EnsureStorage();
    std::shared_lock lock(m_imageMutex);
    QStringList names;
    if (const BrimIni::Section *s = m_image.Find(section)) {
        for (const BrimIni::Entry &e : s->Entries())
            names << e.name;
    }
    return names;
}

bool TBrimConfig::Read(const SettingKey<bool> &key) const
{
    return ReadBool(key.section, key.key, key.defaultValue);
}

int TBrimConfig::Read(const SettingKey<int> &key) const
{
    // The clamp is applied after default substitution, so the default passes through it as well.
    return key.Clamp(ReadInteger(key.section, key.key, key.defaultValue));
}

QString TBrimConfig::Read(const SettingKey<QString> &key) const
{
    return ReadString(key.section, key.key, key.Default());
}

// ---------------------------------------------------------------------------------------------------

int ReadNameListTotal(const TBrimConfig &config, const QString &section)
{
    const QByteArray name = section.toUtf8();
    const SettingKey<int> key = Keys::NameList::Total(name.constData());
    const int stored = config.ReadInteger(section, key.key, key.defaultValue);
    const int total = key.Clamp(stored);
    // Warns once per folded section name and stored value; the set keeps every pair logged so far.
    if (total != stored) {
        static std::mutex mutex;
        static std::set<std::pair<QString, int>> logged;
        std::unique_lock lock(mutex);
        if (logged.insert({BrimIni::FoldName(section), stored}).second) {
            // Unlocked before logging, so LogMsg does not run under this mutex.
            lock.unlock();
            LogMsg(LogLevel::Warn,
                   QStringLiteral("[%1] Total=%2 is outside 0..%3; the list is read with %4 entries")
                       .arg(section)
                       .arg(stored)
                       .arg(key.maxValue)
                       .arg(total),
                   true);
        }
    }
    return total;
}

TBrimConfig *ConfigFile()
{
    return s_configFile.load();
}

void SetConfigFile(TBrimConfig *store)
{
    // Nothing is taken over: the caller keeps the store alive, and its destructor clears this
    // pointer only if it is still the published one.
    s_configFile.store(store);
}
