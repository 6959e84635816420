/*
 * Uploads one file 203 times through a single TNMFTP object and checks that the process ends up
 * with the descriptors it had after the first three rounds. The event log is shared by the rounds
 * and cleared at the start of each, so every round must bring its own single success. The last
 * stored file is compared with the source at the end.
 */
#include "ftptestutil.h"
#include "platform/ftp/nmftp.h"
#include "tests/support/realftpserver.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace ftptest;
using testsupport::FtpServerKind;
using testsupport::RealFtpServer;

namespace {

QStringList openFileDescriptors()
{
    QStringList fds;
    const QDir dir(QStringLiteral("/proc/self/fd"));
    // System is needed to list links whose targets are no ordinary files, such as sockets. With
    // the target in the text, a failed comparison shows what was left open.
    for (const QString &fd : dir.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        fds << fd + QStringLiteral(" -> ") + QFile::symLinkTarget(dir.filePath(fd));
    return fds;
}

} // namespace

class TestFtpSoak : public QObject
{
    Q_OBJECT
private slots:
    void manyUploadsKeepNoDescriptors();
};

// Each round connects, uploads from inside the connect event and closes, as the wizard does.
void TestFtpSoak::manyUploadsKeepNoDescriptors()
{
    RealFtpServer server(FtpServerKind::Vsftpd);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    const QByteArray bytes = content(64 * 1024 + 3);
    const auto file = tempFile(bytes);

    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(server.port());
    ftp.setTimeOut(10000);
    EventLog log(&ftp, file->fileName(), QString());
    auto round = [&](int i) {
        log.clear();
        log.uploadName = server.remoteName(QStringLiteral("SOAK%1.FW").arg(i));
        ftp.Connect();
        QVERIFY(log.waitForOutcome(20000));
        QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
        ftp.RequestCloseSocket();
    };

    // The first rounds let Qt open what it keeps for the rest of the process.
    for (int i = 0; i < 3; ++i)
        round(i);
    // Gives closing work that is still queued in the event loop time to finish before the
    // descriptors are listed.
    QTest::qWait(50);
    const QStringList before = openFileDescriptors();
    for (int i = 3; i < 203; ++i) {
        round(i);
        // QVERIFY and QCOMPARE return only from the lambda, so the loop has to stop itself.
        if (QTest::currentTestFailed())
            return;
    }
    QTest::qWait(50);
    QCOMPARE(openFileDescriptors(), before);

    QFile last(server.storedPath(QStringLiteral("SOAK202.FW")));
    QVERIFY(last.open(QIODevice::ReadOnly));
    QVERIFY(last.readAll() == bytes);
}

QTEST_GUILESS_MAIN(TestFtpSoak)
#include "tst_ftpsoak.moc"
