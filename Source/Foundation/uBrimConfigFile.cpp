#include "Foundation/uBrimConfigFile.h"

#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QStringDecoder>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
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

QString FoldName(QAnyStringView name)
{
    return name.toString().toCaseFolded();
}

bool SameName(QAnyStringView a, QAnyStringView b)
{
    return QAnyStringView::compare(a, b, Qt::CaseInsensitive) == 0;
}

namespace {

// FNV-1a over the case-folded code points, mixed at the end so the low bits spread.
class NameHash
{
public:
    void Add(char32_t c)
    {
        if (c < 0x80)
            c = c >= U'A' && c <= U'Z' ? c + 0x20 : c;
        else
            c = QChar::toCaseFolded(c);
        for (int shift = 0; shift < 32; shift += 8) {
            m_hash ^= (c >> shift) & 0xFF;
            m_hash *= 16777619u;
        }
    }
    std::uint32_t Result() const
    {
        std::uint32_t h = m_hash;
        h ^= h >> 16;
        h *= 0x85EBCA6Bu;
        h ^= h >> 13;
        h *= 0xC2B2AE35u;
        h ^= h >> 16;
        return h;
    }

private:
    std::uint32_t m_hash = 2166136261u;
};

std::uint32_t HashUtf16(QStringView name)
{
    NameHash hash;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && QChar::isLowSurrogate(name[i + 1].unicode()))
            hash.Add(QChar::surrogateToUcs4(u, name[++i].unicode()));
        else
            hash.Add(u);
    }
    return hash.Result();
}

} // namespace

std::uint32_t NameIndex::Hash(QAnyStringView name)
{
    return name.visit([](auto view) -> std::uint32_t {
        if constexpr (std::is_same_v<decltype(view), QStringView>) {
            return HashUtf16(view);
        } else {
            // Latin-1, or UTF-8 that is plain ASCII (every name the program spells): one code
            // point per byte.
            const bool utf8 = !std::is_same_v<decltype(view), QLatin1StringView>;
            NameHash hash;
            for (const char c : view) {
                if (utf8 && static_cast<unsigned char>(c) >= 0x80)
                    return HashUtf16(view.toString());
                hash.Add(static_cast<unsigned char>(c));
            }
            return hash.Result();
        }
    });
}

NameIndex::NameIndex(const NameIndex &other)
    : m_slots(other.m_size ? std::make_unique<Slot[]>(other.m_size) : nullptr), m_size(other.m_size),
      m_count(other.m_count)
{
    std::copy_n(other.m_slots.get(), m_size, m_slots.get());
}

NameIndex &NameIndex::operator=(const NameIndex &other)
{
    if (this != &other)
        *this = NameIndex(other);
    return *this;
}

NameIndex::NameIndex(NameIndex &&other) noexcept
    : m_slots(std::move(other.m_slots)), m_size(std::exchange(other.m_size, 0)),
      m_count(std::exchange(other.m_count, 0))
{}

NameIndex &NameIndex::operator=(NameIndex &&other) noexcept
{
    m_slots = std::move(other.m_slots);
    m_size = std::exchange(other.m_size, 0);
    m_count = std::exchange(other.m_count, 0);
    return *this;
}

void NameIndex::Grow()
{
    if (m_size >= (std::uint32_t(1) << 31))
        throw std::length_error("NameIndex: too many names");
    const std::uint32_t oldSize = std::exchange(m_size, std::max<std::uint32_t>(16, m_size * 2));
    const std::unique_ptr<Slot[]> old = std::exchange(m_slots, std::make_unique<Slot[]>(m_size));
    const std::size_t mask = m_size - 1;
    for (std::uint32_t n = 0; n < oldSize; ++n) {
        const Slot &slot = old[n];
        if (slot.position == 0)
            continue;
        std::size_t i = slot.hash & mask;
        while (m_slots[i].position != 0)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

const Entry *Section::Find(QAnyStringView key) const
{
    if (m_index.IsEmpty()) {
        for (const Entry &e : m_entries) {
            if (SameName(e.name, key))
                return &e;
        }
        return nullptr;
    }
    const std::size_t i =
        m_index.Find(key, [this](std::size_t at) { return QStringView(m_entries[at].name); });
    return i == NameIndex::npos ? nullptr : &m_entries[i];
}

Entry *Section::Find(QAnyStringView key)
{
    return const_cast<Entry *>(std::as_const(*this).Find(key));
}

Entry &Section::Add(Entry entry)
{
    m_entries.push_back(std::move(entry));
    if (!m_index.IsEmpty())
        m_index.Insert(m_entries.back().name, m_entries.size() - 1,
                       [this](std::size_t at) { return QStringView(m_entries[at].name); });
    else if (m_entries.size() > LinearSearchMax)
        IndexEntries();
    return m_entries.back();
}

void Section::IndexEntries()
{
    m_index.Clear();
    if (m_entries.size() <= LinearSearchMax)
        return;
    const auto nameAt = [this](std::size_t at) { return QStringView(m_entries[at].name); };
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        m_index.Insert(m_entries[i].name, i, nameAt);
}

void Section::Erase(QAnyStringView key)
{
    if (!Find(key))
        return;
    std::erase_if(m_entries, [&](const Entry &e) { return SameName(e.name, key); });
    IndexEntries();
}

const Section *Image::Find(QAnyStringView section) const
{
    const std::size_t i =
        m_index.Find(section, [this](std::size_t at) { return QStringView(m_sections[at].name); });
    return i == NameIndex::npos ? nullptr : &m_sections[i];
}

Section *Image::Find(QAnyStringView section)
{
    return const_cast<Section *>(std::as_const(*this).Find(section));
}

Section &Image::FindOrAdd(const QString &section)
{
    const std::size_t i = m_index.Insert(section, m_sections.size(),
                                         [this](std::size_t at) { return QStringView(m_sections[at].name); });
    if (i == m_sections.size())
        m_sections.emplace_back(section);
    return m_sections[i];
}

void Image::Erase(QAnyStringView section)
{
    const std::size_t i =
        m_index.Find(section, [this](std::size_t at) { return QStringView(m_sections[at].name); });
    if (i == NameIndex::npos)
        return;
    m_sections.erase(m_sections.begin() + std::ptrdiff_t(i));
    IndexSections();
}

void Image::IndexSections()
{
    m_index.Clear();
    const auto nameAt = [this](std::size_t at) { return QStringView(m_sections[at].name); };
    for (std::size_t i = 0; i < m_sections.size(); ++i)
        m_index.Insert(m_sections[i].name, i, nameAt);
}

QString DecodeText(const QByteArray &bytes)
{
    // The mark itself is dropped here; any later U+FEFF is text and stays.
    const auto decode = [](QStringDecoder::Encoding encoding, QByteArrayView data) {
        QStringDecoder decoder(encoding, QStringDecoder::Flag::ConvertInitialBom);
        return QString(decoder(data));
    };
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return decode(QStringDecoder::Utf8, QByteArrayView(bytes).sliced(3));
    if (bytes.startsWith("\xFF\xFE"))
        return decode(QStringDecoder::Utf16LE, QByteArrayView(bytes).sliced(2));
    if (bytes.startsWith("\xFE\xFF"))
        return decode(QStringDecoder::Utf16BE, QByteArrayView(bytes).sliced(2));

    // No mark: UTF-8, and where that fails line by line, so one line in a legacy 8-bit encoding
    // does not spoil the rest.
    {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        QString whole = decoder(bytes);
        if (!decoder.hasError())
            return whole;
    }
    QString text;
    text.reserve(bytes.size());
    const QByteArrayView all(bytes);
    qsizetype start = 0;
    while (start <= all.size()) {
        qsizetype end = start;
        while (end < all.size() && all[end] != '\n' && all[end] != '\r')
            ++end;
        const QByteArrayView line = all.sliced(start, end - start);
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QString decoded = decoder(line);
        text += decoder.hasError() ? QString::fromLatin1(line) : decoded;
        if (end < all.size())
            text += QLatin1Char(all[end]);
        start = end + 1;
    }
    return text;
}

namespace {

// A high surrogate not followed by a low one, or a low one not after a high one.
bool HasLoneSurrogate(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (!QChar::isSurrogate(u))
            continue;
        if (QChar::isLowSurrogate(u) || i + 1 == text.size() || !QChar::isLowSurrogate(text[i + 1].unicode()))
            return true;
        ++i;
    }
    return false;
}

// ED A0..BF 80..BF: a UTF-16 surrogate encoded as if it were a character (CESU-8, or UTF-8 made
// from broken UTF-16). No valid UTF-8 holds it; read as Latin-1 it would turn into other text.
bool HasEncodedSurrogate(QByteArrayView bytes)
{
    for (qsizetype i = 0; i + 2 < bytes.size(); ++i) {
        const auto b = [&](qsizetype at) { return static_cast<unsigned char>(bytes[at]); };
        if (b(i) == 0xED && b(i + 1) >= 0xA0 && b(i + 1) <= 0xBF && b(i + 2) >= 0x80 && b(i + 2) <= 0xBF)
            return true;
    }
    return false;
}

std::optional<QString> DecodeRefusing(const QByteArray &bytes, QString *why, bool refuseEncodedSurrogates)
{
    const auto refuse = [&](const QString &reason) -> std::optional<QString> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // The encoding a mark names must decode the whole rest.
    const auto marked = [&](QStringDecoder::Encoding encoding, qsizetype markBytes,
                            const char *name) -> std::optional<QString> {
        // Stateless: a sequence cut off at the end is an error, not a wait for more bytes.
        QStringDecoder decoder(encoding,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QString text = decoder(QByteArrayView(bytes).sliced(markBytes));
        if (decoder.hasError())
            return refuse(QStringLiteral("not valid %1 text").arg(QLatin1String(name)));
        // The UTF-16 decoder passes a surrogate without its partner, which no write could keep.
        if (HasLoneSurrogate(text))
            return refuse(QStringLiteral("not valid %1 text (a surrogate without its partner)")
                              .arg(QLatin1String(name)));
        if (text.contains(QChar(u'\0')))
            return refuse(QStringLiteral("holds NUL characters"));
        return text;
    };
    if (refuseEncodedSurrogates && !bytes.startsWith("\xFF\xFE") && !bytes.startsWith("\xFE\xFF") &&
        HasEncodedSurrogate(bytes))
        return refuse(QStringLiteral("not valid text (a UTF-16 surrogate encoded as a character)"));
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return marked(QStringDecoder::Utf8, 3, "UTF-8");
    // UTF-16 comes in whole pairs of bytes (the decoder takes a lone last byte for an unfinished one).
    const bool oddUtf16 = bytes.size() % 2 != 0;
    if (bytes.startsWith("\xFF\xFE"))
        return oddUtf16 ? refuse(QStringLiteral("not valid UTF-16 text"))
                        : marked(QStringDecoder::Utf16LE, 2, "UTF-16");
    if (bytes.startsWith("\xFE\xFF"))
        return oddUtf16 ? refuse(QStringLiteral("not valid UTF-16 text"))
                        : marked(QStringDecoder::Utf16BE, 2, "UTF-16");
    // No text file of ours holds a NUL: UTF-16 or UTF-32 without a mark, or no text at all.
    if (bytes.contains('\0'))
        return refuse(QStringLiteral("not text in a known encoding (NUL bytes; UTF-16 without a "
                                     "byte-order mark?)"));
    return DecodeText(bytes);
}

} // namespace

std::optional<QString> DecodeTextStrict(const QByteArray &bytes, QString *why)
{
    return DecodeRefusing(bytes, why, true);
}

std::optional<QString> DecodeSettingsText(const QByteArray &bytes, QString *why)
{
    return DecodeRefusing(bytes, why, false);
}

namespace {

bool QuotedValue(QStringView value)
{
    return value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"');
}

// A value the reading rules would change is written in quotes, which reading takes off again; so is
// one that would make the line of a key beginning with "[" end in "]", a section header.
bool NeedsQuotes(const Entry &entry)
{
    const QStringView value = entry.value;
    return !value.isEmpty() && (IsBlankOrControl(value.front()) || IsBlankOrControl(value.back()) ||
                                QuotedValue(value) || (entry.name.startsWith(u'[') && value.endsWith(u']')));
}

// The lines of text, ending in CR LF, LF or a lone CR (an empty line between CR and LF is no matter:
// empty lines are skipped).
template <class Fn> void ForEachLine(QStringView text, Fn &&fn)
{
    const QChar *const end = text.data() + text.size();
    const QChar *start = text.data();
    for (const QChar *p = start; p != end; ++p) {
        if (*p == u'\n' || *p == u'\r') {
            fn(QStringView(start, p));
            start = p + 1;
        }
    }
    fn(QStringView(start, end));
}

} // namespace

Image Parse(const QString &text)
{
    Image image;
    Section *current = nullptr;
    ForEachLine(text, [&](QStringView raw) {
        const QStringView line = Trim(raw);
        if (line.isEmpty() || line.startsWith(u';'))
            return;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            const QString name = Trim(line.mid(1, line.size() - 2)).toString();
            const std::size_t count = image.Sections().size();
            Section &section = image.FindOrAdd(name);
            // A repeated section is skipped with its keys: the first occurrence wins.
            current = image.Sections().size() > count ? &section : nullptr;
            return;
        }
        if (!current)
            return;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) {
            current->Add(Entry{line.toString(), QString(), false});
            return;
        }
        QStringView value = TrimLeft(line.mid(eq + 1));
        if (QuotedValue(value))
            value = value.mid(1, value.size() - 2);
        current->Add(Entry{TrimRight(line.left(eq)).toString(), value.toString(), true});
    });
    return image;
}

QByteArray Serialize(const Image &image)
{
    QString text;
    for (const Section &section : image.Sections()) {
        text += u'[' + section.name + QStringLiteral("]\r\n");
        for (const Entry &entry : section.Entries()) {
            text += entry.name;
            if (entry.hasValue) {
                text += u'=';
                if (NeedsQuotes(entry))
                    text += u'"' + entry.value + u'"';
                else
                    text += entry.value;
            }
            text += QStringLiteral("\r\n");
        }
        text += QStringLiteral("\r\n");
    }
    return text.toUtf8();
}

// ---- change runs --------------------------------------------------------------------------------

void ChangeRun::Change::Apply(Image &image) const
{
    switch (kind) {
    case Kind::Write: {
        Section &target = image.FindOrAdd(section);
        if (Entry *e = target.Find(key)) {
            e->value = value;
            e->hasValue = true;
            return;
        }
        target.Add(Entry{key, value, true});
        return;
    }
    case Kind::Delete:
        if (Section *s = image.Find(section))
            s->Erase(key);
        return;
    case Kind::EraseSection:
        image.Erase(section);
        return;
    case Kind::AddSection:
        image.FindOrAdd(section);
        return;
    }
}

void ChangeRun::Add(Change change)
{
    SectionChanges &sec = m_sections[FoldName(change.section)];
    switch (change.kind) {
    case Kind::EraseSection: {
        // Whatever the run did to the section goes with it; the sections added after it are not
        // moved by its going.
        for (const KeyChanges &k : std::as_const(sec.keys)) {
            if (k.deleted)
                m_changes.erase(*k.deleted);
            if (k.written)
                m_changes.erase(*k.written);
        }
        for (const std::optional<Iter> &it : {sec.erased, sec.added})
            if (it)
                m_changes.erase(*it);
        sec = SectionChanges{};
        sec.erased = m_changes.insert(m_changes.end(), std::move(change));
        return;
    }
    case Kind::AddSection:
        // Added by an earlier change already.
        if (!sec.firstAdding)
            sec.added = sec.firstAdding = m_changes.insert(m_changes.end(), std::move(change));
        return;
    case Kind::Write: {
        KeyChanges &k = sec.keys[FoldName(change.key)];
        if (k.written) {
            // Nothing since undid that write: the key still stands where it put it.
            (*k.written)->value = std::move(change.value);
            return;
        }
        k.written = m_changes.insert(m_changes.end(), std::move(change));
        if (!sec.firstAdding)
            sec.firstAdding = k.written;
        return;
    }
    case Kind::Delete: {
        KeyChanges &k = sec.keys[FoldName(change.key)];
        if (k.written) {
            // The write is undone; only its adding of the section may still count.
            const Iter w = *std::exchange(k.written, std::nullopt);
            if (sec.firstAdding == w) {
                w->kind = Kind::AddSection;
                w->key.clear();
                w->value.clear();
                sec.added = w;
            } else {
                m_changes.erase(w);
            }
        }
        // Gone already: by an earlier delete (nothing wrote it since), or with its section.
        if (k.deleted || sec.erased)
            return;
        k.deleted = m_changes.insert(m_changes.end(), std::move(change));
        return;
    }
    }
}

void ChangeRun::ApplyTo(Image &image) const
{
    for (const Change &change : m_changes)
        change.Apply(image);
}

void ChangeRun::Clear()
{
    m_sections.clear();
    m_changes.clear();
}

} // namespace BrimIni

// ---------------------------------------------------------------------------------------------------

TBrimConfig::TBrimConfig(QObject *owner, int pollIntervalMs) : QObject(owner)
{
    m_pollTimer.setObjectName(QStringLiteral("ConfigPollTimer"));
    m_pollTimer.setInterval(pollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &TBrimConfig::PollTick);
}

void TBrimConfig::SetAutoReload(bool on)
{
    m_autoReload.store(on);
    if (!on)
        return;
    ArmWatcher();
    // Nothing seen yet: the first check reloads once.
    m_pollTimer.start();
}

void TBrimConfig::ArmWatcher()
{
    QString file;
    {
        std::shared_lock lock(m_imageMutex);
        file = m_fullFileName.isEmpty() ? ResolvePath() : m_fullFileName;
    }
    if (file.isEmpty())
        return;
    if (!m_watcher) {
        m_watcher = new QFileSystemWatcher(this);
        // A burst of changes (an editor writing in pieces) is looked at once, a check period later.
        const auto changed = [this] {
            if (!m_pollTimer.isActive())
                m_pollTimer.start();
        };
        connect(m_watcher, &QFileSystemWatcher::fileChanged, this, changed);
        connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, changed);
    }
    const QStringList files = m_watcher->files();
    if (!files.isEmpty() && files.first() != file)
        m_watcher->removePaths(files);
    const QString folder = QFileInfo(file).absolutePath();
    const QStringList folders = m_watcher->directories();
    if (!folders.isEmpty() && folders.first() != folder)
        m_watcher->removePaths(folders);
    if (m_watcher->directories().isEmpty() && QFileInfo(folder).isDir())
        m_watcher->addPath(folder);
    if (m_watcher->files().isEmpty() && QFileInfo(file).isFile())
        m_watcher->addPath(file);
}

void TBrimConfig::PollTick()
{
    const bool again = ReloadIfNeeded();
    if (m_autoReload.load())
        ArmWatcher();
    if (!again)
        m_pollTimer.stop();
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
    if (!QFileInfo::exists(path)) {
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
    // A file that does not decode would come back as an empty image and then be overwritten.
    QString why;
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
    if (!m_needsOpen.load())
        return;
    std::lock_guard write(m_writeMutex);
    if (!m_needsOpen.load())
        return;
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
    if (!StampOf(fullName, read))
        read = FileStamp{};
    BrimIni::Image image = LoadImage(fullName, true);
    {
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
    return e && e->hasValue ? e : nullptr;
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
    return key.Clamp(ReadInteger(key.section, key.key, key.defaultValue));
}

QString TBrimConfig::Read(const SettingKey<QString> &key) const
{
    return ReadString(key.section, key.key, key.Default());
}

// ---- writes ---------------------------------------------------------------------------------------

void TBrimConfig::Modify(BrimIni::ChangeRun::Change change)
{
    bool reread = false;
    {
        std::lock_guard write(m_writeMutex);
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
        reread = std::exchange(m_reread, false);
    }
    if (reread)
        ReloadedByWrite();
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
    bool reread = false;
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
        reread = std::exchange(m_reread, false);
    }
    if (reread)
        ReloadedByWrite();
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
    bool reread = false;
    {
        std::lock_guard write(m_writeMutex);
        EnsureStorage();
        UpdateGuard updating(m_updateCount);
        FlushLocked();
        reread = std::exchange(m_reread, false);
    }
    if (reread)
        ReloadedByWrite();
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

QString TBrimConfig::ReadChangedFileLocked()
{
    const QString path = FullFileName();
    FileStamp onDisk;
    if (!StampOf(path, onDisk) || onDisk == m_knownFile)
        return {}; // ours, or gone: the write makes it anew
    // Kept by a write that did not go through, and not changed since: kept once.
    if (!m_unreadKept.isEmpty() && onDisk == m_unreadFile && QFileInfo(m_unreadKept).isFile())
        return m_unreadKept;
    try {
        BrimIni::Image image = LoadImage(path, false);
        m_pending.ApplyTo(image);
        {
            std::unique_lock lock(m_imageMutex);
            m_image = std::move(image);
        }
        m_knownFile = onDisk;
        m_fileAge = onDisk;
        m_reloadFailing = false;
        m_reread = true;
        ForgetUnreadFileLocked();
        return {};
    } catch (const EConfigFileError &) {
        // An outside edit that cannot be read is the user's, not what memory holds: it is kept
        // before the file is written anew, once. Not taken as known: only the write that replaces
        // it makes the file the store's own.
        QString kept = KeepUnreadFileLocked(path);
        m_unreadFile = onDisk;
        m_unreadKept = kept;
        return kept;
    }
}

void TBrimConfig::ForgetUnreadFileLocked() const
{
    m_unreadFile = FileStamp{};
    m_unreadKept.clear();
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

QString TBrimConfig::KeepUnreadFileLocked(const QString &path)
{
    const QString stem = path + QStringLiteral(".unread-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 1; n < 100; ++n) {
        const QString kept = n == 1 ? stem : stem + u'-' + QString::number(n);
        if (QFileInfo::exists(kept) || QFileInfo(kept).isSymLink())
            continue;
        // A second name for the same bytes: no room needed, and the write that follows replaces only
        // the settings file's name. A copy where the file system has no such names. Of the file a
        // link leads to: a second name for the link would show the new settings once written.
        const QString real = QFileInfo(path).canonicalFilePath();
        if (real.isEmpty())
            return {}; // gone, or a link that leads nowhere: nothing to keep
        std::error_code error;
        std::filesystem::create_hard_link(QFile::encodeName(real).toStdString(),
                                          QFile::encodeName(kept).toStdString(), error);
        if (!error || QFile::copy(real, kept))
            return kept;
        throw EConfigFileError(
            QStringLiteral("Settings file %1 not written: it was changed outside the program "
                           "and could not be read, and it cannot be kept as %2")
                .arg(path, kept)
                .toStdString());
    }
    throw EConfigFileError(
        QStringLiteral("Settings file %1 not written: no free name to keep the changed file under")
            .arg(path)
            .toStdString());
}

// ---- reload ---------------------------------------------------------------------------------------

void TBrimConfig::ReloadedByWrite()
{
    // Not inside the write: its caller goes on with what it took from the store before, and would
    // overwrite what a reload handler shows. Once for any number of writes before it runs.
    if (!m_reloadDue.exchange(true))
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_reloadDue = false;
                emit OnReload(this);
            },
            Qt::QueuedConnection);
}

std::size_t TBrimConfig::PendingChangeCount() const
{
    std::lock_guard write(m_writeMutex);
    return m_pending.Size();
}

bool TBrimConfig::ReloadNeeded() const
{
    if (!m_autoReload.load() || IsUpdating() || m_memoryOnly.load())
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
        // The file's values replace what memory held, also what a failed write left there.
        m_pending.Clear();
        m_fileAge = stamp;
        m_knownFile = stamp;
        m_reloadFailing = false;
        ForgetUnreadFileLocked();
    }
    emit OnReload(this);
}

bool TBrimConfig::ReloadIfNeeded()
{
    try {
        {
            // A write in progress on another thread: try again at the next tick.
            std::unique_lock write(m_writeMutex, std::try_to_lock);
            if (!write.owns_lock() || IsUpdating())
                return true;
            if (!ReloadNeeded())
                return false;
        }
        Reload();
        return false;
    } catch (const std::exception &e) {
        std::unique_lock write(m_writeMutex);
        if (!std::exchange(m_reloadFailing, true)) {
            write.unlock();
            LogException(QStringLiteral("TBrimConfig.ReloadIfNeeded"), e);
            LogMsg(
                LogLevel::Warn,
                QStringLiteral("%1. The settings in use stay; before they are next written, the changed file "
                               "is kept beside it.")
                    .arg(QString::fromUtf8(e.what())),
                true);
        }
    } catch (...) {
        std::lock_guard write(m_writeMutex);
        if (!std::exchange(m_reloadFailing, true))
            LogMsg(LogLevel::Error, QStringLiteral("TBrimConfig.ReloadIfNeeded: unknown exception"), false);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------

int ReadNameListTotal(const TBrimConfig &config, const QString &section)
{
    const QByteArray name = section.toUtf8();
    const SettingKey<int> key = Keys::NameList::Total(name.constData());
    const int stored = config.ReadInteger(section, key.key, key.defaultValue);
    const int total = key.Clamp(stored);
    if (total != stored) {
        static std::mutex mutex;
        static std::set<std::pair<QString, int>> logged;
        std::unique_lock lock(mutex);
        if (logged.insert({BrimIni::FoldName(section), stored}).second) {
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
    s_configFile.store(store);
}
