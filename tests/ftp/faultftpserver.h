#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A scripted FTP server on 127.0.0.1 for the faults real servers do not produce on demand.
// It speaks just enough to take one anonymous active-mode upload and misbehaves at one point.
class FaultFtpServer : public QObject
{
    Q_OBJECT
public:
    enum Fault {
        NoFault,
        SilentAfterAccept,
        GreetingByteByByte,
        Greeting421,
        Greeting120First,
        User530,
        User332,
        Pass530,
        IllegalPort,
        NoDataConnection,
        Preliminary426,
        DataConnectionLate,
        DataBeforeStor,
        DataBeforePortReply,
        StrangerFirst,
        ResetMidTransfer,
        StallMidTransfer,
        SilentAfterDataClose,
        Reply250,
        CompleteBeforeLastByte,
        ControlDropMidTransfer,
        HugeReplyLine,
        NulInReply,
        CloseIdleAfterSuccess,
        DataFlood,
        DataClosedBeforePortReply,
        DataHalfClosedBeforePortReply,
        HalfCloseAfter150,
        PreliminaryRepeatedAfterData,
        GreetingTrickled,
        ControlClosedAfter226,
        ControlResetAfter226,
        DataResetAfterEnd,
        DataResetAfter226,
        DataResetHalfRead,
        RepliesAfter226WhileStalled,
        PreliminaryFlood,
        ForgedReplyLines, // escapes and lines that look like the client's log, then 550 to STOR
        NumberedPreliminaryFlood, // 1xx replies, each with a text of its own
        // A device that knows the image's length (setExpectedLength): once it has read that many
        // bytes it confirms and resets the data connection at once, whether the client's end has
        // come or not.
        ResetAtLength,
        NulInUserReply,
    };
    Q_ENUM(Fault)

    static constexpr qint64 MidTransfer = 256 * 1024;

    explicit FaultFtpServer(Fault fault, QObject *parent = nullptr);
    ~FaultFtpServer() override;
    quint16 port() const { return m_server.serverPort(); }

    QByteArray received() const { return m_received; }
    QList<QByteArray> commands() const { return m_commands; }
    quint16 announcedDataPort() const { return m_dataPort; }
    qint64 strangerBytes() const { return m_strangerBytes; }
    bool strangerClosed() const { return m_strangerClosed; }
    bool dataClosedByClient() const { return m_dataClosed; }
    // Stops reading the data connection after the given count (0: never).
    void setStallAfter(qint64 bytes) { m_stallAfter = bytes; }
    // A device with a small socket receive buffer that reads the given bytes per second.
    void setSlowReader(int receiveBuffer, int bytesPerSecond);
    // For faults after which the client must end the data connection: whether the server's side
    // saw a reset (rather than an orderly end). The server keeps its side open to tell.
    bool watchesDataEnd() const;
    bool dataResetByClient() const;
    // Also for an upload without a fault, where the client ends it for a local reason.
    void setWatchDataEnd() { m_watchDataEnd = true; }
    void setExpectedLength(qint64 bytes) { m_expectedLength = bytes; }
    // When the server reset the data connection, on QDateTime::currentMSecsSinceEpoch(); 0: never.
    qint64 dataResetAt() const { return m_dataResetAt; }

private:
    void onNewConnection();
    void onControlReadyRead();
    void handleCommand(const QByteArray &line);
    void reply(const QByteArray &text);
    void connectData();
    void connectStranger();
    void onDataReadyRead();
    void onDataClosed();

    Fault m_fault;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_control;
    QPointer<QTcpSocket> m_data;
    QPointer<QTcpSocket> m_stranger;
    QByteArray m_lineBuffer;
    QList<QByteArray> m_commands;
    QByteArray m_received;
    quint16 m_dataPort = 0;
    qint64 m_strangerBytes = 0;
    qint64 m_stallAfter = 0;
    bool m_strangerClosed = false;
    bool m_dataClosed = false;
    bool m_midTransferDone = false;
    bool m_watchDataEnd = false;
    qint64 m_dataResetAt = 0;
    qint64 m_expectedLength = 0;
    int m_receiveBuffer = 0;
    int m_readPerSecond = 0;
    int m_watchFd = -1; // Linux: a duplicate of the data socket, kept to read its state or hold it
    quint16 m_dataLocalPort = 0; // Windows: the data connection's port on our side
};
