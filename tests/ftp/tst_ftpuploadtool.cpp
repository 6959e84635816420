/*
 * Runs the upload tool as a separate process against a real FTP server and judges it by its exit
 * code, its output streams and the file that the server stored. One server, started in
 * initTestCase(), serves all the rows. run() takes its cases from run_data(), where words such as
 * "server", "closed" and "file" are placeholders that run() turns into real ports and paths.
 * dialogueLog() covers the log on stderr, which is switched through the tool's environment.
 */
#include "device/deviceprofile.h"
#include "ftptestutil.h"
#include "tests/support/realftpserver.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace ftptest;
using testsupport::FtpServerKind;
using testsupport::RealFtpServer;

namespace {
QByteArray firmware(qint64 size)
{
    QByteArray bytes = content(size);
    // The magic overwrites as many bytes as it is long, so the length stays: firmware(70000) is
    // still 70000 bytes, the number the success rows expect in the tool's last line.
    bytes.replace(0, Kalvora.magic.size(), Kalvora.magic.toByteArray());
    return bytes;
}
} // namespace

class TestFtpUploadTool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void run_data();
    void run();
    void dialogueLog_data();
    void dialogueLog();

private:
    std::unique_ptr<RealFtpServer> m_server;
};

void TestFtpUploadTool::initTestCase()
{
    // The server must be up before the first row runs, since both tests ask it for its port and
    // for remote names. A failed start ends the test here, with the server's own error text.
    m_server = std::make_unique<RealFtpServer>(FtpServerKind::Vsftpd);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
}

void TestFtpUploadTool::run_data()
{
    // An empty remote means that run() makes a name from the row's tag, and an empty lastLine
    // means that the output is not looked at. In these rows exit code 0 is a finished upload, 1 a
    // failed or refused one and 2 an unusable argument.
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("lastLine");

    const QString v4 = QStringLiteral("127.0.0.1");
    const QString server = QStringLiteral("server");
    const QString file = QStringLiteral("file");
    QTest::newRow("upload") << v4 << server << file << QString() << 0
                            << QStringLiteral("success 70000 bytes");
    QTest::newRow("refused") << v4 << QStringLiteral("closed") << file << QString() << 1
                             << QStringLiteral("connection-failed");
    QTest::newRow("missing local file")
            << v4 << server << QStringLiteral("/nonexistent/x.fw") << QString() << 1
            << QStringLiteral("error 4 cannot open /nonexistent/x.fw: No such file");
    // 70000 is above 65535, the highest TCP port, so it has to be refused as an argument, before
    // there is any outcome to print.
    QTest::newRow("port out of range")
            << v4 << QStringLiteral("70000") << file << QString() << 2 << QString();
    QTest::newRow("IPv4-mapped host") << QStringLiteral("::ffff:127.0.0.1") << server << file
                                      << QString() << 0 << QStringLiteral("success 70000 bytes");
    QTest::newRow("/dev/zero as the file")
            << v4 << server << QStringLiteral("/dev/zero") << QString() << 1
            << QStringLiteral("not-firmware /dev/zero");
    // Nothing is sent of a file the wizard would refuse: the server must never be asked.
    QTest::newRow("file without the magic")
            << v4 << QStringLiteral("closed") << QStringLiteral("no magic") << QString() << 1
            << QStringLiteral("not-firmware ");
    QTest::newRow("empty file") << v4 << QStringLiteral("closed") << QStringLiteral("empty")
                                << QString() << 1 << QStringLiteral("not-firmware ");
    QTest::newRow("remote name of 100000 characters")
            << v4 << server << file << QString(100000, QLatin1Char('N')) << 1
            << QStringLiteral("error 7 remote file name longer than");
}

void TestFtpUploadTool::run()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, local);
    QFETCH(QString, remote);
    QFETCH(int, exitCode);
    QFETCH(QString, lastLine);

    const QByteArray bytes = firmware(70000);
    // Only the "no magic" and "empty" rows get other content. Rows that name a path of their own
    // get a temporary file as well, but do not use it.
    const auto file = tempFile(local == QStringLiteral("no magic")        ? content(70000)
                                       : local == QStringLiteral("empty") ? QByteArray()
                                                                          : bytes);
    ftptest::ClosedPort closed;
    // The port words are replaced first. With "closed", a tool that connected before checking the
    // file would end with "connection-failed" instead of "not-firmware", which is how those rows
    // show that the check comes first.
    if (port == QStringLiteral("server"))
        port = QString::number(m_server->port());
    else if (port == QStringLiteral("closed"))
        port = QString::number(closed.port());
    if (local == QStringLiteral("file") || local == QStringLiteral("no magic")
        || local == QStringLiteral("empty"))
        local = file->fileName();
    // Keeps only letters and digits of the tag, so "IPv4-mapped host" is stored as
    // IPv4mappedhost.FW. Different names keep one row from passing on a file that another row left
    // on the shared server.
    const QString name = QString::fromLatin1(QTest::currentDataTag())
                                 .remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")))
            + QStringLiteral(".FW");

    QProcess tool;
    tool.start(QStringLiteral(FTP_UPLOAD_TOOL),
               { QStringLiteral("--port"), port, QStringLiteral("--timeout"),
                 QStringLiteral("5000"), host, local,
                 remote.isEmpty() ? m_server->remoteName(name) : remote });
    QVERIFY(tool.waitForFinished(30000));
    QCOMPARE(tool.exitCode(), exitCode);
    const QStringList lines = QString::fromUtf8(tool.readAllStandardOutput())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // lastLine is compared as a beginning only, because some lines go on with a temporary path or
    // a limit that the table leaves out.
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

void TestFtpUploadTool::dialogueLog_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QStringList>("expected");

    // No rules and no expected lines: this row demands that stderr stays completely empty.
    QTest::newRow("default") << QString() << QStringList();
    QTest::newRow("kalvora.ftp.debug")
            << QStringLiteral("kalvora.ftp.debug=true")
            << QStringList{ QStringLiteral("--> USER anonymous"),
                            QStringLiteral("--> PASS ****"),
                            QStringLiteral("<-- \"230 "),
                            QStringLiteral("--> STOR LOG.FW"),
                            QStringLiteral("data connection from"),
                            QStringLiteral("upload complete: 70000 bytes") };
}

// The dialogue with the server goes to stderr only when asked for, and never with the password.
void TestFtpUploadTool::dialogueLog()
{
    QFETCH(QString, rules);
    QFETCH(QStringList, expected);

    const auto file = tempFile(firmware(70000));
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Rules inherited from the shell that runs the tests could switch the log on in the default
    // row, so they are removed first.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (!rules.isEmpty())
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral(FTP_UPLOAD_TOOL),
               { QStringLiteral("--port"), QString::number(m_server->port()),
                 QStringLiteral("127.0.0.1"), file->fileName(),
                 m_server->remoteName(QStringLiteral("LOG.FW")) });
    QVERIFY(tool.waitForFinished(30000));
    QCOMPARE(tool.exitCode(), 0);
    const QString log = QString::fromUtf8(tool.readAllStandardError());
    if (expected.isEmpty())
        QCOMPARE(log, QString());
    for (const QString &line : expected)
        QVERIFY2(log.contains(line), qPrintable(line + QStringLiteral(" missing in:\n") + log));
    // A masked PASS line does not rule out that the password text appears elsewhere in the log, so
    // its absence is checked separately, in both rows.
    QVERIFY(!log.contains(QStringLiteral("anonymous@")));
}

QTEST_GUILESS_MAIN(TestFtpUploadTool)
#include "tst_ftpuploadtool.moc"
