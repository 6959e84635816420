#pragma once

// Codes that TNMFTP::OnError carries. A negative reply of the server is reported by OnFailure
// instead.
namespace NmFtpError {
enum Code : int {
    TimedOut = 1, // the server stayed silent for TimeOut() milliseconds
    ConnectionLost = 2, // control or data connection closed or reset before the upload ended
    ProtocolViolation
    = 3, // malformed or oversized reply, a reply out of order, too much on the data connection
    LocalFile = 4, // the local file could not be opened or read, or changed its size while sent
    NotConnected = 5, // Upload() without a logged-in connection
    Busy = 6, // Upload() while another upload is under way
    BadRemoteName = 7, // empty, or containing CR, LF or NUL
    PassiveUnsupported = 8,
    DataListener = 9, // no port for the data connection could be opened
};
}
