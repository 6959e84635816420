// The dialogue with the device, one phase per reply awaited:
//
//   Connecting  TCP connect; fails or times out: OnConnectionFailed
//   Greeting    2xx: send USER anonymous, go to User; 1xx: wait on; else OnConnectionFailed
//   User        2xx: OnConnect, go to Ready; 331: send PASS, go to Pass; else OnConnectionFailed
//   Pass        2xx: OnConnect, go to Ready; else OnConnectionFailed
//   Ready       logged in and idle; 421 or a lost connection closes it quietly.
//               Upload(): open the file, send TYPE I, go to Type
//   Type        2xx: listen, send PORT/EPRT, go to Port; 4xx/5xx: OnFailure
//   Port        2xx: send STOR name, go to Store; 4xx/5xx: OnFailure
//   Store       1xx: send the file once the server has opened the data connection (it may open it
//               from PORT on); 4xx/5xx: OnFailure; 2xx: error, the data is not complete.
//               After the last byte, our end of the data connection is shut down in order,
//               and the phase is Finishing
//   Finishing   the first 2xx is the final reply, 4xx/5xx: OnFailure; 1xx: wait on.
//               OnSuccess once the final reply has come and the device has acknowledged every
//               byte, in either order; then Ready (Closed if the device has ended the control
//               connection after its final reply, which is no failure). Replies after the final
//               one are ignored.
//
// Any other reply, a broken reply, a lost connection or a data connection ended by the server
// before our last byte is an error (OnError); so is TimeOut() milliseconds without progress.
// Progress is a byte the device acknowledges, or the first preliminary and the first completion
// reply to a command; a repeated or unsolicited reply, or part of a line, is none. The control
// connection is read a bounded piece per turn of the event loop, so that a flood of replies
// cannot hold off the time-out. Until the last byte is out, the data connection is set to close
// with a reset, so that a broken upload never looks like a whole file to the device.
#include "nmftp.h"

#include "datasocket.h"
#include "ftpcommands.h"
#include "ftpreplyparser.h"
#include "nmftperror.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcFtp, "kalvora.ftp", QtWarningMsg)

namespace {

constexpr qint64 BlockSize = 64 * 1024;
constexpr int DataSendBufferSize = 64 * 1024;
constexpr qint64 MaxDiscardedData = 64 * 1024;
constexpr qint64 ControlReadChunk = 4096;
// How often the send queue is read while the device still has to acknowledge bytes.
constexpr int AcknowledgePollInterval = 50;
// Longer names are no file name a device takes.
constexpr qsizetype MaxRemoteNameBytes = 255;

enum class Phase { Closed, Connecting, Greeting, User, Pass, Ready, Type, Port, Store, Finishing };

bool isUploadPhase(Phase phase)
{
    switch (phase) {
    case Phase::Type:
    case Phase::Port:
    case Phase::Store:
    case Phase::Finishing:
        return true;
    case Phase::Closed:
    case Phase::Connecting:
    case Phase::Greeting:
    case Phase::User:
    case Phase::Pass:
    case Phase::Ready:
        return false;
    }
    return false;
}

QByteArray forLog(const QByteArray &command)
{
    return command.startsWith("PASS ") ? QByteArrayLiteral("PASS ****") : command;
}

// Opens the file to upload the way the file check does: without blocking (a named pipe with no
// writer would hang the window), and only if it is a regular file.
std::unique_ptr<QFile> openRegularFile(const QString &path, QString *why)
{
#ifdef Q_OS_UNIX
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = qt_error_string(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        *why = qt_error_string(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        const char *kind = S_ISDIR(info.st_mode) ? "a folder"
                : S_ISFIFO(info.st_mode)         ? "a named pipe"
                : S_ISCHR(info.st_mode)          ? "a character device"
                : S_ISBLK(info.st_mode)          ? "a block device"
                : S_ISSOCK(info.st_mode)         ? "a socket"
                                                 : "something else";
        *why = QStringLiteral("not a regular file but %1").arg(QLatin1String(kind));
        return nullptr;
    }
    auto file = std::make_unique<QFile>(path);
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *why = file->errorString();
        ::close(fd);
        return nullptr;
    }
    return file;
#else
    const QFileInfo info(path);
    if (!info.exists()) {
        *why = QStringLiteral("No such file or directory");
        return nullptr;
    }
    if (!info.isFile()) {
        *why = info.isDir() ? QStringLiteral("not a regular file but a folder")
                            : QStringLiteral("not a regular file");
        return nullptr;
    }
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        *why = file->errorString();
        return nullptr;
    }
    if (file->isSequential()) {
        *why = QStringLiteral("not a regular file");
        return nullptr;
    }
    return file;
#endif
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
    int m_timeOut = 10000;
    QByteArray m_requiredPrefix;

    Phase m_phase = Phase::Closed;
    QTcpSocket *m_control = nullptr;
    QTcpServer *m_listener = nullptr;
    QTcpSocket *m_data = nullptr;
    // The data connection's handle that outlives Qt's own descriptor where the platform allows.
    qintptr m_dataHandle = -1;
    QHostAddress m_peer;
    FtpReplyParser m_parser;
    bool m_preliminarySeen = false; // a 1xx to the last command came already
    bool m_completionSeen = false; // a reply of 2xx to 5xx to the last command came already

    // The time-out: restarted by progress only, checked against a monotonic clock.
    QElapsedTimer m_sinceProgress;
    QTimer m_deadlineTimer;
    QTimer m_pollTimer;

    std::unique_ptr<QFile> m_file;
    QByteArray m_remoteName;
    QByteArray m_head; // the required prefix, read from the file at Upload() and sent first
    QByteArray m_block;
    qint64 m_total = 0;
    qint64 m_read = 0; // from the file
    qint64 m_queued = 0; // handed to the data socket
    qint64 m_written = 0; // taken by the operating system
    qint64 m_acknowledged = 0; // acknowledged by the device
    qint64 m_writtenAtPoll = 0; // m_written at the last look at the send queue
    qint64 m_discarded = 0;
    bool m_sending = false;
    bool m_fileDone = false;
    bool m_shutDown = false; // our end of the data connection is shut down after the last byte
    bool m_dataFinished = false; // the device acknowledged every byte and the end
    bool m_finalReply = false;
    bool m_dataEndSeen = false; // the server's end of the data connection arrived

    // Counts the user's abandoning calls (and new connection attempts); events posted before the
    // latest one are dropped.
    quint64 m_abandonCount = 0;
    // Counts the control connections torn down, so that a loop over one connection's replies
    // stops when it goes.
    quint64 m_controlTeardowns = 0;
    bool m_packetPending = false;

    void connectToServer();
    void closeByUser();
    void upload(const QString &localPath, const QString &remoteName);

    void post(std::function<void()> emitter);
    void postPacketSent();
    void postError(NmFtpError::Code code, const QString &text);

    void enterPhase(Phase phase);
    void sendCommand(const QByteArray &command);
    void progressed();
    void onDeadline();
    void onTimedOut();
    void onControlConnected();
    void onControlReadyRead();
    void onControlLost(const QString &why);
    void dropControl();

    void handleReply(const FtpReply &reply);
    void onGreetingReply(const FtpReply &reply);
    void onUserReply(const FtpReply &reply);
    void onPassReply(const FtpReply &reply);
    void onReadyReply(const FtpReply &reply);
    void onTypeReply(const FtpReply &reply);
    void onPortReply(const FtpReply &reply);
    void onStoreReply(const FtpReply &reply);
    void onFinishingReply(const FtpReply &reply);

    void loggedIn();
    void openDataListener();
    void onNewDataConnection();
    void maybeStartSending();
    void fillData();
    void finishSending();
    void onDataBytesWritten();
    void onDataReadyRead();
    void onDataEnded();
    void pollAcknowledged();
    void maybeSucceed();

    void failConnect();
    void failTransfer();
    void errorTransfer(NmFtpError::Code code, const QString &text);
    void closeData(bool completed);
    void teardownTransfer(bool completed);
    void teardownAll(bool sayQuit);
};

TNMFTP::Private::Private(TNMFTP *owner)
    : q(owner)
{
    m_deadlineTimer.setSingleShot(true);
    m_deadlineTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_deadlineTimer, &QTimer::timeout, q, [this] { onDeadline(); });
    m_pollTimer.setTimerType(Qt::PreciseTimer);
    m_pollTimer.setInterval(AcknowledgePollInterval);
    QObject::connect(&m_pollTimer, &QTimer::timeout, q, [this] { pollAcknowledged(); });
}

TNMFTP::Private::~Private()
{
    teardownAll(true);
}

void TNMFTP::Private::post(std::function<void()> emitter)
{
    const quint64 abandonCount = m_abandonCount;
    QMetaObject::invokeMethod(
            q,
            [this, abandonCount, emitter = std::move(emitter)] {
                if (abandonCount == m_abandonCount)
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

void TNMFTP::Private::postError(NmFtpError::Code code, const QString &text)
{
    qCDebug(lcFtp) << "error" << int(code) << text;
    post([this, code, text] { emit q->OnError(q, code, text); });
}

void TNMFTP::Private::enterPhase(Phase phase)
{
    m_phase = phase;
    if (phase == Phase::Closed || phase == Phase::Ready) {
        m_deadlineTimer.stop();
        m_pollTimer.stop();
    }
}

void TNMFTP::Private::sendCommand(const QByteArray &command)
{
    qCDebug(lcFtp).noquote() << "-->" << QString::fromUtf8(forLog(command));
    m_preliminarySeen = false;
    m_completionSeen = false;
    m_control->write(command + "\r\n");
}

void TNMFTP::Private::progressed()
{
    m_sinceProgress.start();
    if (!m_deadlineTimer.isActive())
        m_deadlineTimer.start(m_timeOut);
}

// Fires at the earliest when the time-out could have passed; progress since it was armed only
// moves the deadline on.
void TNMFTP::Private::onDeadline()
{
    if (m_phase == Phase::Closed || m_phase == Phase::Ready)
        return;
    if (m_pollTimer.isActive())
        pollAcknowledged();
    if (m_phase == Phase::Closed || m_phase == Phase::Ready)
        return;
    const qint64 left = m_timeOut - m_sinceProgress.elapsed();
    if (left > 0)
        m_deadlineTimer.start(int(left));
    else
        onTimedOut();
}

void TNMFTP::Private::onTimedOut()
{
    qCDebug(lcFtp) << "no progress for" << m_timeOut << "ms";
    if (isUploadPhase(m_phase))
        errorTransfer(NmFtpError::TimedOut,
                      QStringLiteral("no reply and no acknowledged byte for %1 ms").arg(m_timeOut));
    else
        failConnect();
}

void TNMFTP::Private::connectToServer()
{
    teardownAll(true);
    ++m_abandonCount;
    m_packetPending = false;
    if (m_host.isEmpty()) {
        qCDebug(lcFtp) << "no host to connect to";
        post([this] { emit q->OnConnectionFailed(); });
        return;
    }
    m_parser = FtpReplyParser();
    m_preliminarySeen = false;
    m_completionSeen = false;
    m_control = new QTcpSocket(q);
    m_control->setProxy(QNetworkProxy::NoProxy);
    // Qt then takes no more from the system than one read handles; the rest waits for the next
    // turn of the event loop, where the time-out can fire in between.
    m_control->setReadBufferSize(ControlReadChunk);
    QObject::connect(m_control, &QTcpSocket::connected, q, [this] { onControlConnected(); });
    QObject::connect(m_control, &QTcpSocket::readyRead, q, [this] { onControlReadyRead(); });
    QObject::connect(m_control, &QTcpSocket::errorOccurred, q,
                     [this] { onControlLost(m_control->errorString()); });
    QObject::connect(m_control, &QTcpSocket::disconnected, q,
                     [this] { onControlLost(QStringLiteral("connection closed by the server")); });
    enterPhase(Phase::Connecting);
    progressed();
    // An IPv4 address written as IPv4-mapped IPv6 is reached as what it is.
    const QHostAddress address(m_host);
    qCDebug(lcFtp) << "connecting to" << m_host << "port" << m_port;
    if (address.isNull())
        m_control->connectToHost(m_host, m_port);
    else
        m_control->connectToHost(ftpPlainAddress(address), m_port);
}

void TNMFTP::Private::closeByUser()
{
    ++m_abandonCount;
    m_packetPending = false;
    if (m_phase != Phase::Closed)
        qCDebug(lcFtp) << "closed by the program";
    teardownAll(true);
}

void TNMFTP::Private::upload(const QString &localPath, const QString &remoteName)
{
    if (isUploadPhase(m_phase)) {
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
    const QByteArray name = remoteName.toUtf8();
    if (name.isEmpty() || name.contains('\r') || name.contains('\n') || name.contains('\0')) {
        postError(NmFtpError::BadRemoteName, QStringLiteral("unusable remote file name"));
        return;
    }
    if (name.size() > MaxRemoteNameBytes) {
        postError(NmFtpError::BadRemoteName,
                  QStringLiteral("remote file name longer than %1 bytes").arg(MaxRemoteNameBytes));
        return;
    }
    QString why;
    std::unique_ptr<QFile> file = openRegularFile(localPath, &why);
    if (!file) {
        postError(NmFtpError::LocalFile, QStringLiteral("cannot open %1: %2").arg(localPath, why));
        return;
    }
    QByteArray head;
    if (!m_requiredPrefix.isEmpty()) {
        // Read once and sent from here: what the device gets begins with what was checked.
        head = file->read(m_requiredPrefix.size());
        if (head != m_requiredPrefix) {
            postError(NmFtpError::LocalFile,
                      QStringLiteral("%1 does not begin with the required %2 bytes")
                              .arg(localPath)
                              .arg(m_requiredPrefix.size()));
            return;
        }
    }
    m_file = std::move(file);
    m_head = head;
    m_remoteName = name;
    m_total = m_file->size();
    m_read = 0;
    m_queued = 0;
    m_written = 0;
    m_acknowledged = 0;
    m_writtenAtPoll = 0;
    m_discarded = 0;
    m_sending = false;
    m_fileDone = false;
    m_shutDown = false;
    m_dataFinished = false;
    m_finalReply = false;
    m_dataEndSeen = false;
    m_packetPending = false;
    qCDebug(lcFtp) << "uploading" << localPath << m_total << "bytes";
    enterPhase(Phase::Type);
    progressed();
    sendCommand(QByteArrayLiteral("TYPE I"));
}

void TNMFTP::Private::onControlConnected()
{
    m_peer = ftpPlainAddress(m_control->peerAddress());
    qCDebug(lcFtp) << "connected to" << m_peer.toString() << "from"
                   << m_control->localAddress().toString();
    enterPhase(Phase::Greeting);
    progressed();
}

void TNMFTP::Private::onControlReadyRead()
{
    const quint64 teardowns = m_controlTeardowns;
    // The time-out's own timer may wait behind a steady stream of socket events.
    if (m_deadlineTimer.isActive() && m_sinceProgress.elapsed() >= m_timeOut) {
        onDeadline();
        if (m_controlTeardowns != teardowns)
            return;
    }
    char chunk[ControlReadChunk];
    while (m_controlTeardowns == teardowns && m_control->bytesAvailable() > 0) {
        const qint64 n = m_control->read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        m_parser.feed(chunk, n);
        while (m_controlTeardowns == teardowns && m_parser.hasReply())
            handleReply(m_parser.takeReply());
        if (m_controlTeardowns != teardowns)
            return;
        if (m_parser.failed()) {
            const QString why = m_parser.errorString();
            qCDebug(lcFtp) << "broken reply:" << why;
            if (isUploadPhase(m_phase))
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
    // Replies that came before the end are the device's last word.
    const quint64 teardowns = m_controlTeardowns;
    if (m_control && m_control->bytesAvailable() > 0)
        onControlReadyRead();
    if (m_controlTeardowns != teardowns)
        return;
    qCDebug(lcFtp) << "control connection lost:" << why;
    if (m_phase == Phase::Finishing && m_finalReply) {
        // The device confirmed the upload and ended the session (to write the image, say); what
        // is left is its acknowledgement of the last bytes, which the data connection still tells.
        dropControl();
        pollAcknowledged();
        return;
    }
    if (m_phase == Phase::Ready)
        teardownAll(false);
    else if (isUploadPhase(m_phase))
        errorTransfer(NmFtpError::ConnectionLost, why);
    else if (m_phase != Phase::Closed)
        failConnect();
}

void TNMFTP::Private::handleReply(const FtpReply &reply)
{
    qCDebug(lcFtp).noquote() << "<--" << reply.text();
    if (m_reportLevel > 0) {
        const QString text = reply.text();
        post([this, text] { emit q->OnStatus(q, text); });
    }
    // Only the first 1xx and the first completion reply to a command move the dialogue on; a
    // device that repeats a reply, or keeps talking after its answer, is not getting anywhere.
    bool &seen = reply.isPreliminary() ? m_preliminarySeen : m_completionSeen;
    if (!seen)
        progressed();
    seen = true;

    switch (m_phase) {
    case Phase::Closed:
    case Phase::Connecting:
        break;
    case Phase::Greeting:
        onGreetingReply(reply);
        break;
    case Phase::User:
        onUserReply(reply);
        break;
    case Phase::Pass:
        onPassReply(reply);
        break;
    case Phase::Ready:
        onReadyReply(reply);
        break;
    case Phase::Type:
        onTypeReply(reply);
        break;
    case Phase::Port:
        onPortReply(reply);
        break;
    case Phase::Store:
        onStoreReply(reply);
        break;
    case Phase::Finishing:
        onFinishingReply(reply);
        break;
    }
}

void TNMFTP::Private::onGreetingReply(const FtpReply &reply)
{
    if (reply.isPositive()) {
        enterPhase(Phase::User);
        sendCommand(QByteArrayLiteral("USER anonymous"));
    } else if (!reply.isPreliminary()) {
        failConnect();
    }
}

void TNMFTP::Private::onUserReply(const FtpReply &reply)
{
    if (reply.isPositive()) {
        loggedIn();
    } else if (reply.code == 331) {
        enterPhase(Phase::Pass);
        sendCommand(QByteArrayLiteral("PASS anonymous@"));
    } else {
        failConnect();
    }
}

void TNMFTP::Private::onPassReply(const FtpReply &reply)
{
    if (reply.isPositive())
        loggedIn();
    else
        failConnect();
}

void TNMFTP::Private::onReadyReply(const FtpReply &reply)
{
    if (reply.code == 421)
        teardownAll(false);
}

void TNMFTP::Private::onTypeReply(const FtpReply &reply)
{
    if (reply.isPositive())
        openDataListener();
    else if (reply.isNegative())
        failTransfer();
    else
        errorTransfer(NmFtpError::ProtocolViolation,
                      QStringLiteral("unexpected reply: ") + reply.text());
}

void TNMFTP::Private::onPortReply(const FtpReply &reply)
{
    if (reply.isPositive()) {
        enterPhase(Phase::Store);
        sendCommand(QByteArrayLiteral("STOR ") + m_remoteName);
    } else if (reply.isNegative()) {
        failTransfer();
    } else {
        errorTransfer(NmFtpError::ProtocolViolation,
                      QStringLiteral("unexpected reply: ") + reply.text());
    }
}

void TNMFTP::Private::onStoreReply(const FtpReply &reply)
{
    if (reply.isPreliminary())
        maybeStartSending();
    else if (reply.isNegative())
        failTransfer();
    else
        errorTransfer(NmFtpError::ProtocolViolation,
                      QStringLiteral("reply before the data was complete: ") + reply.text());
}

void TNMFTP::Private::onFinishingReply(const FtpReply &reply)
{
    if (m_finalReply) {
        qCDebug(lcFtp) << "after the final reply, ignored";
        return;
    }
    if (reply.isPositive()) {
        m_finalReply = true;
        pollAcknowledged();
    } else if (reply.isNegative()) {
        failTransfer();
    } else if (!reply.isPreliminary()) {
        errorTransfer(NmFtpError::ProtocolViolation,
                      QStringLiteral("unexpected reply: ") + reply.text());
    }
}

void TNMFTP::Private::loggedIn()
{
    enterPhase(Phase::Ready);
    post([this] { emit q->OnConnect(); });
}

void TNMFTP::Private::openDataListener()
{
    // The data connection is accepted on the address the server already talks to, and only from it.
    const QHostAddress local = ftpPlainAddress(m_control->localAddress());
    m_listener = new QTcpServer(q);
    m_listener->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(m_listener, &QTcpServer::newConnection, q, [this] { onNewDataConnection(); });
    if (!m_listener->listen(local, 0)) {
        errorTransfer(NmFtpError::DataListener,
                      QStringLiteral("cannot listen on %1: %2")
                              .arg(local.toString(), m_listener->errorString()));
        return;
    }
    const QByteArray command = ftpPortCommand(local, m_listener->serverPort());
    if (command.isEmpty()) {
        errorTransfer(NmFtpError::DataListener,
                      QStringLiteral("no data port command for %1").arg(local.toString()));
        return;
    }
    qCDebug(lcFtp) << "data connection awaited on" << local.toString() << "port"
                   << m_listener->serverPort();
    enterPhase(Phase::Port);
    sendCommand(command);
}

void TNMFTP::Private::onNewDataConnection()
{
    while (m_listener) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        if (!socket)
            break;
        const QHostAddress from = socket->peerAddress();
        if (m_data || !from.isEqual(m_peer, QHostAddress::ConvertV4MappedToIPv4)) {
            qCDebug(lcFtp) << "data connection from" << from.toString() << "refused";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        qCDebug(lcFtp) << "data connection from" << from.toString() << "port" << socket->peerPort()
                       << "accepted";
        socket->setParent(q);
        m_data = socket;
        m_dataHandle = ftpdatasocket::keep(socket->socketDescriptor());
        ftpdatasocket::boundSendBuffer(socket->socketDescriptor(), DataSendBufferSize);
        ftpdatasocket::setAbortiveClose(m_dataHandle, true);
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
        QObject::connect(m_data, &QTcpSocket::bytesWritten, q, [this] { onDataBytesWritten(); });
        QObject::connect(m_data, &QTcpSocket::readyRead, q, [this] { onDataReadyRead(); });
        QObject::connect(m_data, &QTcpSocket::readChannelFinished, q, [this] { onDataEnded(); });
        QObject::connect(m_data, &QTcpSocket::errorOccurred, q, [this] { onDataEnded(); });
        QObject::connect(m_data, &QTcpSocket::disconnected, q, [this] { onDataEnded(); });
        m_pollTimer.start();
        if (m_data->state() != QAbstractSocket::ConnectedState) {
            onDataEnded();
            return;
        }
        maybeStartSending();
    }
}

void TNMFTP::Private::maybeStartSending()
{
    if (m_phase != Phase::Store || !m_preliminarySeen || !m_data || m_sending)
        return;
    m_sending = true;
    m_block.resize(BlockSize);
    fillData();
}

void TNMFTP::Private::fillData()
{
    const quint64 teardowns = m_controlTeardowns;
    while (!m_fileDone && m_data->bytesToWrite() < BlockSize) {
        const qint64 headSize = m_head.size();
        std::copy(m_head.cbegin(), m_head.cend(), m_block.begin());
        m_head.clear();
        const qint64 got = m_file->read(m_block.data() + headSize, BlockSize - headSize);
        if (got < 0) {
            errorTransfer(NmFtpError::LocalFile,
                          QStringLiteral("cannot read the file: ") + m_file->errorString());
            return;
        }
        const qint64 n = headSize + got;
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
        const qint64 taken = m_data->write(m_block.constData(), n);
        if (m_controlTeardowns != teardowns || !m_data)
            return;
        if (taken != n) {
            errorTransfer(NmFtpError::ConnectionLost,
                          QStringLiteral("cannot write to the data connection: ")
                                  + m_data->errorString());
            return;
        }
        m_queued += n;
    }
    if (m_fileDone && m_data->bytesToWrite() == 0)
        finishSending();
}

void TNMFTP::Private::finishSending()
{
    m_written = m_queued;
    if (m_written != m_total) {
        errorTransfer(NmFtpError::ConnectionLost,
                      QStringLiteral("only %1 of %2 bytes were written")
                              .arg(m_written)
                              .arg(m_total));
        return;
    }
    // From here on an orderly end is the right one: every byte is with the operating system.
    ftpdatasocket::setAbortiveClose(m_dataHandle, false);
    if (!ftpdatasocket::shutdownSending(m_dataHandle)) {
        errorTransfer(NmFtpError::ConnectionLost,
                      QStringLiteral("cannot end the data connection: ") + qt_error_string());
        return;
    }
    qCDebug(lcFtp) << "all" << m_written << "bytes written; data connection shut down";
    m_shutDown = true;
    enterPhase(Phase::Finishing);
    pollAcknowledged();
}

void TNMFTP::Private::onDataBytesWritten()
{
    if (m_phase != Phase::Store || !m_sending)
        return;
    m_written = m_queued - m_data->bytesToWrite();
    pollAcknowledged();
    if (m_phase == Phase::Store)
        fillData();
}

void TNMFTP::Private::onDataReadyRead()
{
    m_discarded += m_data->skip(m_data->bytesAvailable());
    if (m_discarded > MaxDiscardedData)
        errorTransfer(NmFtpError::ProtocolViolation,
                      QStringLiteral("the server sent data on the data connection"));
}

// The server closed, half-closed or reset the data connection. Only after our last byte is that
// the expected end.
void TNMFTP::Private::onDataEnded()
{
    if (!m_data)
        return;
    if (m_phase != Phase::Finishing) {
        qCDebug(lcFtp) << "data connection ended by the server after" << m_acknowledged
                       << "acknowledged bytes:" << m_data->errorString();
        errorTransfer(NmFtpError::ConnectionLost,
                      QStringLiteral("the server ended the data connection before the last byte"));
        return;
    }
    if (!m_dataEndSeen)
        qCDebug(lcFtp) << "data connection ended by the server";
    m_dataEndSeen = true;
    // Where the handle went with Qt's descriptor, the server's end after ours is the best sign.
    if (!ftpdatasocket::keepOutlivesQt() && m_data->socketDescriptor() < 0) {
        if (m_written > m_acknowledged) {
            m_acknowledged = m_written;
            postPacketSent();
        }
        m_dataFinished = true;
    }
    pollAcknowledged();
}

void TNMFTP::Private::pollAcknowledged()
{
    if (!m_data || (m_written == 0 && !m_shutDown)) {
        if (m_phase == Phase::Finishing)
            maybeSucceed();
        return;
    }
    const qintptr handle
            = ftpdatasocket::keepOutlivesQt() ? m_dataHandle : m_data->socketDescriptor();
    if (handle >= 0) {
        const ftpdatasocket::SendQueue queue
                = ftpdatasocket::sendQueue(handle, m_written, m_shutDown, BlockSize);
        const qint64 acknowledged = m_written - queue.unacknowledged;
        if (acknowledged > m_acknowledged) {
            m_acknowledged = acknowledged;
            progressed();
            postPacketSent();
        } else if (!queue.exact && m_written > m_writtenAtPoll) {
            // Where the queue is only estimated, the stack taking more bytes once its buffer is
            // full is the sign that the device acknowledged earlier ones.
            progressed();
        }
        m_writtenAtPoll = m_written;
        if (queue.finished && !m_dataFinished) {
            m_dataFinished = true;
            progressed();
            qCDebug(lcFtp) << "the device acknowledged all" << m_written << "bytes and the end";
        }
    }
    if (m_phase == Phase::Finishing)
        maybeSucceed();
}

void TNMFTP::Private::maybeSucceed()
{
    if (!m_finalReply || !m_shutDown || m_read != m_total || m_written != m_total)
        return;
    // Every byte acknowledged is enough: the acknowledgement of our end of the data connection may
    // never come from a device that resets it, or restarts, once it has confirmed the upload.
    if (m_acknowledged != m_total && !m_dataFinished)
        return;
    if (m_acknowledged != m_total) {
        // Only where the send queue is estimated: the end was acknowledged, so was every byte.
        m_acknowledged = m_total;
        postPacketSent();
    }
    qCDebug(lcFtp) << "upload complete:" << m_total << "bytes";
    teardownTransfer(true);
    enterPhase(m_control ? Phase::Ready : Phase::Closed);
    post([this] { emit q->OnSuccess(); });
}

void TNMFTP::Private::failConnect()
{
    qCDebug(lcFtp) << "connection failed";
    teardownAll(false);
    post([this] { emit q->OnConnectionFailed(); });
}

void TNMFTP::Private::failTransfer()
{
    qCDebug(lcFtp) << "upload refused by the server";
    teardownAll(false);
    post([this] { emit q->OnFailure(); });
}

void TNMFTP::Private::errorTransfer(NmFtpError::Code code, const QString &text)
{
    teardownAll(false);
    postError(code, text);
}

void TNMFTP::Private::closeData(bool completed)
{
    if (!m_data)
        return;
    QObject::disconnect(m_data, nullptr, q, nullptr);
    if (!completed) {
        qCDebug(lcFtp) << "data connection reset";
        ftpdatasocket::setAbortiveClose(m_dataHandle, true);
        ftpdatasocket::setAbortiveClose(m_data->socketDescriptor(), true);
    }
    m_data->abort();
    m_data->deleteLater();
    m_data = nullptr;
    ftpdatasocket::release(m_dataHandle);
    m_dataHandle = -1;
}

void TNMFTP::Private::teardownTransfer(bool completed)
{
    m_pollTimer.stop();
    if (m_listener) {
        QObject::disconnect(m_listener, nullptr, q, nullptr);
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    closeData(completed);
    m_file.reset();
    m_head.clear();
    m_block = QByteArray();
}

void TNMFTP::Private::teardownAll(bool sayQuit)
{
    m_deadlineTimer.stop();
    teardownTransfer(false);
    if (m_control && sayQuit && m_control->state() == QAbstractSocket::ConnectedState
        && m_phase != Phase::Connecting) {
        // Best effort and without waiting: drained first so that the close does not turn into a
        // reset.
        QObject::disconnect(m_control, nullptr, q, nullptr);
        m_control->setReadBufferSize(0);
        m_control->readAll();
        qCDebug(lcFtp) << "--> QUIT";
        m_control->write("QUIT\r\n");
        m_control->flush();
    }
    dropControl();
    enterPhase(Phase::Closed);
}

void TNMFTP::Private::dropControl()
{
    if (!m_control)
        return;
    ++m_controlTeardowns;
    QObject::disconnect(m_control, nullptr, q, nullptr);
    m_control->abort();
    m_control->deleteLater();
    m_control = nullptr;
}

TNMFTP::TNMFTP(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this))
{
}

TNMFTP::~TNMFTP() = default;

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
    return d->m_timeOut;
}

void TNMFTP::setTimeOut(int milliseconds)
{
    d->m_timeOut = milliseconds;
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

QByteArray TNMFTP::RequiredPrefix() const
{
    return d->m_requiredPrefix;
}

void TNMFTP::setRequiredPrefix(const QByteArray &prefix)
{
    d->m_requiredPrefix = prefix;
}

bool TNMFTP::Connected() const
{
    return d->m_phase == Phase::Ready || isUploadPhase(d->m_phase);
}

QHostAddress TNMFTP::LocalDataAddress() const
{
    return Connected() && d->m_control ? ftpPlainAddress(d->m_control->localAddress())
                                       : QHostAddress();
}

qint64 TNMFTP::BytesTotal() const
{
    return d->m_total;
}

qint64 TNMFTP::GetBytesSent() const
{
    return d->m_acknowledged;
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
