// The control connection is read a bounded piece per turn of the event loop: Qt takes no more from
// the system than one read handles, and the rest waits for the next turn, so that a flood of replies
// cannot hold off the dialogue's time-out. Each reply line goes to the support log marked as the
// device's and quoted, so that the device's text cannot pass for the log's.
#include "controlconnection.h"

#include "ftpcommands.h"
#include "ftplog.h"
#include "platform/log/supportlog.h"

#include <QNetworkProxy>
#include <QTcpSocket>

namespace {

constexpr qint64 ReadChunk = 4096;

QByteArray forLog(const QByteArray &command)
{
    return command.startsWith("PASS ") ? QByteArrayLiteral("PASS ****") : command;
}

} // namespace

FtpControlConnection::FtpControlConnection(const QString &host, quint16 port, QObject *parent)
    : QObject(parent), m_socket(new QTcpSocket(this))
{
    m_facts.host = host;
    m_facts.port = port;
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_socket->setReadBufferSize(ReadChunk);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_state = State::Connected;
        qCDebug(lcFtp) << "connected to" << peerAddress().toString() << "from"
                       << localAddress().toString();
        emit connected();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &FtpControlConnection::readReplies);
    connect(m_socket, &QTcpSocket::errorOccurred, this,
            [this] { onEnded(m_socket->errorString()); });
    connect(m_socket, &QTcpSocket::disconnected, this,
            [this] { onEnded(QStringLiteral("connection closed by the server")); });
}

FtpControlConnection::~FtpControlConnection()
{
    close(false);
}

void FtpControlConnection::open()
{
    m_state = State::Connecting;
    qCDebug(lcFtp) << "connecting to" << m_facts.host << "port" << m_facts.port;
    // An IPv4 address written as IPv4-mapped IPv6 is reached as what it is.
    const QHostAddress address(m_facts.host);
    if (address.isNull())
        m_socket->connectToHost(m_facts.host, m_facts.port);
    else
        m_socket->connectToHost(ftpPlainAddress(address), m_facts.port);
}

void FtpControlConnection::send(const QByteArray &command)
{
    const QByteArray logged = forLog(command);
    qCDebug(lcFtp).noquote() << "-->" << QString::fromUtf8(logged);
    m_facts.command = logged;
    m_facts.replyCode = 0;
    m_facts.reply.clear();
    m_facts.preliminarySeen = false;
    m_facts.repeatedPreliminaries = 0;
    m_completionSeen = false;
    m_socket->write(command + "\r\n");
}

void FtpControlConnection::close(bool sayQuit)
{
    if (m_state == State::Closed)
        return;
    disconnect(m_socket, nullptr, this, nullptr);
    if (sayQuit && m_state == State::Connected
        && m_socket->state() == QAbstractSocket::ConnectedState) {
        // Best effort and without waiting: drained first so that the close does not turn into a
        // reset.
        m_socket->setReadBufferSize(0);
        m_socket->readAll();
        qCDebug(lcFtp) << "--> QUIT";
        m_socket->write("QUIT\r\n");
        m_socket->flush();
    }
    m_state = State::Closed;
    m_socket->abort();
}

QHostAddress FtpControlConnection::localAddress() const
{
    return ftpPlainAddress(m_socket->localAddress());
}

QHostAddress FtpControlConnection::peerAddress() const
{
    return ftpPlainAddress(m_socket->peerAddress());
}

void FtpControlConnection::readReplies()
{
    char chunk[ReadChunk];
    while (reading() && m_socket->bytesAvailable() > 0) {
        const qint64 n = m_socket->read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        m_parser.feed(chunk, n);
        while (reading() && m_parser.hasReply()) {
            const FtpReply reply = m_parser.takeReply();
            for (const QByteArray &line : reply.lines)
                qCDebug(lcFtp).noquote() << "<--" << quotedDeviceText(line);
            // The code and text kept are those of the answer; a 1xx only where none came yet.
            if (!reply.isPreliminary() || !m_facts.replyCode) {
                m_facts.replyCode = reply.code;
                m_facts.reply = reply.lines;
            }
            bool &seen = reply.isPreliminary() ? m_facts.preliminarySeen : m_completionSeen;
            const bool first = !seen;
            seen = true;
            if (reply.isPreliminary() && !first)
                ++m_facts.repeatedPreliminaries;
            emit replied(reply, first);
        }
        if (reading() && m_parser.failed()) {
            const QString why = m_parser.errorString();
            qCDebug(lcFtp) << "broken reply:" << why;
            m_state = State::Ended;
            emit broken(why);
            return;
        }
    }
}

void FtpControlConnection::onEnded(const QString &why)
{
    if (!reading())
        return;
    // Replies that came before the end are the server's last word.
    if (m_socket->bytesAvailable() > 0)
        readReplies();
    if (!reading())
        return;
    qCDebug(lcFtp) << "control connection lost:" << why;
    m_state = State::Ended;
    m_facts.lost = true;
    m_facts.socketError = m_socket->error();
    m_facts.socketErrorText = why;
    emit lost(why);
}
