#include "Foundation/uBrimConfigFile.h"

#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <optional>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

std::atomic<TBrimConfig *> s_configFile{nullptr};

bool IsBlankOrControl(QChar c)
{
    return c.unicode() <= 0x20;
}

QStringView TrimLeft(QStringView s)
{
    qsizetype i = 0;
    while (i < s.size() && IsBlankOrControl(s[i]))
        ++i;
    return s.mid(i);
}

QStringView TrimRight(QStringView s)
{
    qsizetype n = s.size();
    while (n > 0 && IsBlankOrControl(s[n - 1]))
        --n;
    return s.left(n);
}

QStringView Trim(QStringView s)
{
    return TrimRight(TrimLeft(s));
}

bool SameName(QAnyStringView a, QAnyStringView b)
{
    return QAnyStringView::compare(a, b, Qt::CaseInsensitive) == 0;
}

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

    const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    std::uint64_t value = 0;
    for (QChar c : s) {
        const int digit = hex ? HexDigit(c) : (c >= u'0' && c <= u'9' ? c.unicode() - u'0' : -1);
        if (digit < 0)
            return std::nullopt;
        value = value * (hex ? 16 : 10) + std::uint64_t(digit);
        if (value > limit)
            return std::nullopt;
    }
    auto bits = std::uint32_t(value);
    if (negative)
        bits = std::uint32_t(0) - bits;
    return std::int32_t(bits);
}

// A name that would not read back as itself (or would start another line) is refused.
void CheckName(const QString &name, bool isSection)
{
    const auto refuse = [&](const char *why) {
        throw std::invalid_argument(
            QStringLiteral("Invalid settings %1 name \"%2\": %3")
                .arg(isSection ? QStringLiteral("section") : QStringLiteral("key"), name, QLatin1String(why))
                .toStdString());
    };
    for (QChar c : name) {
        if (c.unicode() < 0x20)
            refuse("control character");
        if (isSection && (c == u'[' || c == u']'))
            refuse("bracket");
        if (!isSection && c == u'=')
            refuse("\"=\"");
    }
    if (Trim(name).size() != name.size())
        refuse("surrounding blanks");
    if (!isSection && (name.startsWith(u';') || name.startsWith(u'[')))
        refuse("starts like a comment or a section");
}

// CR, LF or NUL in a value would start a new line (a new key or section) in the file.
QString CleanValue(QString value)
{
    for (QChar &c : value) {
        if (c == u'\r' || c == u'\n' || c == u'\0')
            c = u' ';
    }
    return value;
}

} // namespace

// ---------------------------------------------------------------------------------------------------

namespace BrimIni {

QString DecodeText(const QByteArray &bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.constData() + 3, bytes.size() - 3);
    if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder decoder(QStringDecoder::Utf16LE);
        return decoder(QByteArrayView(bytes).sliced(2));
    }
    if (bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(QStringDecoder::Utf16BE);
        return decoder(QByteArrayView(bytes).sliced(2));
    }
    // No mark: UTF-8, line by line, so one line in a legacy 8-bit encoding does not spoil the rest.
    QString text;
    text.reserve(bytes.size());
    qsizetype start = 0;
    while (start <= bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        const QByteArrayView line = QByteArrayView(bytes).sliced(start, end - start);
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString decoded = decoder(line);
        text += decoder.hasError() ? QString::fromLatin1(line) : decoded;
        if (end < bytes.size())
            text += u'\n';
        start = end + 1;
    }
    return text;
}

Image Parse(const QString &text)
{
    Image image;
    Section *current = nullptr;
    bool skipping = true; // before the first section, and inside a repeated one
    for (QStringView raw : QStringView(text).split(u'\n')) {
        const QStringView line = Trim(raw);
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            const QString name = Trim(line.mid(1, line.size() - 2)).toString();
            bool seen = false;
            for (const Section &s : image)
                seen = seen || SameName(s.name, name);
            skipping = seen;
            if (!seen) {
                image.push_back(Section{name, {}});
                current = &image.back();
            }
            continue;
        }
        if (skipping || !current)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            current->entries.push_back(Entry{line.toString(), QString(), false});
        else
            current->entries.push_back(
                Entry{TrimRight(line.left(eq)).toString(), TrimLeft(line.mid(eq + 1)).toString(), true});
    }
    return image;
}

QByteArray Serialize(const Image &image)
{
    QString text;
    for (const Section &section : image) {
        text += u'[' + section.name + QStringLiteral("]\r\n");
        for (const Entry &entry : section.entries) {
            text += entry.name;
            if (entry.hasValue)
                text += u'=' + entry.value;
            text += QStringLiteral("\r\n");
        }
        text += QStringLiteral("\r\n");
    }
    return text.toUtf8();
}

} // namespace BrimIni

// ---------------------------------------------------------------------------------------------------

TBrimConfig::TBrimConfig(QObject *owner, int pollIntervalMs) : QObject(owner)
{
    m_pollTimer.setInterval(pollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &TBrimConfig::ReloadIfNeeded);
    m_pollTimer.start();
}

TBrimConfig::~TBrimConfig()
{
    TBrimConfig *self = this;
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
    QFile file(path);
    if (!file.exists()) {
        if (missingIsEmpty)
            return {};
        throw EConfigFileError(QStringLiteral("Settings file not found: %1").arg(path).toStdString());
    }
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly))
        throw EConfigFileError(
            QStringLiteral("Can't read settings file %1: %2")
                .arg(path, QFileInfo(path).isDir() ? QStringLiteral("is a folder") : file.errorString())
                .toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EConfigFileError(
            QStringLiteral("Can't read settings file %1: %2").arg(path, file.errorString()).toStdString());
    return BrimIni::Parse(BrimIni::DecodeText(bytes));
}

void TBrimConfig::EnsureStorage() const
{
    if (!m_needsOpen.load())
        return;
    std::lock_guard write(m_writeMutex);
    if (!m_needsOpen.load())
        return;
    const QString fullName = ResolvePath();
    BrimIni::Image image = LoadImage(fullName, true);
    {
        std::unique_lock lock(m_imageMutex);
        m_image = std::move(image);
        m_fullFileName = fullName;
    }
    // Nothing seen yet: the first poll reloads once.
    m_fileAge = FileStamp{};
    m_needsOpen = false;
}

const BrimIni::Entry *TBrimConfig::FindEntry(QAnyStringView section, QAnyStringView name) const
{
    for (const BrimIni::Section &s : m_image) {
        if (!SameName(s.name, section))
            continue;
        for (const BrimIni::Entry &e : s.entries) {
            if (SameName(e.name, name))
                return e.hasValue ? &e : nullptr;
        }
        return nullptr;
    }
    return nullptr;
}

// ---- reads ----------------------------------------------------------------------------------------

bool TBrimConfig::ReadBool(QAnyStringView section, QAnyStringView name, bool defaultValue) const
{
    return ReadInteger(section, name, defaultValue ? 1 : 0) != 0;
}

int TBrimConfig::ReadInteger(QAnyStringView section, QAnyStringView name, int defaultValue) const
{
    EnsureStorage();
    std::shared_lock lock(m_imageMutex);
    const BrimIni::Entry *entry = FindEntry(section, name);
    if (!entry)
        return defaultValue;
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
    for (const BrimIni::Section &s : m_image) {
        if (SameName(s.name, section))
            return true;
    }
    return false;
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
    for (const BrimIni::Section &s : m_image)
        names << s.name;
    return names;
}

QStringList TBrimConfig::ReadSection(QAnyStringView section) const
{
    EnsureStorage();
    std::shared_lock lock(m_imageMutex);
    QStringList names;
    for (const BrimIni::Section &s : m_image) {
        if (!SameName(s.name, section))
            continue;
        for (const BrimIni::Entry &e : s.entries)
            names << e.name;
        break;
    }
    return names;
}

bool TBrimConfig::Read(const SettingKey<bool> &key) const
{
    return ReadBool(key.section, key.key, key.defaultValue);
}

int TBrimConfig::Read(const SettingKey<int> &key) const
{
    return key.Clamp(ReadInteger(key.section, key.key, key.defaultValue));
}

QString TBrimConfig::Read(const SettingKey<QString> &key) const
{
    return ReadString(key.section, key.key, key.Default());
}

// ---- writes ---------------------------------------------------------------------------------------

template <class Change> void TBrimConfig::Modify(Change &&change)
{
    std::lock_guard write(m_writeMutex);
    EnsureStorage();
    UpdateGuard updating(m_updateCount);
    {
        std::unique_lock lock(m_imageMutex);
        change(m_image);
    }
    if (m_batchDepth > 0) {
        m_batchDirty = true;
        return;
    }
    FlushLocked();
}

void TBrimConfig::WriteString(const QString &section, const QString &name, const QString &value)
{
    CheckName(section, true);
    CheckName(name, false);
    Modify([&](BrimIni::Image &image) {
        BrimIni::Section *target = nullptr;
        for (BrimIni::Section &s : image) {
            if (SameName(s.name, section)) {
                target = &s;
                break;
            }
        }
        if (!target) {
            image.push_back(BrimIni::Section{section, {}});
            target = &image.back();
        }
        for (BrimIni::Entry &e : target->entries) {
            if (SameName(e.name, name)) {
                e.value = CleanValue(value);
                e.hasValue = true;
                return;
            }
        }
        target->entries.push_back(BrimIni::Entry{name, CleanValue(value), true});
    });
}

void TBrimConfig::WriteInteger(const QString &section, const QString &name, int value)
{
    WriteString(section, name, QString::number(value));
}

void TBrimConfig::WriteBool(const QString &section, const QString &name, bool value)
{
    WriteString(section, name, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void TBrimConfig::EraseSection(const QString &section)
{
    Modify([&](BrimIni::Image &image) {
        std::erase_if(image, [&](const BrimIni::Section &s) { return SameName(s.name, section); });
    });
}

void TBrimConfig::DeleteKey(const QString &section, const QString &name)
{
    Modify([&](BrimIni::Image &image) {
        for (BrimIni::Section &s : image) {
            if (SameName(s.name, section)) {
                std::erase_if(s.entries, [&](const BrimIni::Entry &e) { return SameName(e.name, name); });
                return;
            }
        }
    });
}

void TBrimConfig::Write(const SettingKey<bool> &key, bool value)
{
    WriteBool(QString::fromUtf8(key.section), QString::fromUtf8(key.key), value);
}

void TBrimConfig::Write(const SettingKey<int> &key, int value)
{
    WriteInteger(QString::fromUtf8(key.section), QString::fromUtf8(key.key), value);
}

void TBrimConfig::Write(const SettingKey<QString> &key, const QString &value)
{
    WriteString(QString::fromUtf8(key.section), QString::fromUtf8(key.key), value);
}

void TBrimConfig::BeginUpdate()
{
    std::lock_guard write(m_writeMutex);
    ++m_batchDepth;
    ++m_updateCount;
}

void TBrimConfig::EndUpdate()
{
    std::lock_guard write(m_writeMutex);
    if (m_batchDepth == 0)
        throw std::logic_error("TBrimConfig::EndUpdate without BeginUpdate");
    --m_batchDepth;
    // The batch's share of the update count goes whether or not the flush below succeeds.
    struct Release
    {
        std::atomic<int> &count;
        ~Release() { --count; }
    } release{m_updateCount};
    if (m_batchDepth == 0 && m_batchDirty)
        FlushLocked();
}

TBrimConfig::Batch::~Batch()
{
    if (!m_store)
        return;
    try {
        m_store->EndUpdate();
    } catch (const std::exception &e) {
        LogException(QStringLiteral("TBrimConfig::Batch"), e);
    }
}

void TBrimConfig::Batch::Commit()
{
    if (TBrimConfig *store = std::exchange(m_store, nullptr))
        store->EndUpdate();
}

void TBrimConfig::UpdateIniFile()
{
    std::lock_guard write(m_writeMutex);
    EnsureStorage();
    UpdateGuard updating(m_updateCount);
    FlushLocked();
}

void TBrimConfig::FlushLocked()
{
    QByteArray bytes;
    {
        std::shared_lock lock(m_imageMutex);
        bytes = BrimIni::Serialize(m_image);
    }
    WriteFileLocked(bytes);
    m_batchDirty = false;
}

void TBrimConfig::WriteFileLocked(const QByteArray &bytes)
{
    const QString path = FullFileName();
    QSaveFile file(path);
    const auto fail = [&](const QString &reason) {
        file.cancelWriting();
        throw EConfigFileError(
            QStringLiteral("Can't write settings file %1: %2").arg(path, reason).toStdString());
    };
    if (!file.open(QIODevice::WriteOnly))
        fail(file.errorString());
    if (file.write(bytes) != bytes.size())
        fail(file.errorString());
    if (!file.commit())
        fail(file.errorString());
    // Remember our own file, so the poll does not take our write for an outside change.
    FileStamp stamp;
    if (StampOf(path, stamp))
        m_fileAge = stamp;
}

// ---- reload ---------------------------------------------------------------------------------------

bool TBrimConfig::ReloadNeeded() const
{
    if (!m_autoReload.load() || IsUpdating())
        return false;
    EnsureStorage();
    std::lock_guard write(m_writeMutex);
    FileStamp stamp;
    return StampOf(FullFileName(), stamp) && !(stamp == m_fileAge);
}

void TBrimConfig::Reload()
{
    {
        std::lock_guard write(m_writeMutex);
        EnsureStorage();
        const QString path = FullFileName();
        // The state before reading: a change while we read shows as a new state at the next poll.
        FileStamp stamp;
        if (!StampOf(path, stamp))
            throw EConfigFileError(QStringLiteral("Settings file not found: %1").arg(path).toStdString());
        BrimIni::Image image = LoadImage(path, false);
        {
            std::unique_lock lock(m_imageMutex);
            m_image = std::move(image);
        }
        m_fileAge = stamp;
        m_reloadFailing = false;
    }
    emit OnReload(this);
}

void TBrimConfig::ReloadIfNeeded()
{
    try {
        {
            // A write in progress on another thread: try again at the next tick.
            std::unique_lock write(m_writeMutex, std::try_to_lock);
            if (!write.owns_lock() || !ReloadNeeded())
                return;
        }
        Reload();
    } catch (const std::exception &e) {
        std::lock_guard write(m_writeMutex);
        if (!std::exchange(m_reloadFailing, true))
            LogException(QStringLiteral("TBrimConfig.ReloadIfNeeded"), e);
    } catch (...) {
        std::lock_guard write(m_writeMutex);
        if (!std::exchange(m_reloadFailing, true))
            LogMsg(LogLevel::Error, QStringLiteral("TBrimConfig.ReloadIfNeeded: unknown exception"), false);
    }
}

// ---------------------------------------------------------------------------------------------------

TBrimConfig *ConfigFile()
{
    return s_configFile.load();
}

void SetConfigFile(TBrimConfig *store)
{
    s_configFile.store(store);
}
