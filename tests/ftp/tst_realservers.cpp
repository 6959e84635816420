/*
 * Uploads generated bytes with the client to FTP servers the harness starts, and compares the file
 * found in the server's storage with what was sent, as well as the outcome the client reports. The
 * data functions make the rows by server kind; each test then starts a server of its own, sets up
 * a client with an EventLog, calls Connect and runs the event loop until the log holds an outcome.
 * The log gets the local file and remote name beforehand, and only a second file on an open
 * connection needs an Upload call.
 */
#include "ftptestutil.h"
#include "platform/ftp/nmftp.h"
#include "tests/support/realftpserver.h"

#include <QFile>
#include <QTest>

using namespace ftptest;
using testsupport::FtpServerKind;
using testsupport::RealFtpServer;

// Lets the server kind be a test data column that QFETCH reads back.
Q_DECLARE_METATYPE(testsupport::FtpServerKind)

namespace {

// Generous: a bound for a stuck run, not a measure of speed.
constexpr int Bound = 60000;

// A file that cannot be opened gives a 9-byte marker; no upload here has that length, so the
// comparison with the sent bytes fails.
QByteArray stored(const RealFtpServer &server, const QString &name)
{
    QFile file(server.storedPath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestRealServers : public QObject
{
    Q_OBJECT
private slots:
    void upload_data();
    void upload();
    void connectionReuse_data();
    void connectionReuse();
    void ipv6_data();
    void ipv6();
};

void TestRealServers::upload_data()
{
    QTest::addColumn<FtpServerKind>("kind");
    QTest::addColumn<qint64>("size");
    for (FtpServerKind kind : testsupport::allFtpServerKinds()) {
        for (qint64 size : { qint64(4), qint64(1024 * 1024), qint64(64 * 1024 * 1024) })
            QTest::addRow("%s, %lld bytes", qPrintable(testsupport::serverName(kind)), size)
                    << kind << size;
    }
}

void TestRealServers::upload()
{
    QFETCH(FtpServerKind, kind);
    QFETCH(qint64, size);

    RealFtpServer server(kind);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    const QByteArray bytes = content(size, quint32(size));
    const auto file = tempFile(bytes);
    const QString name = QStringLiteral("KALVOR.FW");

    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(server.port());
    ftp.setTimeOut(10000);
    // Must exist before Connect: no Upload call follows, yet the test expects Connect alone to end
    // with this file stored under this name.
    EventLog log(&ftp, file->fileName(), server.remoteName(name));
    ftp.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), Bound);
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    QCOMPARE(log.totalAtFirstPacket, size);
    QVERIFY(log.progressRisesTo(size));
    QVERIFY(stored(server, name) == bytes);
    ftp.RequestCloseSocket();
}

void TestRealServers::connectionReuse_data()
{
    QTest::addColumn<FtpServerKind>("kind");
    for (FtpServerKind kind : testsupport::allFtpServerKinds())
        QTest::newRow(qPrintable(testsupport::serverName(kind))) << kind;
}

// Two uploads in a row on one connection, then a fresh connection after RequestCloseSocket.
void TestRealServers::connectionReuse()
{
    QFETCH(FtpServerKind, kind);

    RealFtpServer server(kind);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    const QByteArray first = content(1024 * 1024, 1);
    // 307207 bytes, so its size differs from the first file's 1048576 and a total left over from
    // the first upload would show.
    const QByteArray second = content(300 * 1024 + 7, 2);
    const auto firstFile = tempFile(first);
    const auto secondFile = tempFile(second);

    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(server.port());
    ftp.setTimeOut(10000);
    EventLog log(&ftp, firstFile->fileName(), server.remoteName(QStringLiteral("ONE.FW")));
    ftp.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), Bound);
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    QVERIFY(ftp.Connected());

    // Without this the first upload's "success" would still be there and the next wait would end
    // at once.
    log.clear();
    ftp.Upload(secondFile->fileName(), server.remoteName(QStringLiteral("TWO.FW")));
    QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), Bound);
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    QCOMPARE(log.totalAtFirstPacket, second.size());
    QVERIFY(log.progressRisesTo(second.size()));

    ftp.RequestCloseSocket();
    // Checked with no event loop run in between, so the client has to count as disconnected as
    // soon as the request returns.
    QVERIFY(!ftp.Connected());
    log.clear();
    // Only the remote name changes; the log still has the first file's path, which is why THREE.FW
    // is compared with the first content below.
    log.uploadName = server.remoteName(QStringLiteral("THREE.FW"));
    ftp.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(!log.outcomes.isEmpty(), Bound);
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    // The log was cleared before Connect, so this counts the new connection alone.
    QCOMPARE(log.events.count(QStringLiteral("connect")), 1);
    ftp.RequestCloseSocket();

    // Read only after all three transfers, so a later upload that damaged an earlier file would be
    // noticed too.
    QVERIFY(stored(server, QStringLiteral("ONE.FW")) == first);
    QVERIFY(stored(server, QStringLiteral("TWO.FW")) == second);
    QVERIFY(stored(server, QStringLiteral("THREE.FW")) == first);
}

void TestRealServers::ipv6_data()
{
    QTest::addColumn<FtpServerKind>("kind");
    // vsftpd is left out: the harness starts it with an IPv4 listener only.
    for (FtpServerKind kind : testsupport::allFtpServerKinds()) {
        if (kind != FtpServerKind::Vsftpd)
            QTest::newRow(qPrintable(testsupport::serverName(kind))) << kind;
    }
}

// Over IPv6 the data connection is announced with EPRT.
void TestRealServers::ipv6()
{
    QFETCH(FtpServerKind, kind);

    // The listener and the client's host have to be the same loopback address, ::1.
    RealFtpServer server(kind, QHostAddress::LocalHostIPv6);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    const QByteArray bytes = content(1024 * 1024 + 1, 6);
    const auto file = tempFile(bytes);

    TNMFTP ftp;
    ftp.setHost(QStringLiteral("::1"));
    ftp.setPort(server.port());
    ftp.setTimeOut(10000);
    EventLog log(&ftp, file->fileName(), server.remoteName(QStringLiteral("SIX.FW")));
    ftp.Connect();
    QVERIFY(log.waitForOutcome(Bound));
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    QVERIFY(stored(server, QStringLiteral("SIX.FW")) == bytes);
    ftp.RequestCloseSocket();
}

QTEST_GUILESS_MAIN(TestRealServers)
#include "tst_realservers.moc"
