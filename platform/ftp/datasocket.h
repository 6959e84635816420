#pragma once

#include <QtGlobal>

// What the FTP client needs from a data connection beyond QTcpSocket, on the native socket handle.
namespace ftpdatasocket {

// A handle of the connection that stays valid after Qt has closed its own descriptor (Qt closes it
// as soon as the server's end arrives), so that the send queue can still be read and the close
// still be chosen: a duplicate the caller releases with release(), or -1 where none can be made.
qintptr keep(qintptr descriptor);
void release(qintptr kept);

// Bounds the send buffer of a data connection just accepted, before its first byte. Where what the
// peer acknowledged can only be estimated, the bound is what the estimate rests on. Windows keeps its
// own tuning where it tells what the peer acknowledged.
void boundSendBuffer(qintptr handle, int bytes);

// SO_LINGER with a time-out of 0: closing the connection sends a reset instead of an orderly end,
// so that the server never takes a broken upload for a whole file.
void setAbortiveClose(qintptr handle, bool abortive);
// Ends our direction of the connection in order; the server's reads see the end of the file.
bool shutdownSending(qintptr handle);
// Whether the peer's end (its FIN or a reset) has already arrived, whether or not Qt has seen it yet.
// Never waits: data the peer sent counts as no end.
bool peerHasEnded(qintptr handle);

struct SendQueue
{
    qint64 unacknowledged = 0; // bytes written to the socket that the peer has not acknowledged
    bool exact = false; // false: an estimate from the send buffer's size
    // The largest segment this connection sends to the peer; 0 where the system does not tell.
    qint64 segmentSize = 0;
};
// Whether sendQueue() reads what the peer acknowledged on this connection, rather than estimating it.
bool acknowledgementsReadable(qintptr handle);
// written: bytes handed to the socket so far; shutDown: whether shutdownSending() was called (only
// Linux counts our end in the queue); largestWrite: the most bytes the caller hands to the socket in
// one call.
SendQueue sendQueue(qintptr handle, qint64 written, bool shutDown, qint64 largestWrite);

} // namespace ftpdatasocket
