/*
 * Supplies the steps of an upload benchmark: generating a file to send, building a curl command
 * line, timing a child process and reducing the times to a median. A caller writes its files
 * first, then passes each command to the timing function, which blocks until the child ends.
 */
#include "benchsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace bench {

// posix_spawn and wait4 rather than QProcess: wait4 reports the peak memory of exactly this child.
Run measure(const QStringList &command, const QString &outputPath)
{
    // Owns the bytes that argv points into, so it must stay unchanged until the spawn. The command
    // needs at least one element, the program.
    std::vector<QByteArray> storage;
    for (const QString &arg : command)
        storage.push_back(arg.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray output = outputPath.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, output.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    Run run;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The untouched Run has exit code -1, so callers detect a failed start by the exit code.
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.peakKiB = usage.ru_maxrss;
    // A child that exits with 3 gives 3; one killed by a signal gives -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool writeFirmwareFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // One block is 262144 values of 4 bytes, 1 MiB; a size of 2.5 MiB is written as 1, 1 and 0.5
    // MiB.
    QList<quint32> block(256 * 1024);
    QRandomGenerator generator(7);
    bool first = true;
    for (qint64 left = size; left > 0;) {
        generator.fillRange(block.data(), block.size());
        if (first)
            std::copy_n("kvr1", 4, reinterpret_cast<char *>(block.data()));
        first = false;
        const qint64 n = qMin<qint64>(left, block.size() * 4);
        if (file.write(reinterpret_cast<const char *>(block.constData()), n) != n)
            return false;
        left -= n;
    }
    return true;
}

QStringList curlActiveUpload(const QString &file, quint16 port, const QString &remote)
{
    return { QStringLiteral("curl"),
             QStringLiteral("-sS"),
             QStringLiteral("--disable-eprt"),
             QStringLiteral("--ftp-port"),
             QStringLiteral("127.0.0.1"),
             QStringLiteral("-T"),
             file,
             QStringLiteral("ftp://127.0.0.1:%1/%2").arg(port).arg(remote) };
}

// Sorts its own copy and needs at least one value: 3, 1, 2 gives 2, and 4, 1, 3, 2 gives 2.5.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace bench
