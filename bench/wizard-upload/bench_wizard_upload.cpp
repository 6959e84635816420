// Time from the Start click to the device's confirmation, for the wizard and for curl uploading the
// same file in active mode to the same vsftpd on loopback, alternating, in one run. Prints medians,
// the ratio and the process's peak resident memory.
#include "app/main.h"
#include "bench/common/benchsupport.h"
#include "tests/guisupport/wizardfixture.h"
#include "tests/support/realftpserver.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {
// Picks the number out of the VmHWM line: for "VmHWM:   51200 kB", mid(6) drops the label,
// trimming removes the padding and the first field gives 51200. Returns -1 where /proc cannot be
// opened or has no such line.
qint64 peakResidentKiB()
{
    QFile status(u"/proc/self/status"_qs);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong();
    }
    return -1;
}

// Milliseconds from the Start click to OnSuccess, or -1 on any failure.
double wizardUpload(quint16 port, const QString &firmware)
{
    // Each upload gets a window of its own, already on page 3 before the clock starts, so building
    // and paging through it is not counted.
    const std::unique_ptr<TSDIAppForm> window = openLocalWizard(port);
    if (!window || !goToPage(*window, 3, firmware))
        return -1;
    TSDIAppForm &form = *window;

    // Declared after the window, so it is destroyed first; as the context object of the
    // connections below, it takes them with it before the form goes.
    QEventLoop loop;
    bool ok = false;
    // Only this handler sets ok. The failure handlers below just end the loop, so ok stays false
    // and the function returns -1.
    QObject::connect(&form.NMFTP1, &TNMFTP::OnSuccess, &loop, [&] {
        ok = true;
        loop.quit();
    });
    for (auto failure : { &TNMFTP::OnFailure, &TNMFTP::OnConnectionFailed })
        QObject::connect(&form.NMFTP1, failure, &loop, [&] { loop.quit(); });
    QObject::connect(&form.NMFTP1, &TNMFTP::OnError, &loop, [&] { loop.quit(); });
    QElapsedTimer clock;
    // Started right before the click, so the work done inside the click handler is part of the
    // measured time.
    clock.start();
    QTest::mouseClick(form.OKBtn, Qt::LeftButton);
    loop.exec();
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    // The elapsed time is already taken, so closing the connection does not add to it.
    form.NMFTP1.RequestCloseSocket();
    return ok ? elapsed : -1;
}

double curlUpload(quint16 port, const QString &firmware, const QString &output)
{
    // The remote name differs from the profile's KALVOR.FW, which keeps the two uploads apart on
    // the server.
    const bench::Run run =
            bench::measure(bench::curlActiveUpload(firmware, port, u"KALVOR-curl.FW"_qs), output);
    return run.exitCode == 0 ? run.seconds * 1000 : -1;
}
} // namespace

int main(int argc, char *argv[])
{
    // Has to come before QApplication, whose constructor loads the platform plugin. A platform the
    // caller has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    options.addOption({ u"size-mib"_qs, u"Size of the firmware file."_qs, u"MiB"_qs, u"256"_qs });
    options.addOption({ u"runs"_qs, u"Uploads by each side."_qs, u"N"_qs, u"5"_qs });
    options.addOption({ u"wizard-only"_qs, u"Leave curl out (for the memory figure)."_qs });
    options.process(app);
    // Shifting by 20 turns MiB into bytes: the default 256 becomes 268435456.
    const qint64 size = options.value(u"size-mib"_qs).toLongLong() << 20;
    const int runs = options.value(u"runs"_qs).toInt();
    const bool withCurl = !options.isSet(u"wizard-only"_qs);

    testsupport::RealFtpServer server(testsupport::FtpServerKind::Vsftpd);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "vsftpd: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir dir;
    const QString firmware = dir.filePath(u"bench.fw"_qs);
    if (!bench::writeFirmwareFile(firmware, size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(firmware));
        return 1;
    }

    // One untimed upload each warms the page cache and the server.
    const QString curlOutput = dir.filePath(u"curl.out"_qs);
    // Both times are only checked for failure and then dropped. With wizard-only the && stops
    // before curl is started.
    if (wizardUpload(server.port(), firmware) < 0
        || (withCurl && curlUpload(server.port(), firmware, curlOutput) < 0)) {
        std::fprintf(stderr, "a warm-up upload failed\n");
        return 1;
    }
    QList<double> wizard, curl;
    for (int run = 0; run < runs; ++run) {
        // Alternate which side goes first, so that neither always finds the caches warm.
        for (int side = 0; side < 2; ++side) {
            // Run 0 gives wizard then curl, since 0 and 1 have remainders 0 and 1; run 1 gives
            // curl then wizard.
            const bool wizardTurn = (run + side) % 2 == 0;
            if (!wizardTurn && !withCurl)
                continue;
            const double ms = wizardTurn ? wizardUpload(server.port(), firmware)
                                         : curlUpload(server.port(), firmware, curlOutput);
            // One failed upload ends the benchmark, so the medians never rest on fewer uploads
            // than were asked for.
            if (ms < 0) {
                std::fprintf(stderr, "%s upload failed\n", wizardTurn ? "wizard" : "curl");
                return 1;
            }
            (wizardTurn ? wizard : curl) << ms;
            std::printf("run %d %-6s %9.1f ms\n", run + 1, wizardTurn ? "wizard" : "curl", ms);
        }
    }
    std::printf("file %lld MiB, %d runs\n", static_cast<long long>(size >> 20), runs);
    // Size over milliseconds, times 1000, gives the rate: 256 MiB in a median of 2000 ms prints as
    // 128 MiB/s.
    std::printf("wizard median: %.1f ms (%.0f MiB/s)\n", bench::median(wizard),
                double(size >> 20) / bench::median(wizard) * 1000);
    if (withCurl) {
        std::printf("curl   median: %.1f ms (%.0f MiB/s)\n", bench::median(curl),
                    double(size >> 20) / bench::median(curl) * 1000);
        // Above 1 the wizard is slower: medians of 1200 ms and 1000 ms print 1.200.
        std::printf("time ratio wizard/curl: %.3f\n", bench::median(wizard) / bench::median(curl));
    }
    // A high-water mark since the process started, so it includes the warm-up as well as the timed
    // uploads.
    std::printf("peak resident memory of this process: %lld KiB\n",
                static_cast<long long>(peakResidentKiB()));
    return 0;
}
