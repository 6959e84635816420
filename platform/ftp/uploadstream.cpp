// One upload's data side. The file is opened and read by a reader on a thread of its own
// (platform/files/filereader.h), a few blocks ahead of the data connection. The server opens the
// data connection to the listener (active mode); the file is pumped into it once the server has
// accepted the upload, a block at a time as the socket takes it. The last block waits until the
// whole file has been read again and found to hold the bytes sent, so the device gets one version
// of the file or no end of it; then it goes out and our end follows at once (the end is known from
// the size, no read looks for it). Meanwhile the send queue is read (datasocket.h) to count what
// the server's TCP acknowledged: each look tells acknowledged() and taken(), and each block read
// while the file goes out blockRead(). Its life, one state at a time:
//
//   Opening    the reader opens the file        opened: Opened, opened(); unreadable: Failed
//   Opened     the file is read ahead           listen(): Listening
//   Listening  awaits the data connection       connection: Connected; start(): Accepted
//   Accepted   accepted, no connection yet      connection: Sending
//   Connected  the connection, not yet accepted start(): Sending; the server's end: Failed
//   Sending    the file goes out                last byte with the data connection: Ending,
//                                               sent(); the server's end, an error, or a file
//                                               read or read again differently: Failed
//   Ending     our end awaits Qt's buffer       our end shut down: Sent; the server's end: Ended
//   Sent       our end is shut down,            the first look: shutDown(true); every byte
//              acknowledgements are counted     acknowledged: Drained, drained(); a count only
//                                               estimated: Estimated, shutDown(false); the
//                                               server's end: Ended
//   Drained    nothing more to tell; the server's end is no news
//   Estimated  nothing more to count: after our end an estimate cannot change (the bytes the
//              system took are final, and so is its buffer); the server's end is no news
//   Ended      ended() with the count and what the server's TCP had not acknowledged by its end
//   Failed     failed() was emitted; the owner stops the stream
//   Stopped    stop(): the connection is gone, nothing is emitted any more
//
// From Ending on, the last byte is with the data connection, so the server's end (or a shutdown
// that finds the connection reset) is one after ours: a device that knows the image's length may
// take it and reset before our end arrives. Until our end, the data connection is set to close
// with a reset, so that a broken upload never looks like a whole file to the device. The owner
// drops the stream with deleteLater(), so that it is never deleted while it emits; the reader's
// thread is never waited for. Each change of state goes to the log ("stream Sent -> Drained").
//
// The stream tells what it sees and judges none of it: what is progress, and when the device has
// the file, the dialogue decides (nmftp.cpp). The count of acknowledged bytes is what the send queue
// says, exact or estimated; it does not run to the end by itself.
#include "uploadstream.h"

#include "datasocket.h"
#include "ftplog.h"

#include <QMetaEnum>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

namespace {
constexpr qint64 BlockSize = 64 * 1024;
// Blocks read or asked for beyond what the data socket holds.
constexpr qsizetype ReadAhead = 4;
constexpr int DataSendBufferSize = 64 * 1024;
constexpr qint64 MaxDiscardedData = 64 * 1024;
// How often the send queue is read while the device still has to acknowledge bytes.
constexpr int AcknowledgePollInterval = 50;
} // namespace

FtpUploadStream::FtpUploadStream(const QString &path, qint64 headSize, bool hashed, QObject *parent)
    : QObject(parent),
      m_reader(new FileReader(path, FileSharing::RefuseWriters, headSize, hashed, this))
{
    m_pollTimer.setTimerType(Qt::PreciseTimer);
    m_pollTimer.setInterval(AcknowledgePollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, &FtpUploadStream::poll);
    connect(m_reader, &FileReader::opened, this, &FtpUploadStream::onOpened);
    connect(m_reader, &FileReader::block, this, &FtpUploadStream::onBlock);
    connect(m_reader, &FileReader::verified, this, &FtpUploadStream::onVerified);
    connect(m_reader, &FileReader::progressed, this, [this] {
        if (m_state == State::Sending)
            emit blockRead();
    });
    connect(m_reader, &FileReader::failed, this, [this](const QString &why) {
        if (m_state != State::Failed && m_state != State::Stopped)
            fail(NmFtpError::LocalFile, why);
    });
}

FtpUploadStream::~FtpUploadStream()
{
    stop(false);
}

void FtpUploadStream::open()
{
    m_reader->open();
}

void FtpUploadStream::enterState(State state)
{
    if (state != m_state) {
        const QMetaEnum names = QMetaEnum::fromType<State>();
        qCDebug(lcFtp) << "stream" << names.valueToKey(int(m_state)) << "->"
                       << names.valueToKey(int(state));
    }
    m_state = state;
}

void FtpUploadStream::onOpened(qint64 size, const QByteArray &head)
{
    if (m_state != State::Opening)
        return;
    m_total = size;
    m_requestedTo = head.size();
    if (!head.isEmpty())
        m_ready.append(head);
    m_lastRead = m_requestedTo == m_total;
    enterState(State::Opened);
    emit opened(head);
    if (m_state != State::Opened)
        return;
    if (m_lastRead)
        m_reader->verify();
    readAhead();
}

bool FtpUploadStream::waitsForFile() const
{
    switch (m_state) {
    case State::Opening:
        return true;
    case State::Sending:
        return m_reader->busy() && !hasSendable();
    case State::Opened:
    case State::Listening:
    case State::Accepted:
    case State::Connected:
    case State::Ending:
    case State::Sent:
    case State::Drained:
    case State::Estimated:
    case State::Ended:
    case State::Failed:
    case State::Stopped:
        break;
    }
    return false;
}

bool FtpUploadStream::hasSendable() const
{
    return m_ready.size() > 1 || (m_ready.size() == 1 && (!m_lastRead || m_verified));
}

void FtpUploadStream::readAhead()
{
    while (m_requestedTo < m_total && m_readsOutstanding + m_ready.size() < ReadAhead) {
        const qint64 n = qMin(BlockSize, m_total - m_requestedTo);
        m_reader->readNext(n);
        m_requestedTo += n;
        ++m_readsOutstanding;
    }
}

void FtpUploadStream::onBlock(const QByteArray &bytes, bool last)
{
    --m_readsOutstanding;
    if (m_state == State::Failed || m_state == State::Stopped)
        return;
    m_ready.append(bytes);
    if (last) {
        m_lastRead = true;
        m_reader->verify();
    }
    if (m_state == State::Sending) {
        emit blockRead();
        if (m_state == State::Sending)
            fillData();
    } else {
        readAhead();
    }
}

void FtpUploadStream::onVerified(const QByteArray &sha256)
{
    if (m_state == State::Failed || m_state == State::Stopped)
        return;
    m_verified = true;
    m_sha256 = sha256;
    if (m_state == State::Sending)
        fillData();
}

bool FtpUploadStream::listen(const QHostAddress &local, const QHostAddress &peer, QString *why)
{
    m_peer = peer;
    enterState(State::Listening);
    m_listener = new QTcpServer(this);
    m_listener->setProxy(QNetworkProxy::NoProxy);
    connect(m_listener, &QTcpServer::newConnection, this, &FtpUploadStream::onNewConnection);
    if (!m_listener->listen(local, 0)) {
        *why = m_listener->errorString();
        return false;
    }
    return true;
}

quint16 FtpUploadStream::port() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

void FtpUploadStream::start()
{
    if (m_state == State::Listening)
        enterState(State::Accepted);
    else if (m_state == State::Connected)
        maybeStartSending();
}

void FtpUploadStream::onNewConnection()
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
        socket->setParent(this);
        m_data = socket;
        m_dataHandle = ftpdatasocket::keep(socket->socketDescriptor());
        ftpdatasocket::boundSendBuffer(socket->socketDescriptor(), DataSendBufferSize);
        ftpdatasocket::setAbortiveClose(handle(), true);
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
        emit dataConnected();
        connect(m_data, &QTcpSocket::bytesWritten, this, &FtpUploadStream::onBytesWritten);
        connect(m_data, &QTcpSocket::readyRead, this, &FtpUploadStream::onReadyRead);
        connect(m_data, &QTcpSocket::readChannelFinished, this, &FtpUploadStream::onEnded);
        connect(m_data, &QTcpSocket::errorOccurred, this, &FtpUploadStream::onEnded);
        connect(m_data, &QTcpSocket::disconnected, this, &FtpUploadStream::onEnded);
        m_pollTimer.start();
        const bool accepted = m_state == State::Accepted;
        enterState(State::Connected);
        if (m_data->state() != QAbstractSocket::ConnectedState) {
            onEnded();
            return;
        }
        if (accepted)
            maybeStartSending();
    }
}

void FtpUploadStream::maybeStartSending()
{
    if (m_state != State::Connected)
        return;
    enterState(State::Sending);
    fillData();
}

void FtpUploadStream::fail(NmFtpError::Code code, const QString &text)
{
    enterState(State::Failed);
    m_pollTimer.stop();
    emit failed(code, text);
}

// A failure ends here: the dialogue stops this stream from within failed(), so nothing may follow
// an emit of it.
void FtpUploadStream::fillData()
{
    while (hasSendable() && m_data->bytesToWrite() < BlockSize) {
        const QByteArray bytes = m_ready.takeFirst();
        const qint64 taken = m_data->write(bytes);
        if (m_state != State::Sending)
            return;
        if (taken != bytes.size()) {
            fail(NmFtpError::ConnectionLost,
                 QStringLiteral("cannot write to the data connection: ") + m_data->errorString());
            return;
        }
        m_queued += taken;
    }
    readAhead();
    if (!m_lastRead || !m_verified || !m_ready.isEmpty())
        return;
    if (m_queued != m_total) {
        fail(NmFtpError::ConnectionLost,
             QStringLiteral("only %1 of %2 bytes were written").arg(m_queued).arg(m_total));
        return;
    }
    // The server's end that has arrived by now came before our last byte could reach it (a device
    // that closed at once, say), even if Qt has not yet told it.
    if (ftpdatasocket::peerHasEnded(handle())) {
        qCDebug(lcFtp) << "data connection ended by the server before the last byte was written";
        fail(NmFtpError::ConnectionLost,
             QStringLiteral("the server ended the data connection before the last byte"));
        return;
    }
    enterState(State::Ending);
    emit sent();
    if (m_state != State::Ending)
        return;
    m_data->flush();
    if (m_state != State::Ending)
        return;
    m_written = m_queued - m_data->bytesToWrite();
    if (m_data->bytesToWrite() == 0)
        finishSending();
}

// Every byte is with the operating system: our end goes now.
void FtpUploadStream::finishSending()
{
    m_written = m_queued;
    ftpdatasocket::setAbortiveClose(handle(), false);
    if (!ftpdatasocket::shutdownSending(handle())) {
        // The device has ended the connection already, after it had our last byte.
        qCDebug(lcFtp) << "cannot end the data connection:" << qt_error_string();
        endedAfterOurs();
        return;
    }
    enterState(State::Sent);
    countAfterOurEnd(true);
}

void FtpUploadStream::onBytesWritten()
{
    if (m_state != State::Sending && m_state != State::Ending)
        return;
    m_written = m_queued - m_data->bytesToWrite();
    poll();
    if (m_state == State::Sending)
        fillData();
    else if (m_state == State::Ending && m_data->bytesToWrite() == 0)
        finishSending();
}

void FtpUploadStream::onReadyRead()
{
    if (m_state == State::Failed || m_state == State::Stopped)
        return;
    m_discarded += m_data->skip(m_data->bytesAvailable());
    if (m_discarded > MaxDiscardedData)
        fail(NmFtpError::ProtocolViolation,
             QStringLiteral("the server sent data on the data connection"));
}

qintptr FtpUploadStream::handle() const
{
    if (m_dataHandle >= 0)
        return m_dataHandle;
    return m_data ? m_data->socketDescriptor() : -1;
}

// The server closed, half-closed or reset the data connection. Only after our last byte is that
// the expected end.
void FtpUploadStream::onEnded()
{
    switch (m_state) {
    case State::Connected:
    case State::Sending:
        qCDebug(lcFtp) << "data connection ended by the server after" << m_acknowledged
                       << "acknowledged bytes:" << m_data->errorString();
        fail(NmFtpError::ConnectionLost,
             QStringLiteral("the server ended the data connection before the last byte"));
        return;
    case State::Ending:
    case State::Sent:
        endedAfterOurs();
        return;
    case State::Opening:
    case State::Opened:
    case State::Listening:
    case State::Accepted:
    case State::Drained:
    case State::Estimated:
    case State::Ended:
    case State::Failed:
    case State::Stopped:
        return;
    }
}

// What the server's TCP had acknowledged by its end is read while the handle is still there; bytes
// that never left Qt's buffer count as unacknowledged.
void FtpUploadStream::endedAfterOurs()
{
    const bool shutDown = m_state == State::Sent;
    qint64 unacknowledged = -1;
    qint64 segmentSize = 0;
    const qintptr h = handle();
    if (h >= 0) {
        const ftpdatasocket::SendQueue queue =
                ftpdatasocket::sendQueue(h, m_written, shutDown, BlockSize);
        if (queue.exact) {
            countAcknowledged(m_written - queue.unacknowledged);
            unacknowledged = queue.unacknowledged + (m_total - m_written);
            segmentSize = queue.segmentSize;
        }
    }
    qCDebug(lcFtp) << "data connection ended by the server after our last byte"
                   << (shutDown ? "and our end:" : "before our end:")
                   << (m_data ? m_data->errorString() : QString());
    enterState(State::Ended);
    m_pollTimer.stop();
    emit ended(m_acknowledged, unacknowledged, segmentSize);
}

void FtpUploadStream::poll()
{
    if (m_state == State::Sent) {
        countAfterOurEnd(false);
        return;
    }
    if (m_state != State::Sending && m_state != State::Ending)
        return;
    if (handle() < 0 || m_written == 0)
        return;
    look(false);
}

// A look at the send queue after our end; first: the one at our end, which tells shutDown() also
// where the count goes on.
void FtpUploadStream::countAfterOurEnd(bool first)
{
    if (handle() < 0)
        return;
    if (!look(true)) {
        enterState(State::Estimated);
        m_pollTimer.stop();
        emit shutDown(false);
        return;
    }
    if (first) {
        emit shutDown(true);
        if (m_state != State::Sent)
            return;
    }
    if (m_acknowledged != m_total)
        return;
    qCDebug(lcFtp) << "the device acknowledged all" << m_total << "bytes";
    enterState(State::Drained);
    m_pollTimer.stop();
    emit drained();
}

// Reads the send queue: acknowledged() where the count grew, taken() where the system took more
// since the last look. Returns whether the count is exact.
bool FtpUploadStream::look(bool shutDown)
{
    const ftpdatasocket::SendQueue queue =
            ftpdatasocket::sendQueue(handle(), m_written, shutDown, BlockSize);
    if (countAcknowledged(m_written - queue.unacknowledged))
        emit acknowledged(m_acknowledged);
    if (m_written > m_writtenAtPoll)
        emit taken(queue.exact);
    m_writtenAtPoll = m_written;
    return queue.exact;
}

// The one place where the count of acknowledged bytes changes; it only grows.
bool FtpUploadStream::countAcknowledged(qint64 bytes)
{
    if (bytes <= m_acknowledged)
        return false;
    m_acknowledged = bytes;
    return true;
}

void FtpUploadStream::stop(bool completed)
{
    enterState(State::Stopped);
    m_pollTimer.stop();
    disconnect(m_reader, nullptr, this, nullptr);
    if (m_listener) {
        disconnect(m_listener, nullptr, this, nullptr);
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    if (m_data) {
        disconnect(m_data, nullptr, this, nullptr);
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
    m_ready.clear();
}
