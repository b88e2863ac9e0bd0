#include "Foundation/uBrimConfigFile.h"

#include "Foundation/uAtomicFile.h"
#include "Foundation/uBrimIniInternal.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"

#include <QFile>
#include <QScopeGuard>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

using BrimIni::Trim;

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

// ---- writes ---------------------------------------------------------------------------------------

template <class Body> void TBrimConfig::RunWrite(Body &&body)
{
    bool reread = false;
    // Owed also when the write then fails: memory holds the edit it read, and the pages must show it.
    const auto reloaded = qScopeGuard([&] {
        if (reread)
            ReloadedByWrite();
    });
    std::lock_guard write(m_writeMutex);
    const auto taken = qScopeGuard([&] { reread = std::exchange(m_reread, false); });
    body();
}

void TBrimConfig::Modify(BrimIni::ChangeRun::Change change)
{
    RunWrite([&] {
        EnsureStorage();
        UpdateGuard updating(m_updateCount);
        {
            std::unique_lock lock(m_imageMutex);
            change.Apply(m_image);
        }
        // Kept until written: should the file turn out changed on disk, it is read and the change
        // made again on what it holds.
        m_pending.Add(std::move(change));
        if (m_batchDepth > 0)
            m_batchDirty = true;
        else
            FlushLocked();
    });
    emit Changed();
}

void TBrimConfig::WriteString(const QString &section, const QString &name, const QString &value)
{
    CheckName(section, true);
    CheckName(name, false);
    Modify({BrimIni::ChangeRun::Kind::Write, section, name, CleanValue(value)});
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
    Modify({BrimIni::ChangeRun::Kind::EraseSection, section, {}, {}});
}

void TBrimConfig::DeleteKey(const QString &section, const QString &name)
{
    Modify({BrimIni::ChangeRun::Kind::Delete, section, name, {}});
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
    RunWrite([&] {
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
    });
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
    RunWrite([&] {
        EnsureStorage();
        UpdateGuard updating(m_updateCount);
        FlushLocked();
    });
}

void TBrimConfig::FlushLocked()
{
    // The file could not be read at start: it is never replaced in this run.
    if (m_memoryOnly.load()) {
        m_batchDirty = false;
        m_pending.Clear();
        return;
    }
    // Another program may have changed the file since the store last read or wrote it (within a
    // poll period, or with the poll off): that edit is read first, or kept when it cannot be read.
    const QString kept = ReadChangedFileLocked();
    QByteArray bytes;
    {
        std::shared_lock lock(m_imageMutex);
        bytes = BrimIni::Serialize(m_image);
    }
    // Never write a file the next start would refuse: the old one stays, and the refusal is said
    // once until a write fits again.
    if (bytes.size() > MaxFileBytes) {
        m_batchDirty = false;
        if (!kept.isEmpty()) {
            // The edited file stays where it is, not yet replaced: the write that does replace it
            // keeps it again.
            QFile::remove(kept);
            ForgetUnreadFileLocked();
        }
        if (!std::exchange(m_tooLargeSaid, true))
            LogMsg(LogLevel::Error,
                   QStringLiteral("Settings file %1 not written: it would be larger than %2 (%3 bytes). "
                                  "The file stays as it was; changes are kept until the program ends.")
                       .arg(FullFileName(), ByteSizeText(MaxFileBytes))
                       .arg(bytes.size()),
                   true);
        return;
    }
    try {
        WriteFileLocked(bytes, kept);
    } catch (const EConfigFileError &e) {
        // The copy stays, and the next write finds it: said now, as the write may never succeed.
        if (kept.isEmpty())
            throw;
        throw EConfigFileError(QStringLiteral("%1. The changed file that could not be read is kept as %2")
                                   .arg(QString::fromUtf8(e.what()), kept)
                                   .toStdString());
    }
    m_batchDirty = false;
    m_tooLargeSaid = false;
    m_pending.Clear();
}

void TBrimConfig::WriteFileLocked(const QByteArray &bytes, const QString &kept)
{
    const QString path = FullFileName();
    const QString failure = WriteFileAtomically(path, bytes);
    if (!failure.isEmpty())
        throw EConfigFileError(
            QStringLiteral("Can't write settings file %1: %2").arg(path, failure).toStdString());
    if (!kept.isEmpty()) {
        m_reloadFailing = false;
        LogMsg(
            LogLevel::Warn,
            QStringLiteral("Settings file %1 was changed outside the program and could not be read; the "
                           "changed file is kept as %2, and the settings file now holds the settings in use.")
                .arg(path, kept),
            true);
    }
    // Remember our own file, so neither the poll nor the next write takes it for an outside change.
    ForgetUnreadFileLocked();
    FileStamp stamp;
    if (StampOf(path, stamp)) {
        m_fileAge = stamp;
        m_knownFile = stamp;
    }
}
