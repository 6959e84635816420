#pragma once

#include "nmftp.h"

#include <QByteArray>
#include <QObject>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryFile>

#include <memory>

namespace ftptest {

inline QByteArray content(qint64 size, quint32 seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xff);
    return bytes;
}

inline std::unique_ptr<QTemporaryFile> tempFile(const QByteArray &bytes)
{
    auto file = std::make_unique<QTemporaryFile>();
    if (file->open()) {
        file->write(bytes);
        file->close();
    }
    return file;
}

// Records the events of one TNMFTP and, like the wizard, starts the upload from inside the connect event.
class EventLog : public QObject
{
public:
    EventLog(TNMFTP *ftp, const QString &localPath, const QString &remoteName)
        : m_ftp(ftp)
    {
        connect(ftp, &TNMFTP::OnConnect, this, [this, localPath, remoteName] {
            events << QStringLiteral("connect");
            if (!localPath.isEmpty())
                m_ftp->Upload(localPath, remoteName);
        });
        connect(ftp, &TNMFTP::OnPacketSent, this, [this] {
            if (progress.isEmpty())
                totalAtFirstPacket = m_ftp->BytesTotal();
            progress << m_ftp->GetBytesSent();
        });
        connect(ftp, &TNMFTP::OnConnectionFailed, this, [this] { outcome(QStringLiteral("connection-failed")); });
        connect(ftp, &TNMFTP::OnSuccess, this, [this] { outcome(QStringLiteral("success")); });
        connect(ftp, &TNMFTP::OnFailure, this, [this] { outcome(QStringLiteral("failure")); });
        connect(ftp, &TNMFTP::OnError, this, [this](QObject *sender, int code, const QString &text) {
            errorSender = sender;
            errorCode = code;
            errorText = text;
            outcome(QStringLiteral("error"));
        });
        connect(ftp, &TNMFTP::OnStatus, this, [this] { events << QStringLiteral("status"); });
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

} // namespace ftptest
