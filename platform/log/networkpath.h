#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

// The PC's side of the way to the device, as far as the system tells it without sending anything:
// its interfaces with their addresses, which of them holds an address in a network that contains
// the device's address, and the local address a connection to the device would leave from.
struct NetworkPath
{
    QStringList lines; // for the support log
    bool deviceNetworkFound = false; // an interface is up with an address in the device's network
    QHostAddress localAddress; // null where the system has no way to the device
    QString noRoute; // why not, where it has none
};

NetworkPath probeNetworkPath(const QHostAddress &device, quint16 port);

// What the probe found where no interface that is up is in the device's network, in the words of
// both its log line and the cause line.
QString noDeviceNetworkText(const QString &deviceAddress);
