#pragma once

#include "failurecause.h"
#include "ftpreplyparser.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QTcpSocket;

// One control connection to the server, made when the client connects and dropped after its end:
// the socket, the commands written to it, the replies read from it, and what was seen of it and of
// the last command (FtpConnectionFacts). It reports replies and its end by signals; what they mean
// is the dialogue's to decide. After close() no signal follows, also where it is in the middle of
// emitting one; the owner then drops it with deleteLater().
class FtpControlConnection : public QObject
{
    Q_OBJECT
public:
    FtpControlConnection(const QString &host, quint16 port, QObject *parent = nullptr);
    ~FtpControlConnection() override;

    // Connects: connected(), or lost() where the connection fails.
    void open();
    // Writes one command; the facts of the last command start anew.
    void send(const QByteArray &command);
    // Ends the connection at once; no signal follows. sayQuit: once connected, QUIT goes out first,
    // without waiting for its reply.
    void close(bool sayQuit);

    // This end and the server's, IPv4 addresses as such; null before connected().
    QHostAddress localAddress() const;
    QHostAddress peerAddress() const;
    const FtpConnectionFacts &facts() const { return m_facts; }

signals:
    void connected();
    // One complete reply. first: the first 1xx, or the first 2xx to 5xx, to the last command; a
    // repeated reply, or one after the answer, is not.
    void replied(const FtpReply &reply, bool first);
    // The server's replies broke the protocol; nothing more is read.
    void broken(const QString &why);
    // The connection failed, or the server ended or reset it; the replies before its end came first.
    void lost(const QString &why);

private:
    enum class State { Idle, Connecting, Connected, Ended, Closed };

    void readReplies();
    void onEnded(const QString &why);
    bool reading() const { return m_state == State::Connected || m_state == State::Connecting; }

    State m_state = State::Idle;
    QTcpSocket *m_socket;
    FtpReplyParser m_parser;
    FtpConnectionFacts m_facts;
    bool m_completionSeen = false; // a reply of 2xx to 5xx to the last command came already
};
