#pragma once

#include <QByteArray>
#include <QString>

// Every firmware file begins with these four bytes.
inline const QByteArray FirmwareMagic = QByteArrayLiteral("kvr1");

// True when the path names something that exists and is not a folder.
bool FileExists(const QString &path);

// True when the file can be opened for reading, is a regular file, and its first four bytes are
// FirmwareMagic. Reads at most eight bytes; never blocks on a named pipe or a device.
bool HasFirmwareMagic(const QString &path);
