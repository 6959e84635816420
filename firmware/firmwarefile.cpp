#include "firmwarefile.h"

#include <QFileInfo>

#include <array>

#ifdef Q_OS_UNIX
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <QDir>
#include <qt_windows.h>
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
#elif defined(Q_OS_WIN)
// Windows reaches devices through names that look like paths: anything under \\.\ (named pipes,
// drives, serial ports), a pipe on another machine (\\host\pipe\...), and the reserved names
// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 in any folder and with any extension. Opening one may wait
// for a peer or read forever, so they are refused by name, before anything is opened.
bool isDevicePath(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    if (native.startsWith(u"\\\\.\\") || native.startsWith(u"\\\\?\\GLOBALROOT", Qt::CaseInsensitive))
        return true;
    if (native.startsWith(u"\\\\")) {
        const QStringList parts = native.mid(2).split(u'\\');
        if (parts.size() > 1 && parts.at(1).compare(u"pipe", Qt::CaseInsensitive) == 0)
            return true;
    }
    QString name = native.mid(native.lastIndexOf(u'\\') + 1);
    if (name.size() >= 2 && name.at(1) == u':' && name.at(0).isLetter())
        name = name.mid(2); // "C:CON" is CON too
    name = name.left(name.indexOf(u':')); // and so is "COM1:"
    name = name.left(name.indexOf(u'.'));
    while (name.endsWith(u' '))
        name.chop(1);
    name = name.toUpper();
    static const QStringList reserved { u"CON"_qs, u"PRN"_qs, u"AUX"_qs, u"NUL"_qs, u"CONIN$"_qs, u"CONOUT$"_qs };
    if (reserved.contains(name))
        return true;
    return name.size() == 4 && (name.startsWith(u"COM") || name.startsWith(u"LPT"))
        && name.at(3) >= u'0' && name.at(3) <= u'9';
}

// Reads only from a file on a disk: after the name check, anything that opens as a pipe, a
// character device or a folder is closed again unread.
qsizetype readHeader(const QString &path, std::array<char, HeaderReadSize> &buffer)
{
    if (isDevicePath(path))
        return -1;
    QString native = QDir::toNativeSeparators(path);
    // A name of MAX_PATH characters or more opens only with the \\?\ prefix, under which Windows
    // takes the name as it stands: the folder, "." and ".." are resolved here first.
    if (native.size() >= MAX_PATH && !native.startsWith(u"\\\\?\\")) {
        native = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
        native = native.startsWith(u"\\\\") ? u"\\\\?\\UNC\\"_qs + native.mid(2)
                                              : u"\\\\?\\"_qs + native;
    }
    const HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    qsizetype total = -1;
    BY_HANDLE_FILE_INFORMATION info {};
    if (::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info)
        && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        total = 0;
        while (total < HeaderReadSize) {
            DWORD n = 0;
            if (!::ReadFile(file, buffer.data() + total, DWORD(HeaderReadSize - total), &n, nullptr) || n == 0)
                break;
            total += qsizetype(n);
        }
    }
    ::CloseHandle(file);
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
#ifdef Q_OS_WIN
    // A device is never the firmware file; asking Windows about one could already reach it.
    if (isDevicePath(path))
        return false;
#endif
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
