#pragma once

#include "report.h"

#include <QString>

// The points the check tries by itself, each through the program's own code where the program has
// it. INSTALLED: the program's folder as the setup recorded it (Windows path).
struct Installation
{
    QString folder; // empty where the setup's entry was not found
    QString version;
};
Installation findInstallation();
PointResult checkInstallation(const Installation &installation);

// The data connection's seam (platform/ftp/datasocket.h): SIO_TCP_INFO on a loopback connection
// and on its duplicate after Qt has closed its own descriptor. *segmentSize: the connection's MSS.
PointResult checkTcpInfo(qint64 *segmentSize);
// The wizard's FTP client against a device on loopback that resets with part of the file unread
// and then confirms: what the client counts against what the device's TCP took.
PointResult checkAcknowledgedCount(qint64 segmentSize);
// The upload's hold on its file: writers refused, a rename over it, a file open for writing.
PointResult checkFileOpener();

// The setup's firewall rule, as the program's own firewall query reads it.
PointResult checkFirewallRule(const Installation &installation);
// Windows' own signature check of every exe and DLL installed, with the time stamps.
PointResult checkSignatures(const Installation &installation);
// The installed folder's rights: nothing a standard user may write.
PointResult checkFolderRights(const Installation &installation);
// The running program's mutex and its security, as the program makes it.
PointResult checkRunningMutex();
// The faces the wizard window draws with, as the window chooses them.
PointResult checkFonts();
