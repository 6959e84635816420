/*
 * Uploads files with curl to real FTP servers and checks that the stored bytes match and that
 * neither processes nor folders outlive a server. The executable plays two parts: normally it runs
 * the tests, but with the crash variable set it only starts one server, prints a report and kills
 * itself. The crash test launches this second part from the same executable and reads process
 * group, port and folder from its output. Finding the group relies on the server being the
 * process's sole living child, so helpers such as curl must have ended first.
 */
#include "processes.h"
#include "realftpserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

#include <signal.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using testsupport::FtpServerKind;
using testsupport::RealFtpServer;

Q_DECLARE_METATYPE(testsupport::FtpServerKind)

namespace {

// Its presence selects the crash part and its value is the enum as a number. Vsftpd is 0, so a
// test for a non-zero value would miss it.
const char crashKindVariable[] = "KALVORA_TEST_CRASH_WITH_SERVER";

// The fixed seed gives the same bytes on every run, so a failed comparison can be repeated.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// A file that cannot be opened reads as empty, which never equals the non-empty uploads it is
// compared with.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The server's own temporary folder, which holds its anonymous root.
QString serverFolder(const RealFtpServer &server)
{
    // Two steps up: from D/R/x the inner call gives D/R, the anonymous root, and the outer one D.
    return QFileInfo(QFileInfo(server.storedPath(u"x"_s)).absolutePath()).absolutePath();
}

// The leader of the server's process group is the only process this test has started that still runs.
qint64 serverGroup()
{
    const QList<qint64> children =
            testsupport::livingChildrenOf(QCoreApplication::applicationPid());
    // With no child, or with several, the leader is unknown and the result is 0; both tests
    // therefore require a group above 0.
    return children.size() == 1 ? children.first() : 0;
}

// Started by the crash test: runs a server, reports it, and dies without any clean-up.
int crashWhileServing(FtpServerKind kind)
{
    RealFtpServer server(kind);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        // A normal exit, which the parent can tell from the expected death by signal.
        return 1;
    }
    // The parent splits this line at blanks and requires exactly three parts in this order.
    std::printf("%lld %d %s\n", serverGroup(), int(server.port()),
                qPrintable(serverFolder(server)));
    // Standard output is a pipe here and so buffered; SIGKILL flushes nothing, and without this
    // call the report would be lost.
    std::fflush(stdout);
    ::raise(SIGKILL);
    return 1;
}

} // namespace

class TestRealFtpServers : public QObject
{
    Q_OBJECT

private slots:
    void uploadsArriveAndServerLeavesNothingBehind_data();
    void uploadsArriveAndServerLeavesNothingBehind();
    void missingServerSaysHowToGetIt_data();
    void missingServerSaysHowToGetIt();
    void serverDiesWithCrashedTest_data();
    void serverDiesWithCrashedTest();

private:
    // Not a slot, so QtTest does not run it as a test of its own.
    void addKindRows();
};

void TestRealFtpServers::addKindRows()
{
    QTest::addColumn<FtpServerKind>("kind");
    for (FtpServerKind kind : testsupport::allFtpServerKinds())
        QTest::newRow(qPrintable(testsupport::serverName(kind))) << kind;
}

void TestRealFtpServers::uploadsArriveAndServerLeavesNothingBehind_data()
{
    addKindRows();
}

void TestRealFtpServers::uploadsArriveAndServerLeavesNothingBehind()
{
    QFETCH(FtpServerKind, kind);
    QTemporaryDir sources;
    QVERIFY(sources.isValid());
    // Line ends and a NUL: a server in ASCII mode or a text-mode store would change these bytes.
    const QList<std::pair<QString, QByteArray>> files = {
        { u"small.bin"_s, QByteArray("k\r\nv\n\0r", 7) },
        { u"one-mebibyte.bin"_s, randomBytes(1024 * 1024, 17) },
    };

    // Held by pointer so that the test can destroy the server midway and then look for leftovers.
    auto server = std::make_unique<RealFtpServer>(kind);
    QString error;
    QVERIFY2(server->start(&error), qPrintable(error));
    QVERIFY(server->port() != 0);
    // Port and folder are copied now because they are still needed after the server object is
    // gone.
    const quint16 port = server->port();
    const QString folder = serverFolder(*server);
    QVERIFY(folder.startsWith(QDir::tempPath() + u"/kalvora-ftp-"_s));

    for (const auto &[name, contents] : files) {
        const QString local = sources.filePath(name);
        QFile source(local);
        QVERIFY(source.open(QIODevice::WriteOnly));
        QCOMPARE(source.write(contents), contents.size());
        // Closing writes out buffered data before curl opens the file.
        source.close();

        QProcess curl;
        // The --ftp-port option makes the server connect back to curl, and --disable-eprt keeps to
        // the plain PORT command. Curl's limit of 60 s is below the 90 s wait, so a stuck transfer
        // ends with curl's own error message.
        curl.start(u"curl"_s,
                   { u"-sS"_s, u"--max-time"_s, u"60"_s, u"--disable-eprt"_s, u"--ftp-port"_s,
                     u"127.0.0.1"_s, u"-T"_s, local,
                     u"ftp://127.0.0.1:%1/%2"_s.arg(port).arg(server->remoteName(name)) });
        QVERIFY(curl.waitForFinished(90000));
        QVERIFY2(curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0,
                 curl.readAllStandardError().constData());
        QCOMPARE(readAll(server->storedPath(name)), contents);
    }

    // A session still open when the server stops: its process must go too.
    QTcpSocket session;
    session.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(session.waitForConnected(10000));
    // A connection can succeed while it merely waits in the listen queue. The greeting proves that
    // the server is already handling this session.
    QVERIFY(session.waitForReadyRead(10000));

    const qint64 group = serverGroup();
    QVERIFY(group > 0);
    // Without this check, the empty list expected after the stop would prove nothing.
    QVERIFY(!testsupport::livingProcessesInGroup(group).isEmpty());
    server.reset();

    QCOMPARE(testsupport::livingProcessesInGroup(group), QList<qint64>());
    QVERIFY(!QFileInfo::exists(folder));
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(2000));
    // Refused means that nobody listens on the port; a timeout would report a different error.
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
}

void TestRealFtpServers::missingServerSaysHowToGetIt_data()
{
    QTest::addColumn<FtpServerKind>("kind");
    QTest::newRow("vsftpd") << FtpServerKind::Vsftpd;
    QTest::newRow("proftpd") << FtpServerKind::Proftpd;
    QTest::newRow("pure-ftpd") << FtpServerKind::PureFtpd;
}

void TestRealFtpServers::missingServerSaysHowToGetIt()
{
    QFETCH(FtpServerKind, kind);
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    const QByteArray saved = qgetenv("KALVORA_FTP_SERVERS_DIR");
    qputenv("KALVORA_FTP_SERVERS_DIR", QFile::encodeName(empty.path()));
    RealFtpServer server(kind);
    QString error;
    const bool started = server.start(&error);
    // Restored before the first check, since a failing QVERIFY leaves the function at once and
    // later tests would inherit the empty folder.
    qputenv("KALVORA_FTP_SERVERS_DIR", saved);
    // qgetenv returns an empty array for an unset variable too, so an empty saved value is turned
    // back into unset.
    if (saved.isEmpty())
        qunsetenv("KALVORA_FTP_SERVERS_DIR");

    QVERIFY(!started);
    QVERIFY2(error.contains(u"tools/ftp-servers"_s) && error.contains(empty.path()),
             qPrintable(error));
}

void TestRealFtpServers::serverDiesWithCrashedTest_data()
{
    addKindRows();
}

void TestRealFtpServers::serverDiesWithCrashedTest()
{
    QFETCH(FtpServerKind, kind);
    QProcess crashing;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(crashKindVariable), QString::number(int(kind)));
    crashing.setProcessEnvironment(environment);
    crashing.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(crashing.waitForFinished(30000));
    // Death by SIGKILL counts as a crash; a child whose server failed to start returns 1 and stops
    // the test here.
    QCOMPARE(crashing.exitStatus(), QProcess::CrashExit);

    const QStringList report =
            QString::fromLocal8Bit(crashing.readAllStandardOutput()).trimmed().split(u' ');
    QVERIFY2(report.size() == 3, crashing.readAllStandardError().constData());
    const qint64 group = report.at(0).toLongLong();
    const QString folder = report.at(2);
    QVERIFY(group > 0);
    QVERIFY(folder.startsWith(QDir::tempPath() + u"/kalvora-ftp-"_s));

    // The server ends on its own after its parent's death, not in step with it, so the group is
    // polled for up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(testsupport::livingProcessesInGroup(group), QList<qint64>(), 10000);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, quint16(report.at(1).toUInt()));
    QVERIFY(!late.waitForConnected(2000));
    // The killed process ran no destructors, so its temporary folder is removed here.
    QVERIFY(QDir(folder).removeRecursively());
}

int main(int argc, char **argv)
{
    // Must come before the test object and its application are set up: the child would otherwise
    // run the whole suite and start further children.
    if (qEnvironmentVariableIsSet(crashKindVariable))
        return crashWhileServing(FtpServerKind(qEnvironmentVariableIntValue(crashKindVariable)));
    QCoreApplication app(argc, argv);
    TestRealFtpServers test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realftpservers.moc"
