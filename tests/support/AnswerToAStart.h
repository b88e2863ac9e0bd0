#pragma once

#include "support/ProcessUntil.h"

#include <QByteArray>
#include <QLocalSocket>
#include <QString>

// What the running copy behind the local socket `name` answers a start that asks it to come to the
// front ("activate\n"): its reply line ("ending\n" while it ends), or why there is none.
inline QByteArray AnswerToAStart(const QString &name, int connectLimitMs)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(connectLimitMs))
        return "not reached: " + socket.errorString().toUtf8();
    socket.write("activate\n");
    if (!ProcessUntil([&] {
            socket.waitForReadyRead(10);
            return socket.canReadLine() || socket.state() != QLocalSocket::ConnectedState;
        }))
        return "no answer";
    return socket.readLine();
}
