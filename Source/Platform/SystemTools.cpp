/*
 * Checks for xdg-open on the executable search path and for any system CA certificate that Qt's
 * TLS reports, answering an empty string when present and a sentence when not.
 */
#include "Platform/SystemTools.h"

#include <QSslConfiguration>
#include <QStandardPaths>

QString MissingUrlOpener()
{
    if (!QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        return {};
    return QStringLiteral("xdg-open, which opens it, is not installed (it comes with the package xdg-utils)");
}

QString MissingCaStore()
{
    if (!QSslConfiguration::systemCaCertificates().isEmpty())
        return {};
    return QStringLiteral("no certificate authorities are installed, so no server can be verified (they come "
                          "with the package ca-certificates)");
}
