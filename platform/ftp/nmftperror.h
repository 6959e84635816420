#pragma once

// Codes that TNMFTP::OnError carries. A negative reply of the server is reported by OnFailure
// instead.
namespace NmFtpError {
enum Code : int {
    TimedOut = 1, // for TimeOut() milliseconds no complete reply came and no byte was acknowledged
    ConnectionLost = 2, // control or data connection closed, half-closed or reset before the end
    ProtocolViolation =
            3, // malformed or oversized reply, a reply out of order, too much on the data connection
    LocalFile = 4, // the local file is not a readable regular file, does not begin with the
    // required prefix, or changed its size while sent
    NotConnected = 5, // Upload() without a logged-in connection
    Busy = 6, // Upload() while another upload is under way
    BadRemoteName = 7, // empty, too long, or containing CR, LF or NUL
    PassiveUnsupported = 8,
    DataListener = 9, // no port for the data connection could be opened
};
}
