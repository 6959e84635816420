// One upload's data side. The server opens the data connection to the listener (active mode); the
// file is pumped into it once the server has accepted the upload, a block at a time as the socket
// takes it; after the last byte our end is shut down in order. Meanwhile the send queue is read
// (datasocket.h) to count what the server's TCP acknowledged. The upload is complete once the
// server's final positive reply came and every byte is acknowledged, in either order.
//
// Until the last byte is out, the data connection is set to close with a reset, so that a broken
// upload never looks like a whole file to the device.
#include "uploadstream.h"

#include "datasocket.h"
#include "ftplog.h"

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

FtpUploadStream::FtpUploadStream(std::unique_ptr<QFile> file, const QByteArray &head,
                                 QObject *parent)
    : QObject(parent), m_file(std::move(file)), m_head(head), m_total(m_file->size())
{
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
    m_accepted = true;
    maybeStartSending();
}

void FtpUploadStream::confirm()
{
    m_confirmed = true;
    poll();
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
        ftpdatasocket::setAbortiveClose(m_dataHandle, true);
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
        if (m_data->state() != QAbstractSocket::ConnectedState) {
            onEnded();
            return;
        }
        maybeStartSending();
    }
}

void FtpUploadStream::maybeStartSending()
{
    if (!m_accepted || !m_data || m_sending)
        return;
    m_sending = true;
    m_block.resize(BlockSize);
    fillData();
}

// A failure ends here: the dialogue stops this stream from within failed(), so nothing may follow
// an emit of it.
void FtpUploadStream::fillData()
{
    while (!m_fileDone && m_data->bytesToWrite() < BlockSize) {
        const qint64 headSize = m_head.size();
        std::copy(m_head.cbegin(), m_head.cend(), m_block.begin());
        m_head.clear();
        const qint64 got = m_file->read(m_block.data() + headSize, BlockSize - headSize);
        if (got < 0) {
            emit failed(NmFtpError::LocalFile,
                        QStringLiteral("cannot read the file: ") + m_file->errorString());
            return;
        }
        const qint64 n = headSize + got;
        if (n == 0) {
            if (m_read != m_total) {
                emit failed(NmFtpError::LocalFile,
                            QStringLiteral("the file became shorter while it was sent"));
                return;
            }
            char extra;
            if (m_file->read(&extra, 1) != 0) {
                emit failed(NmFtpError::LocalFile,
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
            emit failed(NmFtpError::LocalFile,
                        QStringLiteral("the file became longer while it was sent"));
            return;
        }
        const qint64 taken = m_data->write(m_block.constData(), n);
        if (!m_data)
            return;
        if (taken != n) {
            emit failed(NmFtpError::ConnectionLost,
                        QStringLiteral("cannot write to the data connection: ")
                                + m_data->errorString());
            return;
        }
        m_queued += n;
    }
    if (m_fileDone && m_data->bytesToWrite() == 0)
        finishSending();
}

void FtpUploadStream::finishSending()
{
    m_written = m_queued;
    if (m_written != m_total) {
        emit failed(NmFtpError::ConnectionLost,
                    QStringLiteral("only %1 of %2 bytes were written").arg(m_written).arg(m_total));
        return;
    }
    // From here on an orderly end is the right one: every byte is with the operating system.
    ftpdatasocket::setAbortiveClose(m_dataHandle, false);
    if (!ftpdatasocket::shutdownSending(m_dataHandle)) {
        emit failed(NmFtpError::ConnectionLost,
                    QStringLiteral("cannot end the data connection: ") + qt_error_string());
        return;
    }
    qCDebug(lcFtp) << "all" << m_written << "bytes written; data connection shut down";
    m_shutDown = true;
    emit sent();
    poll();
}

void FtpUploadStream::onBytesWritten()
{
    if (!m_sending || m_shutDown)
        return;
    m_written = m_queued - m_data->bytesToWrite();
    poll();
    if (m_data)
        fillData();
}

void FtpUploadStream::onReadyRead()
{
    m_discarded += m_data->skip(m_data->bytesAvailable());
    if (m_discarded > MaxDiscardedData)
        emit failed(NmFtpError::ProtocolViolation,
                    QStringLiteral("the server sent data on the data connection"));
}

// The server closed, half-closed or reset the data connection. Only after our last byte is that
// the expected end.
void FtpUploadStream::onEnded()
{
    if (!m_data)
        return;
    if (!m_shutDown) {
        qCDebug(lcFtp) << "data connection ended by the server after" << m_acknowledged
                       << "acknowledged bytes:" << m_data->errorString();
        emit failed(NmFtpError::ConnectionLost,
                    QStringLiteral("the server ended the data connection before the last byte"));
        return;
    }
    if (!m_dataEndSeen)
        qCDebug(lcFtp) << "data connection ended by the server";
    m_dataEndSeen = true;
    // Where the handle went with Qt's descriptor, the server's end after ours is the best sign.
    if (!ftpdatasocket::keepOutlivesQt() && m_data->socketDescriptor() < 0) {
        acknowledge(m_written);
        m_dataFinished = true;
    }
    poll();
}

void FtpUploadStream::poll()
{
    const qintptr handle = !m_data            ? -1
            : ftpdatasocket::keepOutlivesQt() ? m_dataHandle
                                              : m_data->socketDescriptor();
    if (handle >= 0 && (m_written > 0 || m_shutDown)) {
        const ftpdatasocket::SendQueue queue =
                ftpdatasocket::sendQueue(handle, m_written, m_shutDown, BlockSize);
        if (acknowledge(m_written - queue.unacknowledged)) {
            emit progressed();
        } else if (!queue.exact && m_written > m_writtenAtPoll) {
            // Where the queue is only estimated, the stack taking more bytes once its buffer is
            // full is the sign that the device acknowledged earlier ones.
            emit progressed();
        }
        m_writtenAtPoll = m_written;
        if (queue.finished && !m_dataFinished) {
            m_dataFinished = true;
            emit progressed();
            qCDebug(lcFtp) << "the device acknowledged all" << m_written << "bytes and the end";
        }
    }
    // Every byte acknowledged is enough: the acknowledgement of our end of the data connection may
    // never come from a device that resets it, or restarts, once it has confirmed the upload.
    if (!m_confirmed || !m_shutDown || (m_acknowledged != m_total && !m_dataFinished))
        return;
    // Only where the send queue is estimated: the end was acknowledged, so was every byte.
    acknowledge(m_total);
    qCDebug(lcFtp) << "upload complete:" << m_total << "bytes";
    emit completed();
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
