/*
 * Builds the data port command from an address that is first reduced to plain IPv4 where possible,
 * so that the address family alone picks PORT or EPRT.
 */
#include "ftpcommands.h"

QHostAddress ftpPlainAddress(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);
        // Without this check a real IPv6 address would come back as 0.0.0.0.
        if (isV4)
            return QHostAddress(v4);
    }
    return address;
}

QByteArray ftpPortCommand(const QHostAddress &address, quint16 port)
{
    const QHostAddress plain = ftpPlainAddress(address);
    if (plain.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = plain.toIPv4Address();
        QByteArray command = QByteArrayLiteral("PORT ");
        for (int shift : { 24, 16, 8, 0 })
            command += QByteArray::number((v4 >> shift) & 0xff) + ',';
        return command + QByteArray::number(port >> 8) + ',' + QByteArray::number(port & 0xff);
    }
    if (plain.protocol() == QAbstractSocket::IPv6Protocol) {
        QHostAddress unscoped = plain;
        unscoped.setScopeId(QString());
        return QByteArrayLiteral("EPRT |2|") + unscoped.toString().toLatin1() + '|'
                + QByteArray::number(port) + '|';
    }
    return {};
}
