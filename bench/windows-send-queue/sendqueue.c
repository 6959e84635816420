/* How much a Windows TCP socket takes before it reports "would block" when the peer reads nothing,
 * for a few send-buffer sizes, and whether SIO_TCP_INFO (the stack's count of bytes sent and bytes
 * in flight) is available. Prints figures; asserts nothing. Loopback only. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <stdio.h>

#ifndef SIO_TCP_INFO
#  define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif

/* Sends until the socket would block, waits, sends again until it blocks once more. */
static long long fill(SOCKET s)
{
    static char chunk[4096];
    long long total = 0;
    for (int round = 0; round < 2; ++round) {
        for (;;) {
            const int n = send(s, chunk, sizeof chunk, 0);
            if (n <= 0 || total > (256LL << 20))
                break;
            total += n;
        }
        Sleep(300);
    }
    return total;
}

static void probe(int sendBuffer)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in address = { 0 };
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, (struct sockaddr *)&address, sizeof address);
    listen(listener, 1);
    int length = sizeof address;
    getsockname(listener, (struct sockaddr *)&address, &length);

    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sendBuffer > 0)
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, (const char *)&sendBuffer, sizeof sendBuffer);
    int reported = 0;
    length = sizeof reported;
    getsockopt(client, SOL_SOCKET, SO_SNDBUF, (char *)&reported, &length);
    connect(client, (struct sockaddr *)&address, sizeof address);
    SOCKET peer = accept(listener, NULL, NULL); /* never read from */
    u_long nonBlocking = 1;
    ioctlsocket(client, FIONBIO, &nonBlocking);

    const long long taken = fill(client);
    DWORD version = 0, returned = 0;
    unsigned char info[256];
    const int tcpInfo = WSAIoctl(client, SIO_TCP_INFO, &version, sizeof version, info, sizeof info,
                                 &returned, NULL, NULL);
    printf("SO_SNDBUF %-8s (reported %6d): send() took %9lld bytes before it would block; "
           "SIO_TCP_INFO: %s (%d)\n",
           sendBuffer > 0 ? "set" : "default", reported, taken,
           tcpInfo == 0 ? "available" : "not available", tcpInfo == 0 ? 0 : WSAGetLastError());
    closesocket(client);
    closesocket(peer);
    closesocket(listener);
}

int main(void)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    probe(0);
    probe(64 * 1024);
    probe(8 * 1024);
    WSACleanup();
    return 0;
}
