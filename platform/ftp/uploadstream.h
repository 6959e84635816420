#pragma once

#include "nmftperror.h"
#include "platform/files/filereader.h"

#include <QByteArray>
#include <QList>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpServer;
class QTcpSocket;

// The data side of one upload, made when it begins and dropped when it ends: the reader of the file
// (on a thread of its own), the listener for the server's data connection, the pump from the file
// into that connection, and the count of bytes the server's TCP acknowledged. The control dialogue
// drives it by calls and hears the facts of the file and of the data connection from it by
// signals; what is progress, and whether the upload succeeded, is the dialogue's to decide.
class FtpUploadStream : public QObject
{
    Q_OBJECT
public:
    // Its life, one state at a time (the table in uploadstream.cpp); public for moc only, so that
    // the log names the states.
    enum class State {
        Opening,
        Opened,
        Listening,
        Accepted,
        Connected,
        Sending,
        Ending,
        Sent,
        Drained,
        Estimated,
        Ended,
        Failed,
        Stopped
    };
    Q_ENUM(State)

    // headSize: the bytes read first and told by opened(), for the dialogue's check; they are sent
    // as read. hashed: whether the SHA-256 of the bytes sent is computed.
    FtpUploadStream(const QString &path, qint64 headSize, bool hashed, QObject *parent = nullptr);
    ~FtpUploadStream() override;

    // Opens the file: opened() or failed().
    void open();
    qint64 total() const { return m_total; }
    // Of the bytes sent, once the last one is with the data connection; empty before, or when not
    // hashed.
    QByteArray sha256() const { return m_sha256; }
    // Whether the upload waits for the file (it is opened, read or read again) rather than for the
    // server.
    bool waitsForFile() const;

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
    // The file is open: its size (total()) and first bytes.
    void opened(const QByteArray &head);
    // A block of the file was read, the first time or the second, while the file goes out.
    void blockRead();
    // The server's TCP acknowledged more bytes while the data connection is open: their count so
    // far, read from the system or, where it does not tell, estimated from the send buffer's size.
    void acknowledged(qint64 bytes);
    // The system took more bytes from the data connection since the last look at its send queue;
    // exact: whether that look read what the server's TCP acknowledged, or estimated it.
    void taken(bool exact);
    // The device's data connection has arrived.
    void dataConnected();
    // The last byte of the file is with the data connection; our end follows at once.
    void sent();
    // Our end of the data connection is shut down, told at the first look at the send queue after
    // it. exact: the count goes on until drained() or the server's end; estimated: nothing more is
    // counted, as an estimate cannot change from here on (told so also where a later look finds
    // the count no longer exact).
    void shutDown(bool exact);
    // The server's TCP acknowledged every byte (told only where the count is exact).
    void drained();
    // The server ended the data connection after our last byte, in order or by a reset, while the
    // count went on. acknowledged: the count, read once more at the end (no acknowledged() tells
    // that); unacknowledged: the bytes its TCP had not acknowledged by then, or -1 where the system cannot
    // tell; segmentSize: the largest segment this connection sends, 0 where unknown.
    void ended(qint64 acknowledged, qint64 unacknowledged, qint64 segmentSize);
    void failed(NmFtpError::Code code, const QString &text);

private:
    // The one writer of m_state.
    void enterState(State state);

    void onOpened(qint64 size, const QByteArray &head);
    void onBlock(const QByteArray &bytes, bool last);
    void onVerified(const QByteArray &sha256);
    bool hasSendable() const;
    void onNewConnection();
    void maybeStartSending();
    void readAhead();
    void fillData();
    void finishSending();
    void onBytesWritten();
    void onReadyRead();
    void onEnded();
    void endedAfterOurs();
    void countAfterOurEnd(bool first);
    bool look(bool shutDown);
    bool countAcknowledged(qint64 bytes);
    void fail(NmFtpError::Code code, const QString &text);
    qintptr handle() const;

    State m_state = State::Opening;
    FileReader *m_reader;
    // Blocks read and not yet handed to the data connection, in order; the last one waits there
    // until the file has been read again and found unchanged.
    QList<QByteArray> m_ready;
    qint64 m_requestedTo = 0; // the end of what was asked of the reader
    int m_readsOutstanding = 0;
    bool m_lastRead = false;
    bool m_verified = false;
    QByteArray m_sha256;
    qint64 m_total = 0;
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
