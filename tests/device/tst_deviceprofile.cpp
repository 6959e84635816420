/*
 * Compares the facts compiled into the program with what a real bash gets from the build folder
 * through tools/toolkit.sh. Each data row pairs a shell expression with the text expected from the
 * compiled constants, and the test runs once per row in a fresh shell.
 */
#include "device/deviceprofile.h"

#include <QProcess>
#include <QTest>

// The scripts take the device's facts from the file CMake writes beside the header, through
// tools/toolkit.sh: they must find what the program is compiled with.
class TestDeviceProfile : public QObject
{
    Q_OBJECT

private slots:
    void scriptsReadTheCompiledFacts_data();
    void scriptsReadTheCompiledFacts();
};

void TestDeviceProfile::scriptsReadTheCompiledFacts_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("expected");
    QTest::newRow("address and port")
            << u"$KALVORA_DEVICE_ADDRESS:$KALVORA_DEVICE_PORT"_qs
            << Kalvora.address.toString() + u':' + QString::number(Kalvora.port);
    QTest::newRow("remote name") << u"$KALVORA_REMOTE_NAME"_qs << Kalvora.remoteFileName.toString();
    QTest::newRow("magic") << u"$KALVORA_MAGIC"_qs << QString::fromLatin1(Kalvora.magic);
    QTest::newRow("time-outs") << u"$KALVORA_CLIENT_TIMEOUT_MS $KALVORA_COMPLETION_DELAY_MS"_qs
                               << QString::number(Kalvora.clientTimeOutMs) + u' '
                    + QString::number(Kalvora.completionDelayMs);
    QTest::newRow("caption") << u"$KALVORA_CAPTION"_qs
                             << KalvoraCaptionTitle.toString() + KalvoraCaptionVersion.toString();
}

void TestDeviceProfile::scriptsReadTheCompiledFacts()
{
    QFETCH(QString, expression);
    QFETCH(QString, expected);
    QProcess shell;
    // The word after the script becomes $0, so the source folder is $1 and the build folder $2;
    // arg() replaces only %1. The && chain turns a failed source or load into a non-zero exit
    // code.
    shell.start(
            QStringLiteral("bash"),
            { QStringLiteral("-c"),
              u"source \"$1/tools/toolkit.sh\" && kalvora_load_facts \"$2\" && echo \"%1\""_qs.arg(
                      expression),
              QStringLiteral("bash"), QStringLiteral(KALVORA_SOURCE_DIR),
              QStringLiteral(KALVORA_BUILD_DIR) });
    QVERIFY(shell.waitForFinished(30000));
    QCOMPARE(shell.exitCode(), 0);
    // echo ends its output with a newline, which chopped(1) takes off before the comparison.
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()).chopped(1), expected);
}

QTEST_GUILESS_MAIN(TestDeviceProfile)
#include "tst_deviceprofile.moc"
