// An outside edit of the settings file met by the store's own write: the program changed keys in a
// batch while another program (an editor, a second copy) rewrote the file. The write reads that
// edit first and makes the program's changes again on it. Checked against a rule stated here on its
// own: every line of the edit that the program did not change is kept as read and where it stood;
// a key the program wrote last holds its value; one it deleted last, or whose section it erased
// last, is gone; nothing else appears. An edit the store cannot read is kept beside the file, and
// the rule then holds against what the store held.
//
// Input: byte 0, the number of the program's changes (modulo 16); two bytes each: bits 0-1 of the
// first the kind (write, delete key, erase section, write), bits 2-4 the section; bits 0-2 of the
// second the key, bits 3-7 the value, each from a small list below (names in other cases too).
// The rest is the edited file.
// Owns: Source/Foundation/uBrimIni.cpp BrimIni::ChangeRun::Add BrimIni::ChangeRun::ApplyTo BrimIni::ChangeRun::Change::Apply
// Owns: Source/Foundation/uBrimConfigFileOutsideEdits.cpp TBrimConfig::ReadChangedFileLocked TBrimConfig::KeepUnreadFileLocked TBrimConfig::ForgetUnreadFileLocked TBrimConfig::Reload
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimIni.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char *const Sections[] = {"General",      "general", "Packets", "PACKETS",
                                "UserProfiles", "Plugins", "New",     "Window"};
const char *const Keys_[] = {"Check4Updates", "check4updates", "QueueDelayMs", "Total",
                             "Name0",         "NAME0",         "Store",        "X"};
const char *const Values[] = {"1", "0", "300", "", "User 1", "$FF", "a=b", "  blanks  ", "\"quoted\"", "[x]"};

const QByteArray Initial =
    "[General]\r\nCheck4Updates=1\r\n\r\n[Packets]\r\nQueueDelayMs=300\r\nName0=x\r\n\r\n";

enum class Kind { Write, Delete, Erase };
struct Op
{
    Kind kind;
    QString section, key, value;
};

bool Same(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The last change of the run that decides key (section, key): a write, a delete of the key or an
// erasure of its section; null when none did.
const Op *LastTouching(const std::vector<Op> &ops, const QString &section, const QString &key)
{
    const Op *last = nullptr;
    for (const Op &op : ops)
        if (Same(op.section, section) && (op.kind == Kind::Erase || Same(op.key, key)))
            last = &op;
    return last;
}

bool Erased(const std::vector<Op> &ops, const QString &section)
{
    for (const Op &op : ops)
        if (op.kind == Kind::Erase && Same(op.section, section))
            return true;
    return false;
}

bool Touched(const std::vector<Op> &ops, const QString &section, const QString &key)
{
    for (const Op &op : ops)
        if (op.kind != Kind::Erase && Same(op.section, section) && Same(op.key, key))
            return true;
    return false;
}

// Whether the run leaves a section the edit did not hold (or erased): a write after its last erasure.
bool WrittenAfterErasure(const std::vector<Op> &ops, const QString &section)
{
    bool written = false;
    for (const Op &op : ops) {
        if (!Same(op.section, section))
            continue;
        if (op.kind == Kind::Erase)
            written = false;
        else if (op.kind == Kind::Write)
            written = true;
    }
    return written;
}

std::vector<BrimIni::Entry> Untouched(const BrimIni::Section &section, const std::vector<Op> &ops)
{
    std::vector<BrimIni::Entry> kept;
    for (const BrimIni::Entry &e : section.Entries())
        if (!Touched(ops, section.name, e.name))
            kept.push_back(e);
    return kept;
}

void CheckMerge(const BrimIni::Image &read, const std::vector<Op> &ops, const BrimIni::Image &merged)
{
    // The edit's lines the run did not change: kept, in their order, in every section not erased.
    for (const BrimIni::Section &section : read.Sections()) {
        if (Erased(ops, section.name))
            continue;
        const BrimIni::Section *now = merged.Find(section.name);
        FUZZ_CHECK(now);
        FUZZ_CHECK(now->name == section.name);
        FUZZ_CHECK(Untouched(*now, ops) == Untouched(section, ops));
    }
    // Nothing else stays: every section is the edit's (not erased) or one the run wrote.
    for (const BrimIni::Section &section : merged.Sections()) {
        const BrimIni::Section *before = read.Find(section.name);
        FUZZ_CHECK((before && !Erased(ops, section.name)) || WrittenAfterErasure(ops, section.name));
        for (const BrimIni::Entry &e : section.Entries()) {
            if (Touched(ops, section.name, e.name))
                continue;
            FUZZ_CHECK(before && !Erased(ops, section.name));
        }
    }
    // The run's own keys: as its last change of each left them.
    for (const Op &op : ops) {
        if (op.kind == Kind::Erase)
            continue;
        const Op *last = LastTouching(ops, op.section, op.key);
        const BrimIni::Section *section = merged.Find(op.section);
        const BrimIni::Entry *entry = section ? section->Find(op.key) : nullptr;
        if (last->kind == Kind::Write) {
            FUZZ_CHECK(entry && entry->hasValue && entry->value == last->value);
        } else {
            FUZZ_CHECK(!entry);
        }
    }
}

void Replace(const QString &path, const QByteArray &bytes)
{
    const QString fresh = path + QStringLiteral(".edit");
    QFile file(fresh);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        FuzzFail("cannot write " + fresh.toStdString());
    file.close();
    // A new file under the name, as an editor saves: the store sees another file there.
    if (std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) != 0)
        FuzzFail("cannot rename " + fresh.toStdString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    if (size < 1 || qint64(size) > 64 * 1024)
        return -1;
    static const QString dir = QString::fromStdString(FuzzWorkDir()) + QStringLiteral("edit/");
    static const QString path = dir + QStringLiteral("ZAVConfig.ini");
    static std::unique_ptr<TBrimConfig> store = [] {
        QDir().mkpath(dir);
        auto s = std::make_unique<TBrimConfig>();
        s->SetPath(path);
        return s;
    }();
    Replace(path, Initial);
    store->Reload();
    const BrimIni::Image initial = TBrimConfig::ImageOfFile(Initial, path);

    std::vector<Op> ops;
    const std::size_t count = data[0] % 16;
    std::size_t at = 1;
    for (std::size_t i = 0; i < count && at + 2 <= size; ++i, at += 2) {
        const int kind = data[at] & 3;
        const QString section = QString::fromLatin1(Sections[(data[at] >> 2) & 7]);
        const QString key = QString::fromLatin1(Keys_[data[at + 1] & 7]);
        const QString value = QString::fromLatin1(Values[(data[at + 1] >> 3) % std::size(Values)]);
        ops.push_back({kind == 1   ? Kind::Delete
                       : kind == 2 ? Kind::Erase
                                   : Kind::Write,
                       section, key, value});
    }
    const QByteArray edit = FuzzBytes(data + at, size - at);

    BrimIni::Image read;
    const bool readable =
        !FuzzRefusesOnlyWith<EConfigFileError>([&] { read = TBrimConfig::ImageOfFile(edit, path); });
    {
        TBrimConfig::Batch batch(*store);
        for (const Op &op : ops) {
            if (op.kind == Kind::Write)
                store->WriteString(op.section, op.key, op.value);
            else if (op.kind == Kind::Delete)
                store->DeleteKey(op.section, op.key);
            else
                store->EraseSection(op.section);
        }
        Replace(path, edit);
        FuzzNeverThrows([&] { batch.Commit(); });
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        FuzzFail("the settings file is gone");
    const QByteArray written = file.readAll();
    BrimIni::Image merged;
    // With nothing to write the store leaves the edit as it is, else it writes what it can read.
    FuzzNeverThrows(
        [&] { merged = ops.empty() && !readable ? initial : TBrimConfig::ImageOfFile(written, path); });
    CheckMerge(readable ? read : initial, ops, merged);

    // An edit the store could not read was kept beside the file, as it was.
    const QStringList kept = QDir(dir).entryList({QStringLiteral("ZAVConfig.ini.unread-*")}, QDir::Files);
    FUZZ_CHECK(kept.size() == (readable || ops.empty() ? 0 : 1));
    for (const QString &name : kept) {
        QFile keptFile(dir + name);
        FUZZ_CHECK(keptFile.open(QIODevice::ReadOnly) && keptFile.readAll() == edit);
        keptFile.remove();
    }
    return 0;
}
