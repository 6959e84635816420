#include "firmwarefile.h"

#include <QFileInfo>

#include <array>

#ifdef Q_OS_UNIX
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QFile>
#endif

namespace {
constexpr qsizetype HeaderReadSize = 8;

#ifdef Q_OS_UNIX
// Opens without blocking (a named pipe with no writer would otherwise hang the window) and refuses
// anything that is not a regular file before reading from it.
qsizetype readHeader(const QString &path, std::array<char, HeaderReadSize> &buffer)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    qsizetype total = -1;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        total = 0;
        while (total < HeaderReadSize) {
            const ssize_t n = ::read(fd, buffer.data() + total, static_cast<size_t>(HeaderReadSize - total));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            total += n;
        }
    }
    ::close(fd);
    return total;
}
#else
qsizetype readHeader(const QString &path, std::array<char, HeaderReadSize> &buffer)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return -1;
    const qint64 n = file.read(buffer.data(), HeaderReadSize);
    file.close();
    return static_cast<qsizetype>(n);
}
#endif
} // namespace

bool FileExists(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

bool HasFirmwareMagic(const QString &path, QByteArrayView magic)
{
    if (magic.isEmpty() || magic.size() > HeaderReadSize)
        return false;
    std::array<char, HeaderReadSize> header {};
    const qsizetype count = readHeader(path, header);
    if (count < magic.size())
        return false;
    return QByteArrayView(header.data(), magic.size()) == magic;
}
