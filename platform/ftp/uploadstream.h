#pragma once

#include "nmftperror.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class QFile;
class QTcpServer;
class QTcpSocket;

// The data side of one upload, made when it begins and dropped when it ends: the listener for the
// server's data connection, the pump from the file into that connection, and the count of bytes the
// server's TCP acknowledged. The control dialogue drives it by calls and hears the facts of the data
// connection from it by signals; whether the upload succeeded is the dialogue's to decide.
class FtpUploadStream : public QObject
{
    Q_OBJECT
public:
    // head: the first bytes of the file, already read from it, sent before the rest.
    // hashed: whether the SHA-256 of the bytes sent is computed as they are sent.
    FtpUploadStream(std::unique_ptr<QFile> file, const QByteArray &head, bool hashed,
                    QObject *parent = nullptr);
    ~FtpUploadStream() override;

    qint64 total() const { return m_total; }
    // Of the bytes sent, once all are sent; empty before, or when not hashed.
    QByteArray sha256() const { return m_sha256; }

    // Awaits one data connection on local, from peer only.
    bool listen(const QHostAddress &local, const QHostAddress &peer, QString *why);
    quint16 port() const;
    // The server accepted the upload: the file goes out as soon as the data connection is there.
    void start();
    // Reads now how much the server has acknowledged.
    void poll();
    // Ends the data connection (in order, or with a reset unless completed); no signal follows.
    void stop(bool completed);

signals:
    // Progress that restarts the time-out.
    void progressed();
    void acknowledged(qint64 bytes);
    // The device's data connection has arrived.
    void dataConnected();
    // The last byte is with the operating system and our end of the data connection is shut down.
    void sent();
    // The server's TCP acknowledged every byte.
    void drained();
    // The server ended the data connection after our end, in order or by a reset. unacknowledged:
    // the bytes its TCP had not acknowledged by then, or -1 where the system cannot tell;
    // segmentSize: the largest segment this connection sends, 0 where unknown.
    void ended(qint64 unacknowledged, qint64 segmentSize);
    void failed(NmFtpError::Code code, const QString &text);

private:
    enum class State {
        Listening,
        Accepted,
        Connected,
        Sending,
        Sent,
        Drained,
        Ended,
        Failed,
        Stopped
    };

    void onNewConnection();
    void maybeStartSending();
    void fillData();
    void finishSending();
    void onBytesWritten();
    void onReadyRead();
    void onEnded();
    bool acknowledge(qint64 bytes);
    bool fileChanged(QString *why) const;
    void fail(NmFtpError::Code code, const QString &text);
    qintptr handle() const;

    State m_state = State::Listening;
    std::unique_ptr<QFile> m_file;
    QByteArray m_fileStamp; // what the file's content was known by when the upload opened it
    QByteArray m_head;
    QByteArray m_block;
    std::optional<QCryptographicHash> m_hash;
    QByteArray m_sha256;
    const qint64 m_total;
    qint64 m_read = 0; // from the file
    qint64 m_queued = 0; // handed to the data socket
    qint64 m_written = 0; // taken by the operating system
    qint64 m_acknowledged = 0; // acknowledged by the server
    qint64 m_writtenAtPoll = 0; // m_written at the last look at the send queue
    qint64 m_discarded = 0;

    QHostAddress m_peer;
    QTcpServer *m_listener = nullptr;
    QTcpSocket *m_data = nullptr;
    // The data connection's handle that outlives Qt's own descriptor; -1 where none could be made.
    qintptr m_dataHandle = -1;
    QTimer m_pollTimer;
};
