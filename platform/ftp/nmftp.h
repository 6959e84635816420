#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

struct FtpFailureFacts;

// FTP client component of the wizard: anonymous upload of one file in active mode.
// Event-driven on the thread that owns it; Connect() and Upload() return at once and every outcome
// arrives as one of the signals below.
class TNMFTP : public QObject
{
    Q_OBJECT
public:
    explicit TNMFTP(QObject *parent = nullptr);
    ~TNMFTP() override;

    QString Host() const;
    void setHost(const QString &host);
    quint16 Port() const; // 21 unless set
    void setPort(quint16 port);
    int TimeOut() const; // milliseconds without progress that end an operation
    void setTimeOut(int milliseconds);
    bool Passive() const; // false: data connections in active mode (PORT/EPRT)
    void setPassive(bool passive);
    int ReportLevel() const; // 0: a normal transfer raises no OnStatus
    void setReportLevel(int level);
    // The bytes every uploaded file must begin with (none unless set). They are checked on the
    // bytes that are sent, so a file changed after an earlier check is never sent.
    QByteArray RequiredPrefix() const;
    void setRequiredPrefix(const QByteArray &prefix);

    bool Connected() const; // true while a logged-in control connection is open
    // Size of the current upload, set before its first OnPacketSent.
    qint64 BytesTotal() const;
    // What was observed of the last failure, in one line for support; empty where none was.
    QString FailureCause() const;
    // The facts that line is made from, for a caller that adds its own (failurecause.h).
    FtpFailureFacts FailureFacts() const;
    qint64 GetBytesSent() const; // bytes of the current upload the server has acknowledged
    // The address announced to the server for data connections (PORT/EPRT): this end of the
    // control connection. Null while not connected.
    QHostAddress LocalDataAddress() const;

    void Connect();
    void Upload(const QString &localPath, const QString &remoteName);
    void RequestCloseSocket();

signals:
    void OnConnect();
    void OnConnectionFailed();
    void OnPacketSent();
    void OnSuccess();
    void OnFailure();
    // errorCode is one of NmFtpError::Code (nmftperror.h).
    void OnError(QObject *sender, int errorCode, const QString &errorText);
    void OnStatus(QObject *sender, const QString &status);

private:
    class Private;
    std::unique_ptr<Private> d;
};
