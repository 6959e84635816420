/*
 * Drives the FTP client TNMFTP through servers that misbehave in a chosen way, and checks that
 * each operation ends with the right outcome, exactly once and in time. A test usually makes a
 * file, a server with one fault and a client, attaches an EventLog, calls Connect() and waits in
 * the event loop for an outcome. It then waits a little longer, so that a wrong second event can
 * show up, before it compares the events, the client's byte count and what the server received.
 * Some tests act inside the client's own signals, by closing it, deleting it or changing the file.
 * main() tries to give the process its own network namespace, on which the rows with a changed
 * loopback MTU depend.
 */
#include "faultftpserver.h"
#include "ftptestutil.h"
#include "serverbeside.h"
#include "platform/ftp/datasocket.h"
#include "platform/ftp/nmftp.h"
#include "platform/ftp/nmftperror.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

#include <cstring>

#ifdef Q_OS_UNIX
#  include <fcntl.h>
#  include <sys/stat.h>
#endif
#ifdef Q_OS_LINUX
#  include <net/if.h>
#  include <sched.h>
#  include <sys/ioctl.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

using namespace ftptest;

namespace {

// The client's time-out in milliseconds. Tests that expect an outcome mostly wait TimeOut +
// Margin, 3000 ms, so an operation that is meant to run into its time-out still ends inside the
// wait.
constexpr int TimeOut = 1500;
constexpr int Margin = 1500;
// For tests that wait out a whole time-out to see that nothing follows.
constexpr int ShortTimeOut = 500;
// Time left after an outcome for a wrong second event to show up.
constexpr int Settle = 200;

// True for anything but an established connection: a refusal counts, and so does no answer within
// 2 seconds.
bool portRefuses(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    probe.waitForConnected(2000);
    return probe.state() != QAbstractSocket::ConnectedState;
}

// Port 0 lets the system pick a free port. The listener closes when it goes out of scope, so a
// client that connects to the returned number finds nobody listening.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Whether the system tells the client what the peer's TCP acknowledged (Linux; Windows 10 1703 and
// later). Where it does not (Wine; older Windows), the client estimates from its send buffer.
bool acknowledgementsReadable()
{
    // The question is put to a connected socket, so a connection to a listener of our own is made
    // first. If that connection fails, the answer is false as well.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
    return socket.waitForConnected(5000)
            && ftpdatasocket::acknowledgementsReadable(socket.socketDescriptor());
}

// The support log's lines are made, and dropped here rather than flooding the test's output.
QtMessageHandler testOutput = nullptr;
// Passes every other category on to testOutput, which must hold the previous handler by then;
// faults() stores it when it installs this function.
void dropFtpLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (qstrcmp(context.category, "kalvora.ftp") != 0)
        testOutput(type, context, message);
}

// Names the faults for which faults() uses a ServerBeside instead of a FaultFtpServer object of
// its own.
bool runsBeside(FaultFtpServer::Fault fault)
{
    return fault == FaultFtpServer::PreliminaryFlood;
}

// Whether this process has a network namespace of its own (made in main(), as root), whose
// loopback may take another MTU.
bool isolated = false;

// 0: the loopback's own MTU (64 KiB, where a small file is one segment).
bool setLoopbackMtu(int mtu)
{
#ifdef Q_OS_LINUX
    // The socket carries no traffic; it is only the handle that the interface ioctls need.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    qstrncpy(request.ifr_name, "lo", IFNAMSIZ);
    request.ifr_mtu = mtu > 0 ? mtu : 65536;
    bool ok = ::ioctl(fd, SIOCSIFMTU, &request) == 0;
    // The loopback of a new network namespace starts down, so it is brought up here too. The
    // current flags are read first and IFF_UP is added to them, which keeps the others. In ifreq
    // the flags share a union with the MTU, so this can only follow the MTU call.
    if (ok && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && !(request.ifr_flags & IFF_UP)) {
        request.ifr_flags |= IFF_UP;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
#else
    Q_UNUSED(mtu);
    // Elsewhere the MTU cannot be set, and isolated stays false, so dataEnd() skips its rows with
    // an MTU of 1500.
    return false;
#endif
}

} // namespace

// Each function with a name ending in _data fills the table for the test of the same name. The
// tests share no client, server or file: each row makes its own, so rows can run alone or in any
// order.
class TestNmFtp : public QObject
{
    Q_OBJECT
private slots:
    void faults_data();
    void faults();
    void localProblems_data();
    void localProblems();
    void reentrancy_data();
    void reentrancy();
    void abandonThenConnectAgain_data();
    void abandonThenConnectAgain();
    void progressFollowsWhatServerTook();
    void uploadWithoutConnection();
    void uploadWhileUploading();
    void ipv4MappedHost();
    void progressFollowsSlowReader();
    void dataEnd_data();
    void dataEnd();
    void fileReplacedWhileSent_data();
    void fileReplacedWhileSent();
};

// An errorCode of 0 means that no error details are checked, and loggedIn tells whether the
// connect event must appear. The rows follow one scheme: what goes wrong before the login is
// complete ends as "connection-failed", a refusing reply to PORT or after 150 ends as "failure",
// and the other troubles after the login end as "error" with a code.
void TestNmFtp::faults_data()
{
    QTest::addColumn<FaultFtpServer::Fault>("fault");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<bool>("loggedIn");

    using F = FaultFtpServer;
    const QString ok = QStringLiteral("success");
    const QString noConnect = QStringLiteral("connection-failed");
    const QString failure = QStringLiteral("failure");
    const QString error = QStringLiteral("error");
    // The small file is for faults in the dialogue. The big one is for faults that strike while
    // data still flows, where a file that fits into the socket buffers could be handed over before
    // the fault happens.
    const qint64 small = 100 * 1024;
    const qint64 big = 4 * 1024 * 1024;
    QTest::newRow("refused") << F::NoFault << true << small << noConnect << 0 << false;
    // The server accepts and then says nothing, so only the time-out can end this. It is still
    // "connection-failed" and not an error with TimedOut, because there was no login yet.
    QTest::newRow("silent after accept")
            << F::SilentAfterAccept << false << small << noConnect << 0 << false;
    QTest::newRow("greeting byte by byte")
            << F::GreetingByteByByte << false << small << ok << 0 << true;
    QTest::newRow("421 greeting") << F::Greeting421 << false << small << noConnect << 0 << false;
    QTest::newRow("120 before 220") << F::Greeting120First << false << small << ok << 0 << true;
    QTest::newRow("530 after USER") << F::User530 << false << small << noConnect << 0 << false;
    QTest::newRow("332 after USER") << F::User332 << false << small << noConnect << 0 << false;
    QTest::newRow("530 after PASS") << F::Pass530 << false << small << noConnect << 0 << false;
    QTest::newRow("500 Illegal PORT") << F::IllegalPort << false << small << failure << 0 << true;
    QTest::newRow("150, no data connection")
            << F::NoDataConnection << false << small << error << int(NmFtpError::TimedOut) << true;
    QTest::newRow("150 then 426") << F::Preliminary426 << false << small << failure << 0 << true;
    QTest::newRow("data connection a second after 150")
            << F::DataConnectionLate << false << small << ok << 0 << true;
    QTest::newRow("data connection before STOR")
            << F::DataBeforeStor << false << small << ok << 0 << true;
    QTest::newRow("data connection before PORT reply")
            << F::DataBeforePortReply << false << small << ok << 0 << true;
    QTest::newRow("stranger first") << F::StrangerFirst << false << small << ok << 0 << true;
    QTest::newRow("reset mid-transfer") << F::ResetMidTransfer << false << big << error
                                        << int(NmFtpError::ConnectionLost) << true;
    QTest::newRow("stall mid-transfer")
            << F::StallMidTransfer << false << big << error << int(NmFtpError::TimedOut) << true;
    QTest::newRow("silence after data close") << F::SilentAfterDataClose << false << small << error
                                              << int(NmFtpError::TimedOut) << true;
    QTest::newRow("250 for 226") << F::Reply250 << false << small << ok << 0 << true;
    // A 226 is no success by itself: here it comes while file data is still on its way, so the
    // client has to call it a protocol violation.
    QTest::newRow("226 before the last byte") << F::CompleteBeforeLastByte << false << big << error
                                              << int(NmFtpError::ProtocolViolation) << true;
    QTest::newRow("control dropped mid-transfer")
            << F::ControlDropMidTransfer << false << big << error << int(NmFtpError::ConnectionLost)
            << true;
    QTest::newRow("100 KiB reply line")
            << F::HugeReplyLine << false << small << noConnect << 0 << false;
    QTest::newRow("NUL in a reply") << F::NulInReply << false << small << error
                                    << int(NmFtpError::ProtocolViolation) << true;
    QTest::newRow("idle connection closed after success")
            << F::CloseIdleAfterSuccess << false << small << ok << 0 << true;
    QTest::newRow("data sent back on the data connection")
            << F::DataFlood << false << big << error << int(NmFtpError::ProtocolViolation) << true;
    // With nothing to send the upload must still go through as a success. faults() leaves out the
    // progress check for this row, as there are no bytes to count.
    QTest::newRow("empty file") << F::NoFault << false << qint64(0) << ok << 0 << true;
    QTest::newRow("data connection closed before PORT reply, then 150 and 226")
            << F::DataClosedBeforePortReply << false << small << error
            << int(NmFtpError::ConnectionLost) << true;
    QTest::newRow("data connection half-closed before PORT reply, then 150 and 226")
            << F::DataHalfClosedBeforePortReply << false << small << error
            << int(NmFtpError::ConnectionLost) << true;
    QTest::newRow("half-close after 150") << F::HalfCloseAfter150 << false << big << error
                                          << int(NmFtpError::ConnectionLost) << true;
    // The whole file goes into the socket in one write, before the device's end is read.
    QTest::newRow("half-close after 150, the file in one write")
            << F::HalfCloseAfter150 << false << qint64(10 * 1024) << error
            << int(NmFtpError::ConnectionLost) << true;
    // Replies alone must not keep an operation alive: a repeated 150 brings the upload no further,
    // so the time-out is still expected to end it.
    QTest::newRow("150 repeated after the last byte")
            << F::PreliminaryRepeatedAfterData << false << small << error
            << int(NmFtpError::TimedOut) << true;
    QTest::newRow("greeting trickled")
            << F::GreetingTrickled << false << small << noConnect << 0 << false;
    QTest::newRow("226 and more replies, the last bytes never read")
            << F::RepliesAfter226WhileStalled << false << F::MidTransfer + 80 * 1024 << error
            << int(NmFtpError::TimedOut) << true;
    QTest::newRow("flood of 1xx replies")
            << F::PreliminaryFlood << false << small << error << int(NmFtpError::TimedOut) << true;
    // The same fault and expectations as the row above. The end of the tag, "support log on", is
    // what faults() looks for to switch the log on.
    QTest::newRow("flood of 1xx replies, support log on")
            << F::PreliminaryFlood << false << small << error << int(NmFtpError::TimedOut) << true;
}

// Runs one upload against one fault. After the outcome it checks that the client has closed its
// data port, that an abandoned data connection was reset where the server watches for it, and that
// a later RequestCloseSocket() adds no second outcome.
void TestNmFtp::faults()
{
    QFETCH(FaultFtpServer::Fault, fault);
    QFETCH(bool, refused);
    QFETCH(qint64, size);
    QFETCH(QString, outcome);
    QFETCH(int, errorCode);
    QFETCH(bool, loggedIn);

    if (fault == FaultFtpServer::RepliesAfter226WhileStalled && !acknowledgementsReadable())
        QSKIP("where acknowledged bytes are estimated, a confirmation with the last bytes unread "
              "looks like a whole upload");
    const QByteArray bytes = content(size);
    const auto file = tempFile(bytes);
    // The support log costs time for every reply; the time-out must not wait for it.
    const bool supportLog = QByteArray(QTest::currentDataTag()).endsWith("support log on");
    if (supportLog) {
        // Installing the handler returns the one in place until now, and dropFtpLog() hands
        // everything outside the ftp category to it.
        QLoggingCategory::setFilterRules(QStringLiteral("kalvora.ftp.debug=true"));
        testOutput = qInstallMessageHandler(dropFtpLog);
    }
    // The check macros leave the function with a plain return when they fail. The guard runs on
    // that way too, so the filter rule and the handler do not reach into the next row.
    const auto quietAgain = qScopeGuard([supportLog] {
        if (supportLog) {
            qInstallMessageHandler(nullptr);
            QLoggingCategory::setFilterRules(QString());
        }
    });
    // Exactly one of the two pointers is set, and the code below tells the cases apart by whether
    // local is null.
    std::unique_ptr<FaultFtpServer> local;
    std::unique_ptr<ServerBeside> beside;
    if (runsBeside(fault))
        beside = std::make_unique<ServerBeside>(fault);
    else
        local = std::make_unique<FaultFtpServer>(fault);
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    // A refused row also has a running server, but the client is sent to a port where nobody
    // listens.
    ftp.setPort(refused ? closedPort() : local ? local->port() : beside->port());
    ftp.setTimeOut(TimeOut);
    EventLog log(&ftp, file->fileName(), QStringLiteral("UP.BIN"));

    // Started before Connect(), so the measured time can only be longer than the client's own. An
    // elapsed time below TimeOut therefore proves that the time-out came too early.
    QElapsedTimer clock;
    clock.start();
    ftp.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), TimeOut + Margin);
    // The time-out never ends an operation early.
    if (errorCode == int(NmFtpError::TimedOut))
        QVERIFY(clock.elapsed() >= TimeOut);
    QTest::qWait(Settle);
    // Brings both kinds of server to one form. The server beside has to be finished to hand over
    // what it saw, while the local one can simply be asked; the 0 fills a value that this test
    // does not use.
    const ServerBeside::Seen seen = local
            ? ServerBeside::Seen{ local->received(), local->announcedDataPort(), 0 }
            : beside->finish();
    // The whole list is compared, so a second outcome during the settling time fails here just
    // like a wrong one.
    QCOMPARE(log.outcomes, QStringList{ outcome });
    QCOMPARE(log.events.count(QStringLiteral("connect")), loggedIn ? 1 : 0);
    if (errorCode) {
        QCOMPARE(log.errorCode, errorCode);
        QCOMPARE(log.errorSender, &ftp);
    }
    if (outcome == QStringLiteral("success")) {
        QCOMPARE(seen.received, bytes);
        QCOMPARE(ftp.GetBytesSent(), size);
        if (size > 0)
            QVERIFY(log.progressRisesTo(size));
        // The client stays connected after a success unless the server hangs up. That closing
        // reaches the client through the event loop some time later, hence the repeated check.
        // After any other outcome the connection must already be gone.
        QTRY_COMPARE(ftp.Connected(), fault != FaultFtpServer::CloseIdleAfterSuccess);
    } else {
        QVERIFY(!ftp.Connected());
    }
    // The port is 0 when no PORT command was seen. Otherwise the listening socket behind it must
    // be closed by now, whatever the outcome was.
    if (seen.announcedDataPort)
        QVERIFY(portRefuses(seen.announcedDataPort));
    if (local && local->watchesDataEnd())
        QTRY_VERIFY(local->dataResetByClient());
    // A connection from somebody else reaches the data port first. The client must close it
    // without giving it a single byte of the file, and still complete the upload with the real
    // server.
    if (fault == FaultFtpServer::StrangerFirst) {
        QVERIFY(local->strangerClosed());
        QCOMPARE(local->strangerBytes(), qint64(0));
    }
    ftp.RequestCloseSocket();
    QTest::qWait(Settle);
    QCOMPARE(log.outcomes.size(), 1);
}

// The word in problem selects the branch in localProblems(). storSent tells whether the server may
// have seen a STOR, and an empty cause means that the error text is not checked.
void TestNmFtp::localProblems_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<bool>("storSent");
    // Part of the error text that names the cause.
    QTest::addColumn<QString>("cause");

    QTest::newRow("missing file") << QStringLiteral("missing") << int(NmFtpError::LocalFile)
                                  << false << QStringLiteral("No such file");
    QTest::newRow("directory") << QStringLiteral("directory") << int(NmFtpError::LocalFile) << false
                               << QStringLiteral("a folder");
    QTest::newRow("file grows while sent")
            << QStringLiteral("grow") << int(NmFtpError::LocalFile) << true << QString();
    QTest::newRow("file shrinks while sent")
            << QStringLiteral("shrink") << int(NmFtpError::LocalFile) << true << QString();
    QTest::newRow("CR in remote name")
            << QStringLiteral("name\r") << int(NmFtpError::BadRemoteName) << false << QString();
    QTest::newRow("LF in remote name")
            << QStringLiteral("name\n") << int(NmFtpError::BadRemoteName) << false << QString();
    QTest::newRow("NUL in remote name")
            << QStringLiteral("name0") << int(NmFtpError::BadRemoteName) << false << QString();
    QTest::newRow("empty remote name")
            << QStringLiteral("name") << int(NmFtpError::BadRemoteName) << false << QString();
    QTest::newRow("named pipe") << QStringLiteral("fifo") << int(NmFtpError::LocalFile) << false
                                << QStringLiteral("a named pipe");
    QTest::newRow("character device") << QStringLiteral("device") << int(NmFtpError::LocalFile)
                                      << false << QStringLiteral("a character device");
    QTest::newRow("remote name of 100000 characters")
            << QStringLiteral("name long") << int(NmFtpError::BadRemoteName) << false
            << QStringLiteral("longer than 255 bytes");
    QTest::newRow("passive requested") << QStringLiteral("passive")
                                       << int(NmFtpError::PassiveUnsupported) << false << QString();
    // The file no longer begins with the required prefix when the upload starts.
    for (const char *changed :
         { "emptied", "shortened below the prefix", "replaced by a web page" })
        QTest::addRow("prefix required, file %s", changed)
                << QStringLiteral("prefix ") + QLatin1String(changed) << int(NmFtpError::LocalFile)
                << false << QStringLiteral("does not begin with the required 4 bytes");
}

// Spoils one thing on the client's side, the file, the remote name or a setting, against a server
// without faults. Each row must end with one error of the right code, and the server's list of
// commands shows whether the client stopped before STOR.
void TestNmFtp::localProblems()
{
    QFETCH(QString, problem);
    QFETCH(int, errorCode);
    QFETCH(bool, storSent);
    QFETCH(QString, cause);

    const qint64 size = 4 * 1024 * 1024;
    const auto file = tempFile(content(size));
    QTemporaryDir dir;
    QString local = file->fileName();
    QString remote = QStringLiteral("UP.BIN");
    // Each branch changes the local path, the remote name or the file's content, and the rest
    // stays valid. The names with CR or LF carry "DELE X" behind the line break: sent unchecked,
    // the server would read it as a second command.
    if (problem == QStringLiteral("missing"))
        local = dir.filePath(QStringLiteral("nothing-here"));
    else if (problem == QStringLiteral("directory"))
        local = dir.path();
    else if (problem == QStringLiteral("name\r"))
        remote = QStringLiteral("UP.BIN\r\nDELE X");
    else if (problem == QStringLiteral("name\n"))
        remote = QStringLiteral("UP.BIN\nDELE X");
    else if (problem == QStringLiteral("name0"))
        remote = QStringLiteral("UP.BIN") + QChar(0) + QStringLiteral("X");
    else if (problem == QStringLiteral("name"))
        remote.clear();
    else if (problem == QStringLiteral("name long"))
        remote = QString(100000, QLatin1Char('A'));
    else if (problem == QStringLiteral("device"))
        local = QStringLiteral("/dev/zero");
    else if (problem == QStringLiteral("prefix emptied"))
        QVERIFY(QFile(local).resize(0));
    else if (problem == QStringLiteral("prefix shortened below the prefix"))
        QVERIFY(QFile(local).resize(3));
    else if (problem == QStringLiteral("prefix replaced by a web page")) {
        QFile page(local);
        QVERIFY(page.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(page.write("<html><body>404</body></html>") > 0);
    }
#ifdef Q_OS_UNIX
    if (problem == QStringLiteral("fifo")) {
        // Nobody opens the other end of the pipe. A plain blocking open for reading would wait for
        // a writer and freeze the event loop, time-out included, so the client has to recognise
        // the pipe beforehand.
        local = dir.filePath(QStringLiteral("pipe.fw"));
        QVERIFY(::mkfifo(QFile::encodeName(local).constData(), 0600) == 0);
    }
#else
    // Windows has neither named pipes in its folders nor /dev; tst_windowsfilecheck refuses its
    // pipes (\\.\pipe\...) and device names (NUL, CON, COM1) at the file check, before any upload.
    if (problem == QStringLiteral("fifo") || problem == QStringLiteral("device"))
        QSKIP("a POSIX named pipe or device file");
    // There the upload holds the file without write sharing: no writer can change it while it is
    // sent (fileReplacedWhileSent checks that a writer is refused).
    if (problem == QStringLiteral("grow") || problem == QStringLiteral("shrink"))
        QSKIP("the upload refuses writers here");
#endif

    FaultFtpServer server(FaultFtpServer::NoFault);
    // A server that reads at a bounded pace: the file changes while the client still reads it, in
    // whatever order the platform's event loop delivers the first progress and the socket's events.
    if (problem == QStringLiteral("grow") || problem == QStringLiteral("shrink"))
        server.setSlowReader(128 * 1024, 8 * 1024 * 1024);
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(server.port());
    ftp.setTimeOut(TimeOut);
    ftp.setPassive(problem == QStringLiteral("passive"));
    // The prefix has 4 bytes, and the three rows miss it in different ways: a file of 0 bytes, one
    // cut to 3 bytes, and a web page that is long enough but begins with other bytes.
    if (problem.startsWith(QStringLiteral("prefix")))
        ftp.setRequiredPrefix(QByteArrayLiteral("kvr1"));
    EventLog log(&ftp, local, remote);
    // The file is changed once, at the first progress event, when the transfer is surely under
    // way. One byte is appended, giving 4194305 instead of 4194304, or the file is cut to 2097152.
    // Without the flag each further event would change it again.
    bool changed = false;
    connect(&ftp, &TNMFTP::OnPacketSent, this, [&] {
        if (changed)
            return;
        changed = true;
        QFile f(file->fileName());
        if (problem == QStringLiteral("grow"))
            QVERIFY(f.open(QIODevice::Append) && f.write("x", 1) == 1);
        else if (problem == QStringLiteral("shrink"))
            QVERIFY(f.resize(size / 2));
    });

    ftp.Connect();
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), TimeOut + Margin);
    // Refused before anything is sent: the time-out never had to end it.
    if (!storSent)
        QVERIFY(clock.elapsed() < TimeOut);
    QTest::qWait(Settle);
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("error") });
    QCOMPARE(log.errorCode, errorCode);
    if (!cause.isEmpty())
        QVERIFY2(log.errorText.contains(cause), qPrintable(log.errorText));
    // Looks through all the commands the server got. For a problem found in time no STOR may be
    // among them; for a file that changes during the upload there must be one.
    bool stor = false;
    for (const QByteArray &command : server.commands())
        stor = stor || command.startsWith("STOR");
    QCOMPARE(stor, storSent);
}

// Combines 7 events with 4 actions into 28 rows. The fault beside each event is what makes the
// client emit it, for instance a 421 greeting for "connection-failed".
void TestNmFtp::reentrancy_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<FaultFtpServer::Fault>("fault");
    QTest::addColumn<QString>("action");

    const struct
    {
        const char *event;
        FaultFtpServer::Fault fault;
    } events[] = {
        { "connect", FaultFtpServer::NoFault },
        { "packet", FaultFtpServer::NoFault },
        { "success", FaultFtpServer::NoFault },
        { "connection-failed", FaultFtpServer::Greeting421 },
        { "failure", FaultFtpServer::IllegalPort },
        { "error", FaultFtpServer::ResetMidTransfer },
        { "status", FaultFtpServer::NoFault },
    };
    for (const auto &e : events) {
        for (const char *action : { "delete", "close", "modal then delete", "modal then close" }) {
            QTest::addRow("%s, %s", e.event, action)
                    << QString::fromLatin1(e.event) << e.fault << QString::fromLatin1(action);
        }
    }
}

// The wizard opens modal message boxes inside the events and closes the window afterwards.
void TestNmFtp::reentrancy()
{
    QFETCH(QString, event);
    QFETCH(FaultFtpServer::Fault, fault);
    QFETCH(QString, action);

    const auto file = tempFile(content(4 * 1024 * 1024));
    FaultFtpServer server(fault);
    // The pointer becomes null by itself when the client is deleted, so the code after the wait
    // can tell both endings apart without touching a deleted object.
    QPointer<TNMFTP> ftp = new TNMFTP;
    ftp->setHost(QStringLiteral("127.0.0.1"));
    ftp->setPort(server.port());
    ftp->setTimeOut(ShortTimeOut);
    // Status events are asked for only in the rows that act on them.
    ftp->setReportLevel(event == QStringLiteral("status") ? 1 : 0);
    EventLog log(ftp, file->fileName(), QStringLiteral("UP.BIN"));
    bool acted = false;
    QStringList eventsAtAction;
    // Runs directly inside the client's signal. With "delete" the client is destroyed while its
    // own emitting function is still on the stack, so that function must not touch the object once
    // the signal returns.
    auto act = [&] {
        // Events that arrive while the modal loop runs are the operation's own; the first one acts.
        if (acted)
            return;
        acted = true;
        if (action.startsWith(QStringLiteral("modal"))) {
            // Stands for a message box: for 300 ms sockets and timers are served from inside the
            // signal, so the client's code can be entered again before the first call has
            // returned.
            QEventLoop loop;
            QTimer::singleShot(300, &loop, &QEventLoop::quit);
            loop.exec();
        }
        // Taken after the modal loop, whose events are legitimate, and before the client is closed
        // or deleted. Whatever the log gains from here on is an event too many.
        eventsAtAction = log.events;
        if (action.endsWith(QStringLiteral("delete")))
            delete ftp;
        else
            ftp->RequestCloseSocket();
    };
    // The handler is connected after the EventLog's own, and Qt calls slots in the order of
    // connection, so the event that triggers the action is already in the log when the list is
    // copied.
    if (event == QStringLiteral("connect"))
        connect(ftp, &TNMFTP::OnConnect, this, act);
    else if (event == QStringLiteral("packet"))
        connect(ftp, &TNMFTP::OnPacketSent, this, act);
    else if (event == QStringLiteral("success"))
        connect(ftp, &TNMFTP::OnSuccess, this, act);
    else if (event == QStringLiteral("connection-failed"))
        connect(ftp, &TNMFTP::OnConnectionFailed, this, act);
    else if (event == QStringLiteral("failure"))
        connect(ftp, &TNMFTP::OnFailure, this, act);
    else if (event == QStringLiteral("error"))
        connect(ftp, &TNMFTP::OnError, this, act);
    else
        connect(ftp, &TNMFTP::OnStatus, this, act);

    ftp->Connect();
    QTRY_VERIFY_WITH_TIMEOUT(acted, ShortTimeOut + Margin);
    // 700 ms, longer than the client's time-out of 500 ms, so a timer that was left running after
    // the close would fire within the wait and show up as an extra event.
    QTest::qWait(ShortTimeOut + Settle);
    QCOMPARE(log.events, eventsAtAction);
    // There may be none: a client that is closed or deleted at the connect event, say, has not
    // reached an outcome and must not report one afterwards.
    QVERIFY(log.outcomes.size() <= 1);
    QCOMPARE(ftp.isNull(), action.endsWith(QStringLiteral("delete")));
    if (ftp) {
        QVERIFY(!ftp->Connected());
        delete ftp;
    }
}

// An empty abandonAfter means that the client is dropped after a fixed 100 ms; otherwise the test
// waits for the named event first.
void TestNmFtp::abandonThenConnectAgain_data()
{
    QTest::addColumn<FaultFtpServer::Fault>("fault");
    QTest::addColumn<QString>("abandonAfter");

    QTest::newRow("while the server is silent") << FaultFtpServer::SilentAfterAccept << QString();
    QTest::newRow("during the login") << FaultFtpServer::GreetingByteByByte << QString();
    QTest::newRow("during the upload")
            << FaultFtpServer::StallMidTransfer << QStringLiteral("packet");
    QTest::newRow("after a success") << FaultFtpServer::NoFault << QStringLiteral("success");
}

// Drops an operation at some stage and then uses the same client for a second, complete upload to
// another server. Anything left from the first one, such as a timer, a socket or a byte count,
// would disturb the second.
void TestNmFtp::abandonThenConnectAgain()
{
    QFETCH(FaultFtpServer::Fault, fault);
    QFETCH(QString, abandonAfter);

    const QByteArray bytes = content(4 * 1024 * 1024);
    const auto file = tempFile(bytes);
    FaultFtpServer first(fault);
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(first.port());
    ftp.setTimeOut(ShortTimeOut);
    EventLog log(&ftp, file->fileName(), QStringLiteral("UP.BIN"));

    ftp.Connect();
    if (abandonAfter == QStringLiteral("packet"))
        QTRY_VERIFY_WITH_TIMEOUT(!log.progress.isEmpty(), TimeOut);
    else if (abandonAfter == QStringLiteral("success"))
        QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), TimeOut);
    else
        QTest::qWait(100);
    // Only the row that waits for a success has an outcome here. Abandoning must add nothing to
    // the list, neither at once nor after the time-out would have passed.
    const QStringList before = log.outcomes;
    ftp.RequestCloseSocket();
    // The repeated call is deliberate: closing a client that is already closed must change nothing
    // and report nothing.
    ftp.RequestCloseSocket();
    QVERIFY(!ftp.Connected());
    QTest::qWait(ShortTimeOut + Settle);
    QCOMPARE(log.outcomes, before);
    // An upload the user abandons ends with a reset, never as a whole file.
    if (first.watchesDataEnd())
        QTRY_VERIFY(first.dataResetByClient());

    FaultFtpServer second(FaultFtpServer::NoFault);
    ftp.setPort(second.port());
    log.clear();
    ftp.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), TimeOut + Margin);
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    // The second server must have the file exactly once and from its first byte, so the client has
    // to start reading from the beginning again.
    QCOMPARE(second.received(), bytes);
}

// With the server no longer reading, the count may run ahead of what it read only by socket
// buffers.
void TestNmFtp::progressFollowsWhatServerTook()
{
    // 32 MiB is far more than the lead of 2 MiB allowed below, so a client that counted what it
    // read from the file, and not what left it, would be noticed.
    const qint64 size = 32 * 1024 * 1024;
    const auto file = tempFile(content(size));
    FaultFtpServer server(FaultFtpServer::NoFault);
    server.setStallAfter(FaultFtpServer::MidTransfer);
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(server.port());
    // Longer than the sampling below, which takes at most 20 times 100 ms, so the stalled upload
    // is not ended while its count is being watched.
    ftp.setTimeOut(5000);
    EventLog log(&ftp, file->fileName(), QStringLiteral("UP.BIN"));

    ftp.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(server.received().size() >= FaultFtpServer::MidTransfer, 5000);
    qint64 last = -1;
    // Waits until two readings 100 ms apart are equal, meaning that the buffers are full and the
    // count has come to rest. Starting from -1 guarantees a first round, as a count is never
    // negative.
    for (int i = 0; i < 20 && last != ftp.GetBytesSent(); ++i) {
        last = ftp.GetBytesSent();
        QTest::qWait(100);
    }
    QCOMPARE(log.totalAtFirstPacket, size);
    QVERIFY2(ftp.GetBytesSent() - server.received().size() < 2 * 1024 * 1024,
             qPrintable(QStringLiteral("%1 counted, %2 read")
                                .arg(ftp.GetBytesSent())
                                .arg(server.received().size())));
    // The upload is still stalled at this point, so the test ends by abandoning it instead of
    // waiting for the time-out.
    ftp.RequestCloseSocket();
}

void TestNmFtp::uploadWithoutConnection()
{
    const auto file = tempFile(content(10));
    TNMFTP ftp;
    EventLog log(&ftp, QString(), QString());
    ftp.Upload(file->fileName(), QStringLiteral("UP.BIN"));
    // Nothing may be reported from within Upload() itself. The error has to come later through the
    // event loop, so a caller never gets an event in the middle of its own call.
    QVERIFY(log.outcomes.isEmpty());
    QTRY_COMPARE(log.outcomes, QStringList{ QStringLiteral("error") });
    QCOMPARE(log.errorCode, int(NmFtpError::NotConnected));
    ftp.RequestCloseSocket();
    ftp.RequestCloseSocket();
    QTest::qWait(Settle);
    QCOMPARE(log.outcomes.size(), 1);
}

void TestNmFtp::uploadWhileUploading()
{
    const QByteArray bytes = content(4 * 1024 * 1024);
    const auto file = tempFile(bytes);
    FaultFtpServer server(FaultFtpServer::NoFault);
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(server.port());
    ftp.setTimeOut(TimeOut);
    EventLog log(&ftp, file->fileName(), QStringLiteral("UP.BIN"));
    // Connected after the log, so it runs after the log's own slot. By then UP.BIN must already be
    // under way, which is why the request for OTHER.BIN is expected to fail with Busy.
    connect(&ftp, &TNMFTP::OnConnect, this,
            [&] { ftp.Upload(file->fileName(), QStringLiteral("OTHER.BIN")); });

    ftp.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(log.outcomes.size() == 2, TimeOut + Margin);
    // The refusal comes first and the running upload finishes after it. The second request must
    // neither stop the first nor mix its data into it.
    QCOMPARE(log.outcomes, (QStringList{ QStringLiteral("error"), QStringLiteral("success") }));
    QCOMPARE(log.errorCode, int(NmFtpError::Busy));
    QCOMPARE(server.received(), bytes);
    ftp.RequestCloseSocket();
}

void TestNmFtp::ipv4MappedHost()
{
    const QByteArray bytes = content(100 * 1024);
    const auto file = tempFile(bytes);
    FaultFtpServer server(FaultFtpServer::NoFault);
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("::ffff:127.0.0.1"));
    ftp.setPort(server.port());
    ftp.setTimeOut(TimeOut);
    EventLog log(&ftp, file->fileName(), QStringLiteral("UP.BIN"));

    ftp.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), TimeOut + Margin);
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    QCOMPARE(server.received(), bytes);
    const quint16 dataPort = server.announcedDataPort();
    // PORT can carry only an IPv4 address, so the mapped form must be reduced to its last four
    // numbers. The port is sent as two bytes: 50000 would become 195,80, since 195 * 256 + 80 =
    // 50000.
    QVERIFY(server.commands().contains("PORT 127,0,0,1," + QByteArray::number(dataPort >> 8) + ','
                                       + QByteArray::number(dataPort & 0xff)));
    ftp.RequestCloseSocket();
}

// A device with a small receive buffer that reads slowly: the count never runs far ahead of what it
// has read, and the upload is not cut off while it reads.
void TestNmFtp::progressFollowsSlowReader()
{
    constexpr qint64 MaxLead = 64 * 1024;
    const QByteArray bytes = content(150000);
    const auto file = tempFile(bytes);
    FaultFtpServer server(FaultFtpServer::NoFault);
    // At 20000 bytes a second the 150000 bytes take about 7.5 seconds, several times the time-out
    // of 1500 ms. The upload can only succeed if the time-out starts again with progress and does
    // not limit the whole transfer.
    server.setSlowReader(16 * 1024, 20000);
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(server.port());
    // Where the acknowledged bytes cannot be read, the client cannot see the last ones its stack
    // holds (up to two send buffers and a write) being taken: at 20 KB/s with the server's window
    // that is seconds after the last byte was handed over. There the wizard's own 10 s time-out
    // is used; the bar's lead is checked all the same.
    const bool exact = acknowledgementsReadable();
    if (!exact)
        qInfo("acknowledged bytes are estimated here: a 10 s time-out");
    ftp.setTimeOut(exact ? TimeOut : 10000);
    EventLog log(&ftp, file->fileName(), QStringLiteral("UP.BIN"));
    // Keeps the largest distance between the client's count and what the server has read, measured
    // at every progress event, so even a short overshoot is caught.
    qint64 lead = 0;
    connect(&ftp, &TNMFTP::OnPacketSent, this,
            [&] { lead = qMax(lead, ftp.GetBytesSent() - server.received().size()); });

    ftp.Connect();
    QVERIFY(log.waitForOutcome(60000));
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    QCOMPARE(server.received(), bytes);
    QVERIFY(log.progressRisesTo(bytes.size()));
    QVERIFY2(lead <= MaxLead, qPrintable(QStringLiteral("lead of %1 bytes").arg(lead)));
    ftp.RequestCloseSocket();
}

// A size of 40 KB or 100 KB, together with the MTU, decides how many segments the file takes and
// so how much may still be unacknowledged when the connection ends. An mtu of 0 stands for the
// loopback's own.
void TestNmFtp::dataEnd_data()
{
    QTest::addColumn<FaultFtpServer::Fault>("fault");
    QTest::addColumn<int>("mtu");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("succeeds");

    using F = FaultFtpServer;
    const struct
    {
        const char *name;
        F::Fault fault;
        qint64 size;
    } races[] = {
        { "control connection closed right after 226", F::ControlClosedAfter226, 100 * 1024 },
        { "control connection reset right after 226", F::ControlResetAfter226, 100 * 1024 },
        { "data connection reset after its end, then 226", F::DataResetAfterEnd, 100 * 1024 },
        { "data connection reset after its end, then 226, 40 KB", F::DataResetAfterEnd, 40 * 1024 },
        { "226, then the data connection reset", F::DataResetAfter226, 100 * 1024 },
        { "226, then the data connection reset, 40 KB", F::DataResetAfter226, 40 * 1024 },
        { "reset at the image's length, before our end", F::ResetAtLength, 100 * 1024 },
        { "reset at the image's length, before our end, 40 KB", F::ResetAtLength, 40 * 1024 },
    };
    // Races between the device's confirmation and its end of the session: enough runs of each to
    // show a fault of one run in seven.
    for (const int mtu : { 0, 1500 }) {
        for (const auto &race : races) {
            // A fault that strikes one run in seven would stay hidden through 21 runs with a
            // chance of (6/7)^21, about 4 in 100. With 8 races and 2 MTUs this gives 336 rows.
            for (int run = 1; run <= 21; ++run)
                QTest::addRow("%s, MTU %s, run %d", race.name,
                              mtu ? QByteArray::number(mtu).constData() : "of the loopback", run)
                        << race.fault << mtu << race.size << true;
        }
    }
    // Far more than two segments of 1500 bytes were never read: that fails at the reset.
    for (int run = 1; run <= 3; ++run)
        QTest::addRow("data connection reset half-read, then 226, MTU 1500, run %d", run)
                << F::DataResetHalfRead << 1500 << F::MidTransfer + 80 * 1024 << false;
}

// The device ends the data connection after the client's end, and in the case of a reset the
// client's count may lack the last segments its delayed acknowledgement would have covered.
void TestNmFtp::dataEnd()
{
    QFETCH(FaultFtpServer::Fault, fault);
    QFETCH(int, mtu);
    QFETCH(qint64, size);
    QFETCH(bool, succeeds);

    // Rows with the loopback's own MTU need no rights and run anywhere; the others are skipped
    // when main() could not set up a namespace.
    if (mtu && !isolated)
        QSKIP("needs a network namespace of its own (root) for the loopback's MTU");
    // Set for every row, also back to the default, because the namespace keeps the value that the
    // previous row left.
    if (isolated)
        QVERIFY(setLoopbackMtu(mtu));
    if (!succeeds && !acknowledgementsReadable())
        QSKIP("where acknowledged bytes are estimated, a device's end after ours is taken for "
              "every byte acknowledged");
    const QByteArray bytes = content(size);
    const auto file = tempFile(bytes);
    ServerBeside beside(fault, size);
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(beside.port());
    ftp.setTimeOut(TimeOut);
    EventLog log(&ftp, file->fileName(), QStringLiteral("UP.BIN"));
    // Taken from the wall clock and not from an elapsed timer, because it is compared with the
    // time that the server beside noted for its reset.
    qint64 outcomeAt = 0;
    connect(&ftp, &TNMFTP::OnError, this, [&] { outcomeAt = QDateTime::currentMSecsSinceEpoch(); });

    ftp.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), TimeOut + Margin);
    QTest::qWait(Settle);
    const ServerBeside::Seen seen = beside.finish();
    if (!succeeds) {
        QCOMPARE(log.outcomes, QStringList{ QStringLiteral("error") });
        QCOMPARE(log.errorCode, int(NmFtpError::ConnectionLost));
        // Makes sure that the reset really took place; without its time the comparison below would
        // mean nothing. The limit of 1000 ms lies below the client's time-out of 1500 ms, so an
        // error that came only through the time-out fails the check.
        QVERIFY(seen.dataResetAt > 0);
        // At the reset, not at the time-out: nothing can be acknowledged after it.
        QVERIFY2(
                outcomeAt - seen.dataResetAt < 1000,
                qPrintable(
                        QStringLiteral("%1 ms after the reset").arg(outcomeAt - seen.dataResetAt)));
        QVERIFY(!ftp.Connected());
        return;
    }
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    QCOMPARE(seen.received, bytes);
    QCOMPARE(ftp.GetBytesSent(), size);
    QVERIFY(log.progressRisesTo(size));
    // In these two races the device also ends the control connection, so the client must notice
    // that it is no longer connected. The success reported before that has to stand.
    const bool deviceEndedSession = fault == FaultFtpServer::ControlClosedAfter226
            || fault == FaultFtpServer::ControlResetAfter226;
#ifdef Q_OS_WIN
    // Winsock (seen under Wine) does not always report a reset of a connection that has gone
    // idle; the success stands either way, and the next Connect() starts afresh.
    if (fault != FaultFtpServer::ControlResetAfter226)
        QTRY_COMPARE(ftp.Connected(), !deviceEndedSession);
#else
    QTRY_COMPARE(ftp.Connected(), !deviceEndedSession);
#endif
    ftp.RequestCloseSocket();
}

// The rows differ in what the change leaves behind: a new modification time, the old one restored,
// times that never moved, or a new file under the old name.
void TestNmFtp::fileReplacedWhileSent_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("overwritten in place, same size") << u"in place"_qs;
    // What leaves identity, size and modification time as they were: only the content tells.
    QTest::newRow("copied over in place, modification time set back (touch -r)") << u"touch -r"_qs;
    QTest::newRow("written in place, then utime") << u"utime"_qs;
    QTest::newRow("shared mapping dirtied before the upload, rewritten during it") << u"mapping"_qs;
    QTest::newRow("replaced by a renamed file") << u"rename"_qs;
}

// The device gets one version of the file whole, or nothing whole: a new version written in place
// while it is sent would otherwise splice the two.
void TestNmFtp::fileReplacedWhileSent()
{
    QFETCH(QString, change);
#ifdef Q_OS_WIN
    // A rename over a file that another program holds open is the renaming program's to make or to
    // fail; Wine refuses it, so there is nothing of the upload's to see.
    if (change == u"rename"_qs)
        QSKIP("a rename over a file held open depends on the system's rename semantics");
    if (change == u"mapping"_qs || change == u"touch -r"_qs || change == u"utime"_qs)
        QSKIP("the upload refuses writers here: the in-place row shows it");
#endif
    constexpr qint64 Size = 4 * 1024 * 1024;
    const QByteArray bytes = content(Size);
    // As long as the first version, so the size can never give the change away.
    const QByteArray newer = content(Size, 2);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image.fw"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == Size);
    }
#ifdef Q_OS_UNIX
    const QByteArray encoded = QFile::encodeName(path);
    // The file's times before the upload. setTimeBack() restores them from here, and the mapping
    // row compares against them at the end.
    struct stat before
    {
    };
    QVERIFY(::stat(encoded.constData(), &before) == 0);
    // Set back to the nanosecond, as touch -r and cp -p do.
    const auto setTimeBack = [&] {
        // The first entry is the access time, which UTIME_OMIT leaves alone; the second puts back
        // the modification time saved in before.
        const timespec times[2] = { { 0, UTIME_OMIT }, before.st_mtim };
        QVERIFY(::utimensat(AT_FDCWD, encoded.constData(), times, 0) == 0);
    };
    // Declared outside the branch so that the mapping outlives it: the progress handler writes
    // through it later, and destroying the QFile would unmap it.
    QFile mapped(path);
    uchar *mapping = nullptr;
    if (change == u"mapping"_qs) {
        // A program that holds the file mapped and has written to every page already: later writes
        // into the mapping change neither the modification nor the change time.
        QVERIFY(mapped.open(QIODevice::ReadWrite));
        mapping = mapped.map(0, Size);
        QVERIFY(mapping);
        // Writes the same bytes again, which dirties the pages without altering the content. That
        // may move the file's times, so they are read once more afterwards and count as the state
        // before the upload.
        std::memcpy(mapping, bytes.constData(), Size);
        QVERIFY(::stat(encoded.constData(), &before) == 0);
    }
#endif
    FaultFtpServer server(FaultFtpServer::NoFault);
    // At 8 MiB a second the 4 MiB take about half a second, so the first progress event comes
    // while most of the file is still unsent.
    server.setSlowReader(128 * 1024, 8 * 1024 * 1024);
    server.setWatchDataEnd();
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(server.port());
    ftp.setTimeOut(TimeOut);
    EventLog log(&ftp, path, QStringLiteral("UP.BIN"));
    bool replaced = false;
    bool writerRefused = false;
    // Changes the file once, at the first progress event. A check that fails in here leaves only
    // this handler, and the test function itself goes on.
    connect(&ftp, &TNMFTP::OnPacketSent, this, [&] {
        if (replaced)
            return;
        replaced = true;
        if (change == u"rename"_qs) {
            // As a download finishes: a new file renamed over the old one.
            QSaveFile file(path);
            // The new content goes into a temporary file, and commit() renames it over the path.
            // The upload still has the old file open, so it can finish with the old version whole,
            // which is what this row expects.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(newer) == Size);
            QVERIFY(file.commit());
            return;
        }
#ifdef Q_OS_UNIX
        if (mapping) {
            std::memcpy(mapping, newer.constData(), Size);
            return;
        }
#endif
        QFile file(path);
        // One row empties the file before writing, as a copying program does; the others write
        // over the existing bytes.
        const QIODevice::OpenMode mode = change == u"touch -r"_qs
                ? QIODevice::WriteOnly | QIODevice::Truncate
                : QIODevice::ReadWrite;
        writerRefused = !file.open(mode);
        if (writerRefused)
            return;
        QCOMPARE(file.write(newer), Size);
        // Closing writes out what QFile still holds. It has to come before the time is set back,
        // as a later write would renew the modification time.
        file.close();
#ifdef Q_OS_UNIX
        if (change != u"in place"_qs)
            setTimeBack();
#endif
    });

    ftp.Connect();
    QVERIFY(log.waitForOutcome(30000));
    QTest::qWait(Settle);
    // Without this a run in which no progress event came would be judged as if the file had been
    // changed.
    QVERIFY(replaced);
#ifdef Q_OS_UNIX
    if (mapping) {
        // Proves the premise of the mapping row: the modification time is the same to the
        // nanosecond, so the client can have found the change only in the content.
        struct stat after
        {
        };
        QVERIFY(::stat(encoded.constData(), &after) == 0);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }
#endif
#ifdef Q_OS_WIN
    // The upload holds the file without sharing write access: the writer is refused.
    QCOMPARE(writerRefused, change == u"in place"_qs);
#else
    QVERIFY(!writerRefused);
#endif
    // A file changed in place must end in an error and a reset, with the device at least one byte
    // short so that it cannot take the mixture for a whole image. After a rename or a refused
    // writer the old version must arrive complete.
    if (change != u"rename"_qs && !writerRefused) {
        QCOMPARE(log.outcomes, QStringList{ QStringLiteral("error") });
        QCOMPARE(log.errorCode, int(NmFtpError::LocalFile));
        QTRY_VERIFY(server.dataResetByClient());
        QVERIFY2(server.received().size() < Size, "the device had every byte");
    } else {
        QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
        QVERIFY(server.received() == bytes);
    }
    ftp.RequestCloseSocket();
}

int main(int argc, char *argv[])
{
#ifdef Q_OS_LINUX
    // Before any thread exists, so that the whole process lives in the namespace.
    isolated = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && setLoopbackMtu(0);
#endif
    QCoreApplication app(argc, argv);
    TestNmFtp test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_nmftp.moc"
