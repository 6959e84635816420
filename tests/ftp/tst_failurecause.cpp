// The support log's cause line, made from the facts alone: one row for each way the line can be
// composed, with the line in full.
#include "platform/ftp/failurecause.h"
#include "platform/ftp/nmftperror.h"

#include <QTest>

// Checks ftpFailureCause() without a socket or a server: each row pairs a hand-built
// FtpFailureFacts with the exact text expected for it. A row starts from a Facts builder, whose
// constructor fills in the stage, the command and the reply, and whose chained calls add what else
// was seen. The operator<< below unwraps the builder, so the table stores the plain
// FtpFailureFacts that line() fetches and passes on. Since whole strings are compared, a change of
// wording in the cause line has to be made in the rows too.
Q_DECLARE_METATYPE(FtpFailureFacts)

namespace {
using Stage = FtpFailureFacts::Stage;

// The facts of one failure: the stage, the last command and the device's reply to it (its lines
// separated by '\n'), then what else was seen. The time-out is 3 s, 4096 of 65536 bytes were
// acknowledged.
struct Facts
{
    FtpFailureFacts f;

    // An empty command stands for the time before the first one was sent, so the login rows
    // without a command speak of the greeting. An empty reply means that none came.
    explicit Facts(Stage stage, const QByteArray &command = {}, const QByteArray &reply = {})
    {
        f.stage = stage;
        f.connection.host = u"127.0.0.1"_qs;
        f.connection.command = command;
        // Splitting an empty array would give a list with one empty line, which would pass for a
        // reply; no reply must be an empty list.
        f.connection.reply = reply.isEmpty() ? QList<QByteArray>() : reply.split('\n');
        // "530-Not logged in\n530 Go away" gives 530, from the first line's three digits. An empty
        // reply gives 0, as toInt() does when it fails.
        f.connection.replyCode = reply.left(3).toInt();
        f.connection.preliminarySeen = reply.startsWith('1');
        f.timeOutMs = 3000;
        f.acknowledged = 4096;
        f.total = 65536;
    }
    // In the upload stage a time-out also carries an error code, before that only the flag. The
    // call replaces an earlier error() there, its text included.
    Facts &timedOut()
    {
        f.timedOut = true;
        return f.stage == Stage::Upload ? error(NmFtpError::TimedOut) : *this;
    }
    Facts &error(int code, const QString &text = {})
    {
        f.errorCode = code;
        f.errorText = text;
        return *this;
    }
    Facts &socketError(QAbstractSocket::SocketError error, const QString &text)
    {
        f.connection.socketError = error;
        f.connection.socketErrorText = text;
        return *this;
    }
    // The far end closed the control connection. This leaves errorCode alone, so an upload row
    // adds error(NmFtpError::ConnectionLost) itself.
    Facts &lost(const QString &text)
    {
        f.connection.lost = true;
        return socketError(QAbstractSocket::RemoteHostClosedError, text);
    }
    Facts &dataConnection()
    {
        f.dataConnection = true;
        return *this;
    }
    // Counts the 1xx replies that came after the one held in reply, hence "1000 more after reply"
    // in the expected text.
    Facts &repeated(qint64 preliminaries)
    {
        f.connection.repeatedPreliminaries = preliminaries;
        return *this;
    }
    Facts &noDeviceNetwork()
    {
        f.noDeviceNetwork = true;
        f.deviceAddress = u"127.0.0.1"_qs;
        return *this;
    }
};

// Being an exact match, this is preferred to Qt's template, which would store a Facts in a column
// declared as FtpFailureFacts. The value is copied into the row, so a temporary Facts need only
// last until the end of the statement.
QTestData &operator<<(QTestData &row, const Facts &facts)
{
    return row << facts.f;
}

const QString noNetwork = u"no interface in the device's network: no interface of this PC that is "
                          u"up has an address in a network that holds 127.0.0.1"_qs;
// Starts with a space because the rows append it directly to the sentence before it.
const QString firewall = u" (a firewall on this PC is the usual cause)"_qs;
const QString closed = u"The remote host closed the connection"_qs;
} // namespace

class TestFailureCause : public QObject
{
    Q_OBJECT
private slots:
    void line_data();
    void line();
};

void TestFailureCause::line_data()
{
    QTest::addColumn<FtpFailureFacts>("facts");
    QTest::addColumn<QString>("expected");
    const QByteArray stor = "STOR UP.BIN";
    const QByteArray user = "USER anonymous";

    // QCOMPARE treats a null and an empty QString as equal, so this row asks for no text, not for
    // a null string.
    QTest::newRow("nothing failed") << Facts(Stage::None) << QString();
    QTest::newRow("nothing failed, outside the device's network")
            << Facts(Stage::None).noDeviceNetwork() << noNetwork;

    // Facts sets no port: the 21 is what the line shows when the port is left alone. The 3 s come
    // from timeOutMs, 3000.
    QTest::newRow("connecting: timed out")
            << Facts(Stage::Connecting).timedOut()
            << u"the device did not answer: no connection to 127.0.0.1 port 21 within 3 s"_qs;
    QTest::newRow("connecting: refused")
            << Facts(Stage::Connecting)
                       .socketError(QAbstractSocket::ConnectionRefusedError,
                                    u"Connection refused"_qs)
            << u"the device refused: the connection to 127.0.0.1 port 21 was refused"_qs;
    const Facts unreachable =
            Facts(Stage::Connecting)
                    .socketError(QAbstractSocket::NetworkError, u"Network unreachable"_qs);
    const QString unreachableCause = u"the device could not be reached: the connection to "
                                     u"127.0.0.1 port 21 failed: Network unreachable"_qs;
    QTest::newRow("connecting: failed") << unreachable << unreachableCause;
    // The chained calls change their object, so the const facts are copied first. The network
    // finding comes before the ordinary cause, joined by "; ".
    QTest::newRow("connecting: failed, outside the device's network")
            << Facts(unreachable).noDeviceNetwork() << noNetwork + u"; "_qs + unreachableCause;

    // Both lines of the reply appear, each in its own quotes.
    QTest::newRow("login: refused")
            << Facts(Stage::Login, user, "530-Not logged in\n530 Go away")
            << u"the device refused: reply \"530-Not logged in\" \"530 Go away\" to USER "
               u"anonymous"_qs;
    QTest::newRow("login: 1000 repeated 1xx, timed out")
            << Facts(Stage::Login, user, "150 Wait").repeated(1000).timedOut()
            << u"the device kept sending preliminary replies: 1000 more after reply \"150 "
               u"Wait\" to USER anonymous, but no final reply within 3 s"_qs;
    QTest::newRow("login: no greeting")
            << Facts(Stage::Login).timedOut()
            << u"the device did not answer: connected, but no greeting within 3 s"_qs;
    // With 5 repeats the device still counts as silent; with 1000, in the row further up, it is
    // said to keep sending. The upload rows pin the border closer: 999 against 1000.
    QTest::newRow("login: 5 repeated 1xx, timed out")
            << Facts(Stage::Login, user, "150 Wait").repeated(5).timedOut()
            << u"the device did not answer: no reply to USER anonymous within 3 s"_qs;
    QTest::newRow("login: broken greeting")
            << Facts(Stage::Login)
                       .error(NmFtpError::ProtocolViolation,
                              u"reply line longer than 4096 bytes"_qs)
            << u"the device broke the protocol in its greeting: reply line longer than 4096 "
               u"bytes"_qs;
    QTest::newRow("login: broken reply")
            << Facts(Stage::Login, user)
                       .error(NmFtpError::ProtocolViolation, u"NUL byte in a reply"_qs)
            << u"the device broke the protocol in its reply to USER anonymous: NUL byte in a "
               u"reply"_qs;
    QTest::newRow("login: connection ended")
            << Facts(Stage::Login, user).lost(closed)
            << u"the device ended the connection before the login was complete: "_qs + closed;
    // 200 is neither a refusal nor a time-out, so the reply itself is quoted.
    QTest::newRow("login: reply not understood")
            << Facts(Stage::Login, user, "200 Fine")
            << u"the device's login reply was not understood: reply \"200 Fine\" to USER "
               u"anonymous"_qs;
    QTest::newRow("login: nothing seen") << Facts(Stage::Login) << u"the login failed"_qs;

    // No error code is set here: the 425 alone selects this cause and its firewall hint.
    QTest::newRow("upload: 425")
            << Facts(Stage::Upload, stor, "425 No data connection")
            << u"no data connection from the device: reply \"425 No data connection\" to STOR "
               u"UP.BIN"_qs
                    + firewall;
    // The data connection had been made, so 426 reads as its early end and not as a refusal,
    // unlike the 550 below.
    QTest::newRow("upload: 426 with the data connection")
            << Facts(Stage::Upload, stor, "426 Aborted").dataConnection()
            << u"the device ended the data connection early: reply \"426 Aborted\", 4096 of "
               u"65536 bytes acknowledged"_qs;
    QTest::newRow("upload: refused") << Facts(Stage::Upload, stor, "550 No")
                                     << u"the device refused: reply \"550 No\" to STOR UP.BIN"_qs;
    QTest::newRow("upload: 1000 repeated 1xx, timed out")
            << Facts(Stage::Upload, stor, "150 More to come")
                       .dataConnection()
                       .repeated(1000)
                       .timedOut()
            << u"the device kept sending preliminary replies: 1000 more after reply \"150 More "
               u"to come\" to STOR UP.BIN, but nothing acknowledged and no final reply for 3 s, "
               u"4096 of 65536 bytes acknowledged"_qs;
    QTest::newRow("upload: 150, no data connection")
            << Facts(Stage::Upload, stor, "150 Opening").timedOut()
            << u"no data connection from the device within 3 s after 150"_qs + firewall;
    QTest::newRow("upload: no reply, no data connection")
            << Facts(Stage::Upload, stor).timedOut()
            << u"no data connection from the device and no reply to STOR UP.BIN within 3 s"_qs
                    + firewall;
    QTest::newRow("upload: 999 repeated 1xx, timed out")
            << Facts(Stage::Upload, stor, "150 Opening").dataConnection().repeated(999).timedOut()
            << u"the device did not answer: nothing acknowledged and no reply for 3 s, 4096 of "
               u"65536 bytes acknowledged"_qs;
    // The last command is not STOR, so the missing data connection is not mentioned and the
    // firewall hint stays away.
    QTest::newRow("upload: no reply before STOR")
            << Facts(Stage::Upload, "TYPE I").timedOut()
            << u"the device did not answer: no reply to TYPE I within 3 s"_qs;
    QTest::newRow("upload: control connection ended")
            << Facts(Stage::Upload, stor, "150 Opening")
                       .dataConnection()
                       .lost(closed)
                       .error(NmFtpError::ConnectionLost)
            << u"the device ended the control connection during the upload (%1), 4096 of 65536 "
               u"bytes acknowledged"_qs.arg(closed);
    // Same error code as the row above but without lost(), which moves the blame from the control
    // connection to the data connection.
    QTest::newRow("upload: data connection ended after 150")
            << Facts(Stage::Upload, stor, "150 Opening")
                       .dataConnection()
                       .error(NmFtpError::ConnectionLost)
            << u"the device ended the data connection early: 4096 of 65536 bytes acknowledged, "
               u"last reply \"150 Opening\""_qs;
    QTest::newRow("upload: data connection ended, no reply")
            << Facts(Stage::Upload, stor).dataConnection().error(NmFtpError::ConnectionLost)
            << u"the device ended the data connection early: 4096 of 65536 bytes acknowledged"_qs;
    // The escape character U+001B must come out as the four visible characters \x1B, so that it
    // cannot act on a terminal showing the log.
    QTest::newRow("upload: protocol broken")
            << Facts(Stage::Upload, stor, "150 Opening")
                       .error(NmFtpError::ProtocolViolation, u"reply out of order: \u001b[2J"_qs)
            << u"the device broke the protocol: \"reply out of order: \\x1B[2J\""_qs;
    QTest::newRow("upload: the file")
            << Facts(Stage::Upload)
                       .error(NmFtpError::LocalFile, u"the file was changed while it was sent"_qs)
            << u"the file, not the device: the file was changed while it was sent"_qs;
    QTest::newRow("upload: on this PC")
            << Facts(Stage::Upload, stor)
                       .error(NmFtpError::DataListener, u"no port for the data connection"_qs)
            << u"the upload failed on this PC: no port for the data connection"_qs;
}

void TestFailureCause::line()
{
    // QFETCH finds a column by the variable's name and checks its type, so both must agree with
    // the addColumn() calls in line_data().
    QFETCH(FtpFailureFacts, facts);
    QFETCH(QString, expected);
    QCOMPARE(ftpFailureCause(facts), expected);
}

QTEST_GUILESS_MAIN(TestFailureCause)
#include "tst_failurecause.moc"
