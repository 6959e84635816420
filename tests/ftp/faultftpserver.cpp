#include "faultftpserver.h"

#include <QTimer>

FaultFtpServer::FaultFtpServer(Fault fault, QObject *parent)
    : QObject(parent)
    , m_fault(fault)
{
    if (fault == StallMidTransfer || fault == CompleteBeforeLastByte)
        m_stallAfter = MidTransfer;
    connect(&m_server, &QTcpServer::newConnection, this, &FaultFtpServer::onNewConnection);
    m_server.listen(QHostAddress::LocalHost, 0);
}

void FaultFtpServer::onNewConnection()
{
    QTcpSocket *socket = m_server.nextPendingConnection();
    if (m_control) {
        socket->abort();
        return;
    }
    m_control = socket;
    connect(socket, &QTcpSocket::readyRead, this, &FaultFtpServer::onControlReadyRead);
    switch (m_fault) {
    case SilentAfterAccept:
        break;
    case GreetingByteByByte: {
        auto *timer = new QTimer(socket);
        auto bytes
                = std::make_shared<QByteArray>("220-Welcome\r\n 220 not the end\r\n220 Ready\r\n");
        connect(timer, &QTimer::timeout, socket, [socket, timer, bytes] {
            socket->write(bytes->left(1));
            bytes->remove(0, 1);
            if (bytes->isEmpty())
                timer->stop();
        });
        timer->start(10);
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
    default:
        reply("220 Ready");
        break;
    }
}

void FaultFtpServer::reply(const QByteArray &text)
{
    if (m_control && m_control->state() == QAbstractSocket::ConnectedState)
        m_control->write(text + "\r\n");
}

void FaultFtpServer::onControlReadyRead()
{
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
        else
            reply("331 Any password");
    } else if (verb == "PASS") {
        reply(m_fault == Pass530 ? "530 Login incorrect" : "230 Logged in");
    } else if (verb == "TYPE") {
        reply("200 Binary");
    } else if (verb == "PORT") {
        const QList<QByteArray> fields = line.mid(5).split(',');
        if (fields.size() == 6)
            m_dataPort = quint16(fields[4].toUInt() * 256 + fields[5].toUInt());
        if (m_fault == IllegalPort) {
            reply("500 Illegal PORT command");
        } else if (m_fault == NulInReply) {
            m_control->write(QByteArray("200 PORT\0 ok\r\n", 14));
        } else if (m_fault == DataBeforePortReply) {
            connectData();
            QTimer::singleShot(200, this, [this] { reply("200 PORT ok"); });
        } else {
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
        case StrangerFirst:
            connectStranger();
            reply("150 Opening");
            break;
        default:
            connectData();
            reply("150 Opening");
            break;
        }
    } else if (verb == "QUIT") {
        reply("221 Bye");
        m_control->disconnectFromHost();
    } else {
        reply("502 Not implemented");
    }
}

void FaultFtpServer::connectData()
{
    if (m_data || !m_dataPort)
        return;
    m_data = new QTcpSocket(this);
    if (m_stallAfter > 0)
        m_data->setReadBufferSize(64 * 1024);
    connect(m_data, &QTcpSocket::readyRead, this, &FaultFtpServer::onDataReadyRead);
    connect(m_data, &QTcpSocket::disconnected, this, &FaultFtpServer::onDataClosed);
    m_data->connectToHost(QHostAddress::LocalHost, m_dataPort);
}

void FaultFtpServer::connectStranger()
{
    m_stranger = new QTcpSocket(this);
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
    if (m_stallAfter > 0 && m_received.size() >= m_stallAfter)
        return;
    m_received += m_data->readAll();
    if (m_midTransferDone || m_received.size() < MidTransfer)
        return;
    m_midTransferDone = true;
    switch (m_fault) {
    case ResetMidTransfer:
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
    m_received += m_data->readAll();
    m_dataClosed = true;
    switch (m_fault) {
    case SilentAfterDataClose:
        break;
    case Reply250:
        reply("250 Stored");
        break;
    case CloseIdleAfterSuccess:
        reply("226 Transfer complete");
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
