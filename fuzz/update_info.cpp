// The update information file (version.txt), fetched over the network: its keys, the download
// queue, and each entry's local path, which must be refused, never expanded, when it would land
// outside the program's folder.
// Owns: Source/Services/auAutoUpgrader.cpp UpdateInfo::GetInfoValue UpdateInfo::DownloadQueue UpdateInfo::Method UpdateInfo::CompareVersions UpdateInfo::ParseInfoDate UpdateInfo::EntryAddress UpdateInfo::ExpandEntryPath versionTokens compareTokens isInteger
#include "Services/auAutoUpgrader.h"
#include "Services/auHTTP.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QDate>
#include <QDir>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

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

// The order of versions, written out here as a key whose bytes sort as the versions do: each of the
// first four dot-separated parts (missing ones "0") ends in 0x00, below anything a part holds. A
// part that is a whole integer (a sign, digits) is one number; any other part is its runs of digits
// (numbers) and its other characters, one by one. A number is 0x01, then 0x00 when negative (its
// length and digits inverted, so the longer and greater is lower) or 0x01, then its length in four
// bytes and its digits without leading zeros; a character is 0x02 and its UTF-16 code in two bytes.
std::string VersionKey(const QString &version)
{
    QStringList parts = version.split(u'.');
    parts = parts.mid(0, 4);
    while (parts.size() < 4)
        parts << QStringLiteral("0");
    std::string key;
    const auto number = [&key](bool negative, QString digits) {
        while (digits.startsWith(u'0'))
            digits.remove(0, 1);
        negative = negative && !digits.isEmpty();
        const auto flip = [negative](unsigned value) { return char(negative ? 0xFF - value : value); };
        key += '\x01';
        key += negative ? '\x00' : '\x01';
        for (int shift = 24; shift >= 0; shift -= 8)
            key += flip((unsigned(digits.size()) >> shift) & 0xFF);
        for (const QChar d : digits)
            key += flip(unsigned(d.unicode()));
    };
    for (const QString &part : parts) {
        qsizetype from = part.startsWith(u'+') || part.startsWith(u'-') ? 1 : 0;
        bool integer = from < part.size();
        for (qsizetype i = from; i < part.size(); ++i)
            integer = integer && part[i] >= u'0' && part[i] <= u'9';
        if (integer) {
            number(part.startsWith(u'-'), part.mid(from));
        } else {
            for (qsizetype i = 0; i < part.size();) {
                qsizetype end = i;
                while (end < part.size() && part[end] >= u'0' && part[end] <= u'9')
                    ++end;
                if (end > i) {
                    number(false, part.mid(i, end - i));
                    i = end;
                } else {
                    key += '\x02';
                    key += char(part[i].unicode() >> 8);
                    key += char(part[i].unicode() & 0xFF);
                    ++i;
                }
            }
        }
        key += '\x00';
    }
    return key;
}

int ReferenceOrder(const QString &a, const QString &b)
{
    const std::string x = VersionKey(a), y = VersionKey(b);
    // Bytes compared unsigned, as the key was written.
    const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    if (c != 0)
        return c < 0 ? -1 : 1;
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

// The order of three versions: each pair as the reference orders it, so it is total, antisymmetric
// and transitive as the reference is; checked as such too, in case the reference itself slips.
void CheckVersionOrder(const QString &a, const QString &b, const QString &c)
{
    const QString v[3] = {a, b, c};
    int order[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            order[i][j] = UpdateInfo::CompareVersions(v[i], v[j]);
            FUZZ_CHECK(order[i][j] == ReferenceOrder(v[i], v[j]));
        }
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK(order[i][i] == 0);
        for (int j = 0; j < 3; ++j) {
            FUZZ_CHECK(order[i][j] == -order[j][i]);
            for (int k = 0; k < 3; ++k)
                if (order[i][j] <= 0 && order[j][k] <= 0)
                    FUZZ_CHECK(order[i][k] <= 0 && (order[i][k] < 0 || (order[i][j] == 0 && order[j][k] == 0)));
        }
    }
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

        // As IsNewerUpdate compares: an order, whatever the texts. The other two versions are the
        // file's first two lines that are no key.
        const QString version = UpdateInfo::GetInfoValue(text, QStringLiteral("#version")).trimmed();
        QStringList others;
        for (const QString &line : text.split(u'\n'))
            if (others.size() < 2 && !line.startsWith(u'#'))
                others << line;
        while (others.size() < 2)
            others << QStringLiteral("4.2.1.9");
        CheckVersionOrder(version, others[0], others[1]);
        CheckVersionOrder(version, QStringLiteral("1.0"), QString());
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
