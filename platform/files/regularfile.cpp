#include "regularfile.h"

#ifdef Q_OS_WIN
#  include <fcntl.h>
#  include <io.h>
#  include <QDir>
#  include <QFileInfo>
#  include <qt_windows.h>
#else
#  include <cerrno>
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

std::unique_ptr<QFile> refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return nullptr;
}

QString notRegular(const char *kind)
{
    return QStringLiteral("not a regular file but %1").arg(QLatin1String(kind));
}

// The descriptor is checked already; QFile takes it over and closes it.
std::unique_ptr<QFile> adopt(const QString &path, int fd, QString *why)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        const QString reason = file->errorString();
#ifdef Q_OS_WIN
        ::_close(fd);
#else
        ::close(fd);
#endif
        return refuse(why, reason);
    }
    return file;
}

} // namespace

#ifdef Q_OS_WIN

// Windows reaches devices through names that look like paths: anything under \\.\ (named pipes,
// drives, serial ports), a pipe on another machine (\\host\pipe\...), and the reserved names
// CON, PRN, AUX, NUL, COM0-9, LPT0-9 and, with superscript digits, COM¹-COM³ and LPT¹-LPT³, in any
// folder and with any extension. Opening one may wait for a peer or read forever, so they are
// refused by name, before anything is opened.
bool namesWindowsDevice(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    if (native.startsWith(u"\\\\.\\")
        || native.startsWith(u"\\\\?\\GLOBALROOT", Qt::CaseInsensitive))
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
    static const QStringList reserved{ u"CON"_qs, u"PRN"_qs,    u"AUX"_qs,
                                       u"NUL"_qs, u"CONIN$"_qs, u"CONOUT$"_qs };
    if (reserved.contains(name))
        return true;
    if (name.size() != 4 || !(name.startsWith(u"COM") || name.startsWith(u"LPT")))
        return false;
    const QChar digit = name.at(3);
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00b9' || digit == u'\u00b2'
            || digit == u'\u00b3';
}

std::unique_ptr<QFile> openRegularFile(const QString &path, QString *why, FileSharing sharing)
{
    if (namesWindowsDevice(path))
        return refuse(why, notRegular("a device"));
    QString native = QDir::toNativeSeparators(path);
    // A name of MAX_PATH characters or more opens only with the \\?\ prefix, under which Windows
    // takes the name as it stands: the folder, "." and ".." are resolved here first.
    if (native.size() >= MAX_PATH && !native.startsWith(u"\\\\?\\")) {
        native = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
        native = native.startsWith(u"\\\\") ? u"\\\\?\\UNC\\"_qs + native.mid(2)
                                            : u"\\\\?\\"_qs + native;
    }
    // Renaming a new version over the file, or deleting it, stays possible: the handle keeps the
    // content it opened.
    const DWORD share = sharing == FileSharing::RefuseWriters
            ? FILE_SHARE_READ | FILE_SHARE_DELETE
            : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE handle =
            ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ, share,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return refuse(why, QStringLiteral("No such file or directory"));
        // A folder does not open without backup semantics; it is refused as what it is.
        if (QFileInfo(path).isDir())
            return refuse(why, notRegular("a folder"));
        return refuse(why, qt_error_string(int(error)));
    }
    const char *kind = nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
        if (!::GetFileInformationByHandle(handle, &info))
            kind = "something else";
        else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            kind = "a folder";
        break;
    case FILE_TYPE_PIPE:
        kind = "a named pipe";
        break;
    case FILE_TYPE_CHAR:
        kind = "a character device";
        break;
    default:
        kind = "something else";
        break;
    }
    if (kind) {
        ::CloseHandle(handle);
        return refuse(why, notRegular(kind));
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return refuse(why, qt_error_string(errno));
    }
    return adopt(path, fd, why);
}

QByteArray fileContentStamp(const QFile &)
{
    return QByteArray();
}

#else

bool namesWindowsDevice(const QString &)
{
    return false;
}

namespace {
const char *kindOf(mode_t mode)
{
    return S_ISDIR(mode) ? "a folder"
            : S_ISFIFO(mode) ? "a named pipe"
            : S_ISCHR(mode) ? "a character device"
            : S_ISBLK(mode) ? "a block device"
            : S_ISSOCK(mode) ? "a socket"
                             : "something else";
}
} // namespace

std::unique_ptr<QFile> openRegularFile(const QString &path, QString *why, FileSharing)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return refuse(why, qt_error_string(errno));
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        const QString reason = qt_error_string(errno);
        ::close(fd);
        return refuse(why, reason);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(why, notRegular(kindOf(info.st_mode)));
    }
    return adopt(path, fd, why);
}

// Every write and every truncation sets the modification time. The change time would also see one
// set back by hand, but it changes as well when a new version is renamed over the file, which
// leaves the content that is read as it was.
QByteArray fileContentStamp(const QFile &file)
{
    struct stat info
    {
    };
    if (::fstat(file.handle(), &info) != 0)
        return QByteArrayLiteral("unknown");
    const qint64 fields[] = { qint64(info.st_dev), qint64(info.st_ino), qint64(info.st_size),
                              qint64(info.st_mtim.tv_sec), qint64(info.st_mtim.tv_nsec) };
    return QByteArray(reinterpret_cast<const char *>(fields), sizeof fields);
}

#endif
