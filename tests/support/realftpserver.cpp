/*
 * Runs a real FTP server as a child process, serving the folder "anon" inside a temporary folder
 * to anonymous users. start() clears any earlier run, then lets startOnce() choose a port, write
 * the configuration, launch the server under a shell watchdog and wait for its greeting. The
 * command line names files that writeConfiguration() creates, so that step has to come first.
 * stop() kills the whole process group and then removes the folder; it also cleans up after a
 * failed attempt and in the destructor.
 */
#include "realftpserver.h"

#include "processes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace testsupport {

namespace {

// Applies separately to launching the shell and to waiting for the greeting, so one attempt can
// use it twice.
constexpr int startTimeoutMs = 10000;
constexpr int stopTimeoutMs = 5000;
constexpr int portAttempts = 3;

// The environment variable takes precedence over the path compiled in; an empty variable counts as
// unset.
QString serversDir()
{
    const QString fromEnvironment = qEnvironmentVariable("KALVORA_FTP_SERVERS_DIR");
    return fromEnvironment.isEmpty() ? QStringLiteral(KALVORA_FTP_SERVERS_DIR) : fromEnvironment;
}

// pyftpdlib serving one folder to anonymous users with write permission.
constexpr char pyftpdlibScript[] = R"(import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

address, port, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
logging.basicConfig(level=logging.INFO)
authorizer = DummyAuthorizer()
authorizer.add_anonymous(root, perm="elradfmw")
FTPHandler.authorizer = authorizer
FTPServer((address, port), FTPHandler).serve_forever()
)";

// inetutils-ftpd serves one connection on its standard input; this is the inetd in front of it.
constexpr char inetdScript[] = R"(import os, signal, socket, sys

address, port, server = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(16)
while True:
    connection, _ = listener.accept()
    if os.fork() == 0:
        listener.close()
        os.dup2(connection.fileno(), 0)
        os.dup2(connection.fileno(), 1)
        connection.close()
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        os.execv(server[0], server)
    connection.close()
)";

// pure-ftpd and inetutils-ftpd chroot anonymous sessions into the home of the user "ftp" and write
// utmp/wtmp and run-time files at fixed places. A private mount namespace gives each server our folder as
// that home and keeps those writes inside the temporary folder.
constexpr char privateMountsScript[] = R"(set -e
anon=$1 logs=$2 home=$3
shift 3
mount --bind "$anon" "$home"
mount -t tmpfs -o size=4m,mode=0755 kalvora-test-run /run
mount --bind "$logs" /var/log
if [ -S /dev/log ]; then mount --bind /dev/null /dev/log; fi
exec "$@"
)";

// Servers that switch their user id lose the parent-death signal, so a shell that keeps it leads the group.
constexpr char watchdogScript[] = R"(trap 'kill -KILL 0' TERM
"$@" &
wait $!
)";

// A short write counts as a failure too. error must not be null here; start() sees to that for its
// helpers.
bool writeFile(const QString &path, const QByteArray &contents, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(contents) != contents.size()) {
        *error = u"cannot write %1: %2"_s.arg(path, file.errorString());
        return false;
    }
    return true;
}

// Listening on port 0 lets the system choose a port. The probe closes on return, so the number is
// not reserved for the server, which is why start() retries. 0 means that listening failed.
quint16 freePort(const QHostAddress &address)
{
    QTcpServer probe;
    return probe.listen(address, 0) ? probe.serverPort() : 0;
}

// getpwnam() returns storage that later calls may overwrite, so the home is copied into a QString
// at once. The result is empty when there is no such user, which writeConfiguration() reports as
// an error.
QString ftpUserHome()
{
    const passwd *entry = ::getpwnam("ftp");
    return entry ? QString::fromLocal8Bit(entry->pw_dir) : QString();
}

} // namespace

QList<FtpServerKind> allFtpServerKinds()
{
    return { FtpServerKind::Vsftpd, FtpServerKind::Proftpd, FtpServerKind::PureFtpd,
             FtpServerKind::Pyftpdlib, FtpServerKind::InetutilsFtpd };
}

QString serverName(FtpServerKind kind)
{
    switch (kind) {
    case FtpServerKind::Vsftpd:
        return u"vsftpd"_s;
    case FtpServerKind::Proftpd:
        return u"proftpd"_s;
    case FtpServerKind::PureFtpd:
        return u"pure-ftpd"_s;
    case FtpServerKind::Pyftpdlib:
        return u"pyftpdlib"_s;
    case FtpServerKind::InetutilsFtpd:
        return u"inetutils-ftpd"_s;
    }
    return {};
}

// Nothing is launched here. Port 0 asks for a free port, chosen anew in each attempt; any other
// number is used as it is.
RealFtpServer::RealFtpServer(FtpServerKind kind, const QHostAddress &address, quint16 port)
    : m_kind(kind), m_address(address), m_requestedPort(port)
{
}

RealFtpServer::~RealFtpServer()
{
    stop();
}

// startOnce() sets the port before the launch and stop() leaves it unchanged, so a nonzero value
// does not mean that a server is running.
quint16 RealFtpServer::port() const
{
    return m_port;
}

// The name needs no prefix because a session starts in the served folder, the same one in which
// storedPath() looks.
QString RealFtpServer::remoteName(const QString &fileName) const
{
    return fileName;
}

// Empty while there is no temporary folder, that is before start() and after stop(). Whether the
// file exists is not checked.
QString RealFtpServer::storedPath(const QString &fileName) const
{
    return m_dir ? m_dir->filePath(u"anon/"_s + fileName) : QString();
}

bool RealFtpServer::start(QString *error)
{
    QString ignored;
    // The helpers write to *error unconditionally, so a caller who passes null gets a local string
    // instead.
    if (!error)
        error = &ignored;
    stop();

    // A port picked in advance may be taken by someone else before the server binds it: pick again.
    for (int attempt = 1;; ++attempt) {
        if (startOnce(error))
            return true;
        // Removes what the failed attempt left behind. The message survives, since the end of the
        // log was copied into it before the folder goes.
        stop();
        // A requested port gets one attempt, as another try could not choose a different one.
        // Otherwise any failure, not just a taken port, is tried up to three times.
        if (m_requestedPort != 0 || attempt == portAttempts)
            return false;
    }
}

// One attempt. On failure it returns with the folder and perhaps a process still in place, and
// leaves the cleaning up to start().
bool RealFtpServer::startOnce(QString *error)
{
    m_port = m_requestedPort ? m_requestedPort : freePort(m_address);
    if (m_port == 0) {
        *error = u"no free port on %1"_s.arg(m_address.toString());
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + u"/kalvora-ftp-"_s
                                            + serverName(m_kind) + u"-XXXXXX"_s);
    if (!m_dir->isValid()) {
        *error = u"cannot create a temporary folder: "_s + m_dir->errorString();
        return false;
    }
    // Some servers look at the anonymous root as their unprivileged user before they chroot into it.
    QFile::setPermissions(m_dir->path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                  | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    if (!writeConfiguration(error))
        return false;

    // The first entry is the program whose presence is checked. For servers started through a
    // wrapper, commandLine() returns the bare server path when the server is missing, so that the
    // message names it and not the wrapper.
    const QStringList command = commandLine();
    if (!QFileInfo(command.first()).isExecutable()) {
        *error = u"%1 is missing (%2 not found); run tools/ftp-servers %3"_s.arg(
                serverName(m_kind), command.first(), serversDir());
        return false;
    }

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(u"/bin/sh"_s);
    // After -c and the script, sh takes the next argument as $0, here "watchdog". The server
    // command follows from $1 on and is what the script runs as "$@".
    m_process->setArguments(
            QStringList{ u"-c"_s, QString::fromLatin1(watchdogScript), u"watchdog"_s } + command);
    m_process->setWorkingDirectory(m_dir->path());
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Output goes to a file rather than a pipe, so the server cannot block on a full pipe that
    // nobody reads, and logTail() can quote it in error messages.
    m_process->setStandardOutputFile(m_dir->filePath(u"server.log"_s));
    // Own process group, so that stop() reaches the server's session processes too; the watchdog takes
    // the group down when the test process dies, even when the test crashes.
    m_process->setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    m_process->start();
    if (!m_process->waitForStarted(startTimeoutMs)) {
        *error = u"cannot start %1: %2"_s.arg(command.first(), m_process->errorString());
        return false;
    }
    // So far only the shell is known to have started; the server below it may still be reading its
    // configuration or failing to bind.
    return waitUntilAccepting(error);
}

// Creates the folders anon, log and empty, then the files that commandLine() refers to for this
// kind. It needs m_dir and m_port to be set, as both go into the configuration.
bool RealFtpServer::writeConfiguration(QString *error)
{
    const QString root = m_dir->path();
    const QString anon = m_dir->filePath(u"anon"_s);
    if (!QDir().mkpath(anon) || !QDir().mkpath(m_dir->filePath(u"log"_s))
        || !QDir().mkpath(m_dir->filePath(u"empty"_s))) {
        *error = u"cannot create the folders in "_s + root;
        return false;
    }
    // Servers that run the anonymous session as an unprivileged user must be able to write there.
    QFile::setPermissions(anon,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                  | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                  | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                  | QFileDevice::WriteOther | QFileDevice::ExeOther);
    const QString address = m_address.toString();
    const QString port = QString::number(m_port);

    switch (m_kind) {
    case FtpServerKind::Vsftpd:
        // run_as_launching_user needs neither the "ftp" user nor a chroot, and works as root and as anyone.
        return writeFile(m_dir->filePath(u"vsftpd.conf"_s),
                         uR"(listen=YES
listen_address=%1
listen_port=%2
background=NO
run_as_launching_user=YES
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=%3
secure_chroot_dir=%4
xferlog_enable=NO
syslog_enable=NO
vsftpd_log_file=%5
)"_s.arg(address, port, anon, m_dir->filePath(u"empty"_s), m_dir->filePath(u"log/vsftpd.log"_s))
                                 .toLocal8Bit(),
                         error);
    case FtpServerKind::Proftpd:
        // All six values are filled in by one arg() call, so a percent sign in a path is not taken
        // for another placeholder. %5 occurs several times and keeps the scoreboard, PID file,
        // system log and control socket inside the temporary folder.
        return writeFile(m_dir->filePath(u"proftpd.conf"_s),
                         uR"(ServerType standalone
ServerName "kalvora test"
DefaultAddress %1
SocketBindTight on
Port %2
UseIPv6 %3
User nobody
Group nogroup
ModulePath %4
ScoreboardFile %5/scoreboard
PidFile %5/proftpd.pid
SystemLog %5/log/system.log
TransferLog none
WtmpLog off
DelayTable none
<IfModule mod_ctrls.c>
  ControlsEngine off
  ControlsSocket %5/proftpd.sock
</IfModule>
UseReverseDNS off
UseFtpUsers off
RequireValidShell off
<Anonymous %6>
  User nobody
  Group nogroup
  UserAlias anonymous nobody
  AllowOverwrite on
  <Limit WRITE>
    AllowAll
  </Limit>
</Anonymous>
)"_s.arg(address, port, m_address.protocol() == QAbstractSocket::IPv6Protocol ? u"on"_s : u"off"_s,
         serversDir() + u"/usr/lib/proftpd"_s, root, anon)
                                 .toLocal8Bit(),
                         error);
    case FtpServerKind::Pyftpdlib:
        // The script is written unchanged; address, port and folder reach it as command line
        // arguments.
        return writeFile(m_dir->filePath(u"server.py"_s), QByteArray(pyftpdlibScript), error);
    case FtpServerKind::InetutilsFtpd:
        if (!writeFile(m_dir->filePath(u"inetd.py"_s), QByteArray(inetdScript), error))
            return false;
        // This server needs the private mounts as well as the inetd script, so it shares the steps
        // of pure-ftpd.
        [[fallthrough]];
    case FtpServerKind::PureFtpd:
        // The home is the place over which the script mounts the served folder; without the user
        // there would be no mount target.
        if (ftpUserHome().isEmpty()) {
            *error = u"%1 needs the system user ftp; run tools/ftp-servers %2"_s.arg(
                    serverName(m_kind), serversDir());
            return false;
        }
        return writeFile(m_dir->filePath(u"private-mounts.sh"_s), QByteArray(privateMountsScript),
                         error);
    }
    return true;
}

// Puts together the program and its arguments without starting anything. startOnce() calls first()
// on the result, so every kind must return at least a program path.
QStringList RealFtpServer::commandLine() const
{
    const QString root = m_dir->path();
    const QString anon = m_dir->filePath(u"anon"_s);
    const QString address = m_address.toString();
    const QString port = QString::number(m_port);
    // The script takes the last three entries as $1 to $3 (served folder, log folder, home),
    // shifts them away and executes whatever follows, so the server command must be appended
    // directly behind them. Private propagation keeps the mounts from spreading to the rest of the
    // system.
    const QStringList privateMounts = { u"/usr/bin/unshare"_s,
                                        u"--mount"_s,
                                        u"--propagation"_s,
                                        u"private"_s,
                                        u"--"_s,
                                        u"/bin/sh"_s,
                                        m_dir->filePath(u"private-mounts.sh"_s),
                                        anon,
                                        m_dir->filePath(u"log"_s),
                                        ftpUserHome() };

    switch (m_kind) {
    case FtpServerKind::Vsftpd:
        return { serversDir() + u"/usr/sbin/vsftpd"_s, m_dir->filePath(u"vsftpd.conf"_s) };
    case FtpServerKind::Proftpd:
        // The server has to stay in the foreground: if it detached itself, the watchdog's wait
        // would return and the shell would exit while the server ran on.
        return { serversDir() + u"/usr/sbin/proftpd"_s, u"--nodaemon"_s, u"--config"_s,
                 m_dir->filePath(u"proftpd.conf"_s) };
    case FtpServerKind::PureFtpd:
        // With the wrapper in front, the check in startOnce() would find unshare and miss that the
        // server is not installed.
        if (!QFileInfo(serversDir() + u"/usr/sbin/pure-ftpd"_s).isExecutable())
            return { serversDir() + u"/usr/sbin/pure-ftpd"_s };
        return privateMounts
                + QStringList{ serversDir() + u"/usr/sbin/pure-ftpd"_s,
                               u"--bind"_s,
                               address + u","_s + port,
                               u"--anonymousonly"_s,
                               u"--dontresolve"_s,
                               u"--syslogfacility"_s,
                               u"none"_s,
                               u"--pidfile"_s,
                               root + u"/pure-ftpd.pid"_s };
    case FtpServerKind::Pyftpdlib:
        // -I runs Python isolated, so PYTHON* variables and the user's own packages cannot change
        // what the script imports.
        return {
            u"/usr/bin/python3"_s, u"-I"_s, m_dir->filePath(u"server.py"_s), address, port, anon
        };
    case FtpServerKind::InetutilsFtpd:
        if (!QFileInfo(u"/usr/sbin/ftpd"_s).isExecutable())
            return { u"/usr/sbin/ftpd"_s };
        // Two wrappers are nested here: the mount script executes Python, and inetd.py takes
        // address and port and treats the rest as the command to run for each connection.
        return privateMounts
                + QStringList{ u"/usr/bin/python3"_s,
                               u"-I"_s,
                               m_dir->filePath(u"inetd.py"_s),
                               address,
                               port,
                               u"/usr/sbin/ftpd"_s,
                               u"--anonymous-only"_s,
                               u"--umask=022"_s };
    }
    return {};
}

// Counts the server as ready only once it has greeted a client, since an open port alone does not
// show that a session works.
bool RealFtpServer::waitUntilAccepting(QString *error)
{
    // Matches the final line of the greeting, with a blank after the code. In "220-Welcome"
    // followed by "220 Ready" only the second line matches, so a greeting of several lines is read
    // to its end.
    static const QRegularExpression greetingEnd(u"(^|\n)220 [^\n]*\n"_s);
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running) {
            *error = u"%1 exited at start (code %2): %3"_s.arg(serverName(m_kind))
                             .arg(m_process->exitCode())
                             .arg(logTail());
            return false;
        }
        // Each round uses a new socket, and leaving the scope closes the connection of the round
        // before.
        QTcpSocket probe;
        probe.connectToHost(m_address, m_port);
        if (probe.waitForConnected(200)) {
            QByteArray greeting;
            // The greeting may arrive in pieces, so they are collected until the pattern matches.
            // One second of silence, a closed connection or the overall deadline ends the loop and
            // makes the start fail.
            while (!deadline.hasExpired()
                   && probe.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)))) {
                greeting += probe.readAll();
                if (QString::fromLatin1(greeting).contains(greetingEnd))
                    return true;
            }
            *error = u"%1 accepted but sent no greeting: %2 %3"_s.arg(
                    serverName(m_kind), QString::fromLatin1(greeting), logTail());
            return false;
        }
        // A refused connection returns at once; without the pause the loop would spin until the
        // server listens.
        QThread::msleep(50);
    }
    *error = u"%1 did not accept connections on %2:%3 within %4 ms: %5"_s
                     .arg(serverName(m_kind), m_address.toString())
                     .arg(m_port)
                     .arg(startTimeoutMs)
                     .arg(logTail());
    return false;
}

// Returns at most the last 2000 bytes of the server's output, or nothing when the log cannot be
// opened. It needs m_dir, so it has to run before stop().
QString RealFtpServer::logTail() const
{
    QFile log(m_dir->filePath(u"server.log"_s));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    const QByteArray contents = log.readAll();
    return QString::fromLocal8Bit(contents.right(2000));
}

void RealFtpServer::stop()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        // Read before the kill, because QProcess reports 0 once the process has finished. setsid()
        // made the shell a group leader, so its process id is also the group id.
        const qint64 group = m_process->processId();
        // A negative id addresses the whole group. The check for a positive value matters, since
        // kill() with 0 would hit the test's own group.
        if (group > 0)
            ::kill(-pid_t(group), SIGKILL);
        m_process->waitForFinished(stopTimeoutMs);
        // The session processes may still be in the middle of dying when the leader is gone.
        const QDeadlineTimer deadline(stopTimeoutMs);
        // Zombies are not counted, so a session process that nobody has reaped yet does not hold
        // this up. The wait ends after five seconds at the latest.
        while (group > 0 && !livingProcessesInGroup(group).isEmpty() && !deadline.hasExpired())
            QThread::msleep(10);
    }
    m_process.reset();
    // The folder goes last, after the processes that work and log in it; removing it also deletes
    // the uploaded files.
    m_dir.reset();
}

} // namespace testsupport
