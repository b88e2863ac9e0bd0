#include "Foundation/uConsts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <mutex>

namespace {

std::mutex s_mutex;
QString s_appDir;

QString withSlash(QString dir)
{
    dir = QDir::cleanPath(dir);
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

QString decideAppDir()
{
    const QString exeDir = QCoreApplication::applicationDirPath();
    if (!exeDir.isEmpty() && QFileInfo(exeDir).isWritable())
        return withSlash(exeDir);
    QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(data);
    return withSlash(data);
}

} // namespace

QString AppDir()
{
    std::lock_guard lock(s_mutex);
    if (s_appDir.isEmpty())
        s_appDir = decideAppDir();
    return s_appDir;
}

void SetAppDir(const QString &dir)
{
    std::lock_guard lock(s_mutex);
    s_appDir = withSlash(dir);
}

QString SettingsFilePath()
{
    QString base = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (base.isEmpty())
        base = QStringLiteral("ZAVConfig");
    return AppDir() + base + QStringLiteral(".ini");
}

QString PluginsDir()
{
    return AppDir() + QStringLiteral("plugins/");
}

QString ApplicationTitle()
{
    return QStringLiteral("ZAV UI");
}

QString BannerText()
{
    return QStringLiteral("<Title1>Zav Simulation Configuration UI\r\n"
                          "<Title3>Zav Simulation\r\n"
                          "(c) 2020-2023");
}
