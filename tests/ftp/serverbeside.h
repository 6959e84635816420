#pragma once

#include "faultftpserver.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <functional>

namespace ftptest {

// A fault server on a thread of its own, beside the client as a device runs: for the races between
// the device's confirmation and the end of its session, and for a device that sends faster than the
// client reads.
class ServerBeside
{
public:
    // expectedLength: what a device of FaultFtpServer::ResetAtLength knows of the image.
    explicit ServerBeside(FaultFtpServer::Fault fault, qint64 expectedLength = 0)
        : m_context(new QObject)
    {
        m_context->moveToThread(&m_thread);
        m_thread.start();
        inThread([&] {
            m_server = new FaultFtpServer(fault);
            m_server->setExpectedLength(expectedLength);
            m_port = m_server->port();
        });
    }
    ~ServerBeside() { finish(); }
    quint16 port() const { return m_port; }

    struct Seen
    {
        QByteArray received;
        quint16 announcedDataPort = 0;
        qint64 dataResetAt = 0;
    };
    // Ends the server and tells what it saw.
    Seen finish()
    {
        if (m_thread.isRunning()) {
            inThread([&] {
                m_seen = { m_server->received(), m_server->announcedDataPort(),
                           m_server->dataResetAt() };
                delete m_server;
                m_context->deleteLater();
            });
            m_thread.quit();
            m_thread.wait();
        }
        return m_seen;
    }

private:
    void inThread(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(m_context, work, Qt::BlockingQueuedConnection);
    }

    QThread m_thread;
    QObject *m_context;
    FaultFtpServer *m_server = nullptr;
    quint16 m_port = 0;
    Seen m_seen;
};

} // namespace ftptest
