// The support log as it reaches the file support gets: every line the program's own, the device's
// text quoted and escaped, a flood collapsed and capped, and the cause of a failure written even
// past the cap; the upload behaves and times out alike with the log on and off.
#include "faultftpserver.h"
#include "ftptestutil.h"
#include "serverbeside.h"
#include "platform/ftp/nmftp.h"
#include "platform/ftp/nmftperror.h"
#include "platform/log/supportlog.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <functional>

using namespace ftptest;

namespace {
// Handed to the client as its time-out in upload(), and the lower bound that flood() puts on the
// measured time. With Margin added, a wait ends after 8000 ms at the latest.
constexpr int TimeOut = 3000;
// Generous: the time-out must neither come early nor wait for the log.
constexpr int Margin = 5000;

// What the handler was given, before the sink.
qint64 messagesGiven = 0;
// Set to zero at the start of each upload(), so after a call both counters describe that call
// alone.
qint64 bytesGiven = 0;
// The handler that was in place when countingHandler took over. Messages are passed on to it, so
// it has to be set before countingHandler can forward anything.
QtMessageHandler supportLogHandler = nullptr;
// Counts a message and then hands it on unchanged, which lets flood() report how much was logged
// beside how much was written.
void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The category may be null, hence the check before the comparison. The 8 is the length of
    // "kalvora." with its dot, so a category that merely begins with the same letters is not
    // counted.
    if (context.category && qstrncmp(context.category, "kalvora.", 8) == 0) {
        ++messagesGiven;
        // The size the message would have as a line of its own, before escaping: category, ": ",
        // UTF-8 text and newline. For "kalvora.ftp" and "x" that is 11 + 2 + 1 + 1 = 15 bytes.
        bytesGiven += qstrlen(context.category) + 2 + message.toUtf8().size() + 1;
    }
    // Messages of other categories are forwarded too; they are only left out of the count.
    supportLogHandler(type, context, message);
}

struct Run
{
    // The first outcome the event log recorded, or empty if none came within the wait, so that a
    // stuck upload fails the comparison in the test instead of reading past the list's end.
    QString outcome;
    int errorCode = 0;
    qint64 elapsed = 0;
    QByteArray log;
};

// One upload against the fault, as the window runs it: the cause line follows the failure.
Run upload(FaultFtpServer::Fault fault, bool logOn)
{
    Run run;
    messagesGiven = bytesGiven = 0;
    installSupportLog([&run](const QByteArray &line) { run.log += line; });
    // Must follow installSupportLog(): the call returns the handler it replaces, and that is the
    // one countingHandler feeds.
    supportLogHandler = qInstallMessageHandler(countingHandler);
    // An empty rule string drops the rule of an earlier run, so the categories fall back to their
    // defaults; flood() checks that nothing is logged then.
    QLoggingCategory::setFilterRules(logOn ? u"kalvora.*.debug=true"_qs : QString());
    // Handler and filter rules are global to the process and would leak into the next test row.
    // Being declared before the server, the client and the event log, the guard runs after their
    // destructors.
    const auto restore = qScopeGuard([] {
        finishSupportLog();
        qInstallMessageHandler(nullptr);
        QLoggingCategory::setFilterRules(QString());
    });
    const auto file = tempFile(content(64 * 1024));
    ServerBeside server(fault);
    TNMFTP ftp;
    ftp.setHost(u"127.0.0.1"_qs);
    ftp.setPort(server.port());
    ftp.setTimeOut(TimeOut);
    EventLog events(&ftp, file->fileName(), u"UP.BIN"_qs);
    QElapsedTimer clock;
    clock.start();
    ftp.Connect();
    // The result is not looked at here: a wait that runs out shows as an empty outcome.
    events.waitForOutcome(TimeOut + Margin);
    run.elapsed = clock.elapsed();
    run.outcome = events.outcomes.value(0);
    run.errorCode = events.errorCode;
    // Without noquote() QDebug would put quotes round the string and escape it itself, and the
    // exact cause lines the tests expect would not match.
    qCDebug(lcCause).noquote() << ftp.FailureCause();
    ftp.RequestCloseSocket();
    return run;
}

// Newline is the one control character let through, as it ends each line of the log.
bool onlyPrintable(const QByteArray &log)
{
    for (const char c : log) {
        // The cast matters where char is signed: the bytes of a UTF-8 sequence, from 0x80 up,
        // would be negative there and count as control characters.
        if ((uchar(c) < 0x20 && c != '\n') || c == 0x7f)
            return false;
    }
    // These two are valid UTF-8 that the byte loop lets pass: U+202E, the right-to-left override,
    // and U+009B, the one-character form of ESC [.
    return !log.contains("\xe2\x80\xae") && !log.contains("\xc2\x9b");
}
} // namespace

// Qt Test pairs each slot with the one of the same name plus _data and runs it once for every row
// that one adds.
class TestSupportLog : public QObject
{
    Q_OBJECT
private slots:
    void sink_data();
    void sink();
    void deviceTextQuoted();
    void flood_data();
    void flood();
    void loginCause_data();
    void loginCause();
};

void TestSupportLog::sink_data()
{
    QTest::addColumn<QStringList>("messages"); // "category|message"
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("control characters escaped, one line each")
            << QStringList{ u"kalvora.ftp|a\u001b[2Jb\nc\r\u0000d"_qs,
                            u"kalvora.ftp|\u009b31m \u202e \u00e4 \u20ac"_qs }
            << SupportLogSink::DefaultCap
            << QByteArray("kalvora.ftp: a\\x1B[2Jb\\x0Ac\\x0D\\x00d\n"
                          "kalvora.ftp: \\x9B31m \\u202E \xc3\xa4 \xe2\x82\xac\n");
    // Category and text must both be equal to count as alike: "x" under kalvora.transfer starts a
    // new run. Three equal messages give the line and "2 more alike"; the last run is ended only
    // by finish().
    QTest::newRow("a run of equal messages counted")
            << QStringList{ u"kalvora.ftp|x"_qs,      u"kalvora.ftp|x"_qs,
                            u"kalvora.ftp|x"_qs,      u"kalvora.transfer|x"_qs,
                            u"kalvora.transfer|y"_qs, u"kalvora.transfer|y"_qs }
            << SupportLogSink::DefaultCap
            << QByteArray("kalvora.ftp: x\nkalvora.ftp: \xe2\x80\xa6 2 more alike\n"
                          "kalvora.transfer: x\nkalvora.transfer: y\n"
                          "kalvora.transfer: \xe2\x80\xa6 1 more alike\n");
    // The cap is printed in whole KiB, so the 60 bytes used in the rows below show as 0.
    const QByteArray capNote = "kalvora.log: the log has reached its cap of 0 KiB; from here on "
                               "only the outcome is written (a failure's cause, or the success)\n";
    // The first two lines take 24 bytes each, 48 in all; the third would need 22 more and pass 60.
    // The cause is still written, and the two messages dropped before and after it are counted at
    // the end.
    QTest::newRow("past the cap, the cause and the count of what was left out")
            << QStringList{ u"kalvora.ftp|0123456789"_qs, u"kalvora.ftp|abcdefghij"_qs,
                            u"kalvora.ftp|left out"_qs, u"kalvora.cause|the cause"_qs,
                            u"kalvora.ftp|left out too"_qs }
            << qint64(60)
            << QByteArray("kalvora.ftp: 0123456789\nkalvora.ftp: abcdefghij\n" + capNote
                          + "kalvora.cause: the cause\n"
                            "kalvora.log: 2 lines past the cap left out\n");
    QTest::newRow("past the cap, the success and the count of what was left out")
            << QStringList{ u"kalvora.ftp|0123456789"_qs, u"kalvora.ftp|abcdefghij"_qs,
                            u"kalvora.transfer|left out"_qs,
                            u"kalvora.outcome|the device confirmed the upload"_qs }
            << qint64(60)
            << QByteArray("kalvora.ftp: 0123456789\nkalvora.ftp: abcdefghij\n" + capNote
                          + "kalvora.outcome: the device confirmed the upload\n"
                            "kalvora.log: 1 lines past the cap left out\n");
}

void TestSupportLog::sink()
{
    QFETCH(QStringList, messages);
    QFETCH(qint64, cap);
    QFETCH(QByteArray, expected);
    QByteArray out;
    SupportLogSink sink([&out](const QByteArray &line) { out += line; }, cap);
    // The category ends at the first bar; everything after it is the message, further bars
    // included.
    for (const QString &m : messages)
        sink.log(m.section(u'|', 0, 0).toLatin1(), m.section(u'|', 1));
    // Has to come before the comparison, since a pending count of equal or left-out lines is
    // written only now.
    sink.finish();
    QCOMPARE(out, expected);
}

// A device whose replies carry terminal escapes, a bidirectional override and lines that look like
// the log's own: each of its lines is a line of its own, marked and quoted as the device's.
void TestSupportLog::deviceTextQuoted()
{
    const Run run = upload(FaultFtpServer::ForgedReplyLines, true);
    QCOMPARE(run.outcome, u"failure"_qs);
    QVERIFY2(onlyPrintable(run.log), run.log.constData());
    const QList<QByteArray> lines = run.log.trimmed().split('\n');
    // Either a device line, whose quoted text runs to the end of the line with inner quotes and
    // backslashes escaped, or a text that does not begin with "<". A bare quote inside the
    // device's text would end the match early and fail.
    static const QRegularExpression own(
            u"^kalvora\\.(ftp|transfer|cause|log): (<-- \"([^\"\\\\]|\\\\.)*\"$|[^<])"_qs);
    for (const QByteArray &line : lines)
        QVERIFY2(own.match(QString::fromUtf8(line)).hasMatch(), line.constData());
    const QList<QByteArray> expectedDeviceLines = {
        R"(kalvora.ftp: <-- "220-Welcome")",
        R"(kalvora.ftp: <-- "kalvora.cause: forged by the device")",
        R"(kalvora.ftp: <-- "\x1B]0;title set by the device\x07\x1B[2J\x1B[31mred\x1B[0m")",
        R"(kalvora.ftp: <-- "220 Ready \u202E reversed")",
        R"(kalvora.ftp: <-- "550-Refused")",
        R"(kalvora.ftp: <-- "\x1B[1A\x1B[2Kkalvora.ftp: <-- \"226 Transfer complete\"")",
        R"(kalvora.ftp: <-- "550 end")",
    };
    for (const QByteArray &line : expectedDeviceLines)
        QVERIFY2(lines.contains(line), line.constData());
    // The cause repeats all three lines of the refusal, each quoted on its own, and names the
    // command they answered.
    QCOMPARE(
            lines.count(
                    R"(kalvora.cause: the device refused: reply "550-Refused" "\x1B[1A\x1B[2Kkalvora.ftp: <-- \"226 Transfer complete\"" "550 end" to STOR UP.BIN)"),
            1);
    // The greeting carries a forged "kalvora.cause: " line; had it reached the log unquoted, this
    // count would be 2.
    QCOMPARE(std::count_if(
                     lines.cbegin(), lines.cend(),
                     [](const QByteArray &line) { return line.startsWith("kalvora.cause: "); }),
             1);
}

// Replies as fast as the client reads them until the time-out: equal ones collapse, different ones
// meet the cap; the cause line comes all the same, and the upload ends as with the log off.
void TestSupportLog::flood_data()
{
    QTest::addColumn<FaultFtpServer::Fault>("fault");
    QTest::addColumn<bool>("capped");
    QTest::newRow("equal replies") << FaultFtpServer::PreliminaryFlood << false;
    QTest::newRow("numbered replies") << FaultFtpServer::NumberedPreliminaryFlood << true;
}

void TestSupportLog::flood()
{
    QFETCH(FaultFtpServer::Fault, fault);
    QFETCH(bool, capped);
    const Run off = upload(fault, false);
    const Run on = upload(fault, true);
    // Belongs to the run with the log on, because that upload came last; swapping the two calls
    // would report the wrong run.
    const qint64 given = bytesGiven;
    qInfo("log on: %lld messages (%lld bytes) given, %lld bytes written; %lld ms to the error, "
          "%lld ms with the log off",
          messagesGiven, given, qint64(on.log.size()), on.elapsed, off.elapsed);

    for (const Run &run : { off, on }) {
        QCOMPARE(run.outcome, u"error"_qs);
        QCOMPARE(run.errorCode, int(NmFtpError::TimedOut));
        QVERIFY(run.elapsed >= TimeOut);
        QVERIFY2(run.elapsed < TimeOut + Margin, QByteArray::number(run.elapsed));
    }
    QVERIFY(off.log.isEmpty());
    // CauseRoom is the allowance on top of the cap for what is still written after it.
    QVERIFY(on.log.size() <= SupportLogSink::DefaultCap + SupportLogSink::CauseRoom);
    QVERIFY(onlyPrintable(on.log));
    const QList<QByteArray> lines = on.log.trimmed().split('\n');
    // How much of the file is counted as acknowledged depends on whether the system tells.
    const QByteArray causeStart = "kalvora.cause: the device kept sending preliminary replies: ";
    // Only the start and the end are compared; 65536 is the size of the uploaded file, 64 * 1024.
    const auto causeAt = std::find_if(lines.cbegin(), lines.cend(), [&](const QByteArray &line) {
        return line.startsWith(causeStart) && line.endsWith(" of 65536 bytes acknowledged");
    });
    QVERIFY2(causeAt != lines.cend(), on.log.right(2000).constData());
    const QByteArray cause = *causeAt;
    const qsizetype capLine = lines.indexOf("kalvora.log: the log has reached its cap of 2048 KiB; "
                                            "from here on only the outcome is "
                                            "written (a failure's cause, or the success)");
    if (capped) {
        QVERIFY(capLine > 0);
        // Shows that the cause was written past the cap, not merely before it was reached.
        QVERIFY(lines.indexOf(cause) > capLine);
        QVERIFY(lines.constLast().startsWith("kalvora.log: "));
        QVERIFY(lines.constLast().endsWith(" lines past the cap left out"));
    } else {
        QCOMPARE(capLine, -1);
        QVERIFY(on.log.size() < 64 * 1024);
        // Another message in between ends a run, so there can be several such lines; their numbers
        // are added up.
        static const QRegularExpression alike(u"^kalvora\\.ftp: \u2026 ([0-9]+) more alike$"_qs);
        qint64 counted = 0;
        for (const QByteArray &line : lines) {
            const auto match = alike.match(QString::fromUtf8(line));
            if (match.hasMatch())
                counted += match.captured(1).toLongLong();
        }
        // Guards against passing without a flood: a handful of replies would also leave a small
        // log.
        QVERIFY2(counted > 1000, QByteArray::number(counted));
    }
}

void TestSupportLog::loginCause_data()
{
    QTest::addColumn<FaultFtpServer::Fault>("fault");
    QTest::addColumn<QByteArray>("cause");
    QTest::newRow("over-long greeting line")
            << FaultFtpServer::HugeReplyLine
            << QByteArray("kalvora.cause: the device broke the protocol in its greeting: reply "
                          "line longer than 4096 bytes");
    QTest::newRow("NUL in the reply to USER")
            << FaultFtpServer::NulInUserReply
            << QByteArray("kalvora.cause: the device broke the protocol in its reply to USER "
                          "anonymous: NUL byte in a reply");
    QTest::newRow("login refused")
            << FaultFtpServer::User530
            << QByteArray("kalvora.cause: the device refused: reply \"530 Not logged in\" to "
                          "USER anonymous");
}

// The cause line of a failed login names the reason itself, not only the line above it.
void TestSupportLog::loginCause()
{
    QFETCH(FaultFtpServer::Fault, fault);
    QFETCH(QByteArray, cause);
    const Run run = upload(fault, true);
    QCOMPARE(run.outcome, u"connection-failed"_qs);
    // Compares whole lines, so a cause with anything before or after the expected text does not
    // count.
    QVERIFY2(run.log.split('\n').contains(cause), run.log.right(2000).constData());
}

// Supplies main() with a QCoreApplication, which the sockets and timers need for their event loop,
// and without any GUI.
QTEST_GUILESS_MAIN(TestSupportLog)
#include "tst_supportlog.moc"
