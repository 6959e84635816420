/*
 * Plays the device's side of an FTP upload on a worker thread. The constructor starts the thread,
 * builds Server there and takes over its port. Commands arrive in onCommands: PORT or EPRT must
 * come before STOR, because openData connects to the port that announce stored. A timer then paces
 * readSome, which either confirms the whole file or hands over to resetUnread. finish copies the
 * record out and ends the thread, so the two threads need no lock.
 */
#include "loopbackdevice.h"

#include "platform/ftp/datasocket.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <winsock2.h>

class LoopbackDevice::Server : public QObject
{
public:
    explicit Server(const Reading &reading) : m_reading(reading)
    {
        m_listener.setProxy(QNetworkProxy::NoProxy);
        // Port 0 lets the system pick a free port, which port() reports afterwards.
        m_listener.listen(QHostAddress::LocalHost, 0);
        connect(&m_listener, &QTcpServer::newConnection, this, &Server::onControl);
        m_reader.setInterval(m_reading.intervalMs);
        connect(&m_reader, &QTimer::timeout, this, &Server::readSome);
    }
    quint16 port() const { return m_listener.serverPort(); }
    const Seen &seen() const { return m_seen; }

private:
    void reply(const QByteArray &line)
    {
        if (m_control)
            m_control->write(line + "\r\n");
    }

    void onControl()
    {
        QTcpSocket *socket = m_listener.nextPendingConnection();
        if (!socket)
            return;
        // m_control is never cleared, so one client is served in a Server's life and a later one
        // is aborted.
        if (m_control) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        m_control = socket;
        m_control->setParent(this);
        connect(m_control, &QTcpSocket::readyRead, this, &Server::onCommands);
        reply("220 PC check's device");
    }

    void onCommands()
    {
        // One readyRead may bring several commands or part of one; an incomplete line stays
        // buffered for the next signal.
        while (m_control && m_control->canReadLine()) {
            const QByteArray line = m_control->readLine().trimmed();
            m_seen.commands += line + '\n';
            const QByteArray verb = line.left(line.indexOf(' ')).toUpper();
            if (verb == "USER")
                reply("331 Any password");
            else if (verb == "PASS")
                reply("230 Logged in");
            else if (verb == "TYPE")
                reply("200 Binary");
            else if (verb == "PORT" || verb == "EPRT")
                announce(verb, line.mid(5));
            else if (verb == "STOR")
                openData();
            else if (verb == "QUIT") {
                reply("221 Bye");
                m_control->disconnectFromHost();
            } else
                reply("502 Not here");
        }
    }

    // Only the port is taken: the data connection goes to loopback, whatever was announced.
    void announce(const QByteArray &verb, const QByteArray &argument)
    {
        bool ok = false;
        if (verb == "PORT") {
            const QList<QByteArray> parts = argument.split(',');
            // The last two numbers are the port's high and low byte: "127,0,0,1,195,80" gives 195
            // * 256 + 80 = 50000.
            if (parts.size() == 6)
                m_dataPort = quint16(parts[4].toUInt(&ok) * 256 + parts[5].toUInt());
        } else {
            const QList<QByteArray> parts = argument.split(argument.isEmpty() ? '|' : argument[0]);
            if (parts.size() >= 4)
                m_dataPort = quint16(parts[3].toUInt(&ok));
        }
        reply(ok ? "200 Port taken" : "501 No port");
    }

    void openData()
    {
        m_data = new QTcpSocket(this);
        m_data->setProxy(QNetworkProxy::NoProxy);
        // A small window and nothing read ahead by Qt: the client's count can only follow what
        // this device's TCP has taken. Bound first: Qt sets options only on a socket it has made,
        // and the window must be set before the connection exists.
        m_data->bind(QHostAddress::LocalHost, 0);
        m_data->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                                m_reading.receiveBuffer);
        m_data->setReadBufferSize(m_reading.chunk);
        // The 150 reply and the paced reading wait for the connection, so the first timed read
        // comes one interval after it.
        connect(m_data, &QTcpSocket::connected, this, [this] {
            reply("150 Send it");
            m_reader.start();
        });
        connect(m_data, &QTcpSocket::readChannelFinished, this, &Server::readSome);
        m_data->connectToHost(QHostAddress::LocalHost, m_dataPort);
    }

    void readSome()
    {
        if (!m_data || m_seen.reset)
            return;
        qint64 want = m_reading.chunk;
        // The last read is cut to end exactly at stopAfter: with chunk 16384 and stopAfter 40000
        // the reads are at most 16384, 16384 and 7232 bytes.
        if (m_reading.stopAfter >= 0)
            want = qMin(want, m_reading.stopAfter - qint64(m_seen.received.size()));
        if (want > 0)
            m_seen.received += m_data->read(want);
        if (m_reading.stopAfter >= 0 && m_seen.received.size() >= m_reading.stopAfter) {
            m_reader.stop();
            QTimer::singleShot(m_reading.holdMs, this, &Server::resetUnread);
            return;
        }
        // The client marks the end of the file by closing the data connection. An empty buffer
        // alone may only mean that the client is slow, so both are required; confirmed keeps the
        // 226 from going out twice.
        if (m_reading.stopAfter < 0 && m_data->bytesAvailable() == 0
            && m_data->state() != QAbstractSocket::ConnectedState && !m_seen.confirmed) {
            m_reader.stop();
            m_seen.confirmed = true;
            reply("226 Stored");
        }
    }

    void resetUnread()
    {
        u_long queued = 0;
        const SOCKET handle = SOCKET(m_data->socketDescriptor());
        if (::ioctlsocket(handle, FIONREAD, &queued) != 0)
            queued = 0;
        // Adds what was read, what Qt holds and what still waits in the system's queue, for
        // example 40000 + 16384 + 30000 = 86384. It must be counted before abort(), which discards
        // the unread bytes and gives up the descriptor.
        m_seen.takenByTcp = m_seen.received.size() + m_data->bytesAvailable() + qint64(queued);
        ftpdatasocket::setAbortiveClose(m_data->socketDescriptor(), true);
        m_data->abort();
        m_seen.reset = true;
        m_seen.confirmed = true;
        reply("226 Stored");
    }

    const Reading m_reading;
    QTcpServer m_listener;
    QTcpSocket *m_control = nullptr;
    QTcpSocket *m_data = nullptr;
    quint16 m_dataPort = 0;
    QTimer m_reader;
    Seen m_seen;
};

LoopbackDevice::LoopbackDevice(const Reading &reading) : m_context(new QObject)
{
    m_context->moveToThread(&m_thread);
    m_thread.start();
    inThread([&] {
        // Created inside the thread so that its sockets and timer belong to that thread's event
        // loop.
        m_server = new Server(reading);
        m_port = m_server->port();
    });
}

LoopbackDevice::~LoopbackDevice()
{
    finish();
}

LoopbackDevice::Seen LoopbackDevice::finish()
{
    // A later call, such as the destructor's, finds the thread ended and returns the record kept
    // from the first.
    if (m_thread.isRunning()) {
        inThread([&] {
            m_seen = m_server->seen();
            delete m_server;
            // m_context is the receiver of the call now running, so its deletion is deferred.
            m_context->deleteLater();
        });
        m_thread.quit();
        m_thread.wait();
    }
    return m_seen;
}

// Blocks until work has run, which lets callers capture locals by reference. Calling it from the
// worker thread itself would deadlock.
void LoopbackDevice::inThread(const std::function<void()> &work)
{
    QMetaObject::invokeMethod(m_context, work, Qt::BlockingQueuedConnection);
}
