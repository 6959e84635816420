/*
 * Checks row by row that ftpPortCommand() builds the exact command text: PORT for IPv4 and
 * IPv4-mapped addresses, EPRT for other IPv6 addresses, and nothing for a null address.
 */
#include "platform/ftp/ftpcommands.h"

#include <QTest>

class TestFtpCommands : public QObject
{
    Q_OBJECT
private slots:
    void portCommand_data();
    void portCommand();
};

void TestFtpCommands::portCommand_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("command");

    // PORT carries the port as two bytes: 50123 = 195 * 256 + 203.
    QTest::newRow("IPv4") << QStringLiteral("192.168.99.1") << 50123
                          << QByteArray("PORT 192,168,99,1,195,203");
    // A port below 256 still needs its high byte, written as 0.
    QTest::newRow("IPv4, lowest and highest port")
            << QStringLiteral("127.0.0.1") << 1 << QByteArray("PORT 127,0,0,1,0,1");
    QTest::newRow("IPv4, port 65535")
            << QStringLiteral("10.0.0.255") << 65535 << QByteArray("PORT 10,0,0,255,255,255");
    QTest::newRow("IPv6") << QStringLiteral("2001:db8::7") << 2121
                          << QByteArray("EPRT |2|2001:db8::7|2121|");
    QTest::newRow("IPv6 loopback")
            << QStringLiteral("::1") << 40000 << QByteArray("EPRT |2|::1|40000|");
    // The scope id has meaning only on this host, so the command must leave it out.
    QTest::newRow("IPv6 with a scope id")
            << QStringLiteral("fe80::1%lo") << 50000 << QByteArray("EPRT |2|fe80::1|50000|");
    QTest::newRow("IPv4-mapped IPv6")
            << QStringLiteral("::ffff:192.168.99.1") << 21 << QByteArray("PORT 192,168,99,1,0,21");
    // An empty string makes a null QHostAddress.
    QTest::newRow("no address") << QString() << 21 << QByteArray();
}

void TestFtpCommands::portCommand()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QByteArray, command);
    QCOMPARE(ftpPortCommand(QHostAddress(address), quint16(port)), command);
}

QTEST_APPLESS_MAIN(TestFtpCommands)
#include "tst_ftpcommands.moc"
