// The points of the transfer: the data socket's seam, the acknowledged count against a device that
// resets with part of the file unread, and the upload's hold on its file. All of it on loopback,
// with the wizard's own FTP client and its device profile.
#include "loopbackdevice.h"
#include "points.h"

#include "device/deviceprofile.h"
#include "platform/ftp/datasocket.h"
#include "platform/ftp/nmftp.h"
#include "platform/ftp/nmftperror.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include <windows.h>

namespace {
const QString WineNoTcpInfo = u"Wine does not answer SIO_TCP_INFO"_qs;

// Fills the buffer from a seeded generator, so with a size that divides by four the same seed
// gives the same bytes, and different seeds give files that can be told apart after an upload. The
// magic is laid over the start because upload() sets it as the client's required prefix; size must
// be at least its length.
QByteArray firmware(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), int(size / 4));
    const QByteArrayView magic = Kalvora.magic;
    std::copy(magic.begin(), magic.end(), bytes.begin());
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString lastError(DWORD error)
{
    return u"error %1 (%2)"_qs.arg(error).arg(qt_error_string(int(error)).trimmed());
}

struct UploadRun
{
    QString outcome; // success, error, failure, connection failed, status, or none
    int errorCode = 0;
    QString errorText;
    qint64 acknowledged = 0;
    qint64 total = 0;
    QString said() const
    {
        return errorText.isEmpty() ? outcome : u"%1 (%2)"_qs.arg(outcome, errorText);
    }
};

// One upload with the wizard's client, as the window makes it; duringUpload runs at the first
// progress report, while the client holds the file.
UploadRun upload(const QString &path, quint16 port, const std::function<void()> &duringUpload = {})
{
    // A local event loop turns the client's signals into one blocking call: Connect() starts it,
    // OnConnect begins the upload, and an ending signal or the timer quits the loop.
    UploadRun run;
    TNMFTP ftp;
    ftp.setHost(u"127.0.0.1"_qs);
    ftp.setPort(port);
    ftp.setTimeOut(Kalvora.clientTimeOutMs);
    ftp.setRequiredPrefix(Kalvora.magic.toByteArray());
    // The loop is the context of the connections below and is declared after ftp, so it is
    // destroyed first. That cuts the connections before ftp goes, and no signal from its
    // destruction can reach lambdas whose captured locals are gone.
    QEventLoop loop;
    // The first ending signal decides the outcome; a later one leaves it as it is and only quits
    // the loop again.
    const auto end = [&](const QString &outcome) {
        if (run.outcome.isEmpty())
            run.outcome = outcome;
        loop.quit();
    };
    bool during = false;
    QObject::connect(&ftp, &TNMFTP::OnConnect, &loop,
                     [&] { ftp.Upload(path, Kalvora.remoteFileName.toString()); });
    QObject::connect(&ftp, &TNMFTP::OnPacketSent, &loop, [&] {
        // The flag is set before the call, so a progress report raised while duringUpload is still
        // running cannot start it a second time.
        if (!during && duringUpload) {
            during = true;
            duringUpload();
        }
    });
    QObject::connect(&ftp, &TNMFTP::OnSuccess, &loop, [&] { end(u"success"_qs); });
    QObject::connect(&ftp, &TNMFTP::OnFailure, &loop, [&] { end(u"failure"_qs); });
    QObject::connect(&ftp, &TNMFTP::OnConnectionFailed, &loop,
                     [&] { end(u"connection failed"_qs); });
    QObject::connect(&ftp, &TNMFTP::OnStatus, &loop, [&] { end(u"status"_qs); });
    // Code and text are stored even if another signal has already settled the outcome; said() then
    // shows that outcome with this text in brackets.
    QObject::connect(&ftp, &TNMFTP::OnError, &loop, [&](QObject *, int code, const QString &text) {
        run.errorCode = code;
        run.errorText = text;
        end(u"error"_qs);
    });
    // The limit lies 20 seconds beyond the client's own time-out, so the client gets to report its
    // time-out first. The outcome "none" therefore means that no ending signal came at all.
    QTimer::singleShot(Kalvora.clientTimeOutMs + 20000, &loop, [&] { end(u"none"_qs); });
    ftp.Connect();
    loop.exec();
    run.acknowledged = ftp.GetBytesSent();
    run.total = ftp.BytesTotal();
    ftp.RequestCloseSocket();
    return run;
}
} // namespace

// Tries the seam in the order an upload uses it: ask on the live socket, duplicate it, write, let
// the peer close, then ask on the duplicate. *segmentSize is written only once a connection has
// stood; the two early returns leave the caller's value as it was.
PointResult checkTcpInfo(qint64 *segmentSize)
{
    PointResult result{ u"tcp-info"_qs };
    QTcpServer server;
    server.setProxy(QNetworkProxy::NoProxy);
    QTcpSocket client;
    client.setProxy(QNetworkProxy::NoProxy);
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        result.status = PointResult::Fail;
        result.seen = u"no loopback listener: "_qs + server.errorString();
        return result;
    }
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTcpSocket *peer = nullptr;
    if (client.waitForConnected(5000) && server.waitForNewConnection(5000))
        peer = server.nextPendingConnection();
    if (!peer) {
        result.status = PointResult::Fail;
        result.seen = u"no loopback connection: "_qs + client.errorString();
        return result;
    }
    const qintptr descriptor = client.socketDescriptor();
    const bool live = ftpdatasocket::acknowledgementsReadable(descriptor);
    // The duplicate has to be made while Qt still owns an open descriptor; after the disconnect
    // below there is nothing left to duplicate.
    const qintptr kept = ftpdatasocket::keep(descriptor);
    constexpr qint64 Written = 4096;
    client.write(QByteArray(Written, 'k'));
    client.waitForBytesWritten(5000);
    // The other end reads and closes, as the device ends the data connection after the upload:
    // Qt then closes its own descriptor, and only the duplicate is left to read.
    for (int i = 0; i < 50 && peer->bytesAvailable() < Written; ++i)
        peer->waitForReadyRead(100);
    peer->readAll();
    peer->disconnectFromHost();
    // No event loop runs here, so this wait is what lets Qt notice the peer's close and give up
    // its descriptor. A descriptor of -1 afterwards shows that the answer on the duplicate does
    // not lean on Qt's own socket.
    client.waitForDisconnected(5000);
    const bool qtClosed = client.socketDescriptor() == -1;
    const bool keptReadable = kept >= 0 && ftpdatasocket::acknowledgementsReadable(kept);
    // A default queue stays in place where the duplicate gives no answer. An answer that is not
    // exact yields a segment size of 0, for which checkAcknowledgedCount() puts in 65535.
    ftpdatasocket::SendQueue queue;
    if (keptReadable)
        queue = ftpdatasocket::sendQueue(kept, Written, false, Written);
    ftpdatasocket::release(kept);
    *segmentSize = queue.exact ? queue.segmentSize : 0;

    result.seen = u"on the connection: %1; on its duplicate (%2) after Qt %3: %4"_qs.arg(
            live ? u"answers"_qs : u"no answer"_qs,
            kept >= 0 ? u"WSADuplicateSocketW"_qs : u"none could be made"_qs,
            qtClosed ? u"closed its own"_qs : u"kept its own open"_qs,
            keptReadable ? u"answers, %1 of %2 bytes unacknowledged, segments of %3 bytes"_qs
                                   .arg(queue.unacknowledged)
                                   .arg(Written)
                                   .arg(queue.segmentSize)
                         : u"no answer"_qs);
    // Returns with the status NotRun that the result was built with, so Wine's missing answer does
    // not count as a failure.
    if (runsUnderWine()) {
        result.seen = WineNoTcpInfo + u"; seen: "_qs + result.seen;
        return result;
    }
    // The peer has read all 4096 bytes before closing, so a true reading of the duplicate must
    // show 0 unacknowledged. Any bytes still listed there mean that the count cannot be relied on
    // after Qt's close.
    const bool pass = live && keptReadable && qtClosed && queue.exact && queue.unacknowledged == 0
            && queue.segmentSize > 0;
    result.status = pass ? PointResult::Pass : PointResult::Fail;
    return result;
}

PointResult checkAcknowledgedCount(qint64 segmentSize)
{
    PointResult result{ u"acknowledged-count"_qs };
    LoopbackDevice::Reading reading;
    reading.stopAfter = 256 * 1024;
    // More left unread than the client lets pass as a delayed acknowledgement (two segments of
    // this connection, large on loopback), so the client must see the loss.
    const qint64 segment = segmentSize > 0 ? segmentSize : 65535;
    // With no segment size known, the segment is 65535 and the size comes to 524286 bytes plus the
    // device's buffer and one chunk. If the device's TCP takes the 262144 bytes to be read plus
    // that buffer and chunk, 262142 remain, well over the 131070 allowed as a delayed
    // acknowledgement.
    const qint64 size =
            reading.stopAfter + reading.receiveBuffer + reading.chunk + 2 * segment + 128 * 1024;
    QTemporaryDir dir;
    const QString path = dir.filePath(u"firmware.fw"_qs);
    if (!dir.isValid() || !writeFile(path, firmware(size, 30))) {
        result.status = PointResult::Fail;
        result.seen = u"no file to send in "_qs + QDir::toNativeSeparators(dir.path());
        return result;
    }
    LoopbackDevice device(reading);
    const UploadRun run = upload(path, device.port());
    const LoopbackDevice::Seen seen = device.finish();

    // Positive where the client's count lags behind what the device's TCP took, negative where it
    // claims more than was taken.
    const qint64 behind = seen.takenByTcp - run.acknowledged;
    // The arguments are filled in one after the other, so the client's free text goes last: a
    // percent sign in it can no longer be taken for a placeholder.
    result.seen = u"the device read %1 of %2 bytes, its TCP took %3, then it reset and confirmed; "
                  u"the client counted %4 acknowledged and reported %5"_qs.arg(seen.received.size())
                          .arg(size)
                          .arg(seen.takenByTcp)
                          .arg(run.acknowledged)
                          .arg(run.said());
    // Comes before the judgements below, so that under Wine, where the client's count is an
    // estimate, neither a missing reset nor a wrong count is reported as a failure.
    if (runsUnderWine()) {
        result.seen = WineNoTcpInfo + u": the client estimates; seen: "_qs + result.seen;
        return result;
    }
    if (!seen.reset) {
        result.status = PointResult::Fail;
        result.seen = u"the device never reset; "_qs + result.seen;
        return result;
    }
    // Where this PC's TCP took in nearly all of it regardless of the device's window, nothing was
    // lost that the client could have told.
    if (size - seen.takenByTcp <= 2 * segment) {
        result.seen = u"the device's TCP took all but %1 bytes, no loss to see; "_qs.arg(
                              size - seen.takenByTcp)
                + result.seen;
        return result;
    }
    // Its count can lag behind what the device took by a delayed acknowledgement, never lead it.
    const bool countTrue = run.acknowledged <= seen.takenByTcp && behind <= 2 * segment;
    // The count alone is not enough for a pass: the device confirms the transfer after its reset,
    // and the client must still end with a lost connection instead of believing it.
    const bool failed = run.outcome == u"error" && run.errorCode == NmFtpError::ConnectionLost;
    result.status = countTrue && failed ? PointResult::Pass : PointResult::Fail;
    if (!countTrue)
        result.seen += u"; the count is %1 bytes off"_qs.arg(behind);
    if (!failed)
        result.seen += u"; a lost file must end as a lost connection"_qs;
    return result;
}

PointResult checkFileOpener()
{
    PointResult result{ u"file-opener"_qs };
    constexpr qint64 Size = 4 * 1024 * 1024;
    QTemporaryDir dir;
    const QString path = dir.filePath(u"firmware.fw"_qs);
    const QString newer = dir.filePath(u"download.fw"_qs);
    // The two files have the same size but different seeds, so a mixture of old and new content
    // shows up in the byte comparison after the upload.
    const QByteArray bytes = firmware(Size, 1);
    if (!dir.isValid() || !writeFile(path, bytes) || !writeFile(newer, firmware(Size, 2))) {
        result.status = PointResult::Fail;
        result.seen = u"no files to send in "_qs + QDir::toNativeSeparators(dir.path());
        return result;
    }
    const auto native = [](const QString &p) {
        return reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(p).utf16());
    };

    // While the upload holds the file: a writer, then a new version renamed over it, as a
    // download ends.
    QString writer = u"not tried"_qs, rename = u"not tried"_qs;
    bool writerRefused = false;
    LoopbackDevice::Reading slow;
    // At 64 KiB a chunk, the 4 MiB file is 64 chunks long.
    slow.chunk = 64 * 1024;
    LoopbackDevice device(slow);
    const UploadRun run = upload(path, device.port(), [&] {
        // This open shares everything itself, so a sharing violation can only come from how
        // another handle holds the file, here the upload's.
        const HANDLE handle = ::CreateFileW(native(path), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Taken at once, before the string work below can make system calls that change the
        // thread's last error.
        const DWORD error = ::GetLastError();
        // Another error, such as a denied access, is shown in the report but does not count as the
        // refusal being tested.
        writerRefused = handle == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION;
        writer = handle == INVALID_HANDLE_VALUE ? u"refused, "_qs + lastError(error)
                                                : u"opened for writing"_qs;
        // Closed before the rename, so that the check's own handle has no part in how the rename
        // ends.
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
        // Either outcome is accepted and only reported. What counts is that the device still
        // receives the old bytes, which the comparison after the upload settles.
        rename = ::MoveFileExW(native(newer), native(path), MOVEFILE_REPLACE_EXISTING)
                ? u"went through"_qs
                : u"refused, "_qs + lastError(::GetLastError());
    });
    const LoopbackDevice::Seen seen = device.finish();
    const bool oldBytesWhole = run.outcome == u"success" && seen.received == bytes;

    // A file that another program still has open for writing is not sent at all.
    QString held;
    bool heldRefused = false;
    {
        QFile writing(newer);
        // A rename that went through has moved this file away, so it is made again; after a
        // refused rename the existing one serves.
        if (!writing.exists())
            writeFile(newer, firmware(Size, 3));
        if (writing.open(QIODevice::ReadWrite)) {
            LoopbackDevice second(LoopbackDevice::Reading{});
            const UploadRun refused = upload(newer, second.port());
            const LoopbackDevice::Seen nothing = second.finish();
            // The refusal must be the client's local file error and must come before the transfer:
            // a STOR among the device's commands would mean that the upload had already been
            // announced.
            heldRefused = refused.outcome == u"error" && refused.errorCode == NmFtpError::LocalFile
                    && !nothing.commands.contains("STOR");
            held = refused.said();
        } else {
            held = u"could not be opened for writing: "_qs + writing.errorString();
        }
    }

    result.seen = u"while the upload held the file, a writer was %1, a rename over it %2; the "
                  u"device got %3; a file open for writing elsewhere: %4"_qs.arg(
                          writer, rename,
                          oldBytesWhole ? u"the file as it was, whole"_qs
                                        : u"%1 of %2 bytes (%3)"_qs.arg(seen.received.size())
                                                  .arg(Size)
                                                  .arg(run.said()),
                          held);
    // No exception is made for Wine here, unlike in the two checks above: the sharing rules are
    // judged there too.
    result.status =
            writerRefused && oldBytesWhole && heldRefused ? PointResult::Pass : PointResult::Fail;
    return result;
}
