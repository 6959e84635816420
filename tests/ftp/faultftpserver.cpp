/*
 * Plays an FTP server on the loopback address for tests and misbehaves in the one way its Fault
 * value selects. Control lines are split in onControlReadyRead, recorded and passed to
 * handleCommand, where PORT stores the client's port and STOR normally makes connectData dial it
 * (active mode). From then on onDataReadyRead collects the upload and acts in mid-transfer, while
 * onDataClosed gives the closing reply. Delays run on timers in the event loop, so the code here
 * does not block while it waits. Received bytes, commands and the way the data connection ended
 * are kept in members.
 */
#include "faultftpserver.h"

#include "platform/ftp/datasocket.h"

#include <QDateTime>
#include <QTimer>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <iphlpapi.h>

#  include <vector>
#else
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace {

// Ends the server's direction of a connection in order, leaving the other direction open.
void halfClose(QTcpSocket *socket)
{
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(socket->socketDescriptor()), SD_SEND);
#else
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
#endif
}

#ifdef Q_OS_WIN
// Whether the connection between two ports of 127.0.0.1 is in the system's connection table, from
// either end, in any state but closed.
bool connectionListed(quint16 portA, quint16 portB)
{
    // The first call passes size 0, which makes the system report the size needed. It is a loop,
    // not a second call, because the table can grow between two calls.
    std::vector<char> buffer;
    ULONG size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    while (result == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size);
        result = ::GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(buffer.data()), &size, FALSE);
    }
    // A table that cannot be read tells nothing; that is no sign of a reset.
    if (result != NO_ERROR)
        return true;
    const auto *table = reinterpret_cast<const MIB_TCPTABLE *>(buffer.data());
    // The table holds addresses in network byte order, so the constant is converted once here; the
    // ports are converted to host order row by row below.
    const DWORD loopback = htonl(INADDR_LOOPBACK);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW &row = table->table[i];
        const quint16 local = ntohs(u_short(row.dwLocalPort));
        const quint16 remote = ntohs(u_short(row.dwRemotePort));
        // Both ends are on this machine, so one connection can appear as two rows with the ports
        // swapped. Either row counts, since one end may vanish before the other.
        if (row.dwState != MIB_TCP_STATE_CLOSED && row.dwLocalAddr == loopback
            && row.dwRemoteAddr == loopback
            && ((local == portA && remote == portB) || (local == portB && remote == portA)))
            return true;
    }
    return false;
}
#endif

} // namespace

FaultFtpServer::FaultFtpServer(Fault fault, QObject *parent) : QObject(parent), m_fault(fault)
{
    // For these faults onDataReadyRead stops reading at MidTransfer, and connectData limits Qt's
    // read buffer so that the client feels the stall.
    if (fault == StallMidTransfer || fault == CompleteBeforeLastByte
        || fault == RepliesAfter226WhileStalled || fault == DataResetHalfRead)
        m_stallAfter = MidTransfer;
    connect(&m_server, &QTcpServer::newConnection, this, &FaultFtpServer::onNewConnection);
    // Port 0 lets the system pick a free port, so servers running side by side do not collide.
    m_server.listen(QHostAddress::LocalHost, 0);
}

FaultFtpServer::~FaultFtpServer()
{
#ifndef Q_OS_WIN
    if (m_watchFd >= 0)
        ::close(m_watchFd);
#endif
}

// Takes effect only when set before the data connection is made: connectData reads both values
// once, while it builds the socket.
void FaultFtpServer::setSlowReader(int receiveBuffer, int bytesPerSecond)
{
    m_receiveBuffer = receiveBuffer;
    m_readPerSecond = bytesPerSecond;
}

// Decides, as the data connection opens, whether to keep what dataResetByClient needs later: a
// duplicate descriptor, or on Windows the local port. Afterwards it would be too late, as Qt has
// closed its socket by then.
bool FaultFtpServer::watchesDataEnd() const
{
    if (m_watchDataEnd)
        return true;
    switch (m_fault) {
    case HalfCloseAfter150:
    case StallMidTransfer:
    case CompleteBeforeLastByte:
    case ControlDropMidTransfer:
    case DataFlood:
        return true;
    default:
        return false;
    }
}

#ifdef Q_OS_WIN
// Winsock does not tell a socket's TCP state, and Qt closes the socket as soon as the connection
// ends. The connection table does tell: an orderly end leaves one of the two ends in TIME_WAIT for
// a minute (and both in FIN_WAIT, CLOSE_WAIT or LAST_ACK before that); a reset removes both at once.
bool FaultFtpServer::dataResetByClient() const
{
    return m_dataLocalPort != 0 && !connectionListed(m_dataLocalPort, m_dataPort);
}
#else
// Asks the duplicate descriptor, which still refers to the connection after Qt has closed its own.
// A client that ends in order while this side has sent no end leaves the state at CLOSE_WAIT; a
// reset leaves it at CLOSE. Without a duplicate the answer is false.
bool FaultFtpServer::dataResetByClient() const
{
    if (m_watchFd < 0)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(m_watchFd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0
            && info.tcpi_state == TCP_CLOSE;
}
#endif

void FaultFtpServer::onNewConnection()
{
    QTcpSocket *socket = m_server.nextPendingConnection();
    // One control connection is served at a time; a further one is reset so that it cannot mix its
    // commands into the session.
    if (m_control) {
        socket->abort();
        return;
    }
    m_control = socket;
    connect(socket, &QTcpSocket::readyRead, this, &FaultFtpServer::onControlReadyRead);
    switch (m_fault) {
    case SilentAfterAccept:
        break;
    // The line with the leading space does not end the multi-line reply; only "220 Ready" does.
    // The 42 bytes take about 420 ms, and the timer belongs to the socket and goes with it.
    case GreetingByteByByte: {
        auto *timer = new QTimer(socket);
        auto bytes =
                std::make_shared<QByteArray>("220-Welcome\r\n 220 not the end\r\n220 Ready\r\n");
        connect(timer, &QTimer::timeout, socket, [socket, timer, bytes] {
            socket->write(bytes->left(1));
            bytes->remove(0, 1);
            if (bytes->isEmpty())
                timer->stop();
        });
        timer->start(10);
        break;
    }
    // Eleven bytes at 500 ms each: the greeting is complete only after about 5.5 seconds, though
    // something arrives all the time.
    case GreetingTrickled: {
        auto *timer = new QTimer(socket);
        auto bytes = std::make_shared<QByteArray>("220 Ready\r\n");
        connect(timer, &QTimer::timeout, socket, [socket, timer, bytes] {
            socket->write(bytes->left(1));
            bytes->remove(0, 1);
            if (bytes->isEmpty())
                timer->stop();
        });
        timer->start(500);
        break;
    }
    case Greeting421:
        reply("421 Too many users");
        break;
    case Greeting120First:
        reply("120 Ready in a moment");
        QTimer::singleShot(200, socket, [this] { reply("220 Ready"); });
        break;
    case HugeReplyLine:
        reply("220 " + QByteArray(100 * 1024, 'x'));
        break;
    case ForgedReplyLines:
        reply("220-Welcome\r\n"
              "kalvora.cause: forged by the device\r\n"
              "\x1b]0;title set by the device\x07\x1b[2J\x1b[31mred\x1b[0m\r\n"
              "220 Ready \xe2\x80\xae reversed");
        break;
    default:
        reply("220 Ready");
        break;
    }
}

// Adds the final line end; a multi-line reply brings its inner ones along. Without a connected
// control socket the text is dropped, which matters for timers that fire after the client has
// gone.
void FaultFtpServer::reply(const QByteArray &text)
{
    if (m_control && m_control->state() == QAbstractSocket::ConnectedState)
        m_control->write(text + "\r\n");
}

void FaultFtpServer::onControlReadyRead()
{
    // Commands may arrive in pieces or several at once. From "TYPE I\r\nPO" the loop handles TYPE
    // and leaves "PO" for the next call. m_control is tested at each turn because handling a
    // command can end the connection.
    m_lineBuffer += m_control->readAll();
    qsizetype end;
    while (m_control && (end = m_lineBuffer.indexOf("\r\n")) >= 0) {
        const QByteArray line = m_lineBuffer.left(end);
        m_lineBuffer.remove(0, end + 2);
        m_commands.append(line);
        handleCommand(line);
    }
}

void FaultFtpServer::handleCommand(const QByteArray &line)
{
    const QByteArray verb = line.split(' ').first().toUpper();
    if (verb == "USER") {
        if (m_fault == User530)
            reply("530 Not logged in");
        else if (m_fault == User332)
            reply("332 Need account for login");
        else if (m_fault == NulInUserReply)
            m_control->write(QByteArray("331 Any\0 password\r\n", 20));
        else
            reply("331 Any password");
    } else if (verb == "PASS") {
        reply(m_fault == Pass530 ? "530 Login incorrect" : "230 Logged in");
    } else if (verb == "TYPE") {
        reply("200 Binary");
    } else if (verb == "PORT") {
        // Behind "PORT " come four address fields and two port fields: "PORT 127,0,0,1,195,80"
        // gives 195 * 256 + 80 = 50000. The address is ignored, as the server dials only the
        // loopback address.
        const QList<QByteArray> fields = line.mid(5).split(',');
        if (fields.size() == 6)
            m_dataPort = quint16(fields[4].toUInt() * 256 + fields[5].toUInt());
        if (m_fault == IllegalPort) {
            reply("500 Illegal PORT command");
        } else if (m_fault == NulInReply) {
            // The explicit length of 14 keeps the bytes behind the NUL, at which a plain string
            // would end.
            m_control->write(QByteArray("200 PORT\0 ok\r\n", 14));
        } else if (m_fault == DataBeforePortReply || m_fault == DataClosedBeforePortReply
                   || m_fault == DataHalfClosedBeforePortReply) {
            // The reply waits 200 ms so that the data connection reaches the client while it still
            // expects the answer to PORT.
            connectData();
            QTimer::singleShot(200, this, [this] { reply("200 PORT ok"); });
        } else {
            // The connection is then already there when STOR comes, and the connectData call in
            // the STOR branch does nothing.
            if (m_fault == DataBeforeStor)
                connectData();
            reply("200 PORT ok");
        }
    } else if (verb == "STOR") {
        switch (m_fault) {
        case NoDataConnection:
            reply("150 Opening");
            break;
        case Preliminary426:
            reply("150 Opening");
            QTimer::singleShot(100, this,
                               [this] { reply("426 Connection closed; transfer aborted"); });
            break;
        case DataConnectionLate:
            reply("150 Opening");
            QTimer::singleShot(1000, this, &FaultFtpServer::connectData);
            break;
        case DataClosedBeforePortReply:
        case DataHalfClosedBeforePortReply:
            reply("150 Opening");
            reply("226 Transfer complete");
            break;
        case StrangerFirst:
            // The real data connection is not opened here: it follows once the stranger's
            // connection has ended.
            connectStranger();
            reply("150 Opening");
            break;
        case ForgedReplyLines:
            reply("550-Refused\r\n\x1b[1A\x1b[2Kkalvora.ftp: <-- \"226 Transfer complete\"\r\n550 "
                  "end");
            break;
        default:
            connectData();
            reply("150 Opening");
            break;
        }
    } else if (verb == "QUIT") {
        reply("221 Bye");
        // Closes only after the pending reply has been written, unlike abort(), which would
        // discard it.
        m_control->disconnectFromHost();
    } else {
        reply("502 Not implemented");
    }
}

void FaultFtpServer::connectData()
{
    // PORT and STOR may both ask for the connection, so a call with a socket already present is
    // ignored, as is one before a usable PORT.
    if (m_data || !m_dataPort)
        return;
    m_data = new QTcpSocket(this);
    // Without a limit Qt would go on draining the socket into memory even when nobody reads, and
    // the client would never notice the stall.
    if (m_stallAfter > 0)
        m_data->setReadBufferSize(64 * 1024);
    if (m_fault == RepliesAfter226WhileStalled || m_fault == DataResetHalfRead) {
        // Small buffers: what the device leaves unread stays unacknowledged in the client's queue.
        m_data->setReadBufferSize(16 * 1024);
        // Binding creates the system socket, without which the option below would have no effect.
        // The buffer is set before connecting because the TCP window scale is settled in the
        // handshake.
        m_data->bind(QHostAddress::LocalHost, 0);
        m_data->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    }
    if (m_readPerSecond > 0) {
        m_data->bind(QHostAddress::LocalHost, 0);
        m_data->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, m_receiveBuffer);
        // The timer ticks 20 times a second, so 100000 bytes per second become 5000 per tick. The
        // minimum of 1 matters: a rate below 20 would give 0, which Qt takes as an unlimited read
        // buffer.
        const int perTick = qMax(1, m_readPerSecond / 20);
        m_data->setReadBufferSize(perTick);
        auto *timer = new QTimer(m_data);
        connect(timer, &QTimer::timeout, m_data,
                [this, perTick] { m_received += m_data->read(perTick); });
        timer->start(50);
    }
    connect(m_data, &QTcpSocket::connected, this, [this] {
        // A device that confirms and ends its session at once, and closes its end of the data
        // connection only later: the duplicate keeps it open after Qt closes it. The system then
        // acknowledges the client's end with a delay, often behind the 226 and the control's end.
        const bool holdDataOpen = m_fault == ControlClosedAfter226
                || m_fault == ControlResetAfter226 || m_fault == DataResetAfter226;
        if (watchesDataEnd() || holdDataOpen) {
#ifdef Q_OS_WIN
            m_dataLocalPort = m_data->localPort();
#else
            // Duplicates share one connection and its socket options, so when Qt closes its
            // descriptor nothing is sent to the client until this one closes too.
            m_watchFd = ::fcntl(int(m_data->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
#endif
        }
        if (m_fault == DataResetAfterEnd || m_fault == DataResetAfter226
            || m_fault == DataResetHalfRead || m_fault == ResetAtLength)
            ftpdatasocket::setAbortiveClose(m_data->socketDescriptor(), true);
        // The full close ends the connection in both directions; the half close only ends the
        // server's sending, so the client can still upload.
        if (m_fault == DataClosedBeforePortReply)
            m_data->disconnectFromHost();
        else if (m_fault == DataHalfClosedBeforePortReply || m_fault == HalfCloseAfter150)
            halfClose(m_data);
    });
    connect(m_data, &QTcpSocket::readyRead, this, &FaultFtpServer::onDataReadyRead);
    connect(m_data, &QTcpSocket::disconnected, this, &FaultFtpServer::onDataClosed);
    m_data->connectToHost(QHostAddress::LocalHost, m_dataPort);
}

void FaultFtpServer::connectStranger()
{
    m_stranger = new QTcpSocket(this);
    // Another loopback address as the source lets the client tell this connection from the
    // server's own.
    m_stranger->bind(QHostAddress(QStringLiteral("127.0.0.2")), 0);
    connect(m_stranger, &QTcpSocket::readyRead, this,
            [this] { m_strangerBytes += m_stranger->readAll().size(); });
    connect(m_stranger, &QTcpSocket::disconnected, this, [this] {
        m_strangerClosed = true;
        QTimer::singleShot(100, this, &FaultFtpServer::connectData);
    });
    m_stranger->connectToHost(QHostAddress::LocalHost, m_dataPort);
}

void FaultFtpServer::onDataReadyRead()
{
    // The timer set up in connectData does the reading; reading here as well would defeat the
    // rate.
    if (m_readPerSecond > 0)
        return;
    if (m_stallAfter > 0 && m_received.size() >= m_stallAfter)
        return;
    if (m_fault == RepliesAfter226WhileStalled || m_fault == DataResetHalfRead) {
        // Reads no more than is missing up to the stall point, so that the count ends exactly
        // there. The difference is positive, because the test above has already returned
        // otherwise.
        m_received += m_data->read(m_stallAfter - m_received.size());
        if (m_received.size() < m_stallAfter || m_midTransferDone)
            return;
        m_midTransferDone = true;
        if (m_fault == DataResetHalfRead) {
            // By then the client has handed its last bytes to its system and ended its side; the
            // device drops what it has not read and confirms all the same.
            QTimer::singleShot(500, this, [this] {
                m_dataResetAt = QDateTime::currentMSecsSinceEpoch();
                // Cuts the signals first: abort() emits disconnected, and onDataClosed would then
                // collect the unread bytes and send a second 226.
                m_data->disconnect(this);
                m_data->abort();
                reply("226 Transfer complete");
            });
            return;
        }
        // The client has handed its last bytes to its system by now; the device confirms and then
        // keeps talking, but never reads them.
        QTimer::singleShot(500, this, [this] {
            reply("226 Transfer complete");
            auto *timer = new QTimer(m_control);
            connect(timer, &QTimer::timeout, this, [this] { reply("200 Still here"); });
            timer->start(300);
        });
        return;
    }
    m_received += m_data->readAll();
    if (m_fault == ResetAtLength) {
        if (m_midTransferDone || m_received.size() < m_expectedLength)
            return;
        m_midTransferDone = true;
        reply("226 Transfer complete");
        // Pushes the reply to the system before the reset, without waiting for the event loop.
        m_control->flush();
        m_dataResetAt = QDateTime::currentMSecsSinceEpoch();
        m_data->disconnect(this);
        m_data->abort();
        return;
    }
    // The action below happens once, at the first read that reaches MidTransfer; later data is
    // only collected. readAll may already have gone past that mark.
    if (m_midTransferDone || m_received.size() < MidTransfer)
        return;
    m_midTransferDone = true;
    switch (m_fault) {
    case ResetMidTransfer:
        // With the signals cut, onDataClosed does not run, so no final reply follows on the
        // control connection.
        m_data->disconnect(this);
        m_data->abort();
        break;
    case CompleteBeforeLastByte:
        reply("226 Transfer complete");
        break;
    case ControlDropMidTransfer:
        m_control->abort();
        break;
    case DataFlood:
        m_data->write(QByteArray(1024 * 1024, 'z'));
        break;
    default:
        break;
    }
}

void FaultFtpServer::onDataClosed()
{
    if (!m_data)
        return;
    // Fetches what Qt had buffered when the connection ended; otherwise the recorded upload could
    // lack its last bytes.
    m_received += m_data->readAll();
    m_dataClosed = true;
    switch (m_fault) {
    case SilentAfterDataClose:
        break;
    // A 1xx reply is never final, so the client hears something every 500 ms but gets no result.
    case PreliminaryRepeatedAfterData: {
        auto *timer = new QTimer(m_control);
        connect(timer, &QTimer::timeout, this, [this] { reply("150 still working"); });
        timer->start(500);
        break;
    }
    case Reply250:
        reply("250 Stored");
        break;
    case ControlClosedAfter226:
        reply("226 Transfer complete");
        m_control->disconnectFromHost();
        break;
    case DataResetAfter226:
        // The duplicate held the connection open while Qt closed its descriptor: the reply goes
        // out first, and the reset as the duplicate closes.
        reply("226 Transfer complete");
        m_control->flush();
#ifndef Q_OS_WIN
        ::close(m_watchFd);
        // Marks the descriptor as gone, so that the destructor does not close a number the system
        // may have given out again.
        m_watchFd = -1;
#endif
        break;
    case ControlResetAfter226:
        // Sent at once (no waiting for an earlier reply's acknowledgement), or the reset drops it.
        m_control->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        reply("226 Transfer complete");
        m_control->flush();
        // From here the close is meant to reset the connection, which is why the reply was flushed
        // first: abort() discards whatever Qt still holds.
        ftpdatasocket::setAbortiveClose(m_control->socketDescriptor(), true);
        m_control->abort();
        break;
    case NumberedPreliminaryFlood: {
        // The lambda is copied into the connection below, so the count is shared; a plain copy
        // would let the first direct call and the later ones number their lines separately.
        auto counter = std::make_shared<quint64>(0);
        auto flood = [this, counter] {
            // Bounds the server's memory: a batch is added only while less than 256 KiB waits. The
            // first batch, 8192 lines, is 252845 bytes, so a second may join it as soon as some
            // bytes are written.
            if (!m_control || m_control->bytesToWrite() >= 256 * 1024)
                return;
            QByteArray lines;
            for (int i = 0; i < 8192; ++i)
                lines += "150 More to come, number " + QByteArray::number(++*counter) + "\r\n";
            m_control->write(lines);
        };
        connect(m_control, &QTcpSocket::bytesWritten, this, flood);
        flood();
        break;
    }
    case PreliminaryFlood: {
        // As fast as the client takes them, for as long as it listens.
        const QByteArray lines = QByteArray("150 More to come\r\n").repeated(16 * 1024);
        auto flood = [this, lines] {
            // One block is 18 * 16384 = 294912 bytes, and a new one is added only while less than
            // that waits, so the queue stays below two blocks. Each bytesWritten signal triggers
            // the next check.
            if (m_control && m_control->bytesToWrite() < lines.size())
                m_control->write(lines);
        };
        connect(m_control, &QTcpSocket::bytesWritten, this, flood);
        flood();
        break;
    }
    case CloseIdleAfterSuccess:
        reply("226 Transfer complete");
        // The server hangs up without waiting for QUIT, 100 ms after the success reply, so that
        // the client can read the reply first.
        QTimer::singleShot(100, this, [this] {
            if (m_control)
                m_control->disconnectFromHost();
        });
        break;
    default:
        reply("226 Transfer complete");
        break;
    }
}
