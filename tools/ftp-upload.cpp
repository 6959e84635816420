// Uploads one file with the FTP client component the way the wizard does: a file that is not the
// device's firmware (it lacks the magic) is refused before anything is sent; then connect, and
// Upload from inside the connect event, with the magic checked again on the bytes sent. Prints every
// event on a line of its own and the outcome last.
#include "device/deviceprofile.h"
#include "firmware/firmwarefile.h"
#include "platform/ftp/nmftp.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

// Control runs from argument checks through a local look at the file to the event loop. The
// handlers are connected before Connect starts the session, and the loop runs until one of them
// calls finish, which prints the outcome and sets the exit code. The code is 0 after success, 1
// for a refused file or a failed transfer, and 2 for unusable arguments.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Uploads LOCAL to HOST as REMOTE by FTP (active mode, anonymous)."));
    parser.addHelpOption();
    // Defaults become strings so that an omitted option goes through the same parsing and range
    // check as a typed one.
    const QString defaultPort = QString::number(Kalvora.port);
    const QString defaultTimeout = QString::number(Kalvora.clientTimeOutMs);
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Control port (%1).").arg(defaultPort),
                                        QStringLiteral("N"), defaultPort);
    const QCommandLineOption timeoutOption(
            QStringLiteral("timeout"),
            QStringLiteral("Milliseconds without progress that end the upload (%1).")
                    .arg(defaultTimeout),
            QStringLiteral("MS"), defaultTimeout);
    parser.addOption(portOption);
    parser.addOption(timeoutOption);
    parser.addPositionalArgument(QStringLiteral("HOST"), QStringLiteral("Server address."));
    parser.addPositionalArgument(QStringLiteral("LOCAL"), QStringLiteral("File to upload."));
    parser.addPositionalArgument(QStringLiteral("REMOTE"), QStringLiteral("Name on the server."));
    // For --help or an unknown option, process ends the program itself, so the code below never
    // sees those cases.
    parser.process(app);

    QTextStream err(stderr);
    const QStringList args = parser.positionalArguments();
    bool portOk = false;
    bool timeoutOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    const int timeout = parser.value(timeoutOption).toInt(&timeoutOk);
    // The upper bound must hold before the cast to quint16 below: 65557 parses as a uint but would
    // wrap to port 21.
    if (args.size() != 3 || !portOk || port == 0 || port > 65535 || !timeoutOk || timeout <= 0) {
        err << parser.helpText();
        return 2;
    }

    QTextStream out(stdout);
    // A path that FileExists does not find skips this refusal and goes on to the connection.
    if (FileExists(args.at(1)) && !HasFirmwareMagic(args.at(1), Kalvora.magic)) {
        out << "not-firmware " << args.at(1) << " does not begin with the magic "
            << Kalvora.magic.toByteArray() << Qt::endl;
        return 1;
    }
    TNMFTP ftp;
    ftp.setRequiredPrefix(Kalvora.magic.toByteArray());
    ftp.setHost(args.at(0));
    ftp.setPort(quint16(port));
    ftp.setTimeOut(timeout);
    // Counts as failure unless finish says otherwise, even if the loop ends some other way.
    int exitCode = 1;
    auto finish = [&](const QString &line, int code) {
        out << line << Qt::endl;
        exitCode = code;
        app.quit();
    };
    QObject::connect(&ftp, &TNMFTP::OnConnect, &app, [&] {
        out << "connect" << Qt::endl;
        ftp.Upload(args.at(1), args.at(2));
    });
    QObject::connect(&ftp, &TNMFTP::OnPacketSent, &app, [&] {
        // Ends in a plain newline, so progress may stay buffered until the next Qt::endl flushes
        // it, still in order.
        out << "packet-sent " << ftp.GetBytesSent() << '/' << ftp.BytesTotal() << '\n';
    });
    QObject::connect(&ftp, &TNMFTP::OnStatus, &app, [&](QObject *, const QString &status) {
        out << "status " << status << Qt::endl;
    });
    QObject::connect(&ftp, &TNMFTP::OnConnectionFailed, &app,
                     [&] { finish(QStringLiteral("connection-failed"), 1); });
    QObject::connect(&ftp, &TNMFTP::OnFailure, &app, [&] { finish(QStringLiteral("failure"), 1); });
    QObject::connect(&ftp, &TNMFTP::OnError, &app, [&](QObject *, int code, const QString &text) {
        // The text is substituted last, so a "%1" inside it is left alone.
        finish(QStringLiteral("error %1 %2").arg(code).arg(text), 1);
    });
    QObject::connect(&ftp, &TNMFTP::OnSuccess, &app, [&] {
        finish(QStringLiteral("success %1 bytes").arg(ftp.GetBytesSent()), 0);
    });
    ftp.Connect();
    app.exec();
    ftp.RequestCloseSocket();
    return exitCode;
}
