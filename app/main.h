#pragma once

#include "app/ui_main.h"
#include "device/deviceprofile.h"
#include "platform/ftp/nmftp.h"
#include "platform/widgets/opendialog.h"
#include "platform/widgets/tform.h"

#include <QString>
#include <QTimer>

// The wizard window. Its controls come from main.ui (the fields of Ui::SDIAppForm), its
// non-visual components are the members below; the handlers are bound to their events in the
// constructor. main.cpp holds the pages and their buttons, transferpage.cpp the transfer.
class TSDIAppForm : public TForm, public Ui::SDIAppForm
{
    Q_OBJECT
public:
    enum class TransferStates : qint32 { Idle, Connecting, Uploading };
    Q_ENUM(TransferStates)
    // The pages in the order Next walks them, named as their panels in main.ui.
    enum class Page : qint32 { Begruessung, Dateiauswahl, Empfangsbereitschaft, Update };
    Q_ENUM(Page)
    // Where the transfer page stands: Ready before Start and after a cancelled connection attempt,
    // AwaitingCompletionText between the device's confirmation and the text that ends the update.
    enum class TransferPhase { Ready, Connecting, Uploading, AwaitingCompletionText, Done };
    Q_ENUM(TransferPhase)

    explicit TSDIAppForm(QWidget *parent = nullptr);
    ~TSDIAppForm() override;

    TOpenDialog OpenDialog{ this };
    TNMFTP NMFTP1{ this };
    QTimer Timer1{ this };

    QString AppTitle;
    QString AppVersion;
    QString DeviceAddress;
    TransferStates TransferState = TransferStates::Idle;
    Page PageIndex = Page::Begruessung;

    TransferPhase transferPhase() const;

    void ShowPage();
    void StartUpload();

    void OKBtnClick();
    void BackBtnClick();
    void CancelBtnClick();
    void Button1Click();

    void NMFTP1Connect();
    void NMFTP1ConnectionFailed();
    void NMFTP1PacketSent();
    void NMFTP1Success();
    void NMFTP1Error(QObject *Sender, int ErrorCode, const QString &ErrorText);
    void NMFTP1Failure();
    void NMFTP1Status(QObject *Sender, const QString &Status);
    void Timer1Timer();

private:
    void resetProgressBar();
    void StartTransfer();
    void AbandonConnectionAttempt();
    void endWithTransferError();
    void askForAttention();
    void logNetworkPath();
    void logFailureCause(bool connecting);

    const DeviceProfile &m_device = Kalvora;
    bool m_completed = false;
    // At the last Start, with the log on: no interface of the PC was in the device's network.
    bool m_noDeviceNetwork = false;
};
