// The dialogue with the device, one phase per reply awaited:
//
//   Connecting  TCP connect; fails or times out: OnConnectionFailed
//   Greeting    2xx: send USER anonymous, go to User; 1xx: wait on; else OnConnectionFailed
//   User        2xx: OnConnect, go to Ready; 331: send PASS, go to Pass; else OnConnectionFailed
//   Pass        2xx: OnConnect, go to Ready; else OnConnectionFailed
//   Ready       logged in and idle; 421 or a lost connection closes it quietly.
//               Upload(): the file is opened, go to Opening
//   Opening     the file is open and begins with the required prefix: send TYPE I, go to Type;
//               else OnError and back to Ready
//   Type        2xx: listen, send PORT/EPRT, go to Port; 4xx/5xx: OnFailure
//   Port        2xx: send STOR name, go to Store; 4xx/5xx: OnFailure
//   Store       1xx: the file goes out once the server has opened the data connection (it may open
//               it from PORT on); 4xx/5xx: OnFailure; 2xx: error, the data is not complete.
//               After the last byte, our end of the data connection is shut down in order,
//               and the phase is Finishing
//   Finishing   the first 2xx is the final reply: Confirmed; 4xx/5xx: OnFailure; 1xx: wait on.
//               The device has the file (below): Delivered
//   Delivered   as Finishing; the final reply brings OnSuccess
//   Confirmed   replies are ignored. OnSuccess once the device has the file; then Ready (Closed if
//               the device has ended the control connection after its final reply, no failure).
//
// The device has the file on the first of these facts of the data connection (the stream tells
// them, and whether the system reads what was acknowledged or only estimates it):
//
//   drained             its TCP has acknowledged every byte (read, not estimated)
//   ended after ours    it ends the data connection after our last byte (in order or by a reset)
//                       with no more unacknowledged than a receiver may hold back before it
//                       acknowledges: two full-sized segments of this connection; where the system
//                       does not tell what was acknowledged, its end is taken for every byte
//   drained at our end  estimated only (Wine; Windows before 10 1703): our end of the data
//                       connection is shut down, as no better can be known. The count reaches the
//                       end at the confirmation (OnSuccess), not before, so that the bar never runs
//                       ahead of the device
//
// A delayed acknowledgement may never come once the device has reset the connection, and a reset's
// own acknowledgement is not taken by every system. With more unacknowledged, bytes the device
// never read were lost, and the upload fails at once, whatever the device answers.
//
// Any other reply, a broken reply, a lost connection or a data connection ended by the server
// before our last byte is an error (OnError); so is TimeOut() milliseconds without progress.
// Progress is a byte the device acknowledges while the data connection is open (where that is
// estimated, also the system taking more bytes from it: once its buffer is full, that is the sign
// that the device acknowledged earlier ones), the device having the file at drained or at our end,
// a block read from the file, or the first preliminary and the first completion reply to a command;
// a repeated or unsolicited reply, or part of a line, is none. When the time-out finds the upload
// waiting for the file (a read of a slow or hung share outstanding) rather than for the device,
// its error names the file. The control connection is read a bounded piece per turn of the event
// loop, so that a flood of replies cannot hold off the time-out.
//
// What lives for one upload (the file, the data connection, the counts) is an FtpUploadStream
// (uploadstream.h), made at Upload() and dropped when the upload ends.
#include "nmftp.h"

#include "failurecause.h"
#include "ftpcommands.h"
#include "ftplog.h"
#include "ftpreplyparser.h"
#include "nmftperror.h"
#include "platform/log/supportlog.h"
#include "uploadstream.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

Q_LOGGING_CATEGORY(lcFtp, "kalvora.ftp", QtWarningMsg)

namespace {

constexpr qint64 ControlReadChunk = 4096;
// Longer names are no file name a device takes.
constexpr qsizetype MaxRemoteNameBytes = 255;

enum class Phase {
    Closed,
    Connecting,
    Greeting,
    User,
    Pass,
    Ready,
    Opening,
    Type,
    Port,
    Store,
    Finishing,
    Delivered,
    Confirmed
};

const char *phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Closed:
        return "Closed";
    case Phase::Connecting:
        return "Connecting";
    case Phase::Greeting:
        return "Greeting";
    case Phase::User:
        return "User";
    case Phase::Pass:
        return "Pass";
    case Phase::Ready:
        return "Ready";
    case Phase::Opening:
        return "Opening";
    case Phase::Type:
        return "Type";
    case Phase::Port:
        return "Port";
    case Phase::Store:
        return "Store";
    case Phase::Finishing:
        return "Finishing";
    case Phase::Delivered:
        return "Delivered";
    case Phase::Confirmed:
        return "Confirmed";
    }
    return "?";
}

bool isUploadPhase(Phase phase)
{
    switch (phase) {
    case Phase::Opening:
    case Phase::Type:
    case Phase::Port:
    case Phase::Store:
    case Phase::Finishing:
    case Phase::Delivered:
    case Phase::Confirmed:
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
    QHostAddress m_peer;
    FtpReplyParser m_parser;
    bool m_preliminarySeen = false; // a 1xx to the last command came already
    bool m_completionSeen = false; // a reply of 2xx to 5xx to the last command came already

    // The time-out: restarted by progress only, checked against a monotonic clock.
    QElapsedTimer m_sinceProgress;
    QTimer m_deadlineTimer;

    // The upload under way; null between uploads.
    FtpUploadStream *m_upload = nullptr;
    QByteArray m_remoteName;
    QString m_localPath;
    // The last upload's size and the bytes acknowledged of it, as its stream told; they outlive it.
    struct Counts
    {
        qint64 total = 0;
        qint64 acknowledged = 0;
    } m_counts;

    // Counts the user's abandoning calls (and new connection attempts); events posted before the
    // latest one are dropped.
    quint64 m_abandonCount = 0;
    // Counts the control connections torn down, so that a loop over one connection's replies
    // stops when it goes.
    quint64 m_controlTeardowns = 0;
    bool m_packetPending = false;
    // What was seen of the connection and the upload, for the cause of a failure.
    FtpFailureFacts m_facts;
    void noteFailure(FtpFailureFacts::Stage stage);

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
    void onFileOpened(const QByteArray &head);
    void openDataListener();
    void onAcknowledged(qint64 bytes);
    void onDataSent();
    void onDataShutDown(bool exact);
    void onDataEnded(qint64 acknowledged, qint64 unacknowledged, qint64 segmentSize);
    void delivered();
    void succeed();

    void failConnect();
    void failTransfer();
    void errorTransfer(NmFtpError::Code code, const QString &text);
    void refuseFile(NmFtpError::Code code, const QString &text);
    void endUpload(bool completed);
    void teardownAll(bool sayQuit);
};

TNMFTP::Private::Private(TNMFTP *owner) : q(owner)
{
    m_deadlineTimer.setSingleShot(true);
    m_deadlineTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_deadlineTimer, &QTimer::timeout, q, [this] { onDeadline(); });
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
    if (phase != m_phase)
        qCDebug(lcFtp) << "phase" << phaseName(m_phase) << "->" << phaseName(phase);
    m_phase = phase;
    if (phase == Phase::Closed || phase == Phase::Ready)
        m_deadlineTimer.stop();
}

void TNMFTP::Private::sendCommand(const QByteArray &command)
{
    qCDebug(lcFtp).noquote() << "-->" << QString::fromUtf8(forLog(command));
    m_facts.connection.command = forLog(command);
    m_facts.connection.replyCode = 0;
    m_facts.connection.reply.clear();
    m_facts.connection.preliminarySeen = false;
    m_facts.connection.repeatedPreliminaries = 0;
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
    if (m_upload)
        m_upload->poll();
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
    m_facts.timedOut = true;
    if (m_upload && m_upload->waitsForFile())
        errorTransfer(NmFtpError::LocalFile,
                      QStringLiteral("reading the firmware file took more than %1 s")
                              .arg(m_timeOut / 1000.0, 0, 'g', 3));
    else if (isUploadPhase(m_phase))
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
    m_facts = FtpFailureFacts();
    m_facts.connection.host = m_host;
    m_facts.connection.port = m_port;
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
    // Opened and read on a thread of its own, held without sharing write access where the system
    // allows and read again before its last byte: the device gets one version of the file whole,
    // or nothing whole. The required prefix is checked on the bytes that are sent.
    m_upload = new FtpUploadStream(localPath, m_requiredPrefix.size(), lcFtp().isDebugEnabled(), q);
    m_facts.stage = FtpFailureFacts::Stage::None;
    m_facts.timedOut = m_facts.connection.lost = m_facts.dataConnection = false;
    m_facts.errorCode = 0;
    m_remoteName = name;
    m_localPath = localPath;
    m_counts = {};
    QObject::connect(m_upload, &FtpUploadStream::opened, q,
                     [this](const QByteArray &head) { onFileOpened(head); });
    QObject::connect(m_upload, &FtpUploadStream::blockRead, q, [this] { progressed(); });
    QObject::connect(m_upload, &FtpUploadStream::dataConnected, q,
                     [this] { m_facts.dataConnection = true; });
    QObject::connect(m_upload, &FtpUploadStream::acknowledged, q, [this](qint64 bytes, bool) {
        onAcknowledged(bytes);
        progressed();
    });
    // Where the count is only estimated, the system taking more bytes is the sign of progress.
    QObject::connect(m_upload, &FtpUploadStream::taken, q, [this](bool exact) {
        if (!exact)
            progressed();
    });
    QObject::connect(m_upload, &FtpUploadStream::sent, q, [this] { onDataSent(); });
    QObject::connect(m_upload, &FtpUploadStream::shutDown, q,
                     [this](bool exact) { onDataShutDown(exact); });
    QObject::connect(m_upload, &FtpUploadStream::drained, q, [this] {
        progressed();
        delivered();
    });
    QObject::connect(m_upload, &FtpUploadStream::ended, q,
                     [this](qint64 acknowledged, qint64 unacknowledged, qint64 segmentSize) {
                         onDataEnded(acknowledged, unacknowledged, segmentSize);
                     });
    QObject::connect(m_upload, &FtpUploadStream::failed, q,
                     [this](NmFtpError::Code code, const QString &text) {
                         if (m_phase == Phase::Opening)
                             refuseFile(code, text);
                         else
                             errorTransfer(code, text);
                     });
    qCDebug(lcFtp) << "opening" << localPath;
    enterPhase(Phase::Opening);
    progressed();
    m_upload->open();
}

void TNMFTP::Private::onFileOpened(const QByteArray &head)
{
    if (head != m_requiredPrefix) {
        refuseFile(NmFtpError::LocalFile,
                   QStringLiteral("%1 does not begin with the required %2 bytes")
                           .arg(m_localPath)
                           .arg(m_requiredPrefix.size()));
        return;
    }
    m_counts.total = m_upload->total();
    qCDebug(lcFtp) << "uploading" << m_localPath << m_counts.total << "bytes";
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
            if (isUploadPhase(m_phase)) {
                errorTransfer(NmFtpError::ProtocolViolation, why);
            } else if (m_phase == Phase::Ready) {
                teardownAll(false);
            } else {
                m_facts.errorCode = NmFtpError::ProtocolViolation;
                m_facts.errorText = why;
                failConnect();
            }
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
    m_facts.connection.lost = true;
    m_facts.connection.socketError = m_control ? m_control->error() : QAbstractSocket::UnknownSocketError;
    m_facts.connection.socketErrorText = why;
    if (m_phase == Phase::Confirmed) {
        // The device confirmed the upload and ended the session (to write the image, say); what
        // is left is its acknowledgement of the last bytes, which the data connection still tells.
        dropControl();
        m_upload->poll();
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
    // Each line marked as the device's, and quoted: the device's text cannot pass for the log's.
    for (const QByteArray &line : reply.lines)
        qCDebug(lcFtp).noquote() << "<--" << quotedDeviceText(line);
    if (!reply.isPreliminary() || !m_facts.connection.replyCode) {
        m_facts.connection.replyCode = reply.code;
        m_facts.connection.reply = reply.lines;
    }
    if (reply.isPreliminary() && m_facts.connection.preliminarySeen)
        ++m_facts.connection.repeatedPreliminaries;
    m_facts.connection.preliminarySeen = m_facts.connection.preliminarySeen || reply.isPreliminary();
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
    case Phase::Opening:
        // The device closing the session while the file is opened ends the upload.
        if (reply.code == 421)
            failTransfer();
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
    case Phase::Delivered:
        onFinishingReply(reply);
        break;
    case Phase::Confirmed:
        qCDebug(lcFtp) << "after the final reply, ignored";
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
        m_upload->start();
    else if (reply.isNegative())
        failTransfer();
    else
        errorTransfer(NmFtpError::ProtocolViolation,
                      QStringLiteral("reply before the data was complete: ") + reply.text());
}

void TNMFTP::Private::onFinishingReply(const FtpReply &reply)
{
    if (reply.isPositive()) {
        if (m_phase == Phase::Delivered)
            succeed();
        else
            enterPhase(Phase::Confirmed);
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
    QString why;
    if (!m_upload->listen(local, m_peer, &why)) {
        errorTransfer(NmFtpError::DataListener,
                      QStringLiteral("cannot listen on %1: %2").arg(local.toString(), why));
        return;
    }
    const QByteArray command = ftpPortCommand(local, m_upload->port());
    if (command.isEmpty()) {
        errorTransfer(NmFtpError::DataListener,
                      QStringLiteral("no data port command for %1").arg(local.toString()));
        return;
    }
    qCDebug(lcFtp) << "data connection awaited on" << local.toString() << "port"
                   << m_upload->port();
    enterPhase(Phase::Port);
    sendCommand(command);
}

// The count as the stream tells it; it only grows.
void TNMFTP::Private::onAcknowledged(qint64 bytes)
{
    if (bytes <= m_counts.acknowledged)
        return;
    m_counts.acknowledged = bytes;
    postPacketSent();
}

void TNMFTP::Private::onDataSent()
{
    qCDebug(lcFtp) << "all" << m_counts.total
                   << "bytes with the data connection; our end follows at once";
    const QByteArray sha256 = m_upload->sha256();
    if (!sha256.isEmpty())
        qCDebug(lcFtp).nospace() << "SHA-256 of the " << m_counts.total
                                 << " bytes sent: " << sha256.toHex().constData();
    enterPhase(Phase::Finishing);
}

// Where the count is exact, it goes on after our end (drained, or the device's end); an estimate
// cannot change any more, so our end is taken for every byte.
void TNMFTP::Private::onDataShutDown(bool exact)
{
    if (exact)
        return;
    qCDebug(lcFtp) << "our end of the data connection is shut down; the system does not tell what"
                      " the device acknowledged: taken for every byte";
    progressed();
    delivered();
}

// The count read at the end moves the bar, and is no progress: the data connection is over.
void TNMFTP::Private::onDataEnded(qint64 acknowledged, qint64 unacknowledged, qint64 segmentSize)
{
    onAcknowledged(acknowledged);
    if (unacknowledged < 0) {
        qCDebug(lcFtp) << "data connection ended by the device; the system does not tell what it"
                          " acknowledged: taken for every byte";
        delivered();
        return;
    }
    const qint64 allowance = 2 * segmentSize;
    qCDebug(lcFtp) << "data connection ended by the device with" << unacknowledged
                   << "bytes unacknowledged; segments of" << segmentSize << "bytes";
    if (unacknowledged > allowance) {
        errorTransfer(NmFtpError::ConnectionLost,
                      QStringLiteral("the device ended the data connection with %1 bytes not "
                                     "acknowledged, more than two segments of %2 bytes")
                              .arg(unacknowledged)
                              .arg(segmentSize));
        return;
    }
    delivered();
}

void TNMFTP::Private::delivered()
{
    if (m_phase == Phase::Confirmed)
        succeed();
    else if (m_phase == Phase::Finishing)
        enterPhase(Phase::Delivered);
}

void TNMFTP::Private::succeed()
{
    qCDebug(lcFtp) << "upload complete:" << m_counts.total << "bytes";
    // The count reaches the end here, at the confirmation: an estimated one, or one that the
    // device's end left short, never before.
    if (m_counts.acknowledged != m_counts.total) {
        m_counts.acknowledged = m_counts.total;
        postPacketSent();
    }
    endUpload(true);
    enterPhase(m_control ? Phase::Ready : Phase::Closed);
    post([this] { emit q->OnSuccess(); });
}

void TNMFTP::Private::failConnect()
{
    qCDebug(lcFtp) << "connection failed";
    noteFailure(m_phase == Phase::Connecting ? FtpFailureFacts::Stage::Connecting
                                             : FtpFailureFacts::Stage::Login);
    teardownAll(false);
    post([this] { emit q->OnConnectionFailed(); });
}

void TNMFTP::Private::failTransfer()
{
    qCDebug(lcFtp) << "upload refused by the server";
    m_facts.errorCode = 0;
    noteFailure(FtpFailureFacts::Stage::Upload);
    teardownAll(false);
    post([this] { emit q->OnFailure(); });
}

void TNMFTP::Private::errorTransfer(NmFtpError::Code code, const QString &text)
{
    m_facts.errorCode = code;
    m_facts.errorText = text;
    noteFailure(FtpFailureFacts::Stage::Upload);
    teardownAll(false);
    postError(code, text);
}

// The file could not be opened or is not one to send: the session stays as it was.
void TNMFTP::Private::refuseFile(NmFtpError::Code code, const QString &text)
{
    m_facts.errorCode = code;
    m_facts.errorText = text;
    noteFailure(FtpFailureFacts::Stage::Upload);
    endUpload(false);
    enterPhase(Phase::Ready);
    postError(code, text);
}

void TNMFTP::Private::noteFailure(FtpFailureFacts::Stage stage)
{
    m_facts.stage = stage;
    m_facts.timeOutMs = m_timeOut;
    m_facts.acknowledged = m_counts.acknowledged;
    m_facts.total = m_counts.total;
}

// The stream is dropped at once: from here on none of its signals reaches the dialogue, also where
// it is in the middle of emitting one.
void TNMFTP::Private::endUpload(bool completed)
{
    if (!m_upload)
        return;
    QObject::disconnect(m_upload, nullptr, q, nullptr);
    m_upload->stop(completed);
    m_upload->deleteLater();
    m_upload = nullptr;
}

void TNMFTP::Private::teardownAll(bool sayQuit)
{
    m_deadlineTimer.stop();
    endUpload(false);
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

TNMFTP::TNMFTP(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this)) { }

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

QString TNMFTP::FailureCause() const
{
    return ftpFailureCause(d->m_facts);
}

FtpFailureFacts TNMFTP::FailureFacts() const
{
    return d->m_facts;
}

qint64 TNMFTP::BytesTotal() const
{
    return d->m_counts.total;
}

qint64 TNMFTP::GetBytesSent() const
{
    return d->m_counts.acknowledged;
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
