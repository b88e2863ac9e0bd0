#include "Foundation/uBrimIni.h"

#include "Foundation/uBrimIniInternal.h"

#include <QStringDecoder>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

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
    // does not spoil the rest. Stateless: a sequence cut off at the end is no UTF-8; a decoder
    // waiting for more bytes would drop it silently.
    {
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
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
