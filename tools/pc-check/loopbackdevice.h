#pragma once

#include <QByteArray>
#include <QObject>
#include <QThread>

#include <functional>

class QTcpServer;
class QTcpSocket;
class QTimer;

// A stand-in for the device on 127.0.0.1, on a thread of its own as a device runs beside the PC:
// the FTP dialogue the wizard's client holds (login, TYPE, PORT or EPRT, STOR), and a data
// connection read slowly through a small receive window. It reads the whole file and confirms it,
// or it stops reading part-way, resets the data connection with the rest unread and confirms all
// the same, as a device that failed to take the file may.
class LoopbackDevice
{
public:
    struct Reading
    {
        qint64 chunk = 16 * 1024; // read at a time
        int intervalMs = 20; // between two reads
        int receiveBuffer = 64 * 1024; // the data socket's receive buffer (SO_RCVBUF)
        qint64 stopAfter = -1; // bytes read before it stops reading and resets; -1: read it all
        int holdMs = 1000; // how long it holds the unread rest before the reset
    };
    struct Seen
    {
        QByteArray received; // what it read
        qint64 takenByTcp = 0; // what its TCP had taken at the reset: read, or waiting to be read
        bool reset = false;
        bool confirmed = false; // it sent the final reply
        QByteArray commands; // the client's commands, one a line
    };

    explicit LoopbackDevice(const Reading &reading);
    ~LoopbackDevice();
    quint16 port() const { return m_port; }
    // Ends the device and tells what it saw.
    Seen finish();

private:
    class Server;
    void inThread(const std::function<void()> &work);

    QThread m_thread;
    QObject *m_context;
    Server *m_server = nullptr;
    quint16 m_port = 0;
    Seen m_seen;
};
