#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

// The journal of a numbered-folder Delete (TNumberedFolders): which folder goes, the names the
// section holds afterwards, the moves that close the gap and how far they came. The file lies in a
// folder the user may edit, so reading refuses anything a Delete of this section could not have
// written, and every number it accepts is a folder number below Keys::NameList::MaxEntries.
struct TRenumberJournal
{
    QString section;
    int deleted = -1;
    QStringList names;
    QList<std::pair<int, int>> moves; // from, to
    int moved = 0;                    // moves done
    bool moving = false;              // the folder is deleted; moves and names are left

    QByteArray ToJson() const;
    // Answers why the text is no journal of this section, or an empty text.
    QString FromJson(const QByteArray &bytes, const QString &expectedSection);

    bool operator==(const TRenumberJournal &) const = default;
};
