#include "device/deviceprofile.h"

#include <QProcess>
#include <QTest>

// The scripts take the device's address and port from the profile header through tools/toolkit.sh,
// which reads the header's text: they must find what the program is compiled with.
class TestDeviceProfile : public QObject
{
    Q_OBJECT

private slots:
    void scriptsReadTheCompiledAddressAndPort();
};

void TestDeviceProfile::scriptsReadTheCompiledAddressAndPort()
{
    QProcess shell;
    shell.start(QStringLiteral("bash"),
                { QStringLiteral("-c"),
                  QStringLiteral("source \"$1/tools/toolkit.sh\" && echo \"$kalvora_device_address:$kalvora_device_port\""),
                  QStringLiteral("bash"), QStringLiteral(KALVORA_SOURCE_DIR) });
    QVERIFY(shell.waitForFinished(30000));
    QCOMPARE(shell.exitCode(), 0);
    const QString expected = Kalvora.address.toString() + u':' + QString::number(Kalvora.port);
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()).trimmed(), expected);
}

QTEST_GUILESS_MAIN(TestDeviceProfile)
#include "tst_deviceprofile.moc"
