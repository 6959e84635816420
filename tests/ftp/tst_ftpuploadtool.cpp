#include "ftptestutil.h"
#include "tests/support/realftpserver.h"

#include <QProcess>
#include <QTcpServer>
#include <QTest>

using namespace ftptest;
using testsupport::FtpServerKind;
using testsupport::RealFtpServer;

class TestFtpUploadTool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void run_data();
    void run();

private:
    std::unique_ptr<RealFtpServer> m_server;
};

void TestFtpUploadTool::initTestCase()
{
    m_server = std::make_unique<RealFtpServer>(FtpServerKind::Vsftpd);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

void TestFtpUploadTool::run_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("local");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("lastLine");

    QTest::newRow("upload") << QStringLiteral("server") << QStringLiteral("file") << 0
                            << QStringLiteral("success 70000 bytes");
    QTest::newRow("refused") << QStringLiteral("closed") << QStringLiteral("file") << 1
                             << QStringLiteral("connection-failed");
    QTest::newRow("missing local file")
            << QStringLiteral("server") << QStringLiteral("/nonexistent/x.fw") << 1
            << QStringLiteral("error 4");
    QTest::newRow("port out of range")
            << QStringLiteral("70000") << QStringLiteral("file") << 2 << QString();
}

void TestFtpUploadTool::run()
{
    QFETCH(QString, port);
    QFETCH(QString, local);
    QFETCH(int, exitCode);
    QFETCH(QString, lastLine);

    const QByteArray bytes = content(70000);
    const auto file = tempFile(bytes);
    if (port == QStringLiteral("server")) {
        port = QString::number(m_server->port());
    } else if (port == QStringLiteral("closed")) {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        port = QString::number(closed.serverPort());
    }
    if (local == QStringLiteral("file"))
        local = file->fileName();
    const QString name = QString::fromLatin1(QTest::currentDataTag()).remove(QLatin1Char(' '))
            + QStringLiteral(".FW");

    QProcess tool;
    tool.start(QStringLiteral(FTP_UPLOAD_TOOL),
               {QStringLiteral("--port"), port, QStringLiteral("--timeout"), QStringLiteral("5000"),
                QStringLiteral("127.0.0.1"), local, m_server->remoteName(name)});
    QVERIFY(tool.waitForFinished(30000));
    QCOMPARE(tool.exitCode(), exitCode);
    const QStringList lines = QString::fromUtf8(tool.readAllStandardOutput())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (!lastLine.isEmpty()) {
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.last().startsWith(lastLine), qPrintable(lines.last()));
    }
    if (exitCode == 0) {
        QCOMPARE(lines.first(), QStringLiteral("connect"));
        QFile stored(m_server->storedPath(name));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == bytes);
    }
}

QTEST_GUILESS_MAIN(TestFtpUploadTool)
#include "tst_ftpuploadtool.moc"
