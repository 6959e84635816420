#pragma once

#include "platform/ftp/nmftp.h"

#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpSocket>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace ftptest {

inline QByteArray content(qint64 size, quint32 seed = 1)
{
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

// A file of the given bytes in a folder of its own, closed. A QTemporaryFile keeps its handle, with
// write access, until it is destroyed, and the upload refuses a file that is open for writing where
// the system tells (Windows).
class TempFile
{
public:
    explicit TempFile(const QByteArray &bytes) : m_path(m_dir.filePath(QStringLiteral("upload.fw")))
    {
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }
    QString fileName() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

inline std::unique_ptr<TempFile> tempFile(const QByteArray &bytes)
{
    return std::make_unique<TempFile>(bytes);
}

// Records the events of one TNMFTP and, like the wizard, starts the upload from inside the connect
// event.
class EventLog : public QObject
{
public:
    EventLog(TNMFTP *ftp, const QString &localPath, const QString &remoteName)
        : uploadPath(localPath), uploadName(remoteName), m_ftp(ftp)
    {
        connect(ftp, &TNMFTP::OnConnect, this, [this] {
            events << QStringLiteral("connect");
            if (!uploadPath.isEmpty())
                m_ftp->Upload(uploadPath, uploadName);
        });
        connect(ftp, &TNMFTP::OnPacketSent, this, [this] {
            if (progress.isEmpty())
                totalAtFirstPacket = m_ftp->BytesTotal();
            progress << m_ftp->GetBytesSent();
        });
        connect(ftp, &TNMFTP::OnConnectionFailed, this,
                [this] { outcome(QStringLiteral("connection-failed")); });
        connect(ftp, &TNMFTP::OnSuccess, this, [this] { outcome(QStringLiteral("success")); });
        connect(ftp, &TNMFTP::OnFailure, this, [this] { outcome(QStringLiteral("failure")); });
        connect(ftp, &TNMFTP::OnError, this,
                [this](QObject *sender, int code, const QString &text) {
                    errorSender = sender;
                    errorCode = code;
                    errorText = text;
                    outcome(QStringLiteral("error"));
                });
        connect(ftp, &TNMFTP::OnStatus, this, [this] { events << QStringLiteral("status"); });
    }

    // Runs the event loop until an outcome arrives or the bound passes.
    bool waitForOutcome(int bound)
    {
        if (outcomes.isEmpty()) {
            QEventLoop loop;
            QTimer::singleShot(bound, &loop, &QEventLoop::quit);
            for (auto signal :
                 { &TNMFTP::OnConnectionFailed, &TNMFTP::OnSuccess, &TNMFTP::OnFailure })
                connect(m_ftp, signal, &loop, &QEventLoop::quit);
            connect(m_ftp, &TNMFTP::OnError, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return !outcomes.isEmpty();
    }

    bool progressRisesTo(qint64 total) const
    {
        for (qsizetype i = 1; i < progress.size(); ++i) {
            if (progress[i] < progress[i - 1])
                return false;
        }
        return !progress.isEmpty() && progress.last() == total;
    }
    void clear()
    {
        events.clear();
        outcomes.clear();
        progress.clear();
        totalAtFirstPacket = -1;
        errorCode = 0;
    }

    // What the connect event uploads; nothing when empty.
    QString uploadPath;
    QString uploadName;
    QStringList events;
    QStringList outcomes;
    QList<qint64> progress;
    qint64 totalAtFirstPacket = -1;
    QObject *errorSender = nullptr;
    int errorCode = 0;
    QString errorText;

private:
    void outcome(const QString &name)
    {
        events << name;
        outcomes << name;
    }
    TNMFTP *m_ftp;
};

// A port on 127.0.0.1 where nothing listens and that nobody else can take while this lives: a TCP
// socket bound to it and never listening. A connection to it is refused. A port found free and let go
// again could be taken by a test beside this one before it is used.
class ClosedPort
{
public:
    ClosedPort() { m_socket.bind(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_socket.localPort(); }

private:
    QTcpSocket m_socket;
};

} // namespace ftptest
