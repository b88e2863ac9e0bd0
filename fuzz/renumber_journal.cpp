// The journal of a numbered-folder Delete (profiles/base/.zavui-renumber.json and the like), left in
// a folder the user may edit. Every number it accepts names a folder of the store; what it accepts
// is written again as a Delete rewrites it after each step, and reads back as itself.
// Owns: Source/Devices/uRenumberJournal.cpp
#include "Devices/uRenumberJournal.h"
#include "Foundation/uSettingKeys.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

bool Folder(int n)
{
    return n >= 0 && n < Keys::NameList::MaxEntries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    // The store does not read a larger journal.
    if (size > 1024 * 1024)
        return -1;
    static const QString section = QString::fromLatin1(Keys::NameList::UserProfiles);

    TRenumberJournal journal;
    QString why;
    FuzzNeverThrows([&] { why = journal.FromJson(FuzzBytes(data, size), section); });
    if (!why.isEmpty())
        return 0;
    FUZZ_CHECK(journal.section.compare(section, Qt::CaseInsensitive) == 0);
    FUZZ_CHECK(Folder(journal.deleted));
    FUZZ_CHECK(journal.names.size() <= Keys::NameList::MaxEntries);
    FUZZ_CHECK(journal.moved >= 0 && journal.moved <= journal.moves.size());
    // A Delete moves each folder above the deleted one down by one, the lowest first.
    int above = journal.deleted;
    for (const auto &[from, to] : journal.moves) {
        FUZZ_CHECK(Folder(from) && Folder(to));
        FUZZ_CHECK(from > above && to == from - 1);
        above = from;
    }

    const QByteArray written = journal.ToJson();
    TRenumberJournal again;
    FUZZ_CHECK(again.FromJson(written, section).isEmpty());
    FUZZ_CHECK(again == journal);
    FUZZ_CHECK(again.ToJson() == written);
    return 0;
}
