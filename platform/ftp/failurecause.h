#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QString>

// What the client saw of one control connection and of the command on it, as it happens. It lives
// with the connection; a failure keeps a copy.
struct FtpConnectionFacts
{
    QString host;
    quint16 port = 21;
    bool lost = false; // the device ended or reset the connection
    QAbstractSocket::SocketError socketError = QAbstractSocket::UnknownSocketError;
    QString socketErrorText;
    QByteArray command; // the last command sent, its password left out
    int replyCode = 0; // the device's last reply to it, 0 where none came
    QList<QByteArray> reply;
    bool preliminarySeen = false; // a 1xx to the last command
    qint64 repeatedPreliminaries = 0; // 1xx replies to the last command after its first
};

// What was seen of a failed connection or upload: the connection's facts as they were at the end,
// the dialogue's own, and what the window knows of the PC. Plain facts, from which ftpFailureCause()
// makes the line.
struct FtpFailureFacts
{
    enum class Stage { None, Connecting, Login, Upload }; // None: no failure was seen
    Stage stage = Stage::None;
    FtpConnectionFacts connection;
    int timeOutMs = 0;
    bool timedOut = false;
    bool dataConnection = false; // the device's data connection had arrived
    qint64 acknowledged = 0;
    qint64 total = 0;
    int errorCode = 0; // NmFtpError, 0 for a negative reply
    QString errorText;
    // The window's: at the last Start, no interface of the PC that is up had an address in a
    // network holding deviceAddress.
    bool noDeviceNetwork = false;
    QString deviceAddress;
};

// The one line for support, beginning with what was observed: "no interface in the device's
// network" (followed by the FTP client's cause, where there is one), "the device refused", "the
// device did not answer", "the device kept sending preliminary replies", "no data connection from
// the device", "the device ended the data connection early", or another observation. Empty where
// nothing failed and the window knows nothing to add.
QString ftpFailureCause(const FtpFailureFacts &facts);
