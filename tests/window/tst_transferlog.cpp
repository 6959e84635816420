#include "app/main.h"
#include "tests/guisupport/messageboxwatcher.h"
#include "tests/guisupport/wizardfixture.h"

#include <QLoggingCategory>
#include <QTest>

#include <memory>

namespace {
QStringList logged;

void recordMessage(QtMsgType, const QMessageLogContext &context, const QString &text)
{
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
};

void TestTransferLog::cleanup()
{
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
    qInstallMessageHandler(recordMessage);
    const std::unique_ptr<TSDIAppForm> form = openLocalWizard();
    QVERIFY(form);
    MessageBoxWatcher boxes;

    if (event == u"error"_qs)
        emit form->NMFTP1.OnError(&form->NMFTP1, 10061, u"refused by peer"_qs);
    else
        emit form->NMFTP1.OnStatus(&form->NMFTP1, u"425 Can't open data connection."_qs);
    qInstallMessageHandler(nullptr);

    QCOMPARE(boxes.texts(), QStringList { message });
    QVERIFY(!form->isVisible());
    const QStringList ours = logged.filter(u"kalvora.transfer: "_qs);
    if (expected.isEmpty()) {
        QVERIFY2(ours.isEmpty(), qPrintable(ours.join(u'\n')));
    } else {
        QVERIFY2(ours.size() == 1 && ours.constFirst().contains(expected),
                 qPrintable(ours.join(u'\n')));
    }
}

QTEST_MAIN(TestTransferLog)
#include "tst_transferlog.moc"
