// Upload time of ftp-upload against curl -T in active mode, both to the same vsftpd on loopback in
// the same run, and the peak memory of ftp-upload for a small and a large file. Prints figures
// only.
#include "bench/common/benchsupport.h"
#include "tests/support/realftpserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using bench::Run;

// Goes from server start through test files, warm-up and timed rounds to the memory runs, and
// returns 1 at the first step that fails, so the medians cover successful uploads alone.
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
    // Text that is no number converts to 0, so "abc", 0 and -3 all give one round; the medians
    // below need at least one time.
    const int rounds = qMax(1, parser.value(roundsOption).toInt());
    const QString tool = parser.value(toolOption);

    testsupport::RealFtpServer server(testsupport::FtpServerKind::Vsftpd);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "vsftpd: %s\n", qPrintable(error));
        return 1;
    }
    // Deletes itself with its contents when main returns, on the error paths too; the three test
    // files take 1296 MiB.
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("256M.fw"));
    const QString small = dir.filePath(QStringLiteral("16M.fw"));
    const QString huge = dir.filePath(QStringLiteral("1G.fw"));
    // Every run writes its standard output here, replacing that of the run before.
    const QString output = dir.filePath(QStringLiteral("output.txt"));
    if (!bench::writeFirmwareFile(big, 256ll << 20) || !bench::writeFirmwareFile(small, 16ll << 20)
        || !bench::writeFirmwareFile(huge, 1ll << 30)) {
        std::fprintf(stderr, "cannot write the test files in %s\n", qPrintable(dir.path()));
        return 1;
    }
    const QString port = QString::number(server.port());
    const auto measure = bench::measure;
    // Both lambdas count on from the same number, so the warm-up stores T1.FW and C2.FW and the
    // first round T3.FW and C4.FW; no upload overwrites an earlier one.
    int serial = 0;
    auto toolRun = [&](const QString &file) {
        const QString name = QStringLiteral("T%1.FW").arg(++serial);
        const Run run = measure({ tool, QStringLiteral("--port"), port, QStringLiteral("127.0.0.1"),
                                  file, server.remoteName(name) },
                                output);
        // Runs after the clock has stopped, so the deletion is not timed, and keeps the server
        // from piling up 256 MiB with each timed upload.
        QFile::remove(server.storedPath(name));
        return run;
    };
    auto curlRun = [&](const QString &file) {
        const QString name = QStringLiteral("C%1.FW").arg(++serial);
        const Run run = measure(
                bench::curlActiveUpload(file, server.port(), server.remoteName(name)), output);
        QFile::remove(server.storedPath(name));
        return run;
    };

    // One untimed round each warms the page cache and the server.
    if (toolRun(big).exitCode != 0 || curlRun(big).exitCode != 0) {
        std::fprintf(stderr, "a warm-up upload failed\n");
        return 1;
    }
    QList<double> toolTimes;
    QList<double> curlTimes;
    for (int i = 0; i < rounds; ++i) {
        // The two programs take turns within a round, so a slow spell of the machine tends to
        // affect both rather than just one.
        const Run t = toolRun(big);
        const Run c = curlRun(big);
        if (t.exitCode != 0 || c.exitCode != 0) {
            std::fprintf(stderr, "round %d failed: ftp-upload %d, curl %d\n", i + 1, t.exitCode,
                         c.exitCode);
            return 1;
        }
        toolTimes << t.seconds;
        curlTimes << c.seconds;
        std::printf("round %d: ftp-upload %.3f s, curl %.3f s\n", i + 1, t.seconds, c.seconds);
    }
    const double toolMedian = bench::median(toolTimes);
    const double curlMedian = bench::median(curlTimes);
    // With medians of 0.5 s and 0.4 s this prints 512 and 640 MiB/s and a ratio of 1.25; a ratio
    // below 1 means ftp-upload was faster.
    std::printf("256 MiB to vsftpd on loopback, median of %d: ftp-upload %.3f s (%.0f MiB/s), "
                "curl -T active %.3f s (%.0f MiB/s), ratio %.3f\n",
                rounds, toolMedian, 256 / toolMedian, curlMedian, 256 / curlMedian,
                toolMedian / curlMedian);

    // The files differ by 1008 MiB, so a tool that held the whole file in memory would show a
    // difference of about 1032192 KiB, while one that streams it stays far below that.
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
