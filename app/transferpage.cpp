// The transfer page of the wizard window: Start, the FTP client's events and the completion.
#include "app/main.h"

#include "platform/ftp/failurecause.h"
#include "platform/log/firewall.h"
#include "platform/log/networkpath.h"
#include "platform/log/supportlog.h"
#include "platform/widgets/messagebox.h"
#include "transfer/progress.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QSysInfo>

namespace {
// The window's side of a transfer, for support: QT_LOGGING_RULES="kalvora.transfer.debug=true".
Q_LOGGING_CATEGORY(lcTransfer, "kalvora.transfer", QtWarningMsg)

// What support asks first: which program on which system sent which file. The file's size and the
// checksum of the bytes sent are the FTP client's, which opens and reads the file off this thread
// (a file on a share that hangs must not hold up the window).
void logWhatIsSent(const QString &path)
{
    if (!lcTransfer().isDebugEnabled())
        return;
    qCDebug(lcTransfer).noquote().nospace()
            << KALVORA_PRODUCT " " KALVORA_VERSION " on " << QSysInfo::prettyProductName()
            << ", Qt " << qVersion();
    qCDebug(lcTransfer) << "file" << path;
}
} // namespace

TSDIAppForm::TransferPhase TSDIAppForm::transferPhase() const
{
    switch (TransferState) {
    case TransferStates::Connecting:
        return TransferPhase::Connecting;
    case TransferStates::Uploading:
        return Timer1.isActive() ? TransferPhase::AwaitingCompletionText : TransferPhase::Uploading;
    case TransferStates::Idle:
        break;
    }
    return m_completed ? TransferPhase::Done : TransferPhase::Ready;
}

void TSDIAppForm::resetProgressBar()
{
    Fortschritt->setMinimum(0);
    Fortschritt->setMaximum(100);
    Fortschritt->setValue(0);
    Fortschritt->setSmooth(true);
}

void TSDIAppForm::StartTransfer()
{
    resetProgressBar();
    TransferState = TransferStates::Connecting;
    BackBtn->setEnabled(false);
    OKBtn->setEnabled(false);
    NMFTP1.setHost(DeviceAddress);
    NMFTP1.setTimeOut(m_device.clientTimeOutMs);
    logWhatIsSent(FirmwareFile->text());
    qCDebug(lcTransfer) << "Start: device" << DeviceAddress << "port" << NMFTP1.Port() << "file"
                        << FirmwareFile->text()
                        << (NMFTP1.Connected() ? "(connected)" : "(connecting)");
    if (!NMFTP1.Connected())
        NMFTP1.Connect();
    else
        StartUpload();
    logNetworkPath();
}

// After the connection attempt has begun, so that it waits for none of this; the firewall's answer
// comes from a thread of its own, in at most two seconds.
void TSDIAppForm::logNetworkPath()
{
    m_noDeviceNetwork = false;
    if (!lcTransfer().isDebugEnabled())
        return;
    const NetworkPath path = probeNetworkPath(QHostAddress(DeviceAddress), NMFTP1.Port());
    m_noDeviceNetwork = !path.deviceNetworkFound;
    for (const QString &line : path.lines)
        qCDebug(lcTransfer).noquote() << "network:" << line;
    queryFirewallRules(this, 2000, [](const QStringList &lines) {
        for (const QString &line : lines)
            qCDebug(lcTransfer).noquote() << "network:" << line;
    });
}

// One line for support that names what was observed of the failure.
void TSDIAppForm::logFailureCause(bool connecting)
{
    if (!lcCause().isDebugEnabled())
        return;
    FtpFailureFacts facts = NMFTP1.FailureFacts();
    if (connecting) {
        facts.noDeviceNetwork = m_noDeviceNetwork;
        facts.deviceAddress = DeviceAddress;
    }
    const QString cause = ftpFailureCause(facts);
    if (cause.isEmpty())
        return;
    qCDebug(lcCause).noquote() << cause;
}

void TSDIAppForm::StartUpload()
{
    TransferState = TransferStates::Uploading;
    CancelBtn->setEnabled(false);
    Fortschritt->setValue(1);
    qCDebug(lcTransfer) << "upload as" << m_device.remoteFileName;
    qCDebug(lcTransfer) << "local address announced to the device:"
                        << NMFTP1.LocalDataAddress().toString();
    NMFTP1.Upload(FirmwareFile->text(), m_device.remoteFileName.toString());
}

void TSDIAppForm::AbandonConnectionAttempt()
{
    qCDebug(lcTransfer) << "connection attempt abandoned (Cancel)";
    NMFTP1.RequestCloseSocket();
    BackBtn->setEnabled(true);
    OKBtn->setEnabled(true);
    TransferState = TransferStates::Idle;
}

void TSDIAppForm::NMFTP1Connect()
{
    qCDebug(lcTransfer) << "OnConnect: logged in";
    UpdateEndetext->hide();
    StartUpload();
}

void TSDIAppForm::NMFTP1PacketSent()
{
    const int percent = progressPercent(NMFTP1.GetBytesSent(), NMFTP1.BytesTotal());
    if (percent != Fortschritt->value())
        qCDebug(lcTransfer) << "OnPacketSent:" << NMFTP1.GetBytesSent() << "of"
                            << NMFTP1.BytesTotal() << "bytes," << percent << "%";
    Fortschritt->setValue(percent);
}

void TSDIAppForm::NMFTP1Success()
{
    qCDebug(lcTransfer) << "OnSuccess: the device confirmed the upload";
    qCDebug(lcOutcome).noquote() << u"the device confirmed the upload of %1 bytes"_qs.arg(
            NMFTP1.BytesTotal());
    Timer1.setInterval(m_device.completionDelayMs);
    Timer1.start();
}

void TSDIAppForm::Timer1Timer()
{
    Timer1.stop();
    qCDebug(lcTransfer) << "completion text shown";
    TransferState = TransferStates::Idle;
    m_completed = true;
    EndeXfer->show();
    BackBtn->hide();
    OKBtn->hide();
    CancelBtn->setText(u"Beenden"_qs);
    CancelBtn->setEnabled(true);
    if (NMFTP1.Connected())
        NMFTP1.RequestCloseSocket();
    // The user has to act on the device now: the text takes the focus, so that a screen reader
    // reads it, and a window in the background asks to be brought forward.
    EndeXfer->setFocus(Qt::OtherFocusReason);
    askForAttention();
}

void TSDIAppForm::askForAttention()
{
    if (isActiveWindow())
        return;
    qCDebug(lcTransfer) << "the window is not active: asks for attention";
    QApplication::alert(this);
}

void TSDIAppForm::NMFTP1ConnectionFailed()
{
    qCDebug(lcTransfer) << "OnConnectionFailed: device" << DeviceAddress << "port" << NMFTP1.Port();
    logFailureCause(true);
    askForAttention();
    showMessageBox(this,
                   u"Die Übertragung konnte nicht gestartet werden !\n"
                   u"Überprüfen Sie die USB Verbindung und starten\n"
                   u"Sie die Übertragung erneut."_qs);
}

// Any failure once the transfer is under way (and a status report, which the window's report
// level 0 should never bring) ends the program after the message.
void TSDIAppForm::endWithTransferError()
{
    askForAttention();
    showMessageBox(this, u"Übertragungsfehler!\nWiederholen Sie den Vorgang"_qs);
    close();
}

void TSDIAppForm::NMFTP1Error(QObject *, int ErrorCode, const QString &ErrorText)
{
    qCDebug(lcTransfer) << "OnError: code" << ErrorCode << "text" << ErrorText << "in"
                        << transferPhase();
    logFailureCause(false);
    endWithTransferError();
}

void TSDIAppForm::NMFTP1Failure()
{
    qCDebug(lcTransfer) << "OnFailure: in" << transferPhase();
    logFailureCause(false);
    endWithTransferError();
}

void TSDIAppForm::NMFTP1Status(QObject *, const QString &Status)
{
    qCDebug(lcTransfer) << "OnStatus:" << Status << "in" << transferPhase();
    endWithTransferError();
}
