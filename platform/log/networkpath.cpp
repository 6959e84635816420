/*
 * Finds out how this PC would reach the device and returns it both as log lines and as fields.
 * probeNetworkPath first compares each interface address with the device's, then lets a UDP socket
 * show which local address the system would choose. The two answers are independent: through a
 * gateway there can be a route although no interface is in the device's network.
 */
#include "networkpath.h"

#include <QAbstractSocket>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QUdpSocket>

namespace {
QString interfaceFlags(const QNetworkInterface &nic)
{
    QStringList flags;
    const auto f = nic.flags();
    flags << (f.testFlag(QNetworkInterface::IsUp) ? u"up"_qs : u"down"_qs);
    // "no link" is added only to an interface that is up, such as one with its cable unplugged;
    // one that is down says just "down".
    if (f.testFlag(QNetworkInterface::IsUp) && !f.testFlag(QNetworkInterface::IsRunning))
        flags << u"no link"_qs;
    if (f.testFlag(QNetworkInterface::IsLoopBack))
        flags << u"loopback"_qs;
    return flags.join(u", "_qs);
}
} // namespace

QString noDeviceNetworkText(const QString &deviceAddress)
{
    return u"no interface of this PC that is up has an address in a network that holds %1"_qs.arg(
            deviceAddress);
}

NetworkPath probeNetworkPath(const QHostAddress &device, quint16 port)
{
    NetworkPath path;
    QStringList inNetwork;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &nic : interfaces) {
        QStringList addresses;
        const bool up = nic.flags().testFlag(QNetworkInterface::IsUp);
        for (const QNetworkAddressEntry &entry : nic.addressEntries()) {
            const QHostAddress ip = entry.ip();
            QString text = ip.toString() + u'/' + QString::number(entry.prefixLength());
            if (entry.prefixLength() >= 0 && device.isInSubnet(ip, entry.prefixLength())
                && !ip.isLoopback()) {
                text += u" (in the device's network)"_qs;
                // An interface that is down keeps the remark in its own line but does not count as
                // a way to the device.
                if (up) {
                    path.deviceNetworkFound = true;
                    inNetwork << nic.name();
                }
            }
            addresses << text;
        }
        QString name = nic.name();
        if (nic.humanReadableName() != name)
            name += u" \""_qs + nic.humanReadableName() + u'"';
        path.lines << u"interface %1 (%2): %3"_qs.arg(
                name, interfaceFlags(nic),
                addresses.isEmpty() ? u"no address"_qs : addresses.join(u", "_qs));
    }
    if (path.deviceNetworkFound)
        path.lines << u"in the device's network (%1): %2"_qs.arg(device.toString(),
                                                                 inNetwork.join(u", "_qs));
    else
        path.lines << noDeviceNetworkText(device.toString());

    // A connected UDP socket sends nothing; connecting it only asks the system for the route.
    QUdpSocket probe;
    // With an application proxy in force, the socket could report the way to the proxy instead of
    // the way to the device.
    probe.setProxy(QNetworkProxy::NoProxy);
    probe.connectToHost(device, port);
    // The connection may still be pending after connectToHost, so it gets at most 200 ms, during
    // which the calling thread blocks.
    if (probe.state() != QAbstractSocket::ConnectedState)
        probe.waitForConnected(200);
    if (probe.state() == QAbstractSocket::ConnectedState && !probe.localAddress().isNull()) {
        path.localAddress = probe.localAddress();
        path.lines << u"a connection to %1 would leave from %2"_qs.arg(
                device.toString(), path.localAddress.toString());
    } else {
        path.noRoute = probe.errorString();
        path.lines << u"no way to %1 from this PC: %2"_qs.arg(device.toString(), path.noRoute);
    }
    probe.abort();
    return path;
}
