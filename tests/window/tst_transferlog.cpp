#include "app/main.h"
#include "tests/ftp/faultftpserver.h"
#include "tests/guisupport/messageboxwatcher.h"
#include "tests/guisupport/wizardfixture.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

#include <memory>

namespace {
// Filled by recordMessage, which as a plain function has no object to keep its lines in.
QStringList logged;

void recordMessage(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    // The category goes in front of the text, so the tests can pick out their lines by a prefix
    // such as "kalvora.transfer: ". A message without a category gets an empty one.
    logged << QString::fromLatin1(context.category ? context.category : "") + u": "_qs + text;
}
} // namespace

// The window's transfer events go to the logging category "kalvora.transfer": silent unless a
// support person turns it on, then with the error code and text that came with the event. What the
// user sees does not change either way.
class TestTransferLog : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void reports_data();
    void reports();
    void namesWhatWasSent_data();
    void namesWhatWasSent();
};

void TestTransferLog::cleanup()
{
    // Runs also when a failed check has left the test early with the handler still installed.
    qInstallMessageHandler(nullptr);
    QLoggingCategory::setFilterRules(QString());
    logged.clear();
}

void TestTransferLog::reports_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("expected"); // a part of the logged line; empty: nothing logged
    QTest::addColumn<QString>("message");
    const QString transferError = u"Übertragungsfehler!\nWiederholen Sie den Vorgang"_qs;
    // The message is the same in all four rows; the switch changes only what is logged.
    QTest::newRow("error, off") << u"error"_qs << false << QString() << transferError;
    QTest::newRow("error, on") << u"error"_qs << true
                               << u"OnError: code 10061 text \"refused by peer\""_qs
                               << transferError;
    QTest::newRow("status, off") << u"status"_qs << false << QString() << transferError;
    QTest::newRow("status, on") << u"status"_qs << true
                                << u"OnStatus: \"425 Can't open data connection.\""_qs
                                << transferError;
}

void TestTransferLog::reports()
{
    QFETCH(QString, event);
    QFETCH(bool, enabled);
    QFETCH(QString, expected);
    QFETCH(QString, message);
    if (enabled)
        QLoggingCategory::setFilterRules(u"kalvora.transfer.debug=true"_qs);
    // Installed before the window opens, so lines logged while it is being built are caught too.
    qInstallMessageHandler(recordMessage);
    const std::unique_ptr<TSDIAppForm> form = openLocalWizard();
    QVERIFY(form);
    MessageBoxWatcher boxes;

    // Signals connected directly run their handlers before emit returns, so the message box has
    // come and gone by the next statement.
    if (event == u"error"_qs)
        emit form->NMFTP1.OnError(&form->NMFTP1, 10061, u"refused by peer"_qs);
    else
        emit form->NMFTP1.OnStatus(&form->NMFTP1, u"425 Can't open data connection."_qs);
    // Recording stops before the checks, so that nothing they print is counted.
    qInstallMessageHandler(nullptr);

    QCOMPARE(boxes.texts(), QStringList{ message });
    QVERIFY(!form->isVisible());
    const QStringList ours = logged.filter(u"kalvora.transfer: "_qs);
    if (expected.isEmpty()) {
        QVERIFY2(ours.isEmpty(), qPrintable(ours.join(u'\n')));
    } else {
        // Exactly one line: an event logged twice fails as well.
        QVERIFY2(ours.size() == 1 && ours.constFirst().contains(expected),
                 qPrintable(ours.join(u'\n')));
    }
}

void TestTransferLog::namesWhatWasSent_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

// With the log on, its first lines say which program on which system sent which file, and a later
// one the address the device was told to connect back to; all of it against what the device got.
void TestTransferLog::namesWhatWasSent()
{
    QFETCH(bool, enabled);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray content = QByteArrayLiteral("kvr1");
    content.resize(300 * 1024 + 3);
    QRandomGenerator random(16);
    for (qsizetype i = 4; i < content.size(); ++i)
        content[i] = char(random.bounded(256));
    const QString firmware = dir.filePath(u"Firmware für die Kalvora.fw"_qs);
    QVERIFY(writeFile(firmware, content));

    if (enabled)
        QLoggingCategory::setFilterRules(u"kalvora.transfer.debug=true\nkalvora.ftp.debug=true\n"
                                         u"kalvora.outcome.debug=true"_qs);
    FaultFtpServer server{ FaultFtpServer::NoFault };
    const std::unique_ptr<TSDIAppForm> form = openLocalWizard(server.port());
    QVERIFY(form);
    QVERIFY(goToPage(*form, 3, firmware));
    MessageBoxWatcher boxes;
    QSignalSpy succeeded(&form->NMFTP1, &TNMFTP::OnSuccess);
    qInstallMessageHandler(recordMessage);
    QTest::mouseClick(form->OKBtn, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.count(), 1, 30000);
    qInstallMessageHandler(nullptr);
    QVERIFY(boxes.seen().isEmpty());
    QCOMPARE(server.received(), content);

    const QStringList ours = logged.filter(u"kalvora.transfer: "_qs);
    if (!enabled) {
        QVERIFY2(logged.filter(u"kalvora."_qs).isEmpty(), qPrintable(logged.join(u'\n')));
        return;
    }
    QVERIFY2(ours.size() >= 3, qPrintable(ours.join(u'\n')));
    QCOMPARE(ours.at(0),
             u"kalvora.transfer: Kalvora Firmware Update %1 on %2, Qt %3"_qs.arg(
                     QLatin1StringView(KALVORA_VERSION), QSysInfo::prettyProductName(),
                     QLatin1StringView(qVersion())));
    QCOMPARE(ours.at(1), u"kalvora.transfer: file \"%1\""_qs.arg(firmware));
    // The size as the client found it when it opened the file.
    const QString sizeLine = u"kalvora.ftp: uploading \"%1\" %2 bytes"_qs.arg(
            firmware, QString::number(server.received().size()));
    QVERIFY2(logged.contains(sizeLine), qPrintable(logged.filter(u"uploading"_qs).join(u'\n')));
    // The checksum of the bytes as they were sent, which the device must have received.
    const QByteArray sha256 =
            QCryptographicHash::hash(server.received(), QCryptographicHash::Sha256);
    const QString sumLine = u"kalvora.ftp: SHA-256 of the %1 bytes sent: %2"_qs.arg(
            QString::number(server.received().size()), QString::fromLatin1(sha256.toHex()));
    QVERIFY2(logged.contains(sumLine), qPrintable(logged.filter(u"SHA-256"_qs).join(u'\n')));
    QVERIFY2(ours.at(2).startsWith(u"kalvora.transfer: Start: "_qs), qPrintable(ours.at(2)));
    // The success has a line of its own, which the log keeps even past its cap.
    const QString outcome = u"kalvora.outcome: the device confirmed the upload of %1 bytes"_qs.arg(
            server.received().size());
    QVERIFY2(logged.contains(outcome), qPrintable(logged.filter(u"outcome"_qs).join(u'\n')));

    // The address in the device's PORT (or EPRT) command, as the log names it.
    QString announced;
    for (const QByteArray &command : server.commands()) {
        if (command.startsWith("PORT ")) {
            const QList<QByteArray> fields = command.mid(5).split(',');
            QCOMPARE(fields.size(), 6);
            announced = QString::fromLatin1(fields.mid(0, 4).join('.'));
        } else if (command.startsWith("EPRT ")) {
            announced = QString::fromLatin1(command.mid(5).split(command.at(5)).value(2));
        }
    }
    QVERIFY2(!announced.isEmpty(), qPrintable(QDebug::toString(server.commands())));
    const QString addressLine =
            u"kalvora.transfer: local address announced to the device: \"%1\""_qs.arg(announced);
    QVERIFY2(ours.contains(addressLine), qPrintable(ours.join(u'\n')));
}

QTEST_MAIN(TestTransferLog)
#include "tst_transferlog.moc"
