#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QString>

// What the client saw of a failed connection or upload, gathered as it happens, and the one line
// for support that names the cause from it.
struct FtpFailureFacts
{
    enum class Stage { Connecting, Login, Upload };
    Stage stage = Stage::Connecting;
    QString host;
    quint16 port = 21;
    int timeOutMs = 0;
    bool timedOut = false;
    bool controlLost = false;
    QAbstractSocket::SocketError socketError = QAbstractSocket::UnknownSocketError;
    QString socketErrorText;
    QByteArray command; // the last command sent, its password left out
    int replyCode = 0; // the device's last reply to it, 0 where none came
    QList<QByteArray> reply;
    bool preliminarySeen = false; // a 1xx to the last command
    bool dataConnection = false; // the device's data connection had arrived
    qint64 acknowledged = 0;
    qint64 total = 0;
    int errorCode = 0; // NmFtpError, 0 for a negative reply
    QString errorText;
};

// One line, beginning with what was observed: "no interface in the device's network" is the
// caller's to tell; here "the device refused", "the device did not answer", "no data connection
// from the device", "the device ended the data connection early", or another observation.
QString ftpFailureCause(const FtpFailureFacts &facts);
