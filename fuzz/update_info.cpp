// The update information file (version.txt), fetched over the network: its keys, the download
// queue, and each entry's local path, which must be refused, never expanded, when it would land
// outside the program's folder.
#include "Services/auAutoUpgrader.h"
#include "Services/auHTTP.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QDate>
#include <QDir>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace {

const QDate Today(2026, 12, 15);

// A value runs up to the first character below 32.
bool OneLine(const QString &value)
{
    for (const QChar c : value)
        if (c.unicode() < 32)
            return false;
    return true;
}

void CheckEntryPath(const QString &entry, const QString &root)
{
    QString target;
    if (FuzzRefusesOnlyWith<std::invalid_argument>(
            [&] { target = UpdateInfo::ExpandEntryPath(entry, root); }))
        return;
    if (target.isEmpty())
        return;
    // Inside the folder, by the path's own segments: no "." or ".." is left to resolve.
    FUZZ_CHECK(target.startsWith(root + u'/'));
    FUZZ_CHECK(target.size() > root.size() + 1);
    FUZZ_CHECK(QDir::cleanPath(target) == target);
    for (const QString &segment : target.mid(root.size() + 1).split(u'/'))
        FUZZ_CHECK(!segment.isEmpty() && segment != QLatin1String(".") && segment != QLatin1String(".."));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    // The client stops a larger body.
    if (qint64(size) > TauCustomHTTP::MaxListBytes)
        return -1;
    static const QString root =
        QDir::cleanPath(QString::fromStdString(FuzzWorkDir()) + QStringLiteral("app"));
    const QString text = QString::fromUtf8(FuzzBytes(data, size));

    FuzzNeverThrows([&] {
        for (const char *key : {"#version", "#date", "#method", "#url", "#url1"})
            FUZZ_CHECK(OneLine(UpdateInfo::GetInfoValue(text, QString::fromLatin1(key))));
        const QString message = UpdateInfo::GetInfoValue(text, QStringLiteral("#message"));
        FUZZ_CHECK(!message.contains(u'}'));
        (void)UpdateInfo::Method(text);

        // As IsNewerUpdate compares: an order, whatever the texts.
        const QString version = UpdateInfo::GetInfoValue(text, QStringLiteral("#version")).trimmed();
        for (const char *mine : {"4.2.1.9", "1.0", ""}) {
            const QString own = QString::fromLatin1(mine);
            const int c = UpdateInfo::CompareVersions(version, own);
            FUZZ_CHECK(c >= -1 && c <= 1);
            FUZZ_CHECK(UpdateInfo::CompareVersions(own, version) == -c);
        }
        FUZZ_CHECK(UpdateInfo::CompareVersions(version, version) == 0);
        FUZZ_CHECK(UpdateInfo::ParseInfoDate(UpdateInfo::GetInfoValue(text, QStringLiteral("#date")), Today)
                       .isValid());

        const QStringList queue = UpdateInfo::DownloadQueue(text);
        FUZZ_CHECK(queue.size() <= text.size());
        for (const QString &entry : queue) {
            FUZZ_CHECK(!entry.isEmpty() && OneLine(entry));
            (void)UpdateInfo::EntryAddress(entry);
            CheckEntryPath(entry, root);
        }
    });
    return 0;
}
