// kalvora-pc-check: tries on a Windows PC where the setup has installed the program what the tests
// under Wine cannot show, each point through the program's own code where the program has it, and
// lists the steps left to a person. The report goes to standard output and to a file beside the
// check. Exit code: 0 nothing failed, 1 a point failed, 2 the report could not be written.
//
//   kalvora-pc-check
#include "points.h"

#include "device/deviceprofile.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QSysInfo>
#include <QTextStream>

#include <cstdio>

#include <windows.h>

namespace {
QString windowsName()
{
    QString name =
            u"%1 (kernel %2)"_qs.arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
    if (runsUnderWine())
        name += u", under Wine "_qs + wineVersion();
    return name;
}

QString user()
{
    wchar_t name[256] = {};
    DWORD size = 256;
    const QString who = ::GetUserNameW(name, &size) ? QString::fromWCharArray(name) : u"?"_qs;
    return who + (elevated() ? u", elevated"_qs : u", not elevated"_qs);
}
} // namespace

int main(int argc, char *argv[])
{
    ::SetConsoleOutputCP(CP_UTF8);
    QApplication app(argc, argv);
    const QDateTime started = QDateTime::currentDateTime();

    Report report;
    report.header(u"" KALVORA_PRODUCT " " KALVORA_VERSION ": PC check"_qs);
    report.header(u"Windows:  "_qs + windowsName());
    report.header(u"Computer: %1, user %2"_qs.arg(QHostInfo::localHostName(), user()));
    report.header(u"Started:  "_qs + started.toString(Qt::ISODate));

    const Installation installation = findInstallation();
    report.add(checkInstallation(installation));
    qint64 segmentSize = 0;
    report.add(checkTcpInfo(&segmentSize));
    report.add(checkAcknowledgedCount(segmentSize));
    report.add(checkFileOpener());
    report.add(checkFirewallRule(installation));
    report.add(checkSignatures(installation));
    report.add(checkFolderRights(installation));
    report.add(checkRunningMutex());
    report.add(checkFonts());

    const QString text = report.text();
    QTextStream(stdout) << text;
    const QString path =
            QDir(QCoreApplication::applicationDirPath())
                    .filePath(u"kalvora-pc-check_%1_%2.txt"_qs.arg(
                            QHostInfo::localHostName(), started.toString(u"yyyy-MM-dd_HHmmss"_qs)));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(text.toUtf8()) < 0
        || !file.flush()) {
        std::fprintf(stderr, "the report could not be written to %s: %s\n",
                     qPrintable(QDir::toNativeSeparators(path)), qPrintable(file.errorString()));
        return 2;
    }
    std::fprintf(stdout, "\nReport: %s\n", qPrintable(QDir::toNativeSeparators(path)));
    return report.failed() ? 1 : 0;
}
