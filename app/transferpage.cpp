// The transfer page of the wizard window: Start, the FTP client's events and the completion.
#include "app/main.h"

#include "platform/widgets/messagebox.h"
#include "transfer/progress.h"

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
    if (!NMFTP1.Connected())
        NMFTP1.Connect();
    else
        StartUpload();
}

void TSDIAppForm::StartUpload()
{
    TransferState = TransferStates::Uploading;
    CancelBtn->setEnabled(false);
    Fortschritt->setValue(1);
    NMFTP1.Upload(FirmwareFile->text(), m_device.remoteFileName.toString());
}

void TSDIAppForm::AbandonConnectionAttempt()
{
    NMFTP1.RequestCloseSocket();
    BackBtn->setEnabled(true);
    OKBtn->setEnabled(true);
    TransferState = TransferStates::Idle;
}

void TSDIAppForm::NMFTP1Connect()
{
    UpdateEndetext->hide();
    StartUpload();
}

void TSDIAppForm::NMFTP1PacketSent()
{
    Fortschritt->setValue(progressPercent(NMFTP1.GetBytesSent(), NMFTP1.BytesTotal()));
}

void TSDIAppForm::NMFTP1Success()
{
    Timer1.setInterval(m_device.completionDelayMs);
    Timer1.start();
}

void TSDIAppForm::Timer1Timer()
{
    Timer1.stop();
    TransferState = TransferStates::Idle;
    m_completed = true;
    EndeXfer->show();
    BackBtn->hide();
    OKBtn->hide();
    CancelBtn->setText(u"Beenden"_qs);
    CancelBtn->setEnabled(true);
    if (NMFTP1.Connected())
        NMFTP1.RequestCloseSocket();
}

void TSDIAppForm::NMFTP1ConnectionFailed()
{
    showMessageBox(u"Die Übertragung konnte nicht gestartet werden !\n"
                   u"Überprüfen Sie die USB Verbindung und starten\n"
                   u"Sie die Übertragung erneut."_qs);
}

// Any failure once the transfer is under way (and a status report, which the window's report
// level 0 should never bring) ends the program after the message.
void TSDIAppForm::endWithTransferError()
{
    showMessageBox(u"Übertragungsfehler!\nWiederholen Sie den Vorgang"_qs);
    close();
}

void TSDIAppForm::NMFTP1Error()
{
    endWithTransferError();
}

void TSDIAppForm::NMFTP1Failure()
{
    endWithTransferError();
}

void TSDIAppForm::NMFTP1Status()
{
    endWithTransferError();
}
