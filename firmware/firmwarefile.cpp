/*
 * Answers two questions about a path: whether it names something other than a folder, decided
 * without opening it, and whether the content starts with given bytes, decided from one short
 * read.
 */
#include "firmwarefile.h"

#include "platform/files/regularfile.h"

#include <QFileInfo>

#include <array>

namespace {
constexpr qsizetype HeaderReadSize = 8;
} // namespace

bool FileExists(const QString &path)
{
    // A device is never the firmware file; asking Windows about one could already reach it.
    if (path.isEmpty() || namesWindowsDevice(path))
        return false;
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

bool HasFirmwareMagic(const QString &path, QByteArrayView magic)
{
    if (magic.isEmpty() || magic.size() > HeaderReadSize)
        return false;
    const std::unique_ptr<QFile> file = openRegularFile(path);
    if (!file)
        return false;
    std::array<char, HeaderReadSize> header{};
    const qint64 count = file->read(header.data(), HeaderReadSize);
    // Also catches a failed read, which gives -1. A file holding just "kvr" stops here with 3
    // bytes against 4.
    if (count < magic.size())
        return false;
    return QByteArrayView(header.data(), magic.size()) == magic;
}
