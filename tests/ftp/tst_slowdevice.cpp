// A slow device: real vsftpd behind a rate limit on the loopback of a network namespace that this
// test makes for itself at start (root only; skipped otherwise). The upload must not be cut off
// while the device still takes data, must arrive byte for byte, and the count must follow what the
// device has read.
#include "device/deviceprofile.h"
#include "ftptestutil.h"
#include "platform/ftp/nmftp.h"
#include "tests/support/realftpserver.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <sched.h>
#include <unistd.h>

using namespace ftptest;
using testsupport::FtpServerKind;
using testsupport::RealFtpServer;

namespace {

// Slow enough that the bytes waiting in the kernels' buffers after the last one was handed over
// take longer than the wizard's time-out to drain.
constexpr auto Rate = "64kbit";
constexpr qint64 FileSize = 200000;
constexpr qint64 MaxLead = 64 * 1024;
// A bound for a stuck run, not a measure of speed.
constexpr int Bound = 120000;

bool run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    *output += program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(process.readAll());
    return ok;
}

} // namespace

class TestSlowDevice : public QObject
{
    Q_OBJECT
public:
    explicit TestSlowDevice(bool isolated) : m_isolated(isolated) { }

private slots:
    void initTestCase();
    void uploadAtLowRate();

private:
    bool m_isolated;
    std::unique_ptr<RealFtpServer> m_server;
};

void TestSlowDevice::initTestCase()
{
    if (!m_isolated)
        QSKIP("needs root to make a network namespace of its own");
    QString output;
    // Nothing but the namespace's own loopback: no packet of this test can leave the machine.
    QVERIFY2(run(QStringLiteral("ip"),
                 { QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show") }, &output),
             qPrintable(output));
    QCOMPARE(output.count(QStringLiteral(": lo:")), 1);
    QCOMPARE(output.count(QStringLiteral("link/")), 1);
    // Segments of the size a real link carries, so that the limit shapes the flow smoothly.
    QVERIFY2(run(QStringLiteral("ip"),
                 QStringLiteral("link set lo up mtu 1500").split(QLatin1Char(' ')), &output),
             qPrintable(output));
    QVERIFY2(run(QStringLiteral("tc"),
                 QStringLiteral("qdisc add dev lo root tbf rate %1 burst 3000 latency 300ms")
                         .arg(QLatin1String(Rate))
                         .split(QLatin1Char(' ')),
                 &output),
             qPrintable(output));
    m_server = std::make_unique<RealFtpServer>(FtpServerKind::Vsftpd);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

void TestSlowDevice::uploadAtLowRate()
{
    const QByteArray bytes = content(FileSize);
    const auto file = tempFile(bytes);
    const QString name = Kalvora.remoteFileName.toString();
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(m_server->port());
    ftp.setTimeOut(Kalvora.clientTimeOutMs);
    EventLog log(&ftp, file->fileName(), m_server->remoteName(name));
    qint64 lead = 0;
    connect(&ftp, &TNMFTP::OnPacketSent, this, [&] {
        lead = qMax(lead, ftp.GetBytesSent() - QFileInfo(m_server->storedPath(name)).size());
    });

    ftp.Connect();
    QVERIFY(log.waitForOutcome(Bound));
    QCOMPARE(log.outcomes, QStringList{ QStringLiteral("success") });
    QFile stored(m_server->storedPath(name));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.readAll() == bytes);
    QVERIFY(log.progressRisesTo(FileSize));
    QVERIFY2(lead <= MaxLead, qPrintable(QStringLiteral("lead of %1 bytes").arg(lead)));
    qInfo("largest lead of the count over what the device had stored: %lld bytes", lead);
    ftp.RequestCloseSocket();
}

int main(int argc, char *argv[])
{
    // Before any thread exists, so that the whole process and its children live in the namespace.
    const bool isolated = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
    QCoreApplication app(argc, argv);
    TestSlowDevice test(isolated);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_slowdevice.moc"
