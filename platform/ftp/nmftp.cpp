#include "nmftp.h"

#include "ftpreplyparser.h"
#include "nmftperror.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

constexpr qint64 BlockSize = 64 * 1024;
// Small, so that the progress follows what the server has taken rather than what the kernel holds.
constexpr int DataSendBufferSize = 64 * 1024;
constexpr qint64 MaxDiscardedData = 64 * 1024;
constexpr qint64 ControlReadChunk = 4096;

enum class Phase {
    Closed,
    Connecting, // TCP connect under way
    Greeting,
    User,
    Pass,
    Ready, // logged in, idle
    Type,
    Port,
    Store, // STOR sent; waiting for the 1xx and the data connection, then sending
    Finishing // every byte handed over and the data connection closed; waiting for the final reply
};

// A reset rather than an orderly close, so that the server does not take a broken upload for a
// whole file.
void resetConnection(QTcpSocket *socket)
{
#ifdef Q_OS_UNIX
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        const linger resetOnClose {1, 0};
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    }
#endif
    socket->abort();
}

} // namespace

class TNMFTP::Private
{
public:
    explicit Private(TNMFTP *owner);
    ~Private();

    TNMFTP *q;
    QString m_host;
    quint16 m_port = 21;
    bool m_passive = false;
    int m_reportLevel = 0;

    Phase m_phase = Phase::Closed;
    QTcpSocket *m_control = nullptr;
    QTcpServer *m_listener = nullptr;
    QTcpSocket *m_data = nullptr;
    QHostAddress m_peer;
    FtpReplyParser m_parser;
    QTimer m_timer;

    std::unique_ptr<QFile> m_file;
    QByteArray m_remoteName;
    QByteArray m_block;
    qint64 m_total = 0;
    qint64 m_sent = 0;
    qint64 m_read = 0;
    qint64 m_discarded = 0;
    bool m_preliminary = false;
    bool m_sending = false;
    bool m_fileDone = false;

    // Raised by the user's abandoning calls; events queued before it are dropped.
    quint64 m_epoch = 0;
    // Raised whenever the control connection goes, so that loops over its replies stop.
    quint64 m_connection = 0;
    bool m_packetPending = false;

    void connectToServer();
    void closeByUser();
    void upload(const QString &localPath, const QString &remoteName);

    void post(std::function<void()> emitter);
    void postPacketSent();
    void postError(int code, const QString &text);

    void sendCommand(const QByteArray &command);
    void restartTimer();
    void onTimeout();
    void onControlConnected();
    void onControlReadyRead();
    void onControlLost(const QString &why);
    void handleReply(const FtpReply &reply);
    void loggedIn();
    void openDataListener();
    void onNewDataConnection();
    void maybeStartSending();
    void fillData();
    void onDataBytesWritten(qint64 bytes);
    void onDataReadyRead();
    void onDataLost();

    void failConnect();
    void failTransfer();
    void errorTransfer(int code, const QString &text);
    void teardownTransfer();
    void teardownAll(bool sayQuit);
    bool transferring() const { return m_phase > Phase::Ready; }
};

TNMFTP::Private::Private(TNMFTP *owner)
    : q(owner)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(10000);
    QObject::connect(&m_timer, &QTimer::timeout, q, [this] { onTimeout(); });
}

TNMFTP::Private::~Private()
{
    teardownAll(true);
}

void TNMFTP::Private::post(std::function<void()> emitter)
{
    const quint64 epoch = m_epoch;
    QMetaObject::invokeMethod(
            q,
            [this, epoch, emitter = std::move(emitter)] {
                if (epoch == m_epoch)
                    emitter();
            },
            Qt::QueuedConnection);
}

void TNMFTP::Private::postPacketSent()
{
    if (m_packetPending)
        return;
    m_packetPending = true;
    post([this] {
        m_packetPending = false;
        emit q->OnPacketSent();
    });
}

void TNMFTP::Private::postError(int code, const QString &text)
{
    post([this, code, text] { emit q->OnError(q, code, text); });
}

void TNMFTP::Private::connectToServer()
{
    teardownAll(true);
    ++m_epoch;
    m_packetPending = false;
    if (m_host.isEmpty()) {
        post([this] { emit q->OnConnectionFailed(); });
        return;
    }
    m_parser = FtpReplyParser();
    m_control = new QTcpSocket(q);
    m_control->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(m_control, &QTcpSocket::connected, q, [this] { onControlConnected(); });
    QObject::connect(m_control, &QTcpSocket::readyRead, q, [this] { onControlReadyRead(); });
    QObject::connect(m_control, &QTcpSocket::errorOccurred, q,
                     [this] { onControlLost(m_control->errorString()); });
    QObject::connect(m_control, &QTcpSocket::disconnected, q,
                     [this] { onControlLost(QStringLiteral("connection closed by the server")); });
    m_phase = Phase::Connecting;
    restartTimer();
    m_control->connectToHost(m_host, m_port);
}

void TNMFTP::Private::closeByUser()
{
    ++m_epoch;
    m_packetPending = false;
    teardownAll(true);
}

void TNMFTP::Private::upload(const QString &localPath, const QString &remoteName)
{
    if (transferring()) {
        postError(NmFtpError::Busy, QStringLiteral("another upload is under way"));
        return;
    }
    if (m_phase != Phase::Ready) {
        postError(NmFtpError::NotConnected, QStringLiteral("not connected"));
        return;
    }
    if (m_passive) {
        postError(NmFtpError::PassiveUnsupported, QStringLiteral("passive mode is not supported"));
        return;
    }
    if (remoteName.isEmpty() || remoteName.contains(QLatin1Char('\r'))
        || remoteName.contains(QLatin1Char('\n')) || remoteName.contains(QChar(0))) {
        postError(NmFtpError::BadRemoteName, QStringLiteral("unusable remote file name"));
        return;
    }
    auto file = std::make_unique<QFile>(localPath);
    if (!file->open(QIODevice::ReadOnly) || file->isSequential()) {
        postError(NmFtpError::LocalFile,
                  QStringLiteral("cannot open %1: %2").arg(localPath, file->errorString()));
        return;
    }
    m_file = std::move(file);
    m_remoteName = remoteName.toUtf8();
    m_total = m_file->size();
    m_sent = 0;
    m_read = 0;
    m_discarded = 0;
    m_preliminary = false;
    m_sending = false;
    m_fileDone = false;
    m_packetPending = false;
    m_phase = Phase::Type;
    restartTimer();
    sendCommand(QByteArrayLiteral("TYPE I"));
}

void TNMFTP::Private::sendCommand(const QByteArray &command)
{
    m_control->write(command + "\r\n");
}

void TNMFTP::Private::restartTimer()
{
    if (m_phase == Phase::Closed || m_phase == Phase::Ready)
        m_timer.stop();
    else
        m_timer.start();
}

void TNMFTP::Private::onTimeout()
{
    if (m_phase == Phase::Closed || m_phase == Phase::Ready)
        return;
    if (transferring())
        errorTransfer(NmFtpError::TimedOut, QStringLiteral("the server stayed silent"));
    else
        failConnect();
}

void TNMFTP::Private::onControlConnected()
{
    m_peer = m_control->peerAddress();
    m_phase = Phase::Greeting;
    restartTimer();
}

void TNMFTP::Private::onControlReadyRead()
{
    const quint64 connection = m_connection;
    char chunk[ControlReadChunk];
    while (m_connection == connection && m_control->bytesAvailable() > 0) {
        const qint64 n = m_control->read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        restartTimer();
        m_parser.feed(chunk, n);
        while (m_connection == connection && m_parser.hasReply())
            handleReply(m_parser.takeReply());
        if (m_connection != connection)
            return;
        if (m_parser.failed()) {
            const QString why = m_parser.errorString();
            if (transferring())
                errorTransfer(NmFtpError::ProtocolViolation, why);
            else if (m_phase == Phase::Ready)
                teardownAll(false);
            else
                failConnect();
            return;
        }
    }
}

void TNMFTP::Private::onControlLost(const QString &why)
{
    if (m_phase == Phase::Ready)
        teardownAll(false);
    else if (transferring())
        errorTransfer(NmFtpError::ConnectionLost, why);
    else if (m_phase != Phase::Closed)
        failConnect();
}

void TNMFTP::Private::handleReply(const FtpReply &reply)
{
    if (m_reportLevel > 0) {
        const QString text = reply.text();
        post([this, text] { emit q->OnStatus(q, text); });
    }
    switch (m_phase) {
    case Phase::Closed:
    case Phase::Connecting:
        break;
    case Phase::Greeting:
        if (reply.isPositive()) {
            m_phase = Phase::User;
            sendCommand(QByteArrayLiteral("USER anonymous"));
        } else if (!reply.isPreliminary()) {
            failConnect();
        }
        break;
    case Phase::User:
        if (reply.isPositive()) {
            loggedIn();
        } else if (reply.code == 331) {
            m_phase = Phase::Pass;
            sendCommand(QByteArrayLiteral("PASS anonymous@"));
        } else {
            failConnect();
        }
        break;
    case Phase::Pass:
        if (reply.isPositive())
            loggedIn();
        else
            failConnect();
        break;
    case Phase::Ready:
        if (reply.code == 421)
            teardownAll(false);
        break;
    case Phase::Type:
    case Phase::Port:
        if (reply.isNegative())
            failTransfer();
        else if (!reply.isPositive())
            errorTransfer(NmFtpError::ProtocolViolation,
                          QStringLiteral("unexpected reply: ") + reply.text());
        else if (m_phase == Phase::Type)
            openDataListener();
        else {
            m_phase = Phase::Store;
            sendCommand(QByteArrayLiteral("STOR ") + m_remoteName);
        }
        break;
    case Phase::Store:
        if (reply.isPreliminary()) {
            m_preliminary = true;
            maybeStartSending();
        } else if (reply.isNegative()) {
            failTransfer();
        } else {
            errorTransfer(NmFtpError::ProtocolViolation,
                          QStringLiteral("reply before the data was complete: ") + reply.text());
        }
        break;
    case Phase::Finishing:
        if (reply.isPositive()) {
            teardownTransfer();
            m_phase = Phase::Ready;
            restartTimer();
            post([this] { emit q->OnSuccess(); });
        } else if (reply.isNegative()) {
            failTransfer();
        } else if (!reply.isPreliminary()) {
            errorTransfer(NmFtpError::ProtocolViolation,
                          QStringLiteral("unexpected reply: ") + reply.text());
        }
        break;
    }
}

void TNMFTP::Private::loggedIn()
{
    m_phase = Phase::Ready;
    restartTimer();
    post([this] { emit q->OnConnect(); });
}

void TNMFTP::Private::openDataListener()
{
    // The data connection is accepted on the address the server already talks to, and only from it.
    m_listener = new QTcpServer(q);
    m_listener->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(m_listener, &QTcpServer::newConnection, q, [this] { onNewDataConnection(); });
    if (!m_listener->listen(m_control->localAddress(), 0)) {
        errorTransfer(NmFtpError::DataListener, m_listener->errorString());
        return;
    }
    const QHostAddress local = m_listener->serverAddress();
    const quint16 port = m_listener->serverPort();
    bool isV4 = false;
    const quint32 v4 = local.toIPv4Address(&isV4);
    QByteArray command;
    if (isV4) {
        command = QByteArrayLiteral("PORT ") + QByteArray::number((v4 >> 24) & 0xff) + ','
                + QByteArray::number((v4 >> 16) & 0xff) + ',' + QByteArray::number((v4 >> 8) & 0xff)
                + ',' + QByteArray::number(v4 & 0xff) + ',' + QByteArray::number(port >> 8) + ','
                + QByteArray::number(port & 0xff);
    } else {
        QHostAddress plain = local;
        plain.setScopeId(QString());
        command = QByteArrayLiteral("EPRT |2|") + plain.toString().toLatin1() + '|'
                + QByteArray::number(port) + '|';
    }
    m_phase = Phase::Port;
    sendCommand(command);
}

void TNMFTP::Private::onNewDataConnection()
{
    while (m_listener) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        if (!socket)
            break;
        if (m_data || !socket->peerAddress().isEqual(m_peer, QHostAddress::ConvertV4MappedToIPv4)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(q);
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, DataSendBufferSize);
        m_data = socket;
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
        QObject::connect(m_data, &QTcpSocket::bytesWritten, q,
                         [this](qint64 bytes) { onDataBytesWritten(bytes); });
        QObject::connect(m_data, &QTcpSocket::readyRead, q, [this] { onDataReadyRead(); });
        QObject::connect(m_data, &QTcpSocket::errorOccurred, q, [this] { onDataLost(); });
        QObject::connect(m_data, &QTcpSocket::disconnected, q, [this] { onDataLost(); });
        restartTimer();
        maybeStartSending();
    }
}

void TNMFTP::Private::maybeStartSending()
{
    if (!m_preliminary || !m_data || m_sending)
        return;
    m_sending = true;
    m_block.resize(BlockSize);
    fillData();
}

void TNMFTP::Private::fillData()
{
    const quint64 connection = m_connection;
    while (!m_fileDone && m_data->bytesToWrite() < BlockSize) {
        const qint64 n = m_file->read(m_block.data(), BlockSize);
        if (n < 0) {
            errorTransfer(NmFtpError::LocalFile,
                          QStringLiteral("read error: ") + m_file->errorString());
            return;
        }
        if (n == 0) {
            if (m_read != m_total) {
                errorTransfer(NmFtpError::LocalFile,
                              QStringLiteral("the file became shorter while it was sent"));
                return;
            }
            char extra;
            if (m_file->read(&extra, 1) != 0) {
                errorTransfer(NmFtpError::LocalFile,
                              QStringLiteral("the file became longer while it was sent"));
                return;
            }
            m_fileDone = true;
            m_file.reset();
            m_block = QByteArray();
            break;
        }
        m_read += n;
        if (m_read > m_total) {
            errorTransfer(NmFtpError::LocalFile,
                          QStringLiteral("the file became longer while it was sent"));
            return;
        }
        m_data->write(m_block.constData(), n);
        if (m_connection != connection)
            return;
    }
    if (m_fileDone && m_data->bytesToWrite() == 0) {
        m_phase = Phase::Finishing;
        m_data->disconnectFromHost();
    }
}

void TNMFTP::Private::onDataBytesWritten(qint64 bytes)
{
    if (m_phase != Phase::Store)
        return;
    m_sent += bytes;
    restartTimer();
    postPacketSent();
    fillData();
}

void TNMFTP::Private::onDataReadyRead()
{
    m_discarded += m_data->skip(m_data->bytesAvailable());
    if (m_discarded > MaxDiscardedData)
        errorTransfer(NmFtpError::ProtocolViolation,
                      QStringLiteral("the server sent data on the data connection"));
}

void TNMFTP::Private::onDataLost()
{
    if (m_phase == Phase::Store)
        errorTransfer(NmFtpError::ConnectionLost, QStringLiteral("data connection lost"));
}

void TNMFTP::Private::failConnect()
{
    teardownAll(false);
    post([this] { emit q->OnConnectionFailed(); });
}

void TNMFTP::Private::failTransfer()
{
    teardownAll(false);
    post([this] { emit q->OnFailure(); });
}

void TNMFTP::Private::errorTransfer(int code, const QString &text)
{
    teardownAll(false);
    postError(code, text);
}

void TNMFTP::Private::teardownTransfer()
{
    if (m_listener) {
        QObject::disconnect(m_listener, nullptr, q, nullptr);
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    if (m_data) {
        QObject::disconnect(m_data, nullptr, q, nullptr);
        if (m_phase == Phase::Finishing)
            m_data->abort();
        else
            resetConnection(m_data);
        m_data->deleteLater();
        m_data = nullptr;
    }
    m_file.reset();
    m_block = QByteArray();
}

void TNMFTP::Private::teardownAll(bool sayQuit)
{
    m_timer.stop();
    teardownTransfer();
    if (m_control) {
        ++m_connection;
        QObject::disconnect(m_control, nullptr, q, nullptr);
        if (sayQuit && m_control->state() == QAbstractSocket::ConnectedState
            && m_phase != Phase::Connecting) {
            // Best effort and without waiting: drained first so that the close does not turn into a
            // reset.
            m_control->readAll();
            m_control->write("QUIT\r\n");
            m_control->flush();
        }
        m_control->abort();
        m_control->deleteLater();
        m_control = nullptr;
    }
    m_phase = Phase::Closed;
}

TNMFTP::TNMFTP(QObject *parent)
    : QObject(parent)
    , d(new Private(this))
{
}

TNMFTP::~TNMFTP()
{
    delete d;
}

QString TNMFTP::Host() const
{
    return d->m_host;
}

void TNMFTP::setHost(const QString &host)
{
    d->m_host = host;
}

quint16 TNMFTP::Port() const
{
    return d->m_port;
}

void TNMFTP::setPort(quint16 port)
{
    d->m_port = port;
}

int TNMFTP::TimeOut() const
{
    return d->m_timer.interval();
}

void TNMFTP::setTimeOut(int milliseconds)
{
    d->m_timer.setInterval(milliseconds);
}

bool TNMFTP::Passive() const
{
    return d->m_passive;
}

void TNMFTP::setPassive(bool passive)
{
    d->m_passive = passive;
}

int TNMFTP::ReportLevel() const
{
    return d->m_reportLevel;
}

void TNMFTP::setReportLevel(int level)
{
    d->m_reportLevel = level;
}

bool TNMFTP::Connected() const
{
    return d->m_phase >= Phase::Ready;
}

qint64 TNMFTP::BytesTotal() const
{
    return d->m_total;
}

qint64 TNMFTP::GetBytesSent() const
{
    return d->m_sent;
}

void TNMFTP::Connect()
{
    d->connectToServer();
}

void TNMFTP::Upload(const QString &localPath, const QString &remoteName)
{
    d->upload(localPath, remoteName);
}

void TNMFTP::RequestCloseSocket()
{
    d->closeByUser();
}
