#pragma once

#include <QByteArrayView>
#include <QStringView>
#include <QtGlobal>

// What the program knows about the device it updates. A second device model is one more profile
// beside Kalvora. Scripts read the address from this file (tools/toolkit.sh takes the first
// `.address = u"..."` line), so it stays written on one line of that form.
struct DeviceProfile
{
    QStringView address; // the device's FTP server, reached over the USB network link
    quint16 port; // its FTP control port
    QStringView remoteFileName; // the name the firmware is stored under on the device
    QByteArrayView magic; // the first bytes of every firmware file for the device
    int clientTimeOutMs; // silence after which the FTP client gives up
    int completionDelayMs; // from the device's confirmation to the text that ends the update
};

inline constexpr DeviceProfile Kalvora {
    .address = u"192.168.99.100",
    .port = 21,
    .remoteFileName = u"KALVOR.FW",
    .magic = "kvr1",
    .clientTimeOutMs = 10000,
    .completionDelayMs = 5000,
};
