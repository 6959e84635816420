// Bounded random test of the whole FTP client: each run uploads a small file to a server on
// loopback that answers every command, and treats the data connection, at random. Every run must
// end in exactly one event within a bound, and a success only when the server has every byte of
// the file, in order, and the end of the data connection.
//
// usage: ftp-client-fuzz [--seconds N] [--seed S]   (exit 0: every run kept those rules)
#include "platform/ftp/nmftp.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QEventLoop>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <iterator>

#include <sys/socket.h>

namespace {

// Milliseconds, passed to setTimeOut(). It is short because a silent server makes the client wait
// it out, and runOnce() also waits slightly longer than this after an outcome.
constexpr int ClientTimeOut = 300;
// Every server below goes quiet after a bounded number of steps, so this is a bound, not a speed.
constexpr int RunBound = 15000;

// Control and data handlers draw from one seeded generator as events arrive. A seed therefore
// fixes the sequence of random numbers, while the order of the events decides which choice gets
// which number.
class RandomFtpServer : public QObject
{
public:
    explicit RandomFtpServer(quint32 seed) : m_random(seed)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] { onNewConnection(); });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray received() const { return m_received; }
    bool dataEnded() const { return m_dataEnded; }

    // Takes what the server's side holds unread, as the bytes its TCP acknowledged.
    void drain()
    {
        if (!m_data || !m_data->isOpen())
            return;
        // Qt's own buffer holds the older bytes, so it must be emptied before the socket is read
        // directly; the other way round the content would be out of order.
        m_received += m_data->readAll();
        const qintptr fd = m_data->socketDescriptor();
        if (fd < 0)
            return;
        char buffer[16384];
        for (;;) {
            // MSG_DONTWAIT makes this return -1 when nothing is waiting, so the loop ends instead
            // of blocking the thread that also runs the client.
            const ssize_t n = ::recv(int(fd), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                m_received.append(buffer, n);
                continue;
            }
            // Zero means the client ended its side in order. A negative result leaves m_dataEnded
            // as it was, since "nothing there yet" is no end.
            if (n == 0)
                m_dataEnded = true;
            break;
        }
    }

private:
    // bounded(100) yields 0 to 99, so chance(20) holds for 0 to 19.
    bool chance(int percent) { return int(m_random.bounded(100)) < percent; }
    int pick(int count) { return int(m_random.bounded(count)); }

    // Even a delay of 0 goes through the event loop, so the action never runs inside the caller.
    // Each action has its own delay, and one queued later can overtake an earlier one.
    void later(std::function<void()> action)
    {
        const int delay = chance(70) ? 0 : pick(150);
        QTimer::singleShot(delay, this, std::move(action));
    }

    void send(const QByteArray &text)
    {
        // The step is spent only while connected, as the checks run left to right. With m_steps at
        // 40, forty texts go out and the next one is dropped, which makes the server fall quiet.
        if (!m_control || m_control->state() != QAbstractSocket::ConnectedState || --m_steps < 0)
            return;
        if (chance(20)) {
            // Split at a random point, the rest a moment later.
            const int at = pick(int(text.size()) + 1);
            m_control->write(text.left(at));
            const QByteArray rest = text.mid(at);
            QPointer<QTcpSocket> control = m_control;
            QTimer::singleShot(pick(50), this, [control, rest] {
                if (control && control->state() == QAbstractSocket::ConnectedState)
                    control->write(rest);
            });
        } else {
            m_control->write(text);
        }
    }

    QByteArray randomReply()
    {
        static const int codes[] = { 110, 120, 125, 150, 200, 202, 220, 226, 230, 250, 331,
                                     332, 421, 425, 426, 450, 451, 500, 502, 530, 550, 553 };
        const int code = codes[pick(int(std::size(codes)))];
        // Half of the picks (3 to 5) give a plain line. The others are a multi-line reply, a line
        // with no code, and a code alone ended by a bare LF.
        switch (pick(6)) {
        case 0:
            return QByteArray::number(code) + "-first\r\n more\r\n" + QByteArray::number(code)
                    + " end\r\n";
        case 1:
            return QByteArray("garbage without a code\r\n");
        case 2:
            return QByteArray::number(code) + '\n';
        default:
            return QByteArray::number(code) + " random\r\n";
        }
    }

    // The expected reply most of the time, anything at all, or nothing, or a closed connection.
    void answer(const QByteArray &expected, std::function<void()> after = {})
    {
        // Of 100 rolls, 0 to 87 send the expected text, 88 to 95 a random reply, 96 and 97
        // nothing, and 98 and 99 abort the connection. The follow-up action belongs to the first
        // branch alone, but there it runs even if send() dropped the text.
        const int roll = pick(100);
        if (roll < 88) {
            later([this, expected, after] {
                send(expected);
                if (after)
                    after();
            });
        } else if (roll < 96) {
            later([this] { send(randomReply()); });
        } else if (roll < 98) {
            // Silence.
        } else if (m_control) {
            m_control->abort();
        }
    }

    void onNewConnection()
    {
        QTcpSocket *socket = m_server.nextPendingConnection();
        // One control connection per server: a further one is aborted, so that its commands cannot
        // mix with those in m_lines.
        if (m_control) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        m_control = socket;
        connect(socket, &QTcpSocket::readyRead, this, [this] { onControlReadyRead(); });
        answer("220 fuzz\r\n");
    }

    void onControlReadyRead()
    {
        m_lines += m_control->readAll();
        qsizetype end;
        // One read may hold several commands or part of one. Whole lines are handled here, and an
        // unfinished tail stays in m_lines for the next read.
        while (m_control && (end = m_lines.indexOf("\r\n")) >= 0) {
            const QByteArray line = m_lines.left(end);
            m_lines.remove(0, end + 2);
            onCommand(line);
        }
    }

    void onCommand(const QByteArray &line)
    {
        const QByteArray verb = line.split(' ').first();
        if (verb == "USER") {
            // Both ways to log in get used: 331 asks for a password, 230 makes PASS unnecessary.
            answer(chance(50) ? "331 password\r\n" : "230 in\r\n");
        } else if (verb == "PASS") {
            answer("230 in\r\n");
        } else if (verb == "TYPE") {
            answer("200 binary\r\n");
        } else if (verb == "PORT") {
            const QList<QByteArray> fields = line.mid(5).split(',');
            // The last two fields are the port's high and low byte: "PORT 127,0,0,1,156,64" gives
            // 156 * 256 + 64 = 40000. The address fields are ignored because openData() connects
            // to loopback. With another number of fields m_dataPort keeps its value.
            if (fields.size() == 6)
                m_dataPort = quint16(fields[4].toUInt() * 256 + fields[5].toUInt());
            // Connects before PORT is answered and before STOR is sent, an order the client has to
            // cope with.
            if (chance(15))
                openData();
            answer("200 port\r\n");
        } else if (verb == "STOR") {
            answer("150 go\r\n", [this] {
                // In the remaining tenth 150 is sent but this step opens no data connection, so
                // the client may wait for one in vain.
                if (chance(90))
                    openData();
            });
        } else if (verb == "QUIT") {
            send("221 bye\r\n");
        } else {
            answer("502 what\r\n");
        }
    }

    void openData()
    {
        // Both PORT and STOR can lead here. The first call wins, and without a usable port there
        // is nothing to connect to.
        if (m_data || !m_dataPort)
            return;
        m_data = new QTcpSocket(this);
        // What the data connection does: read all, stop reading after a while, end it early
        // (closed, half-closed or reset), or answer on the control connection before its end.
        m_dataPlan = chance(50) ? 0 : 1 + pick(5);
        // The limit can be up to 400 KiB while the file stays below 300 KiB, so in some runs it is
        // never reached and the whole file is read.
        m_dataLimit = m_random.bounded(400 * 1024);
        // Without a cap Qt would keep moving bytes into its own buffer after this class stops
        // reading, and the client would never feel the stall.
        if (m_dataPlan == 1)
            m_data->setReadBufferSize(4096);
        connect(m_data, &QTcpSocket::connected, this, [this] {
            // Some of the early ends come right on connecting, before a byte has been read; the
            // others wait for the limit in onDataReadyRead().
            if (m_dataPlan == 2 && chance(30))
                m_data->disconnectFromHost();
            else if (m_dataPlan == 3 && chance(30))
                ::shutdown(int(m_data->socketDescriptor()), SHUT_WR);
        });
        connect(m_data, &QTcpSocket::readyRead, this, [this] { onDataReadyRead(); });
        connect(m_data, &QTcpSocket::disconnected, this, [this] { onDataEnd(); });
        m_data->connectToHost(QHostAddress::LocalHost, m_dataPort);
    }

    void onDataReadyRead()
    {
        // The limit is tested before the read, so the last read may go past it. After that a
        // stalled connection leaves its bytes in the socket.
        if ((m_dataPlan == 1 && m_received.size() >= m_dataLimit) || !m_data->isOpen())
            return;
        m_received += m_data->readAll();
        // m_earlyDone lets the plan act once, although readyRead can come again after the limit.
        if (m_received.size() < m_dataLimit || m_earlyDone)
            return;
        m_earlyDone = true;
        switch (m_dataPlan) {
        case 2:
            // Takes what has already arrived before closing. Unread bytes would be missing from
            // m_received, and closing over them can turn the orderly end into a reset.
            drain();
            m_data->disconnectFromHost();
            break;
        case 3:
            ::shutdown(int(m_data->socketDescriptor()), SHUT_WR);
            break;
        case 4:
            drain();
            m_data->abort();
            break;
        case 5:
            // A random reply while the data still flows, possibly a 226. The check in runOnce()
            // then shows whether the client took it for success too early.
            send(randomReply());
            break;
        default:
            break;
        }
    }

    void onDataEnd()
    {
        if (!m_data)
            return;
        // The remaining bytes are added before the end is noted, so that received() is complete
        // once dataEnded() is true.
        if (m_data->isOpen())
            m_received += m_data->readAll();
        m_dataEnded = true;
        answer("226 done\r\n");
        // Has its own delay, so this 150 can arrive before or after the reply above.
        if (chance(10))
            answer("150 still busy\r\n");
    }

    QRandomGenerator m_random;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_control;
    QPointer<QTcpSocket> m_data;
    QByteArray m_lines;
    QByteArray m_received;
    quint16 m_dataPort = 0;
    // 0 reads all, 1 stops reading, 2 closes, 3 half-closes, 4 aborts, 5 sends a random control
    // reply.
    int m_dataPlan = 0;
    qint64 m_dataLimit = 0;
    int m_steps = 40;
    bool m_earlyDone = false;
    // Set by drain() on an orderly end, or by onDataEnd() on any disconnect, including one the
    // server started.
    bool m_dataEnded = false;
};

QByteArray randomContent(QRandomGenerator &random)
{
    // Sizes run from 0 to 307199 bytes, so an empty file is among the cases.
    QByteArray bytes(qsizetype(random.bounded(300 * 1024)), Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// One run; returns the outcome's name, or an empty string after printing what went wrong.
QString runOnce(quint32 seed)
{
    QRandomGenerator random(seed);
    const QByteArray bytes = randomContent(random);
    QTemporaryFile file;
    // The upload gets the file by name, so the bytes must have left this object's buffer first.
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) {
        std::fprintf(stderr, "seed %u: cannot write the file\n", seed);
        return {};
    }
    // Drawn after the content from the same generator, so the one seed printed on failure
    // determines both the file and the server's random numbers.
    RandomFtpServer server(random.generate());
    TNMFTP ftp;
    ftp.setHost(QStringLiteral("127.0.0.1"));
    ftp.setPort(server.port());
    ftp.setTimeOut(ClientTimeOut);
    QStringList outcomes;
    QObject::connect(&ftp, &TNMFTP::OnConnect, &ftp,
                     [&] { ftp.Upload(file.fileName(), QStringLiteral("FUZZ.FW")); });
    QObject::connect(&ftp, &TNMFTP::OnConnectionFailed, &ftp,
                     [&] { outcomes << QStringLiteral("connection-failed"); });
    QObject::connect(&ftp, &TNMFTP::OnFailure, &ftp,
                     [&] { outcomes << QStringLiteral("failure"); });
    QObject::connect(&ftp, &TNMFTP::OnSuccess, &ftp,
                     [&] { outcomes << QStringLiteral("success"); });
    QObject::connect(&ftp, &TNMFTP::OnError, &ftp, [&](QObject *, int code, const QString &) {
        outcomes << QStringLiteral("error %1").arg(code);
    });

    ftp.Connect();
    QElapsedTimer clock;
    clock.start();
    while (outcomes.isEmpty() && clock.elapsed() < RunBound)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (outcomes.isEmpty()) {
        std::fprintf(stderr, "seed %u: no outcome within %d ms\n", seed, RunBound);
        return {};
    }
    const bool success = outcomes.first() == QStringLiteral("success");
    if (success) {
        // What a success promises must hold before anything else happens.
        server.drain();
        if (server.received() != bytes || !server.dataEnded()) {
            std::fprintf(stderr,
                         "seed %u: success, but the server has %lld of %lld bytes%s (equal: %d)\n",
                         seed, qint64(server.received().size()), qint64(bytes.size()),
                         server.dataEnded() ? "" : " and no end", server.received() == bytes);
            return {};
        }
    }
    // A moment for a second event to show up.
    clock.restart();
    // Outlasts the client's timeout, so a timer left running after the outcome would fire within
    // this loop and add a second event.
    while (clock.elapsed() < ClientTimeOut + 50)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Closing comes before the count, so an event it raises is counted too.
    ftp.RequestCloseSocket();
    QCoreApplication::processEvents();
    if (outcomes.size() != 1) {
        std::fprintf(stderr, "seed %u: %lld events: %s\n", seed, qint64(outcomes.size()),
                     qPrintable(outcomes.join(QStringLiteral(", "))));
        return {};
    }
    return outcomes.first();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("How long to run (20)."),
                                           QStringLiteral("N"), QStringLiteral("20"));
    const QCommandLineOption seedOption(
            QStringLiteral("seed"), QStringLiteral("Run this one seed only."), QStringLiteral("S"));
    parser.addOption(secondsOption);
    parser.addOption(seedOption);
    parser.process(app);

    if (parser.isSet(seedOption)) {
        const QString outcome = runOnce(parser.value(seedOption).toUInt());
        std::printf("%s\n", qPrintable(outcome.isEmpty() ? QStringLiteral("broken") : outcome));
        return outcome.isEmpty() ? 1 : 0;
    }
    // Text that is no number converts to 0, and qMax() turns that, like a negative value, into one
    // second. The time is tested between runs, so the last one may go past it.
    const qint64 bound = qMax(1, parser.value(secondsOption).toInt()) * 1000ll;
    const quint32 first = QRandomGenerator::global()->generate();
    QMap<QString, int> counts;
    QElapsedTimer clock;
    clock.start();
    quint32 seed = first;
    int runs = 0;
    while (clock.elapsed() < bound) {
        const QString outcome = runOnce(seed);
        if (outcome.isEmpty()) {
            std::fprintf(stderr, "ftp-client-fuzz: broken run; repeat it with --seed %u\n", seed);
            return 1;
        }
        ++counts[outcome];
        ++runs;
        // Consecutive seeds let the summary name just the first one and the number of runs.
        ++seed;
    }
    std::printf("ftp-client-fuzz: %d runs from seed %u, every one with exactly one event:", runs,
                first);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        std::printf(" %s %d;", qPrintable(it.key()), it.value());
    std::printf("\n");
    return 0;
}
