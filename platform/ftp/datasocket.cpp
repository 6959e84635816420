#include "datasocket.h"

#include <cstddef>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <mstcpip.h>
#else
#  include <cerrno>
#  include <fcntl.h>
#  include <poll.h>
#  include <sys/ioctl.h>
#  include <sys/socket.h>
#  include <unistd.h>
#  ifdef Q_OS_LINUX
#    include <linux/sockios.h>
#    include <netinet/in.h>
#    include <netinet/tcp.h>
#  endif
#endif

namespace ftpdatasocket {

namespace {

// What the stack can hold is taken for unacknowledged; that is all an estimate tells, before our
// end as after it.
SendQueue estimate(qint64 sendBufferSize, qint64 written)
{
    SendQueue queue;
    queue.unacknowledged = qBound(qint64(0), sendBufferSize, written);
    return queue;
}

#ifdef Q_OS_WIN
// SIO_TCP_INFO, version 0 (Windows 10 1703 and later). Declared here because the SDK headers hide
// it behind a version check that Qt's build settings do not pass.
struct TcpInfoV0
{
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};
constexpr DWORD TcpInfoControlCode = _WSAIORW(IOC_VENDOR, 39);

bool readTcpInfo(qintptr handle, TcpInfoV0 *info)
{
    DWORD version = 0;
    DWORD returned = 0;
    return ::WSAIoctl(SOCKET(handle), TcpInfoControlCode, &version, sizeof version, info,
                      sizeof *info, &returned, nullptr, nullptr)
            == 0
            && returned >= sizeof *info;
}
#endif

} // namespace

#ifdef Q_OS_WIN

// A descriptor of the same socket for this process, as Winsock makes one for another process.
qintptr keep(qintptr descriptor)
{
    if (descriptor < 0)
        return -1;
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(SOCKET(descriptor), ::GetCurrentProcessId(), &info) != 0)
        return -1;
    const SOCKET kept = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                     &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return kept == INVALID_SOCKET ? -1 : qintptr(kept);
}

void release(qintptr kept)
{
    if (kept >= 0)
        ::closesocket(SOCKET(kept));
}

// Windows tunes a socket's send buffer itself (which is why Qt leaves SO_SNDBUF alone there), and
// that is right where SIO_TCP_INFO tells what the device acknowledged. Where it cannot (Windows
// before 10 1703, Wine), the stack may take megabytes that the device has not seen, and the estimate
// would count them as acknowledged; with a fixed bound it stays honest. The bound is far more than a
// USB link has in flight, so it does not slow the upload.
void boundSendBuffer(qintptr handle, int bytes)
{
    if (handle < 0 || acknowledgementsReadable(handle))
        return;
    ::setsockopt(SOCKET(handle), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes),
                 int(sizeof bytes));
}

void setAbortiveClose(qintptr handle, bool abortive)
{
    if (handle < 0)
        return;
    LINGER value{};
    value.l_onoff = abortive ? 1 : 0;
    value.l_linger = 0;
    ::setsockopt(SOCKET(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&value),
                 int(sizeof value));
}

bool shutdownSending(qintptr handle)
{
    return handle >= 0 && ::shutdown(SOCKET(handle), SD_SEND) == 0;
}

bool peerHasEnded(qintptr handle)
{
    if (handle < 0)
        return false;
    // Only a handle that select() finds readable is read, so the peek returns at once even on a
    // duplicate handle that is blocking.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(SOCKET(handle), &readable);
    timeval now{ 0, 0 };
    if (::select(0, &readable, nullptr, nullptr, &now) != 1)
        return false;
    char byte;
    const int n = ::recv(SOCKET(handle), &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

bool acknowledgementsReadable(qintptr handle)
{
    TcpInfoV0 info{};
    return handle >= 0 && readTcpInfo(handle, &info);
}

SendQueue sendQueue(qintptr handle, qint64 written, bool shutDown, qint64 largestWrite)
{
    Q_UNUSED(shutDown);
    if (handle < 0)
        return estimate(0, written);
    TcpInfoV0 info{};
    if (readTcpInfo(handle, &info)) {
        // Bytes the stack has sent minus those still in flight are the ones the peer acknowledged.
        const qint64 acknowledged = qint64(info.BytesOut) - qint64(info.BytesInFlight);
        SendQueue queue;
        queue.unacknowledged = qBound(qint64(0), written - acknowledged, written);
        queue.exact = true;
        queue.segmentSize = qint64(info.Mss);
        return queue;
    }
    int size = 0;
    int length = sizeof size;
    if (::getsockopt(SOCKET(handle), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&size),
                     &length)
        != 0)
        size = 64 * 1024;
    // What the stack can hold at most. Windows takes a whole send while its buffer is not yet full;
    // Wine reports the size that was set while the Linux socket below it holds twice that, and also
    // takes one more write. So: twice the buffer and one write.
    return estimate(2 * qint64(size) + largestWrite, written);
}

#else

qintptr keep(qintptr descriptor)
{
    return descriptor < 0 ? -1 : ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
}

void release(qintptr kept)
{
    if (kept >= 0)
        ::close(int(kept));
}

void boundSendBuffer(qintptr handle, int bytes)
{
    if (handle >= 0)
        ::setsockopt(int(handle), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void setAbortiveClose(qintptr handle, bool abortive)
{
    if (handle < 0)
        return;
    const linger value{ abortive ? 1 : 0, 0 };
    ::setsockopt(int(handle), SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

bool shutdownSending(qintptr handle)
{
    return handle >= 0 && ::shutdown(int(handle), SHUT_WR) == 0;
}

bool peerHasEnded(qintptr handle)
{
    if (handle < 0)
        return false;
    pollfd entry{ int(handle), POLLIN, 0 };
    if (::poll(&entry, 1, 0) != 1)
        return false;
    char byte;
    const ssize_t n = ::recv(int(handle), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool acknowledgementsReadable(qintptr handle)
{
#  ifdef Q_OS_LINUX
    int queued = 0;
    return handle >= 0 && ::ioctl(int(handle), SIOCOUTQ, &queued) == 0;
#  else
    Q_UNUSED(handle);
    return false;
#  endif
}

SendQueue sendQueue(qintptr handle, qint64 written, bool shutDown, qint64 largestWrite)
{
    if (handle < 0)
        return estimate(0, written);
#  ifdef Q_OS_LINUX
    // Unsent and unacknowledged bytes; after the shutdown the end of the stream counts as one more.
    int queued = 0;
    if (::ioctl(int(handle), SIOCOUTQ, &queued) == 0 && queued >= 0) {
        SendQueue queue;
        const qint64 end = shutDown && queued > 0 ? 1 : 0;
        queue.unacknowledged = qBound(qint64(0), qint64(queued) - end, written);
        queue.exact = true;
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(int(handle), IPPROTO_TCP, TCP_INFO, &info, &length) == 0
            && length >= socklen_t(offsetof(tcp_info, tcpi_snd_mss) + sizeof info.tcpi_snd_mss))
            queue.segmentSize = info.tcpi_snd_mss;
        return queue;
    }
#  else
    Q_UNUSED(shutDown);
#  endif
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(int(handle), SOL_SOCKET, SO_SNDBUF, &size, &length) != 0)
        size = 64 * 1024;
    // The kernel may take one more write while its buffer is not yet full.
    return estimate(qint64(size) + largestWrite, written);
}

#endif

} // namespace ftpdatasocket
