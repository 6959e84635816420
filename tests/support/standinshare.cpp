/*
 * Runs a FUSE script as a child process that serves a file from a temporary folder, for tests that
 * need a slow or hanging share. The constructor only writes the served bytes and completes the
 * script's options; start() launches the script and waits until it reports the mount. Control of a
 * running script goes through the file system: the file "release" appearing in the temporary
 * folder is the signal that hung reads may go on. The destructor gives that signal first, then
 * unmounts, then ends the process.
 */
#include "standinshare.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace testsupport {

namespace {
// Quietly: a refusal while the share is still busy is expected.
bool succeeds(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program that cannot be started also gives false, so a caller can simply try the next one.
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
} // namespace

StandInShare::StandInShare(const QByteArray &serverCopy, const QStringList &options,
                           const QByteArray &switchTo)
    : m_options(options)
{
    writeFile(m_dir.filePath(u"server-copy"_qs), serverCopy);
    // Null means no switch; an empty but non-null array is still written and passed on as a
    // second, empty copy.
    if (!switchTo.isNull()) {
        writeFile(m_dir.filePath(u"server-copy-2"_qs), switchTo);
        m_options << u"--switch-to"_qs << m_dir.filePath(u"server-copy-2"_qs);
    }
    if (m_options.contains(u"--hang-from"_qs))
        m_options << u"--release"_qs << m_dir.filePath(u"release"_qs);
}

StandInShare::~StandInShare()
{
    // Must come before unmounting: a read that still hangs keeps the mount busy.
    release();
    if (m_mounted) {
        // A reader let go a moment ago may still hold the file open.
        const QString mountPoint = m_dir.filePath(u"share"_qs);
        bool unmounted = false;
        for (int attempt = 0; attempt < 50 && !unmounted; ++attempt) {
            unmounted = succeeds(u"umount"_qs, { mountPoint })
                    || succeeds(u"fusermount3"_qs, { u"-u"_qs, mountPoint });
            if (!unmounted)
                QThread::msleep(100);
        }
        // The lazy unmount detaches the folder at once, even while a file in it is open.
        if (!unmounted)
            succeeds(u"umount"_qs, { u"-l"_qs, mountPoint });
    }
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(5000)) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool StandInShare::start(QString *why)
{
    if (!QFileInfo::exists(u"/dev/fuse"_qs)) {
        *why = u"no /dev/fuse"_qs;
        return false;
    }
    if (!succeeds(u"/usr/bin/python3"_qs, { u"-c"_qs, u"import fusepy"_qs })) {
        *why = u"python3-fusepy is not installed (tools/deps all)"_qs;
        return false;
    }
    const QString mountPoint = m_dir.filePath(u"share"_qs);
    if (!QDir().mkpath(mountPoint)) {
        *why = u"cannot make "_qs + mountPoint;
        return false;
    }
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(u"/usr/bin/python3"_qs,
                    QStringList{ QStringLiteral(KALVORA_STANDIN_SHARE), mountPoint,
                                 m_dir.filePath(u"server-copy"_qs) }
                            + m_options);
    QByteArray output;
    const QDeadlineTimer deadline(10000);
    // Output is collected over all reads because "mounted\n" may arrive in pieces, such as "moun"
    // and "ted\n". An early exit of the script ends the wait before the 10 seconds are up.
    while (!output.contains("mounted\n") && m_process.state() != QProcess::NotRunning
           && !deadline.hasExpired()) {
        m_process.waitForReadyRead(100);
        output += m_process.readAll();
    }
    if (!output.contains("mounted\n")) {
        *why = u"the share stand-in did not mount (root or fusermount needed): "_qs
                + QString::fromLocal8Bit(output).trimmed();
        m_process.kill();
        m_process.waitForFinished(5000);
        return false;
    }
    // Set only after the script's report, so after a failed start the destructor skips unmounting.
    m_mounted = true;
    return true;
}

QString StandInShare::filePath() const
{
    return m_dir.filePath(u"share/image.fw"_qs);
}

void StandInShare::release()
{
    if (!released())
        writeFile(m_dir.filePath(u"release"_qs), QByteArray());
}

bool StandInShare::released() const
{
    return QFileInfo::exists(m_dir.filePath(u"release"_qs));
}

} // namespace testsupport
