// The firmware file on a network share, as the share stand-in (a FUSE file system) models one:
// slow, very slow and hung reads, a server's copy overwritten under unchanged attributes, and a
// share that is slow at the end of the file while the device resets as soon as it has the image.
#include "device/deviceprofile.h"
#include "faultftpserver.h"
#include "ftptestutil.h"
#include "serverbeside.h"
#include "platform/ftp/nmftp.h"
#include "platform/ftp/nmftperror.h"
#include "tests/support/standinshare.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

using namespace ftptest;
using testsupport::StandInShare;

namespace {
constexpr int TimeOut = 1500;
constexpr qint64 Size = 600 * 1024;
// Past the first blocks, which the client has then read (and the file check before it).
constexpr qint64 HangFrom = 300 * 1024;

QByteArray firmware(qint64 size, quint32 seed = 1)
{
    QByteArray bytes = content(size, seed);
    bytes.replace(0, Kalvora.magic.size(), Kalvora.magic.toByteArray());
    return bytes;
}
} // namespace

class TestFtpShare : public QObject
{
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void processEndsWhileReadHangs();
};

void TestFtpShare::reads_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("overwritten");
    QTest::addColumn<FaultFtpServer::Fault>("fault");
    QTest::addColumn<bool>("succeeds");
    // Part of the error text.
    QTest::addColumn<QString>("why");

    const QString hang = QString::number(HangFrom);
    const QString tooLong = u"reading the firmware file took more than 1.5 s"_qs;
    QTest::newRow("slow reads, a third of the time-out each")
            << QStringList{ u"--read-delay"_qs, u"0.5"_qs } << false << FaultFtpServer::NoFault
            << true << QString();
    QTest::newRow("very slow reads, beyond the time-out")
            << QStringList{ u"--read-delay"_qs, u"2.5"_qs } << false << FaultFtpServer::NoFault
            << false << tooLong;
    QTest::newRow("a read that hangs") << QStringList{ u"--hang-from"_qs, hang } << false
                                       << FaultFtpServer::NoFault << false << tooLong;
    QTest::newRow("the server's copy overwritten, attributes unchanged")
            << QStringList{ u"--fixed-attributes"_qs, u"--switch-at"_qs, hang } << true
            << FaultFtpServer::NoFault << false << u"changed while it was sent"_qs;
    // The device's end comes before ours where the client still looks for the end of the file.
    for (int run = 1; run <= 7; ++run)
        QTest::addRow("slow end of file, the device resets at the image's length, run %d", run)
                << QStringList{ u"--eof-delay"_qs, u"0.05"_qs } << false
                << FaultFtpServer::ResetAtLength << true << QString();
}

void TestFtpShare::reads()
{
    QFETCH(QStringList, options);
    QFETCH(bool, overwritten);
    QFETCH(FaultFtpServer::Fault, fault);
    QFETCH(bool, succeeds);
    QFETCH(QString, why);

    const QByteArray bytes = firmware(Size);
    StandInShare share(bytes, options, overwritten ? firmware(Size, 2) : QByteArray());
    QString reason;
    if (!share.start(&reason))
        QSKIP(qPrintable(reason));
    ServerBeside beside(fault, Size);
    TNMFTP ftp;
    ftp.setHost(u"127.0.0.1"_qs);
    ftp.setPort(beside.port());
    ftp.setTimeOut(TimeOut);
    ftp.setRequiredPrefix(Kalvora.magic.toByteArray());
    EventLog log(&ftp, share.filePath(), u"UP.BIN"_qs);
    // The event loop keeps turning while the file is read: a timer of a tenth of the time-out
    // never falls far behind.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer tick;
    tick.setInterval(TimeOut / 10);
    connect(&tick, &QTimer::timeout, this,
            [&] { longestGap = qMax(longestGap, sinceTick.restart()); });
    sinceTick.start();
    tick.start();

    ftp.Connect();
    QVERIFY(log.waitForOutcome(60000));
    const bool stillHung = !share.released();
    const ServerBeside::Seen seen = beside.finish();
    QVERIFY2(longestGap < TimeOut,
             qPrintable(u"the event loop stood still for %1 ms"_qs.arg(longestGap)));
    if (succeeds) {
        QCOMPARE(log.outcomes, QStringList{ u"success"_qs });
        QVERIFY(seen.received == bytes);
        return;
    }
    QCOMPARE(log.outcomes, QStringList{ u"error"_qs });
    QCOMPARE(log.errorCode, int(NmFtpError::LocalFile));
    QVERIFY2(log.errorText.contains(why), qPrintable(log.errorText));
    const QString cause = ftp.FailureCause();
    QVERIFY2(cause.startsWith(u"the file, not the device: "_qs) && cause.contains(why),
             qPrintable(cause));
    QVERIFY2(seen.received.size() < Size, "the device had every byte");
    if (options.contains(u"--hang-from"_qs))
        QVERIFY(stillHung);
}

// The command-line client ends with the time-out's error while its read still hangs: the process
// does not wait for it.
void TestFtpShare::processEndsWhileReadHangs()
{
    StandInShare share(firmware(Size), { u"--hang-from"_qs, QString::number(HangFrom) });
    QString reason;
    if (!share.start(&reason))
        QSKIP(qPrintable(reason));
    ServerBeside beside(FaultFtpServer::NoFault);
    QProcess tool;
    // A sanitizer's leak check at the end stops every thread first, and one in a hung read of a
    // FUSE file never stops: the check is the sanitizer's, not the program's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(u"ASAN_OPTIONS"_qs);
    environment.insert(u"ASAN_OPTIONS"_qs,
                       asan.isEmpty() ? u"detect_leaks=0"_qs : asan + u":detect_leaks=0"_qs);
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral(FTP_UPLOAD_TOOL),
               { u"--port"_qs, QString::number(beside.port()), u"--timeout"_qs,
                 QString::number(TimeOut), u"127.0.0.1"_qs, share.filePath(), u"UP.BIN"_qs });
    QVERIFY(tool.waitForStarted(10000));
    // The hung read is let go only after the bound, so ending within it did not wait for it.
    const bool ended = tool.waitForFinished(TimeOut + 15000);
    QVERIFY(!share.released());
    const QByteArray output = tool.readAllStandardOutput();
    QVERIFY2(ended, output.constData());
    QCOMPARE(tool.exitCode(), 1);
    QVERIFY2(output.contains("error 4 reading the firmware file took more than 1.5 s"),
             output.constData());
}

QTEST_GUILESS_MAIN(TestFtpShare)
#include "tst_ftpshare.moc"
