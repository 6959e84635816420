#pragma once

#include "app/ui_main.h"
#include "platform/ftp/nmftp.h"
#include "platform/widgets/tform.h"

#include <QFileDialog>
#include <QString>
#include <QTimer>

// The wizard window. Its controls come from main.ui (the fields of Ui::SDIAppForm), its
// non-visual components are the members below; the handlers are bound to their events in the
// constructor. The transfer handlers live in transfer/transferpage.cpp.
class TSDIAppForm : public TForm, public Ui::SDIAppForm
{
    Q_OBJECT
public:
    enum TransferStates : qint32 { Idle = 0, Connecting = 1, Uploading = 2 };

    explicit TSDIAppForm(QWidget *parent = nullptr);
    ~TSDIAppForm() override;

    QFileDialog OpenDialog { this };
    TNMFTP NMFTP1 { this };
    QTimer Timer1 { this };

    QString AppTitle;
    QString AppVersion;
    QString DeviceAddress;
    qint32 TransferState = Idle;
    qint32 PageIndex = 0;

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
    void NMFTP1Error();
    void NMFTP1Failure();
    void NMFTP1Status();
    void Timer1Timer();

private:
    void StartTransfer();
    void AbandonConnectionAttempt();
};
