#pragma once

#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

enum class FtpServerKind { Vsftpd, Proftpd, PureFtpd, Pyftpdlib, InetutilsFtpd };

QList<FtpServerKind> allFtpServerKinds();
QString serverName(FtpServerKind kind);

// A real FTP server from Debian's packages, run by the test on its own temporary folder with anonymous
// upload and active-mode data connections. Every upload lands in the anonymous start directory.
// pure-ftpd never lets an anonymous user overwrite a file: upload each name only once per server.
class RealFtpServer
{
public:
    explicit RealFtpServer(FtpServerKind kind,
                           const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    ~RealFtpServer();

    RealFtpServer(const RealFtpServer &) = delete;
    RealFtpServer &operator=(const RealFtpServer &) = delete;

    bool start(QString *error);
    quint16 port() const;
    QString remoteName(const QString &fileName) const;
    QString storedPath(const QString &fileName) const;

private:
    bool startOnce(QString *error);
    bool writeConfiguration(QString *error);
    QStringList commandLine() const;
    bool waitUntilAccepting(QString *error);
    QString logTail() const;
    void stop();

    FtpServerKind m_kind;
    QHostAddress m_address;
    quint16 m_requestedPort;
    quint16 m_port = 0;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
};

} // namespace testsupport
