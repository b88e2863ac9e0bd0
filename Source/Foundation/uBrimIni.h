#pragma once

#include <QAnyStringView>
#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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
