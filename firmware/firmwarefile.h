#pragma once

#include "device/deviceprofile.h"

#include <QByteArrayView>
#include <QString>

// True when the path names something that exists and is not a folder.
bool FileExists(const QString &path);

// True when the file can be opened for reading, is a regular file, and begins with `magic` (the
// device's four bytes, at most eight). Reads at most eight bytes; never blocks on a named pipe or a
// device.
bool HasFirmwareMagic(const QString &path, QByteArrayView magic = Kalvora.magic);
