#include "Foundation/uAtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QLatin1StringView kMarker(".zav-unfinished-");
constexpr qsizetype kRandomChars = 6;

QString randomChars()
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString s;
    for (qsizetype i = 0; i < kRandomChars; ++i)
        s += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(int(sizeof kAlphabet - 1))]);
    return s;
}

QString systemError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

std::function<void(const QString &)> s_writeSeam;

// The target's name in an unfinished write's name, or an empty text.
QString unfinishedTarget(const QString &fileName)
{
    const qsizetype length = fileName.size() - 1 - kMarker.size() - kRandomChars;
    if (length <= 0)
        return {};
    const QString target = fileName.mid(1, length);
    return IsUnfinishedWrite(fileName, target) ? target : QString();
}

} // namespace

bool IsUnfinishedWriteOfAnyFile(const QString &fileName)
{
    return !unfinishedTarget(fileName).isEmpty();
}

bool IsUnfinishedNumberedFolder(const QString &fileName)
{
    const QString target = unfinishedTarget(fileName);
    return !target.isEmpty() &&
           std::all_of(target.begin(), target.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

QString AtomicWriteTarget(const QString &path)
{
    const QFileInfo asked(path);
    if (!asked.isSymLink())
        return path;
    const QString resolved = asked.canonicalFilePath();
    return resolved.isEmpty() ? asked.symLinkTarget() : resolved;
}

QString MakeUnfinishedFolder(const QString &path, QString *why)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath() + QStringLiteral("/.") + info.fileName() + kMarker;
    // mkdir fails on any name already there: the folder is new, nothing of anybody's is reused.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString candidate = folder + randomChars();
        const QByteArray name = QFile::encodeName(candidate);
        if (::mkdir(name.constData(), 0777) == 0)
            return candidate;
        if (errno != EEXIST)
            break;
    }
    if (why)
        *why = systemError(errno);
    return {};
}

void SetAtomicWriteSeam(std::function<void(const QString &target)> seam)
{
    s_writeSeam = std::move(seam);
}

bool IsUnfinishedWrite(const QString &fileName, const QString &targetName)
{
    const qsizetype head = 1 + targetName.size() + kMarker.size();
    if (targetName.isEmpty() || fileName.size() != head + kRandomChars || !fileName.startsWith(u'.') ||
        QStringView(fileName).sliced(1, targetName.size()) != targetName ||
        QStringView(fileName).sliced(1 + targetName.size(), kMarker.size()) != kMarker)
        return false;
    for (const QChar c : QStringView(fileName).sliced(head)) {
        const char16_t u = c.unicode();
        if (!(u >= u'a' && u <= u'z') && !(u >= u'A' && u <= u'Z') && !(u >= u'0' && u <= u'9'))
            return false;
    }
    return true;
}

QString WriteFileAtomically(const QString &path, const QByteArray &bytes,
                            std::optional<QFileDevice::Permissions> mode)
{
    // A link stays a link: the file it points to is the one replaced.
    const QString target = AtomicWriteTarget(path);
    const QFileInfo info(target);
    const QString folder = info.absolutePath();

    // Exclusive: the name is new, so no other file is ever written through it.
    QFile file;
    for (int attempt = 0;; ++attempt) {
        file.setFileName(folder + QStringLiteral("/.") + info.fileName() + kMarker + randomChars());
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            break;
        if (!file.exists() || attempt >= 16)
            return file.errorString();
    }
    const auto fail = [&](const QString &reason) {
        file.close();
        file.remove();
        return reason;
    };
    if (mode) {
        if (!file.setPermissions(*mode))
            return fail(file.errorString());
    } else if (info.exists() && !file.setPermissions(info.permissions())) {
        return fail(file.errorString());
    }

    // Unbuffered, and written in a loop: a short write carries no reason; the write after it fails
    // with the system's error text (a full disk, the file-size limit).
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const qint64 n = file.write(data, left);
        if (n <= 0)
            return fail(file.errorString());
        data += n;
        left -= n;
    }
    // On disk before the rename, so a power cut leaves the old file or the whole new one.
    if (::fsync(file.handle()) != 0)
        return fail(systemError(errno));
    file.close();
    if (s_writeSeam)
        s_writeSeam(target);
    if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(target).constData()) !=
        0) {
        const QString reason = systemError(errno);
        file.remove();
        return reason;
    }
    return {};
}
