// Upload time of ftp-upload against curl -T in active mode, both to the same vsftpd on loopback in
// the same run, and the peak memory of ftp-upload for a small and a large file. Prints figures
// only.
#include "realftpserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace {

struct Run
{
    double seconds = 0;
    long peakKiB = 0;
    int exitCode = -1;
};

// posix_spawn and wait4 rather than QProcess: wait4 reports the peak memory of exactly this child.
Run measure(const QStringList &command, const QString &outputPath)
{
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
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.peakKiB = usage.ru_maxrss;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QList<quint32> block(256 * 1024);
    QRandomGenerator generator(7);
    for (qint64 left = size; left > 0;) {
        generator.fillRange(block.data(), block.size());
        const qint64 n = qMin<qint64>(left, block.size() * 4);
        if (file.write(reinterpret_cast<const char *>(block.constData()), n) != n)
            return false;
        left -= n;
    }
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                          QStringLiteral("Timed rounds (5)."), QStringLiteral("N"),
                                          QStringLiteral("5"));
    const QCommandLineOption toolOption(
            QStringLiteral("tool"), QStringLiteral("Path of ftp-upload."), QStringLiteral("PATH"),
            QCoreApplication::applicationDirPath() + QStringLiteral("/ftp-upload"));
    parser.addOption(roundsOption);
    parser.addOption(toolOption);
    parser.process(app);
    const int rounds = qMax(1, parser.value(roundsOption).toInt());
    const QString tool = parser.value(toolOption);

    testsupport::RealFtpServer server(testsupport::FtpServerKind::Vsftpd);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "vsftpd: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("256M.fw"));
    const QString small = dir.filePath(QStringLiteral("16M.fw"));
    const QString huge = dir.filePath(QStringLiteral("1G.fw"));
    const QString output = dir.filePath(QStringLiteral("output.txt"));
    if (!writeFile(big, 256ll << 20) || !writeFile(small, 16ll << 20)
        || !writeFile(huge, 1ll << 30)) {
        std::fprintf(stderr, "cannot write the test files in %s\n", qPrintable(dir.path()));
        return 1;
    }
    const QString port = QString::number(server.port());
    int serial = 0;
    auto toolRun = [&](const QString &file) {
        const QString name = QStringLiteral("T%1.FW").arg(++serial);
        const Run run = measure({tool, QStringLiteral("--port"), port, QStringLiteral("127.0.0.1"),
                                 file, server.remoteName(name)},
                                output);
        QFile::remove(server.storedPath(name));
        return run;
    };
    auto curlRun = [&](const QString &file) {
        const QString name = QStringLiteral("C%1.FW").arg(++serial);
        const Run run = measure(
                {QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--disable-eprt"),
                 QStringLiteral("--ftp-port"), QStringLiteral("127.0.0.1"), QStringLiteral("-T"),
                 file, QStringLiteral("ftp://127.0.0.1:%1/%2").arg(port, server.remoteName(name))},
                output);
        QFile::remove(server.storedPath(name));
        return run;
    };

    // One untimed round each warms the page cache and the server.
    if (toolRun(big).exitCode != 0 || curlRun(big).exitCode != 0) {
        std::fprintf(stderr, "a warm-up upload failed\n");
        return 1;
    }
    std::vector<double> toolTimes;
    std::vector<double> curlTimes;
    for (int i = 0; i < rounds; ++i) {
        const Run t = toolRun(big);
        const Run c = curlRun(big);
        if (t.exitCode != 0 || c.exitCode != 0) {
            std::fprintf(stderr, "round %d failed: ftp-upload %d, curl %d\n", i + 1, t.exitCode,
                         c.exitCode);
            return 1;
        }
        toolTimes.push_back(t.seconds);
        curlTimes.push_back(c.seconds);
        std::printf("round %d: ftp-upload %.3f s, curl %.3f s\n", i + 1, t.seconds, c.seconds);
    }
    const double toolMedian = median(toolTimes);
    const double curlMedian = median(curlTimes);
    std::printf("256 MiB to vsftpd on loopback, median of %d: ftp-upload %.3f s (%.0f MiB/s), "
                "curl -T active %.3f s (%.0f MiB/s), ratio %.3f\n",
                rounds, toolMedian, 256 / toolMedian, curlMedian, 256 / curlMedian,
                toolMedian / curlMedian);

    const Run smallRun = toolRun(small);
    const Run hugeRun = toolRun(huge);
    if (smallRun.exitCode != 0 || hugeRun.exitCode != 0) {
        std::fprintf(stderr, "a memory run failed\n");
        return 1;
    }
    std::printf("peak memory of ftp-upload: 16 MiB file %ld KiB, 1 GiB file %ld KiB, difference "
                "%ld KiB\n",
                smallRun.peakKiB, hugeRun.peakKiB, hugeRun.peakKiB - smallRun.peakKiB);
    return 0;
}
