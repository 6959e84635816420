// One upload's data side. The server opens the data connection to the listener (active mode); the
// file is pumped into it once the server has accepted the upload, a block at a time as the socket
// takes it; after the last byte our end is shut down in order. Meanwhile the send queue is read
// (datasocket.h) to count what the server's TCP acknowledged. Its life, one state at a time:
//
//   Listening  awaits the data connection       connection: Connected; start(): Accepted
//   Accepted   accepted, no connection yet      connection: Sending
//   Connected  the connection, not yet accepted start(): Sending; the server's end: Failed
//   Sending    the file goes out                last byte with the system and our end shut down:
//                                               Sent, sent(); the server's end, an error, or a
//                                               file changed since the upload opened it: Failed
//   Sent       acknowledgements are counted     every byte acknowledged: Drained, drained();
//                                               the server's end: Ended, ended() with what its
//                                               TCP had not acknowledged by then
//   Drained    nothing more to tell; the server's end is no news
//   Ended      nothing more to tell
//   Failed     failed() was emitted; the owner stops the stream
//   Stopped    stop(): the connection is gone, nothing is emitted any more
//
// Until the last byte is out, the data connection is set to close with a reset, so that a broken
// upload never looks like a whole file to the device. The owner drops the stream with
// deleteLater(), so that it is never deleted while it emits.
#include "uploadstream.h"

#include "datasocket.h"
#include "ftplog.h"
#include "platform/files/regularfile.h"

#include <QFile>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace {
constexpr qint64 BlockSize = 64 * 1024;
constexpr int DataSendBufferSize = 64 * 1024;
constexpr qint64 MaxDiscardedData = 64 * 1024;
// How often the send queue is read while the device still has to acknowledge bytes.
constexpr int AcknowledgePollInterval = 50;
} // namespace

FtpUploadStream::FtpUploadStream(std::unique_ptr<QFile> file, const QByteArray &head, bool hashed,
                                 QObject *parent)
    : QObject(parent),
      m_file(std::move(file)),
      m_fileStamp(fileContentStamp(*m_file)),
      m_head(head),
      m_total(m_file->size())
{
    if (hashed)
        m_hash.emplace(QCryptographicHash::Sha256);
    m_pollTimer.setTimerType(Qt::PreciseTimer);
    m_pollTimer.setInterval(AcknowledgePollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, &FtpUploadStream::poll);
}

FtpUploadStream::~FtpUploadStream()
{
    stop(false);
}

bool FtpUploadStream::listen(const QHostAddress &local, const QHostAddress &peer, QString *why)
{
    m_peer = peer;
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
        m_state = State::Accepted;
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
        m_state = State::Connected;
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
    m_state = State::Sending;
    m_block.resize(BlockSize);
    fillData();
}

void FtpUploadStream::fail(NmFtpError::Code code, const QString &text)
{
    m_state = State::Failed;
    m_pollTimer.stop();
    emit failed(code, text);
}

// Whether the file may no longer hold what the upload opened: then the device must not get it as
// a whole. (Where the opener keeps writers out, this never finds a change.)
bool FtpUploadStream::fileChanged(QString *why) const
{
    if (m_fileStamp.isEmpty() || !m_file)
        return false;
    if (fileContentStamp(*m_file) == m_fileStamp)
        return false;
    *why = QStringLiteral("the file was changed while it was sent");
    return true;
}

// A failure ends here: the dialogue stops this stream from within failed(), so nothing may follow
// an emit of it.
void FtpUploadStream::fillData()
{
    bool fileDone = !m_file;
    while (!fileDone && m_data->bytesToWrite() < BlockSize) {
        const qint64 headSize = m_head.size();
        std::copy(m_head.cbegin(), m_head.cend(), m_block.begin());
        m_head.clear();
        const qint64 got = m_file->read(m_block.data() + headSize, BlockSize - headSize);
        if (got < 0) {
            fail(NmFtpError::LocalFile,
                 QStringLiteral("cannot read the file: ") + m_file->errorString());
            return;
        }
        QString why;
        if (fileChanged(&why)) {
            fail(NmFtpError::LocalFile, why);
            return;
        }
        const qint64 n = headSize + got;
        if (n == 0) {
            if (m_read != m_total) {
                fail(NmFtpError::LocalFile,
                     QStringLiteral("the file became shorter while it was sent"));
                return;
            }
            char extra;
            if (m_file->read(&extra, 1) != 0) {
                fail(NmFtpError::LocalFile,
                     QStringLiteral("the file became longer while it was sent"));
                return;
            }
            fileDone = true;
            break;
        }
        m_read += n;
        if (m_read > m_total) {
            fail(NmFtpError::LocalFile, QStringLiteral("the file became longer while it was sent"));
            return;
        }
        const qint64 taken = m_data->write(m_block.constData(), n);
        if (m_state != State::Sending)
            return;
        if (taken != n) {
            fail(NmFtpError::ConnectionLost,
                 QStringLiteral("cannot write to the data connection: ") + m_data->errorString());
            return;
        }
        if (m_hash)
            m_hash->addData(QByteArrayView(m_block.constData(), n));
        m_queued += n;
    }
    if (fileDone && m_data->bytesToWrite() == 0)
        finishSending();
}

void FtpUploadStream::finishSending()
{
    m_written = m_queued;
    if (m_written != m_total) {
        fail(NmFtpError::ConnectionLost,
             QStringLiteral("only %1 of %2 bytes were written").arg(m_written).arg(m_total));
        return;
    }
    // The last look before the device is told that the file is whole.
    QString why;
    if (fileChanged(&why)) {
        fail(NmFtpError::LocalFile, why);
        return;
    }
    // From here on an orderly end is the right one: every byte is with the operating system.
    ftpdatasocket::setAbortiveClose(handle(), false);
    if (!ftpdatasocket::shutdownSending(handle())) {
        fail(NmFtpError::ConnectionLost,
             QStringLiteral("cannot end the data connection: ") + qt_error_string());
        return;
    }
    m_file.reset();
    m_block = QByteArray();
    if (m_hash)
        m_sha256 = m_hash->result();
    m_state = State::Sent;
    emit sent();
    poll();
}

void FtpUploadStream::onBytesWritten()
{
    if (m_state != State::Sending)
        return;
    m_written = m_queued - m_data->bytesToWrite();
    poll();
    if (m_state == State::Sending)
        fillData();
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

// The server closed, half-closed or reset the data connection. Only after our end is that the
// expected end; what its TCP had acknowledged by then is read while the handle is still there.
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
    case State::Sent:
        break;
    case State::Listening:
    case State::Accepted:
    case State::Drained:
    case State::Ended:
    case State::Failed:
    case State::Stopped:
        return;
    }
    qint64 unacknowledged = -1;
    qint64 segmentSize = 0;
    const qintptr h = handle();
    if (h >= 0) {
        const ftpdatasocket::SendQueue queue =
                ftpdatasocket::sendQueue(h, m_written, true, BlockSize);
        if (queue.exact) {
            acknowledge(m_written - queue.unacknowledged);
            unacknowledged = queue.unacknowledged;
            segmentSize = queue.segmentSize;
        }
    }
    qCDebug(lcFtp) << "data connection ended by the server:" << m_data->errorString();
    m_state = State::Ended;
    m_pollTimer.stop();
    emit ended(unacknowledged, segmentSize);
}

void FtpUploadStream::poll()
{
    if (m_state != State::Sending && m_state != State::Sent)
        return;
    const bool shutDown = m_state == State::Sent;
    const qintptr h = handle();
    if (h < 0 || (m_written == 0 && !shutDown))
        return;
    const ftpdatasocket::SendQueue queue =
            ftpdatasocket::sendQueue(h, m_written, shutDown, BlockSize);
    if (acknowledge(m_written - queue.unacknowledged)) {
        emit progressed();
    } else if (!queue.exact && m_written > m_writtenAtPoll) {
        // Where the queue is only estimated, the stack taking more bytes once its buffer is full
        // is the sign that the device acknowledged earlier ones.
        emit progressed();
    }
    m_writtenAtPoll = m_written;
    if (!shutDown || (m_acknowledged != m_total && !queue.finished))
        return;
    // Where the queue is only estimated, our end with the system is taken for every byte
    // acknowledged, as nothing better can be known; the count then reaches the end with the
    // device's confirmation, not before, so that the bar never runs ahead of the device.
    if (queue.exact)
        acknowledge(m_total);
    qCDebug(lcFtp) << "the device acknowledged all" << m_total << "bytes";
    m_state = State::Drained;
    m_pollTimer.stop();
    emit progressed();
    emit drained();
}

// The one place where the count of acknowledged bytes changes; it only grows.
bool FtpUploadStream::acknowledge(qint64 bytes)
{
    if (bytes <= m_acknowledged)
        return false;
    m_acknowledged = bytes;
    emit acknowledged(bytes);
    return true;
}

void FtpUploadStream::stop(bool completed)
{
    m_state = State::Stopped;
    m_pollTimer.stop();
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
    m_file.reset();
    m_block = QByteArray();
}
