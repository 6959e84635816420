// The transfer page of the wizard window: Start, the FTP client's events and the completion.
#include "app/main.h"

#include "platform/widgets/messagebox.h"
#include "transfer/progress.h"

namespace {
const QString RemoteFileName = u"KALVOR.FW"_qs;
constexpr int ClientTimeOut = 10000;
constexpr int CompletionDelay = 5000;

void showTransferError()
{
    showMessageBox(u"Übertragungsfehler!\nWiederholen Sie den Vorgang"_qs);
}
} // namespace

void TSDIAppForm::StartTransfer()
{
    Fortschritt->setMinimum(0);
    Fortschritt->setMaximum(100);
    Fortschritt->setValue(0);
    Fortschritt->setSmooth(true);
    TransferState = Connecting;
    BackBtn->setEnabled(false);
    OKBtn->setEnabled(false);
    NMFTP1.setHost(DeviceAddress);
    NMFTP1.setTimeOut(ClientTimeOut);
    if (!NMFTP1.Connected())
        NMFTP1.Connect();
    else
        StartUpload();
}

void TSDIAppForm::StartUpload()
{
    TransferState = Uploading;
    CancelBtn->setEnabled(false);
    Fortschritt->setValue(1);
    NMFTP1.Upload(FirmwareFile->text(), RemoteFileName);
}

void TSDIAppForm::AbandonConnectionAttempt()
{
    NMFTP1.RequestCloseSocket();
    BackBtn->setEnabled(true);
    OKBtn->setEnabled(true);
    TransferState = Idle;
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
    Timer1.setInterval(CompletionDelay);
    Timer1.start();
}

void TSDIAppForm::Timer1Timer()
{
    Timer1.stop();
    TransferState = Idle;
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

void TSDIAppForm::NMFTP1Error()
{
    showTransferError();
    close();
}

void TSDIAppForm::NMFTP1Failure()
{
    showTransferError();
    close();
}

void TSDIAppForm::NMFTP1Status()
{
    showTransferError();
    close();
}
