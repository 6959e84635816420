#pragma once

#include "nmftperror.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QFile;
class QTcpServer;
class QTcpSocket;

// The data side of one upload, made when it begins and dropped when it ends: the listener for the
// server's data connection, the pump from the file into that connection, and the count of bytes the
// server's TCP acknowledged. The control dialogue drives it by calls and hears from it by signals.
class FtpUploadStream : public QObject
{
    Q_OBJECT
public:
    // head: the first bytes of the file, already read from it, sent before the rest.
    FtpUploadStream(std::unique_ptr<QFile> file, const QByteArray &head, QObject *parent = nullptr);
    ~FtpUploadStream() override;

    qint64 total() const { return m_total; }

    // Awaits one data connection on local, from peer only.
    bool listen(const QHostAddress &local, const QHostAddress &peer, QString *why);
    quint16 port() const;
    // The server accepted the upload: the file goes out as soon as the data connection is there.
    void start();
    // The server's final positive reply came: completed() follows once every byte is acknowledged.
    void confirm();
    // Reads now how much the server has acknowledged.
    void poll();
    // Ends the data connection: in order after completed(), otherwise with a reset.
    void stop(bool completed);

signals:
    // Progress that restarts the time-out.
    void progressed();
    void acknowledged(qint64 bytes);
    // The device's data connection has arrived.
    void dataConnected();
    // The last byte is with the operating system and our end of the data connection is shut down.
    void sent();
    void completed();
    void failed(NmFtpError::Code code, const QString &text);

private:
    void onNewConnection();
    void maybeStartSending();
    void fillData();
    void finishSending();
    void onBytesWritten();
    void onReadyRead();
    void onEnded();
    bool acknowledge(qint64 bytes);

    std::unique_ptr<QFile> m_file;
    QByteArray m_head;
    QByteArray m_block;
    const qint64 m_total;
    qint64 m_read = 0; // from the file
    qint64 m_queued = 0; // handed to the data socket
    qint64 m_written = 0; // taken by the operating system
    qint64 m_acknowledged = 0; // acknowledged by the server
    qint64 m_writtenAtPoll = 0; // m_written at the last look at the send queue
    qint64 m_discarded = 0;
    bool m_accepted = false; // the server accepted the upload
    bool m_confirmed = false; // the server's final positive reply came
    bool m_sending = false;
    bool m_fileDone = false;
    bool m_shutDown = false; // our end of the data connection is shut down after the last byte
    bool m_dataFinished = false; // the server acknowledged every byte and the end
    bool m_dataEndSeen = false; // the server's end of the data connection arrived

    QHostAddress m_peer;
    QTcpServer *m_listener = nullptr;
    QTcpSocket *m_data = nullptr;
    // The data connection's handle that outlives Qt's own descriptor where the platform allows.
    qintptr m_dataHandle = -1;
    QTimer m_pollTimer;
};
