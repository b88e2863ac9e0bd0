/*
 * Writes a renumber journal as indented JSON and reads it back with checks. ToJson stores moving
 * as the "phase" text "move" or "delete". FromJson fills the fields in the order they are checked
 * and returns the first reason it refuses, or an empty text. It appends to names and moves without
 * clearing them, so it expects a fresh journal.
 */
#include "Devices/uRenumberJournal.h"

#include "Foundation/uSettingKeys.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QByteArray TRenumberJournal::ToJson() const
{
    QJsonArray names_;
    for (const QString &name : names)
        names_.append(name);
    QJsonArray moves_;
    for (const auto &[from, to] : moves)
        moves_.append(QJsonArray{from, to});
    const QJsonObject o{{"section", section}, {"delete", deleted}, {"names", names_},
                        {"moves", moves_},    {"moved", moved},    {"phase", moving ? "move" : "delete"}};
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

QString TRenumberJournal::FromJson(const QByteArray &bytes, const QString &expectedSection)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (!doc.isObject())
        return error.errorString();
    const QJsonObject o = doc.object();
    section = o.value("section").toString();
    // The section must match the expected one, ignoring case.
    if (section.compare(expectedSection, Qt::CaseInsensitive) != 0)
        return QStringLiteral("it names section \"%1\"").arg(section);
    // A missing or non-numeric "delete" reads as -1 and is refused below.
    deleted = o.value("delete").toInt(-1);
    const QString phase = o.value("phase").toString();
    moving = phase == QLatin1String("move");
    if (deleted < 0 || deleted >= Keys::NameList::MaxEntries || (!moving && phase != QLatin1String("delete")))
        return QStringLiteral("no folder or step");
    for (const QJsonValue &name : o.value("names").toArray()) {
        if (!name.isString())
            return QStringLiteral("a name is no text");
        names << name.toString();
    }
    // A Delete moves each folder above the deleted one down by one, from the lowest up. Any other
    // move could take a folder over a number the names give another entry, or out of the list.
    int after = deleted;
    for (const QJsonValue &move : o.value("moves").toArray()) {
        const QJsonArray pair = move.toArray();
        // An element missing from a short pair reads as -1; the size check also refuses pairs with
        // extra items.
        const int from = pair.at(0).toInt(-1), to = pair.at(1).toInt(-1);
        if (pair.size() != 2 || from < 0 || to < 0 || from >= Keys::NameList::MaxEntries ||
            to >= Keys::NameList::MaxEntries)
            return QStringLiteral("a move is damaged");
        // Example: with deleted 2, the moves [3,2] then [4,3] pass. A repeated [3,2] fails because
        // 3 is not above after. [4,2] fails because it skips a number.
        if (from <= after || to != from - 1)
            return QStringLiteral("a move is not one a delete makes");
        after = from;
        moves << std::pair{from, to};
    }
    // moved may equal moves.size(), which means every move is done.
    moved = o.value("moved").toInt(-1);
    if (moved < 0 || moved > moves.size() || names.size() > Keys::NameList::MaxEntries)
        return QStringLiteral("the progress is damaged");
    return {};
}
