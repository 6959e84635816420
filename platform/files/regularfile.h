#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

// Opens a regular file for reading, and nothing else: a folder, a named pipe, a device or a socket
// is refused before a byte is read, and opening never blocks (a named pipe without a writer, or a
// device, would otherwise hang the window). On Windows the names that reach a device or a pipe
// (NUL, COM1, \\.\...) are refused before anything is opened, and a path of MAX_PATH characters or
// more opens too. Reads are unbuffered: each asks the system for what the caller asks. With
// FileSharing::RefuseWriters, Windows keeps other programs from writing the file while it is open,
// and a file another program has open for writing is refused. Null when refused, with the reason in
// *why.
enum class FileSharing { AllowWriters, RefuseWriters };
std::unique_ptr<QFile> openRegularFile(const QString &path, QString *why = nullptr,
                                       FileSharing sharing = FileSharing::AllowWriters);

// What the content of an open file is known by where writers cannot be kept out: its identity, size
// and modification time. A different stamp later means the content may have changed. Empty on Windows,
// where the opener keeps writers out instead.
QByteArray fileContentStamp(const QFile &file);

// Whether the path is one of Windows' names for a device or a pipe. Elsewhere such things are files
// of their own type, told apart once open, and this is false.
bool namesWindowsDevice(const QString &path);
