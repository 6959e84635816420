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
// its error names the file. Before a reply is handled, the time-out is checked, as its own timer
// may wait behind a steady stream of replies.
//
// What lives for one control connection (the socket, the last command and its replies) is an
// FtpControlConnection (controlconnection.h), made at Connect() and dropped after its end; what
// lives for one upload (the file, the data connection, the counts) is an FtpUploadStream
// (uploadstream.h), made at Upload() and dropped when the upload ends.
#include "nmftp.h"

#include "controlconnection.h"
#include "failurecause.h"
#include "ftpcommands.h"
#include "ftplog.h"
#include "ftpreplyparser.h"
#include "nmftperror.h"
#include "uploadstream.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMetaEnum>
#include <QTimer>

#include <functional>
#include <optional>

Q_LOGGING_CATEGORY(lcFtp, "kalvora.ftp", QtWarningMsg)

namespace FtpDialogue {
Q_NAMESPACE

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
Q_ENUM_NS(Phase)

} // namespace FtpDialogue

namespace {

using FtpDialogue::Phase;

// Longer names are no file name a device takes.
constexpr qsizetype MaxRemoteNameBytes = 255;

const char *phaseName(Phase phase)
{
    return QMetaEnum::fromType<Phase>().valueToKey(int(phase));
}

// The upload's phases are the last ones.
bool isUploadPhase(Phase phase)
{
    return phase >= Phase::Opening;
}

struct Refusal
{
    NmFtpError::Code code;
    QString text;
};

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
    // The connection of this session; null while closed.
    FtpControlConnection *m_control = nullptr;
    // What was seen of the last connection up to its end, where it ended before the upload did.
    FtpConnectionFacts m_endedControl;

    // The time-out: restarted by progress only, checked against a monotonic clock.
    QElapsedTimer m_sinceProgress;
    QTimer m_deadlineTimer;

    // The upload under way; null between uploads.
    FtpUploadStream *m_upload = nullptr;
    // The dialogue's side of the last upload; it outlives the stream.
    struct Upload
    {
        QString localPath;
        QByteArray remoteName;
        qint64 total = 0; // the file's size, as its stream told
        qint64 acknowledged = 0; // as the stream told, and at the confirmation the total
        bool dataConnection = false; // the device's data connection arrived
    } m_last;

    // Counts the user's abandoning calls (and new connection attempts); events posted before the
    // latest one are dropped.
    quint64 m_abandonCount = 0;
    bool m_packetPending = false;
    // What was seen of the last failure; its stage is None where none was.
    FtpFailureFacts m_failure;

    void connectToServer();
    void closeByUser();
    std::optional<Refusal> refusal(const QByteArray &name) const;
    void upload(const QString &localPath, const QByteArray &name);

    void post(std::function<void()> emitter);
    void postPacketSent();
    void postError(NmFtpError::Code code, const QString &text);

    void enterPhase(Phase phase);
    void progressed();
    bool timeOutPassed() const;
    void onDeadline();
    void onTimedOut();

    void onControlConnected();
    void onReply(const FtpReply &reply, bool first);
    void onControlBroken(const QString &why);
    void onControlLost(const QString &why);

    void onGreetingReply(const FtpReply &reply);
    void onUserReply(const FtpReply &reply);
    void onPassReply(const FtpReply &reply);
    void onReadyReply(const FtpReply &reply);
    void onOpeningReply(const FtpReply &reply);
    void onTypeReply(const FtpReply &reply);
    void onPortReply(const FtpReply &reply);
    void onStoreReply(const FtpReply &reply);
    void onFinishingReply(const FtpReply &reply);
    void onConfirmedReply(const FtpReply &reply);

    void loggedIn();
    void onFileOpened(const QByteArray &head);
    void openDataListener();
    void onAcknowledged(qint64 bytes);
    void onDataSent();
    void onDataShutDown(bool exact);
    void onDataEnded(qint64 acknowledged, qint64 unacknowledged, qint64 segmentSize);
    void delivered();
    void succeed();

    void failConnect(int errorCode = 0, const QString &errorText = QString(),
                     bool timedOut = false);
    void failTransfer();
    void errorTransfer(NmFtpError::Code code, const QString &text, bool timedOut = false);
    void refuseFile(NmFtpError::Code code, const QString &text);
    void noteFailure(FtpFailureFacts::Stage stage, int errorCode, const QString &errorText,
                     bool timedOut);
    void endUpload(bool completed);
    void endControl(bool sayQuit);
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

void TNMFTP::Private::progressed()
{
    m_sinceProgress.start();
    if (!m_deadlineTimer.isActive())
        m_deadlineTimer.start(m_timeOut);
}

bool TNMFTP::Private::timeOutPassed() const
{
    return m_deadlineTimer.isActive() && m_sinceProgress.elapsed() >= m_timeOut;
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
    if (m_upload && m_upload->waitsForFile())
        errorTransfer(NmFtpError::LocalFile,
                      QStringLiteral("reading the firmware file took more than %1 s")
                              .arg(m_timeOut / 1000.0, 0, 'g', 3),
                      true);
    else if (isUploadPhase(m_phase))
        errorTransfer(NmFtpError::TimedOut,
                      QStringLiteral("no reply and no acknowledged byte for %1 ms").arg(m_timeOut),
                      true);
    else
        failConnect(0, QString(), true);
}

void TNMFTP::Private::connectToServer()
{
    teardownAll(true);
    ++m_abandonCount;
    m_packetPending = false;
    m_failure = FtpFailureFacts();
    if (m_host.isEmpty()) {
        qCDebug(lcFtp) << "no host to connect to";
        post([this] { emit q->OnConnectionFailed(); });
        return;
    }
    m_control = new FtpControlConnection(m_host, m_port, q);
    QObject::connect(m_control, &FtpControlConnection::connected, q,
                     [this] { onControlConnected(); });
    QObject::connect(m_control, &FtpControlConnection::replied, q,
                     [this](const FtpReply &reply, bool first) { onReply(reply, first); });
    QObject::connect(m_control, &FtpControlConnection::broken, q,
                     [this](const QString &why) { onControlBroken(why); });
    QObject::connect(m_control, &FtpControlConnection::lost, q,
                     [this](const QString &why) { onControlLost(why); });
    enterPhase(Phase::Connecting);
    progressed();
    m_control->open();
}

void TNMFTP::Private::closeByUser()
{
    ++m_abandonCount;
    m_packetPending = false;
    if (m_phase != Phase::Closed)
        qCDebug(lcFtp) << "closed by the program";
    teardownAll(true);
}

std::optional<Refusal> TNMFTP::Private::refusal(const QByteArray &name) const
{
    if (isUploadPhase(m_phase))
        return Refusal{ NmFtpError::Busy, QStringLiteral("another upload is under way") };
    if (m_phase != Phase::Ready)
        return Refusal{ NmFtpError::NotConnected, QStringLiteral("not connected") };
    if (m_passive)
        return Refusal{ NmFtpError::PassiveUnsupported,
                        QStringLiteral("passive mode is not supported") };
    if (name.isEmpty() || name.contains('\r') || name.contains('\n') || name.contains('\0'))
        return Refusal{ NmFtpError::BadRemoteName, QStringLiteral("unusable remote file name") };
    if (name.size() > MaxRemoteNameBytes)
        return Refusal{
            NmFtpError::BadRemoteName,
            QStringLiteral("remote file name longer than %1 bytes").arg(MaxRemoteNameBytes)
        };
    return std::nullopt;
}

// Opened and read on a thread of its own, held without sharing write access where the system
// allows and read again before its last byte: the device gets one version of the file whole, or
// nothing whole. The required prefix is checked on the bytes that are sent.
void TNMFTP::Private::upload(const QString &localPath, const QByteArray &name)
{
    m_upload = new FtpUploadStream(localPath, m_requiredPrefix.size(), lcFtp().isDebugEnabled(), q);
    m_failure = FtpFailureFacts();
    m_last = Upload{ localPath, name };
    QObject::connect(m_upload, &FtpUploadStream::opened, q,
                     [this](const QByteArray &head) { onFileOpened(head); });
    QObject::connect(m_upload, &FtpUploadStream::blockRead, q, [this] { progressed(); });
    QObject::connect(m_upload, &FtpUploadStream::dataConnected, q,
                     [this] { m_last.dataConnection = true; });
    QObject::connect(m_upload, &FtpUploadStream::acknowledged, q, [this](qint64 bytes) {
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
                           .arg(m_last.localPath)
                           .arg(m_requiredPrefix.size()));
        return;
    }
    m_last.total = m_upload->total();
    qCDebug(lcFtp) << "uploading" << m_last.localPath << m_last.total << "bytes";
    enterPhase(Phase::Type);
    progressed();
    m_control->send(QByteArrayLiteral("TYPE I"));
}

void TNMFTP::Private::onControlConnected()
{
    enterPhase(Phase::Greeting);
    progressed();
}

void TNMFTP::Private::onReply(const FtpReply &reply, bool first)
{
    if (timeOutPassed()) {
        onDeadline();
        if (!m_control)
            return;
    }
    if (m_reportLevel > 0) {
        const QString text = reply.text();
        post([this, text] { emit q->OnStatus(q, text); });
    }
    // Only the first 1xx and the first completion reply to a command move the dialogue on; a
    // device that repeats a reply, or keeps talking after its answer, is not getting anywhere.
    if (first)
        progressed();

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
        onOpeningReply(reply);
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
        onConfirmedReply(reply);
        break;
    }
}

void TNMFTP::Private::onControlBroken(const QString &why)
{
    if (isUploadPhase(m_phase))
        errorTransfer(NmFtpError::ProtocolViolation, why);
    else if (m_phase == Phase::Ready)
        teardownAll(false);
    else
        failConnect(NmFtpError::ProtocolViolation, why);
}

void TNMFTP::Private::onControlLost(const QString &why)
{
    if (m_phase == Phase::Confirmed) {
        // The device confirmed the upload and ended the session (to write the image, say); what
        // is left is its acknowledgement of the last bytes, which the data connection still tells.
        endControl(false);
        m_upload->poll();
        return;
    }
    if (m_phase == Phase::Ready)
        teardownAll(false);
    else if (isUploadPhase(m_phase))
        errorTransfer(NmFtpError::ConnectionLost, why);
    else
        failConnect();
}

void TNMFTP::Private::onGreetingReply(const FtpReply &reply)
{
    if (reply.isPositive()) {
        enterPhase(Phase::User);
        m_control->send(QByteArrayLiteral("USER anonymous"));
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
        m_control->send(QByteArrayLiteral("PASS anonymous@"));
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

// The device closing the session while the file is opened ends the upload.
void TNMFTP::Private::onOpeningReply(const FtpReply &reply)
{
    if (reply.code == 421)
        failTransfer();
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
        m_control->send(QByteArrayLiteral("STOR ") + m_last.remoteName);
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

void TNMFTP::Private::onConfirmedReply(const FtpReply &)
{
    qCDebug(lcFtp) << "after the final reply, ignored";
}

void TNMFTP::Private::loggedIn()
{
    enterPhase(Phase::Ready);
    post([this] { emit q->OnConnect(); });
}

void TNMFTP::Private::openDataListener()
{
    // The data connection is accepted on the address the server already talks to, and only from it.
    const QHostAddress local = m_control->localAddress();
    QString why;
    if (!m_upload->listen(local, m_control->peerAddress(), &why)) {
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
    m_control->send(command);
}

// The count as the stream tells it; it only grows.
void TNMFTP::Private::onAcknowledged(qint64 bytes)
{
    if (bytes <= m_last.acknowledged)
        return;
    m_last.acknowledged = bytes;
    postPacketSent();
}

void TNMFTP::Private::onDataSent()
{
    qCDebug(lcFtp) << "all" << m_last.total
                   << "bytes with the data connection; our end follows at once";
    const QByteArray sha256 = m_upload->sha256();
    if (!sha256.isEmpty())
        qCDebug(lcFtp).nospace() << "SHA-256 of the " << m_last.total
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
    qCDebug(lcFtp) << "upload complete:" << m_last.total << "bytes";
    // The count reaches the end here, at the confirmation: an estimated one, or one that the
    // device's end left short, never before.
    if (m_last.acknowledged != m_last.total) {
        m_last.acknowledged = m_last.total;
        postPacketSent();
    }
    endUpload(true);
    enterPhase(m_control ? Phase::Ready : Phase::Closed);
    post([this] { emit q->OnSuccess(); });
}

void TNMFTP::Private::failConnect(int errorCode, const QString &errorText, bool timedOut)
{
    qCDebug(lcFtp) << "connection failed";
    noteFailure(m_phase == Phase::Connecting ? FtpFailureFacts::Stage::Connecting
                                             : FtpFailureFacts::Stage::Login,
                errorCode, errorText, timedOut);
    teardownAll(false);
    post([this] { emit q->OnConnectionFailed(); });
}

void TNMFTP::Private::failTransfer()
{
    qCDebug(lcFtp) << "upload refused by the server";
    noteFailure(FtpFailureFacts::Stage::Upload, 0, QString(), false);
    teardownAll(false);
    post([this] { emit q->OnFailure(); });
}

void TNMFTP::Private::errorTransfer(NmFtpError::Code code, const QString &text, bool timedOut)
{
    noteFailure(FtpFailureFacts::Stage::Upload, code, text, timedOut);
    teardownAll(false);
    postError(code, text);
}

// The file could not be opened or is not one to send: the session stays as it was.
void TNMFTP::Private::refuseFile(NmFtpError::Code code, const QString &text)
{
    noteFailure(FtpFailureFacts::Stage::Upload, code, text, false);
    endUpload(false);
    enterPhase(Phase::Ready);
    postError(code, text);
}

// The one place where the facts of a failure are written: the connection's as they are now, or as
// they were at its end, and the dialogue's own.
void TNMFTP::Private::noteFailure(FtpFailureFacts::Stage stage, int errorCode,
                                  const QString &errorText, bool timedOut)
{
    m_failure = FtpFailureFacts();
    m_failure.stage = stage;
    m_failure.connection = m_control ? m_control->facts() : m_endedControl;
    m_failure.timeOutMs = m_timeOut;
    m_failure.timedOut = timedOut;
    m_failure.dataConnection = m_last.dataConnection;
    m_failure.acknowledged = m_last.acknowledged;
    m_failure.total = m_last.total;
    m_failure.errorCode = errorCode;
    m_failure.errorText = errorText;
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

// As the stream, the connection is dropped at once.
void TNMFTP::Private::endControl(bool sayQuit)
{
    if (!m_control)
        return;
    m_endedControl = m_control->facts();
    QObject::disconnect(m_control, nullptr, q, nullptr);
    m_control->close(sayQuit);
    m_control->deleteLater();
    m_control = nullptr;
}

void TNMFTP::Private::teardownAll(bool sayQuit)
{
    m_deadlineTimer.stop();
    endUpload(false);
    endControl(sayQuit);
    enterPhase(Phase::Closed);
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
    return Connected() && d->m_control ? d->m_control->localAddress() : QHostAddress();
}

QString TNMFTP::FailureCause() const
{
    return ftpFailureCause(d->m_failure);
}

FtpFailureFacts TNMFTP::FailureFacts() const
{
    return d->m_failure;
}

qint64 TNMFTP::BytesTotal() const
{
    return d->m_last.total;
}

qint64 TNMFTP::GetBytesSent() const
{
    return d->m_last.acknowledged;
}

void TNMFTP::Connect()
{
    d->connectToServer();
}

void TNMFTP::Upload(const QString &localPath, const QString &remoteName)
{
    const QByteArray name = remoteName.toUtf8();
    if (const std::optional<Refusal> refused = d->refusal(name))
        d->postError(refused->code, refused->text);
    else
        d->upload(localPath, name);
}

void TNMFTP::RequestCloseSocket()
{
    d->closeByUser();
}

#include "nmftp.moc"
