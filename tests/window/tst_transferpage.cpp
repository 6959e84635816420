/*
 * Drives the wizard's transfer page against FTP servers on this machine: real ones for the plain
 * upload and for a client that is already connected, and one with a chosen fault for the rest.
 * Each test opens the window on that page, starts the transfer and holds the phase the window
 * reports against what its widgets show. The transfer moves on through signals in the event loop,
 * so a test either polls with a time-out or runs the loop until the window closes. The generated
 * firmware file is shared by the tests, while window and message box watcher are new for each data
 * row.
 */
#include "app/main.h"
#include "tests/ftp/faultftpserver.h"
#include "tests/ftp/ftptestutil.h"
#include "tests/guisupport/messageboxwatcher.h"
#include "tests/guisupport/wizardfixture.h"
#include "tests/support/realftpserver.h"
#include "tests/support/standinshare.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using testsupport::FtpServerKind;
using testsupport::RealFtpServer;

namespace {
// Compared as a whole, line breaks included, so a change of wording in the window has to be made
// here too.
const QString connectionFailedText = u"Die Übertragung konnte nicht gestartet werden !\n"
                                     u"Überprüfen Sie die USB Verbindung und starten\n"
                                     u"Sie die Übertragung erneut."_qs;
const QString transferErrorText = u"Übertragungsfehler!\nWiederholen Sie den Vorgang"_qs;

using Phase = TSDIAppForm::TransferPhase;
using TransferStates = TSDIAppForm::TransferStates;

template <typename Enum>
QString keyOf(Enum value)
{
    // A value without a key gives a null pointer and so an empty name in the failure text. The
    // enum must be known to Qt's meta-object system for this to compile.
    return QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(int(value)));
}

// The page in one line, put into the message of a failed phase check: inPhase only says that
// something differs, this shows what.
QString describe(TSDIAppForm &form)
{
    const auto button = [](QPushButton *b) {
        return u"%1(%2%3)"_qs.arg(b->text(), b->isVisible() ? u"visible"_qs : u"hidden"_qs,
                                  b->isEnabled() ? u", enabled"_qs : u", disabled"_qs);
    };
    return u"phase %1, state %2, back %3, ok %4, cancel %5, start text %6, end text %7, bar %8"_qs
            .arg(keyOf(form.transferPhase()), keyOf(form.TransferState))
            .arg(button(form.BackBtn), button(form.OKBtn), button(form.CancelBtn))
            .arg(form.UpdateEndetext->isVisible())
            .arg(form.EndeXfer->isVisible())
            .arg(form.Fortschritt->value());
}

// The phase the window reports, and what the page shows in it.
bool inPhase(TSDIAppForm &form, Phase phase, bool startTextVisible = true)
{
    // Both the reported phase and the widgets have to fit: a page that looks right under another
    // phase fails here.
    if (form.transferPhase() != phase)
        return false;
    const bool back = form.BackBtn->isVisible(), ok = form.OKBtn->isVisible();
    // isVisible() is true only while the window itself is shown, so a closed window matches no
    // phase. The start text is a parameter because it depends on the path taken: gone once
    // OnConnect was handled, still there when Start found the client connected.
    bool match = form.Update->isVisible() && form.UpdateEndetext->isVisible() == startTextVisible;
    switch (phase) {
    case Phase::Ready:
        // The bar has no part in this case; the cancel test checks separately that it is back at
        // 0.
        return match && form.TransferState == TransferStates::Idle && back
                && form.BackBtn->isEnabled() && ok && form.OKBtn->isEnabled()
                && form.OKBtn->text() == u"Start"_qs && form.CancelBtn->isEnabled()
                && form.CancelBtn->text() == u"Abbrechen"_qs && !form.EndeXfer->isVisible();
    case Phase::Connecting:
        // Cancel is the only one of the three buttons that works here, and the bar must stand at
        // 0, so a second attempt that kept an old value fails.
        return match && form.TransferState == TransferStates::Connecting && back
                && !form.BackBtn->isEnabled() && ok && !form.OKBtn->isEnabled()
                && form.OKBtn->text() == u"Start"_qs && form.CancelBtn->isEnabled()
                && form.CancelBtn->text() == u"Abbrechen"_qs && !form.EndeXfer->isVisible()
                && form.Fortschritt->value() == 0;
    // Both phases look the same and share the state Uploading; only transferPhase() tells them
    // apart. The bar is at 1 or more as soon as the connection has been handled.
    case Phase::Uploading:
    case Phase::AwaitingCompletionText:
        return match && form.TransferState == TransferStates::Uploading && back
                && !form.BackBtn->isEnabled() && ok && !form.OKBtn->isEnabled()
                && !form.CancelBtn->isEnabled() && form.CancelBtn->text() == u"Abbrechen"_qs
                && !form.EndeXfer->isVisible() && form.Fortschritt->value() >= 1;
    // The state is Idle again, as in Ready, so the buttons make the difference: Back and Start are
    // gone and Cancel now reads "Beenden".
    case Phase::Done:
        return match && form.TransferState == TransferStates::Idle && !back && !ok
                && form.CancelBtn->isVisible() && form.CancelBtn->isEnabled()
                && form.CancelBtn->text() == u"Beenden"_qs && form.EndeXfer->isVisible();
    }
    // The switch has no default, so a compiler can warn about a phase added without a case. A
    // value outside the enum matches nothing.
    return false;
}

// A macro, since QVERIFY2 has to return from the test itself and report the line of the call. The
// variable arguments carry the phase and, where needed, the flag for the start text.
#define QVERIFY_PHASE(form, ...) QVERIFY2(inPhase(form, __VA_ARGS__), qPrintable(describe(form)))

// What the user is told, in order: the window's requests for attention (from its transfer log),
// message boxes, and the completion text getting the keyboard focus (what a screen reader reads).
QStringList announced;

// A message handler is a plain function without a context pointer, which is why the list it fills
// lives at file scope. While installed it passes nothing on, so other log output is swallowed. The
// comparison copes with a null category.
void recordAttention(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    if (qstrcmp(context.category, "kalvora.transfer") == 0
        && text.contains(u"asks for attention"_qs))
        announced << u"attention"_qs;
}

// Runs the event loop until the window closes (as the program does), with a generous bound.
int execUntilClosed(int boundMs)
{
    // The exit code tells the two ends apart: 0 when the closing window ended the loop, 99 when
    // the bound ran out. Whatever closes the window must happen inside this loop, since a quit
    // before exec() has no effect; callers therefore queue the start, the click or the close with
    // a zero timer first.
    QTimer failsafe;
    failsafe.setSingleShot(true);
    QObject::connect(&failsafe, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    failsafe.start(boundMs);
    return QApplication::exec();
}
} // namespace

// Qt Test calls initTestCase() once, but init() and cleanup() around each data row, so no window
// or recorded box carries over from one row to the next.
class TestTransferPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void uploadToRealServer_data();
    void uploadToRealServer();
    void connectionFailureCancelAndRetry_data();
    void connectionFailureCancelAndRetry();
    void transferErrorEndsProgram_data();
    void transferErrorEndsProgram();
    void fileChangedBeforeStart_data();
    void fileChangedBeforeStart();
    void failureDuringCompletionWait();
    void statusReportDuringConnectionAttempt();
    void cancelDuringConnectionAttempt();
    void startWithClientAlreadyConnected();
    void completionClosesOnlyAnOpenConnection_data();
    void completionClosesOnlyAnOpenConnection();
    void desktopCloseDuringTransfer_data();
    void desktopCloseDuringTransfer();
    void userIsToldWhereverHeIs_data();
    void userIsToldWhereverHeIs();

private:
    void openUpdatePage(quint16 port, const QString &firmware = QString());
    // The click is delivered directly: its handler has run when this returns, so a test can check
    // the Connecting phase on the next line. A disabled Start button ignores it.
    void start() { QTest::mouseClick(m_form->OKBtn, Qt::LeftButton); }

    QTemporaryDir m_dir;
    QString m_firmware;
    QByteArray m_content;
    std::unique_ptr<TSDIAppForm> m_form;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
};

void TestTransferPage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_content = QByteArrayLiteral("kvr1");
    // 3 * 1024 * 1024 + 17 is 3145745 bytes. The odd 17 make the last block a short one for any
    // block size that is a power of two above 16, so a client that drops or pads the tail is
    // noticed.
    m_content.resize(3 * 1024 * 1024 + 17);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    QRandomGenerator random(42);
    // resize() leaves the added bytes undefined, so each is set here; starting at 4 keeps the
    // "kvr1" at the front.
    for (qsizetype i = 4; i < m_content.size(); ++i)
        m_content[i] = char(random.bounded(256));
    m_firmware = m_dir.filePath(u"update.fw"_qs);
    QVERIFY(writeFile(m_firmware, m_content));
}

void TestTransferPage::init()
{
    m_boxes = std::make_unique<MessageBoxWatcher>();
}

void TestTransferPage::cleanup()
{
    // The window goes first, while the watcher is still there for a box raised on the way out.
    m_form.reset();
    m_boxes.reset();
}

// The window as the user leaves it on the transfer page, pointed at a server on this machine.
void TestTransferPage::openUpdatePage(quint16 port, const QString &firmware)
{
    m_form = openLocalWizard(port);
    QVERIFY(m_form);
    // An empty path stands for the shared firmware file; only the test with the hanging share
    // passes its own.
    QVERIFY(goToPage(*m_form, 3, firmware.isEmpty() ? m_firmware : firmware));
    QVERIFY_PHASE(*m_form, Phase::Ready);
}

void TestTransferPage::uploadToRealServer_data()
{
    QTest::addColumn<FtpServerKind>("kind");
    // One row for each server kind. newRow() copies its tag, so the temporary behind qPrintable
    // may go at the end of the statement.
    for (FtpServerKind kind : testsupport::allFtpServerKinds())
        QTest::newRow(qPrintable(testsupport::serverName(kind))) << kind;
}

// The whole page against a real server, phase by phase.
void TestTransferPage::uploadToRealServer()
{
    QFETCH(FtpServerKind, kind);
    RealFtpServer server(kind);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    openUpdatePage(server.port());
    TSDIAppForm &form = *m_form;

    QList<int> progress;
    // Set inside the signal handlers and checked later in the test body, because a QVERIFY in a
    // lambda would only leave the lambda. They start as false, so a signal that never comes fails
    // just like a wrong page.
    bool uploadingAfterConnect = false, waitingAfterSuccess = false, completedInOneStep = false;
    QElapsedTimer sinceSuccess;
    // -1 means that the completion timer has not fired yet; the wait further down ends at the
    // first value of 0 or more.
    qint64 completionDelay = -1;
    // Connected after the window's own handlers, so they see the window as each handler left it.
    connect(&form.NMFTP1, &TNMFTP::OnConnect, this,
            [&] { uploadingAfterConnect = inPhase(form, Phase::Uploading, false); });
    connect(&form.NMFTP1, &TNMFTP::OnPacketSent, this,
            [&] { progress << form.Fortschritt->value(); });
    // The timer must already run when this is called, which shows that the window's own success
    // handler started it. The clock started here measures the delay up to the timer's signal.
    connect(&form.NMFTP1, &TNMFTP::OnSuccess, this, [&] {
        waitingAfterSuccess =
                inPhase(form, Phase::AwaitingCompletionText, false) && form.Timer1.isActive();
        sinceSuccess.start();
    });
    connect(&form.Timer1, &QTimer::timeout, this, [&] {
        completionDelay = sinceSuccess.elapsed();
        completedInOneStep = inPhase(form, Phase::Done, false);
    });

    start();
    // Either state is right, so the check does not depend on how fast a local server answers.
    QVERIFY(form.TransferState == TransferStates::Connecting
            || form.TransferState == TransferStates::Uploading);
    QTRY_VERIFY_WITH_TIMEOUT(sinceSuccess.isValid(), 30000);
    QVERIFY(uploadingAfterConnect);
    QVERIFY(waitingAfterSuccess);
    QVERIFY(!progress.isEmpty());
    // Equal neighbours are allowed, a step back is not: 1, 40, 40, 100 passes, 40, 39 fails.
    QVERIFY2(std::is_sorted(progress.cbegin(), progress.cend()),
             qPrintable(QDebug::toString(progress)));
    // The bar must be full with the last packet, not only when the completion text appears.
    QCOMPARE(progress.constLast(), 100);

    // Nothing changes while the completion delay runs.
    QTest::qWait(4000);
    QVERIFY_PHASE(form, Phase::AwaitingCompletionText, false);
    QTRY_VERIFY_WITH_TIMEOUT(completionDelay >= 0, 5000);
    // The lower bound leaves 100 ms below five seconds: 4920 passes, 4800 fails. The upper end
    // comes from the waits above, 4000 ms and then at most 5000 more.
    QVERIFY2(completionDelay >= 4900, qPrintable(QString::number(completionDelay)));
    QVERIFY(completedInOneStep);
    QCOMPARE(form.Fortschritt->value(), 100);
    QVERIFY(m_boxes->seen().isEmpty());

    // The name on the server is fixed and does not follow the local file, which is called
    // update.fw here.
    QFile stored(server.storedPath(u"KALVOR.FW"_qs));
    QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(stored.fileName()));
    QVERIFY(stored.readAll() == m_content);

    QTimer::singleShot(0, form.CancelBtn,
                       [&] { QTest::mouseClick(form.CancelBtn, Qt::LeftButton); });
    QCOMPARE(execUntilClosed(10000), 0);
    QVERIFY(!form.isVisible());
    QVERIFY(m_boxes->seen().isEmpty());
}

void TestTransferPage::connectionFailureCancelAndRetry_data()
{
    QTest::addColumn<int>("fault"); // -1: nothing listens on the port
    QTest::newRow("connection refused") << -1;
    QTest::newRow("login refused") << int(FaultFtpServer::User530);
    QTest::newRow("service not available") << int(FaultFtpServer::Greeting421);
    QTest::newRow("silent device") << int(FaultFtpServer::SilentAfterAccept);
}

// A failed attempt is reported; Cancel gives the ready page back; Start tries again from 0; a
// second Cancel ends the program.
void TestTransferPage::connectionFailureCancelAndRetry()
{
    QFETCH(int, fault);
    std::unique_ptr<FaultFtpServer> server;
    // Without a server the pointer stays null, and the window is pointed at a closed port instead.
    if (fault >= 0)
        server = std::make_unique<FaultFtpServer>(FaultFtpServer::Fault(fault));
    const ftptest::ClosedPort closed;
    openUpdatePage(server ? server->port() : closed.port());
    TSDIAppForm &form = *m_form;

    // The attempt number is also the number of boxes expected so far: the second failure must
    // bring the count to 2, not leave it at 1 or jump to 3.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        start();
        QVERIFY_PHASE(form, Phase::Connecting);
        // The limit lies above the client's time-out of 10000 ms, which the silent device uses up
        // in full.
        QTRY_COMPARE_WITH_TIMEOUT(m_boxes->seen().size(), attempt, 15000);
        QCOMPARE(m_boxes->seen().constLast().text, connectionFailedText);
        QVERIFY(m_boxes->seen().constLast().okButtonOnly);
        QVERIFY(m_boxes->seen().constLast().title.isEmpty());
        // Closing the box changes nothing on the page; it stays in Connecting until Cancel is
        // clicked.
        QVERIFY_PHASE(form, Phase::Connecting);
        QVERIFY(form.isVisible());

        QTest::mouseClick(form.CancelBtn, Qt::LeftButton);
        QVERIFY_PHASE(form, Phase::Ready);
        QVERIFY(form.isVisible());
    }
    // Gives a late box time to appear before the count is checked again.
    QTest::qWait(200);
    QCOMPARE(m_boxes->seen().size(), 2);

    // Esc takes the place of the Cancel button here and, on the ready page, closes the window.
    QTimer::singleShot(0, form.CancelBtn, [&] { QTest::keyClick(&form, Qt::Key_Escape); });
    QCOMPARE(execUntilClosed(10000), 0);
    QVERIFY(!form.isVisible());
}

void TestTransferPage::transferErrorEndsProgram_data()
{
    QTest::addColumn<int>("fault");
    QTest::newRow("upload refused") << int(FaultFtpServer::IllegalPort);
    QTest::newRow("data connection never made") << int(FaultFtpServer::NoDataConnection);
    QTest::newRow("upload aborted by the device") << int(FaultFtpServer::Preliminary426);
    QTest::newRow("reset mid-upload") << int(FaultFtpServer::ResetMidTransfer);
    QTest::newRow("stall mid-upload") << int(FaultFtpServer::StallMidTransfer);
    QTest::newRow("control connection lost mid-upload")
            << int(FaultFtpServer::ControlDropMidTransfer);
    QTest::newRow("no final reply") << int(FaultFtpServer::SilentAfterDataClose);
}

// Any failure after the connection: the message once, then the window closes and the event loop
// ends with 0; the completion text never shows.
void TestTransferPage::transferErrorEndsProgram()
{
    QFETCH(int, fault);
    FaultFtpServer server{ FaultFtpServer::Fault(fault) };
    openUpdatePage(server.port());
    TSDIAppForm &form = *m_form;

    // Queued, so that even a failure reported at once closes the window while the loop is running.
    QTimer::singleShot(0, &form, [this] { start(); });
    QCOMPARE(execUntilClosed(30000), 0);
    QVERIFY(!form.isVisible());
    QCOMPARE(m_boxes->texts(), QStringList{ transferErrorText });
    QVERIFY(m_boxes->seen().constFirst().okButtonOnly);
    // The window is closed by now, so isVisible() would be false in any case. isVisibleTo() tells
    // whether the text would show if the window did.
    QVERIFY(!form.EndeXfer->isVisibleTo(&form));
    QVERIFY(!form.Timer1.isActive());
}

void TestTransferPage::fileChangedBeforeStart_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("emptied") << QByteArray();
    QTest::newRow("shortened to three bytes") << QByteArrayLiteral("kvr");
    QTest::newRow("replaced by a web page") << QByteArrayLiteral("<html><body>404</body></html>");
}

// The file passed its check on the file page and changed before Start: nothing is stored, and the
// attempt ends as any other transfer error.
void TestTransferPage::fileChangedBeforeStart()
{
    QFETCH(QByteArray, content);
    FaultFtpServer server{ FaultFtpServer::NoFault };
    openUpdatePage(server.port());
    TSDIAppForm &form = *m_form;
    // The guard also runs when a failed check returns early; without it the following tests would
    // upload the altered file.
    const auto restore = qScopeGuard([this] { writeFile(m_firmware, m_content); });
    QVERIFY(writeFile(m_firmware, content));

    QTimer::singleShot(0, &form, [this] { start(); });
    QCOMPARE(execUntilClosed(30000), 0);
    QCOMPARE(m_boxes->texts(), QStringList{ transferErrorText });
    QVERIFY(!form.EndeXfer->isVisibleTo(&form));
    // Not even the emptied file may reach the device as an upload of zero bytes, so the command
    // itself must be missing and not just the data.
    for (const QByteArray &command : server.commands())
        QVERIFY2(!command.startsWith("STOR"), command.constData());
    QVERIFY(server.received().isEmpty());
}

void TestTransferPage::failureDuringCompletionWait()
{
    FaultFtpServer server{ FaultFtpServer::NoFault };
    openUpdatePage(server.port());
    TSDIAppForm &form = *m_form;
    // No real device fails after it confirmed the upload; the client's event stands in for that.
    connect(&form.NMFTP1, &TNMFTP::OnSuccess, this, [&] {
        // One second after the success falls well inside the completion delay of about five, so
        // the error meets a running timer. The completion text must then stay away although the
        // device has the whole file.
        QTimer::singleShot(1000, &form,
                           [&] { emit form.NMFTP1.OnError(&form.NMFTP1, 10054, u"reset"_qs); });
    });
    QTimer::singleShot(0, &form, [this] { start(); });
    QCOMPARE(execUntilClosed(30000), 0);
    QCOMPARE(m_boxes->texts(), QStringList{ transferErrorText });
    QVERIFY(!form.EndeXfer->isVisibleTo(&form));
    QCOMPARE(server.received(), m_content);
}

// The client reports status only at a report level above the window's 0; should a report come all
// the same, even while connecting, it ends the program like any transfer error.
void TestTransferPage::statusReportDuringConnectionAttempt()
{
    FaultFtpServer server{ FaultFtpServer::SilentAfterAccept };
    openUpdatePage(server.port());
    TSDIAppForm &form = *m_form;
    QTimer::singleShot(0, &form, [&] {
        start();
        // The silent server keeps the window in Connecting for these 300 ms. If the phase check
        // fails, it leaves only this lambda; no status is sent, and the loop ends at its bound
        // with 99.
        QTimer::singleShot(300, &form, [&] {
            QVERIFY_PHASE(form, Phase::Connecting);
            emit form.NMFTP1.OnStatus(&form.NMFTP1, u"230 Login successful."_qs);
        });
    });
    QCOMPARE(execUntilClosed(10000), 0);
    QCOMPARE(m_boxes->texts(), QStringList{ transferErrorText });
    QCOMPARE(form.TransferState,
             TransferStates::Connecting); // the handler changes nothing but the window
}

void TestTransferPage::cancelDuringConnectionAttempt()
{
    FaultFtpServer server{ FaultFtpServer::SilentAfterAccept };
    openUpdatePage(server.port());
    TSDIAppForm &form = *m_form;
    // Both spies exist before Start, so neither outcome of the attempt can slip by unseen.
    QSignalSpy connected(&form.NMFTP1, &TNMFTP::OnConnect);
    QSignalSpy failed(&form.NMFTP1, &TNMFTP::OnConnectionFailed);

    start();
    QTest::qWait(300);
    QVERIFY_PHASE(form, Phase::Connecting);
    QTest::mouseClick(form.CancelBtn, Qt::LeftButton);
    QVERIFY_PHASE(form, Phase::Ready);
    QVERIFY(form.isVisible());
    QCOMPARE(form.Fortschritt->value(), 0);
    QVERIFY(form.Fortschritt->smooth());
    QVERIFY(!form.NMFTP1.Connected());

    // The abandoned attempt raises nothing more, not even when its time-out would have run out.
    QTest::qWait(11000);
    // With the 300 ms before the cancel, more than 11 seconds have passed since Start, beyond the
    // client's time-out of 10000 ms.
    QCOMPARE(connected.count(), 0);
    QCOMPARE(failed.count(), 0);
    QVERIFY(m_boxes->seen().isEmpty());
}

// Start finds the client connected: no new connection, the start text stays, the upload goes on.
void TestTransferPage::startWithClientAlreadyConnected()
{
    RealFtpServer server(FtpServerKind::Pyftpdlib);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    openUpdatePage(server.port());
    TSDIAppForm &form = *m_form;

    // With its handler in place the window would take this connection for its own and begin the
    // upload before Start. It is taken off for the preparation and put back before the click.
    QVERIFY(disconnect(&form.NMFTP1, &TNMFTP::OnConnect, &form, &TSDIAppForm::NMFTP1Connect));
    form.NMFTP1.setHost(u"127.0.0.1"_qs);
    form.NMFTP1.Connect();
    QTRY_VERIFY_WITH_TIMEOUT(form.NMFTP1.Connected(), 10000);
    connect(&form.NMFTP1, &TNMFTP::OnConnect, &form, &TSDIAppForm::NMFTP1Connect);
    // Made after the connection prepared above, so it counts only what Start causes, which must be
    // nothing.
    QSignalSpy connects(&form.NMFTP1, &TNMFTP::OnConnect);

    // Both names lead to this machine, but they differ as text, so the later check of Host()
    // proves that Start set it.
    form.DeviceAddress = u"localhost"_qs; // the host is set on every Start
    start();
    QCOMPARE(form.TransferState, TransferStates::Uploading);
    QCOMPARE(form.NMFTP1.Host(), u"localhost"_qs);
    QCOMPARE(form.NMFTP1.TimeOut(), 10000);
    // The start text is still there because no OnConnect came, hence true here and in the Done
    // check below.
    QVERIFY_PHASE(form, Phase::Uploading, true);
    QTRY_VERIFY_WITH_TIMEOUT(form.EndeXfer->isVisible(), 30000);
    QVERIFY_PHASE(form, Phase::Done, true);
    QCOMPARE(connects.count(), 0);
    QVERIFY(m_boxes->seen().isEmpty());
    QFile stored(server.storedPath(u"KALVOR.FW"_qs));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.readAll() == m_content);
}

void TestTransferPage::completionClosesOnlyAnOpenConnection_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("quitExpected");
    // The flag answers two questions: whether the client is still connected when the timer fires,
    // and whether the device then gets a QUIT.
    QTest::newRow("connection still open") << int(FaultFtpServer::NoFault) << true;
    QTest::newRow("device closed it after the upload")
            << int(FaultFtpServer::CloseIdleAfterSuccess) << false;
}

void TestTransferPage::completionClosesOnlyAnOpenConnection()
{
    QFETCH(int, fault);
    QFETCH(bool, quitExpected);
    FaultFtpServer server{ FaultFtpServer::Fault(fault) };
    openUpdatePage(server.port());
    TSDIAppForm &form = *m_form;
    bool connectedAtCompletion = true;
    // Runs before the window's own completion handler: connected first to the timer.
    disconnect(&form.Timer1, &QTimer::timeout, &form, &TSDIAppForm::Timer1Timer);
    connect(&form.Timer1, &QTimer::timeout, this,
            [&] { connectedAtCompletion = form.NMFTP1.Connected(); });
    // Qt calls slots in the order they were connected. Connecting the window's handler again puts
    // it behind the probe, which so sees the connection before the completion closes it.
    connect(&form.Timer1, &QTimer::timeout, &form, &TSDIAppForm::Timer1Timer);

    start();
    QTRY_VERIFY_WITH_TIMEOUT(form.EndeXfer->isVisible(), 30000);
    QVERIFY_PHASE(form, Phase::Done, false);
    QCOMPARE(connectedAtCompletion, quitExpected);
    // Polled, since the command reaches the server only through the event loop, after the page
    // already shows Done.
    QTRY_COMPARE(server.commands().contains("QUIT"), quitExpected);
    QVERIFY(!form.NMFTP1.Connected());
    QVERIFY(m_boxes->seen().isEmpty());
    QCOMPARE(server.received(), m_content);
}

void TestTransferPage::desktopCloseDuringTransfer_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<TransferStates>("state");
    QTest::addColumn<bool>("hungShare");
    QTest::newRow("while connecting")
            << int(FaultFtpServer::SilentAfterAccept) << TransferStates::Connecting << false;
    QTest::newRow("while uploading")
            << int(FaultFtpServer::StallMidTransfer) << TransferStates::Uploading << false;
    QTest::newRow("while a read of the file on a share hangs")
            << int(FaultFtpServer::NoFault) << TransferStates::Uploading << true;
}

// The desktop's close command ends the program at once, without a question, in any phase, also
// while a read of the file hangs (the window never waits for it).
void TestTransferPage::desktopCloseDuringTransfer()
{
    QFETCH(int, fault);
    QFETCH(TransferStates, state);
    QFETCH(bool, hungShare);
    // Past what the file page's check reads.
    std::unique_ptr<testsupport::StandInShare> share;
    if (hungShare) {
        // The read hangs from byte 1048576 on, about a third of the 3145745 bytes, so the upload
        // gets under way and then waits for the file.
        share = std::make_unique<testsupport::StandInShare>(
                m_content, QStringList{ u"--hang-from"_qs, QString::number(1024 * 1024) });
        QString why;
        // A machine that cannot provide the share skips this row instead of failing it.
        if (!share->start(&why))
            QSKIP(qPrintable(why));
    }
    FaultFtpServer server{ FaultFtpServer::Fault(fault) };
    openUpdatePage(server.port(), share ? share->filePath() : QString());
    TSDIAppForm &form = *m_form;

    start();
    QTRY_COMPARE_WITH_TIMEOUT(form.TransferState, state, 10000);
    // A bar at 1 may come from the connection alone; above 1, data has been sent.
    if (state == TransferStates::Uploading)
        QTRY_VERIFY_WITH_TIMEOUT(form.Fortschritt->value() > 1, 10000);
    if (share) // most of what was read before the hang has arrived: the read is what waits
        QTRY_VERIFY_WITH_TIMEOUT(server.received().size() > 512 * 1024, 10000);
    QTimer::singleShot(0, &form, [&] { form.close(); });
    QCOMPARE(execUntilClosed(10000), 0);
    QVERIFY(m_boxes->seen().isEmpty());
    // Done here and not left to cleanup(), so that the window goes while server and share still
    // exist. The short wait after it lets events left behind come out, and none may raise a box.
    m_form.reset(); // the window and its client go while the transfer is under way
    QTest::qWait(100);
    QVERIFY(m_boxes->seen().isEmpty());
    // The share still holds the read back, so the window ended without waiting for it.
    if (share)
        QVERIFY(!share->released());
}

void TestTransferPage::userIsToldWhereverHeIs_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("elsewhere"); // another window is active when the news comes
    // One fault for each kind of news: the upload completes, the connection is refused, or the
    // transfer fails after connecting.
    const int completes = int(FaultFtpServer::NoFault), refused = int(FaultFtpServer::Greeting421),
              fails = int(FaultFtpServer::IllegalPort);
    QTest::newRow("completion, another window active") << completes << true;
    QTest::newRow("completion, the wizard active") << completes << false;
    QTest::newRow("connection failure, another window active") << refused << true;
    QTest::newRow("connection failure, the wizard active") << refused << false;
    QTest::newRow("transfer error, another window active") << fails << true;
    QTest::newRow("transfer error, the wizard active") << fails << false;
}

// The end of a transfer reaches the user wherever he is: a wizard in the background asks for
// attention before its news; the completion text takes the focus, so a screen reader reads it; a
// message box belongs to the wizard (centred on it, kept with it), never to the active window.
void TestTransferPage::userIsToldWhereverHeIs()
{
    QFETCH(int, fault);
    QFETCH(bool, elsewhere);
    FaultFtpServer server{ FaultFtpServer::Fault(fault) };
    openUpdatePage(server.port());
    TSDIAppForm &form = *m_form;
    const bool completes = fault == int(FaultFtpServer::NoFault);

    // The list outlives a data row, so entries from the row before have to go.
    announced.clear();
    QLoggingCategory::setFilterRules(u"kalvora.transfer.debug=true"_qs);
    // The request for attention is observed through the transfer log, so the category must be on
    // and the handler in place before Start. The guard puts both back however the test ends.
    const QtMessageHandler previous = qInstallMessageHandler(recordAttention);
    const auto restore = qScopeGuard([previous] {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    });
    connect(m_boxes.get(), &MessageBoxWatcher::seenBox, this, [] { announced << u"box"_qs; });
    // Reports the focus of the whole application, so the completion text is noted only once the
    // wizard is the active window.
    connect(qApp, &QApplication::focusChanged, &form, [&](QWidget *, QWidget *now) {
        if (now == form.EndeXfer)
            announced << u"focus EndeXfer"_qs;
    });

    QWidget other;
    other.setWindowTitle(u"another program"_qs);
    other.setGeometry(10, 10, 160, 90);
    if (elsewhere) {
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!form.isActiveWindow());
    }
    // click() runs the handler without a mouse event, so pressing Start does not itself bring the
    // wizard to the front.
    form.OKBtn->click();

    const QStringList attention = elsewhere ? QStringList{ u"attention"_qs } : QStringList();
    if (completes) {
        QTRY_VERIFY_WITH_TIMEOUT(form.EndeXfer->isVisible(), 30000);
        // The window's own focus widget is set even while it is in the background. The
        // application's focus follows only on activation, so with another window active the list
        // holds just the request for attention at this point.
        QCOMPARE(form.focusWidget(), form.EndeXfer);
        if (elsewhere) {
            QCOMPARE(announced, attention);
            QVERIFY(other.isActiveWindow()); // asked for, not taken
            other.hide();
            form.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&form));
        }
        // The order counts: the request first, then the focus. With the wizard active from the
        // start, the focus entry stands alone.
        QCOMPARE(announced, attention + QStringList{ u"focus EndeXfer"_qs });
        QCOMPARE(QApplication::focusWidget(), form.EndeXfer);
        QAccessibleInterface *text = QAccessible::queryAccessibleInterface(form.EndeXfer);
        QCOMPARE(text->text(QAccessible::Name), u"Übertragung abgeschlossen"_qs);
        QVERIFY(text->text(QAccessible::Description).contains(u"15 Sekunden"_qs));
        // Esc still ends the program from there.
        QTimer::singleShot(0, form.EndeXfer,
                           [&] { QTest::keyClick(form.EndeXfer, Qt::Key_Escape); });
        QCOMPARE(execUntilClosed(10000), 0);
        QVERIFY(!form.isVisible());
        QVERIFY(m_boxes->seen().isEmpty());
        return;
    }

    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->seen().size(), 1, 15000);
    QCOMPARE(announced, attention + QStringList{ u"box"_qs });
    const MessageBoxWatcher::Seen &box = m_boxes->seen().constFirst();
    QCOMPARE(box.text,
             fault == int(FaultFtpServer::Greeting421) ? connectionFailedText : transferErrorText);
    QCOMPARE(box.parent, &form);
    QCOMPARE(box.transientParent, form.windowHandle());
    QVERIFY(box.applicationModal);
    // Leaves room for rounding to whole pixels: one to the right and one down adds up to 2 and
    // passes, two and one make 3 and fail.
    const QPoint offCentre = box.geometry.center() - form.geometry().center();
    QVERIFY2(offCentre.manhattanLength() <= 2,
             qPrintable(QDebug::toString(box.geometry) + u" over "_qs
                        + QDebug::toString(form.geometry())));
    // The two failures end differently. An error after connecting closes the window, here without
    // exec(), so it is polled; a refused connection leaves the page in Connecting, waiting for
    // Cancel.
    if (fault == int(FaultFtpServer::IllegalPort))
        QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), 10000);
    else
        QVERIFY_PHASE(form, Phase::Connecting);
}

// Creates the QApplication that the widgets and execUntilClosed() need, then runs the slots. The
// moc file is included below because the class with Q_OBJECT is defined in a source file.
QTEST_MAIN(TestTransferPage)
#include "tst_transferpage.moc"
