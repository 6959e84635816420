#pragma once

#include <QFile>
#include <QString>

#include <memory>

// Opens a regular file for reading, and nothing else: a folder, a named pipe, a device or a socket
// is refused before a byte is read, and opening never blocks (a named pipe without a writer, or a
// device, would otherwise hang the window). On Windows the names that reach a device or a pipe
// (NUL, COM1, \\.\...) are refused before anything is opened, and a path of MAX_PATH characters or
// more opens too. Null when refused, with the reason in *why.
std::unique_ptr<QFile> openRegularFile(const QString &path, QString *why = nullptr);

// Whether the path is one of Windows' names for a device or a pipe. Elsewhere such things are files
// of their own type, told apart once open, and this is false.
bool namesWindowsDevice(const QString &path);
