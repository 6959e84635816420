#include "failurecause.h"

#include "nmftperror.h"
#include "platform/log/networkpath.h"
#include "platform/log/supportlog.h"

namespace {
using Stage = FtpFailureFacts::Stage;

QString replyText(const FtpFailureFacts &f)
{
    QStringList lines;
    for (const QByteArray &line : f.connection.reply)
        lines << quotedDeviceText(line);
    return u"reply "_qs + lines.join(u' ');
}

QString command(const FtpFailureFacts &f)
{
    return f.connection.command.isEmpty()
            ? u"the connection"_qs
            : quotedDeviceText(f.connection.command).mid(1).chopped(1);
}

// Three significant digits: 10000 ms gives "10 s", 12345 ms gives "12.3 s".
QString seconds(const FtpFailureFacts &f)
{
    return QString::number(f.timeOutMs / 1000.0, 'g', 3) + u" s"_qs;
}

QString bytes(const FtpFailureFacts &f)
{
    return u"%1 of %2 bytes acknowledged"_qs.arg(f.acknowledged).arg(f.total);
}

const QString firewallNote = u" (a firewall on this PC is the usual cause)"_qs;

// Only the first 1xx to a command counts as the device getting on, so a device that repeats it
// times out all the same. A few repeats within a time-out are a device that says now and then it
// is still at work and then gives no final reply: that is "did not answer", with the network and
// the device's state to look at. A flood is thousands a second (one such device sent 11 million
// lines in 10 s): a fault of the device's FTP server, however sound the network. The repeats are
// counted over the whole command, an upload's included; at one a second, a device would need a
// quarter of an hour of one command to reach this. Only a time-out is named so: where a reply or
// a lost connection ended the command, that is the cause.
constexpr qint64 FloodRepeats = 1000;

bool flooded(const FtpFailureFacts &f)
{
    return f.connection.repeatedPreliminaries >= FloodRepeats;
}

QString repeats(const FtpFailureFacts &f)
{
    return u"%1 more after %2 to %3"_qs.arg(QString::number(f.connection.repeatedPreliminaries),
                                            replyText(f), command(f));
}

QString connectingCause(const FtpFailureFacts &f)
{
    const QString where = u"%1 port %2"_qs.arg(f.connection.host).arg(f.connection.port);
    if (f.timedOut)
        return u"the device did not answer: no connection to %1 within %2"_qs.arg(where,
                                                                                  seconds(f));
    if (f.connection.socketError == QAbstractSocket::ConnectionRefusedError)
        return u"the device refused: the connection to %1 was refused"_qs.arg(where);
    return u"the device could not be reached: the connection to %1 failed: %2"_qs.arg(
            where, f.connection.socketErrorText);
}

QString loginCause(const FtpFailureFacts &f)
{
    const bool greeting = f.connection.command.isEmpty();
    if (f.connection.replyCode >= 400)
        return u"the device refused: %1 to %2"_qs.arg(replyText(f), command(f));
    if (f.timedOut) {
        if (flooded(f))
            return u"the device kept sending preliminary replies: %1, but no final reply within "
                   u"%2"_qs.arg(repeats(f), seconds(f));
        return greeting ? u"the device did not answer: connected, but no greeting within %1"_qs.arg(
                       seconds(f))
                        : u"the device did not answer: no reply to %1 within %2"_qs.arg(command(f),
                                                                                        seconds(f));
    }
    if (f.errorCode == NmFtpError::ProtocolViolation)
        return greeting ? u"the device broke the protocol in its greeting: %1"_qs.arg(f.errorText)
                        : u"the device broke the protocol in its reply to %1: %2"_qs.arg(
                                command(f), f.errorText);
    if (f.connection.lost)
        return u"the device ended the connection before the login was complete: %1"_qs.arg(
                f.connection.socketErrorText);
    if (f.connection.replyCode)
        return u"the device's login reply was not understood: %1 to %2"_qs.arg(replyText(f),
                                                                               command(f));
    return u"the login failed"_qs;
}

QString negativeReplyCause(const FtpFailureFacts &f)
{
    if (f.connection.replyCode == 425 || (f.connection.replyCode == 426 && !f.dataConnection))
        return u"no data connection from the device: %1 to %2%3"_qs.arg(replyText(f), command(f),
                                                                        firewallNote);
    if (f.connection.replyCode == 426)
        return u"the device ended the data connection early: %1, %2"_qs.arg(replyText(f), bytes(f));
    return u"the device refused: %1 to %2"_qs.arg(replyText(f), command(f));
}

QString uploadTimeOutCause(const FtpFailureFacts &f)
{
    if (flooded(f))
        return u"the device kept sending preliminary replies: %1, but nothing acknowledged and no "
               u"final reply for %2, %3"_qs.arg(repeats(f), seconds(f), bytes(f));
    if (f.connection.command.startsWith("STOR ") && !f.dataConnection)
        return f.connection.preliminarySeen
                ? u"no data connection from the device within %1 after %2%3"_qs.arg(
                        seconds(f), QString::number(f.connection.replyCode), firewallNote)
                : u"no data connection from the device and no reply to %1 within %2%3"_qs.arg(
                        command(f), seconds(f), firewallNote);
    if (f.dataConnection)
        return u"the device did not answer: nothing acknowledged and no reply for %1, %2"_qs.arg(
                seconds(f), bytes(f));
    return u"the device did not answer: no reply to %1 within %2"_qs.arg(command(f), seconds(f));
}

QString uploadCause(const FtpFailureFacts &f)
{
    switch (f.errorCode) {
    case 0:
        return negativeReplyCause(f);
    case NmFtpError::TimedOut:
        return uploadTimeOutCause(f);
    case NmFtpError::ConnectionLost:
        if (f.connection.lost)
            return u"the device ended the control connection during the upload (%1), %2"_qs.arg(
                    f.connection.socketErrorText, bytes(f));
        return u"the device ended the data connection early: %1%2"_qs.arg(
                bytes(f), f.connection.replyCode ? u", last "_qs + replyText(f) : QString());
    case NmFtpError::ProtocolViolation:
        return u"the device broke the protocol: %1"_qs.arg(quotedDeviceText(f.errorText.toUtf8()));
    case NmFtpError::LocalFile:
        return u"the file, not the device: %1"_qs.arg(f.errorText);
    default:
        return u"the upload failed on this PC: %1"_qs.arg(f.errorText);
    }
}

// The FTP client's part of the line: empty where nothing failed.
QString ftpCause(const FtpFailureFacts &f)
{
    switch (f.stage) {
    case Stage::None:
        return QString();
    case Stage::Connecting:
        return connectingCause(f);
    case Stage::Login:
        return loginCause(f);
    case Stage::Upload:
        break;
    }
    return uploadCause(f);
}
} // namespace

QString ftpFailureCause(const FtpFailureFacts &f)
{
    const QString ftp = ftpCause(f);
    if (!f.noDeviceNetwork)
        return ftp;
    const QString network =
            u"no interface in the device's network: "_qs + noDeviceNetworkText(f.deviceAddress);
    return ftp.isEmpty() ? network : network + u"; "_qs + ftp;
}
