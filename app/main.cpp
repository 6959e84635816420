#include "app/main.h"

#include "firmware/firmwarefile.h"
#include "platform/widgets/messagebox.h"

#include <QDir>

TSDIAppForm::TSDIAppForm(QWidget *parent)
    : TForm(parent)
{
    setupUi(this);
    applyDefinition();

    // Settings of the non-visual components.
    OpenDialog.setNameFilter(u"Firmware Dateien(*.fw)"_qs);
    NMFTP1.setPort(21);
    NMFTP1.setPassive(false);
    NMFTP1.setReportLevel(0);
    Timer1.setInterval(5000);
    Timer1.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early
    Timer1.stop();

    connect(OKBtn, &QPushButton::clicked, this, &TSDIAppForm::OKBtnClick);
    connect(BackBtn, &QPushButton::clicked, this, &TSDIAppForm::BackBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TSDIAppForm::CancelBtnClick);
    connect(Button1, &QPushButton::clicked, this, &TSDIAppForm::Button1Click);
    connect(&NMFTP1, &TNMFTP::OnConnect, this, &TSDIAppForm::NMFTP1Connect);
    connect(&NMFTP1, &TNMFTP::OnStatus, this, &TSDIAppForm::NMFTP1Status);
    connect(&NMFTP1, &TNMFTP::OnConnectionFailed, this, &TSDIAppForm::NMFTP1ConnectionFailed);
    connect(&NMFTP1, &TNMFTP::OnPacketSent, this, &TSDIAppForm::NMFTP1PacketSent);
    connect(&NMFTP1, &TNMFTP::OnError, this, &TSDIAppForm::NMFTP1Error);
    connect(&NMFTP1, &TNMFTP::OnFailure, this, &TSDIAppForm::NMFTP1Failure);
    connect(&NMFTP1, &TNMFTP::OnSuccess, this, &TSDIAppForm::NMFTP1Success);
    connect(&Timer1, &QTimer::timeout, this, &TSDIAppForm::Timer1Timer);

    AppTitle = u"Kalvora Firmware Update  "_qs;
    AppVersion = u"V1.0.1"_qs;
    setWindowTitle(AppTitle + AppVersion);
    DeviceAddress = u"192.168.99.100"_qs;
    PageIndex = 0;
    ShowPage();
}

TSDIAppForm::~TSDIAppForm() = default;

void TSDIAppForm::ShowPage()
{
    switch (PageIndex) {
    case 0:
        BackBtn->hide();
        Begruessung->show();
        Dateiauswahl->hide();
        Empfangsbereitschaft->hide();
        Update->hide();
        break;
    case 1:
        BackBtn->show();
        Dateiauswahl->show();
        Begruessung->hide();
        Empfangsbereitschaft->hide();
        Update->hide();
        break;
    case 2:
        Empfangsbereitschaft->show();
        Dateiauswahl->hide();
        Begruessung->hide();
        Update->hide();
        break;
    case 3:
        Update->show();
        Dateiauswahl->hide();
        Begruessung->hide();
        Empfangsbereitschaft->hide();
        UpdateEndetext->show();
        break;
    default:
        break;
    }
}

void TSDIAppForm::OKBtnClick()
{
    switch (PageIndex) {
    case 0:
        PageIndex = 1;
        ShowPage();
        break;
    case 1: {
        const QString path = FirmwareFile->text();
        if (!FileExists(path))
            break;
        if (!HasFirmwareMagic(path)) {
            showMessageBox(u"Die ausgewählte Datei ist keineFirmware Datei!\n"
                           u"    Bitte korrigieren Sie die Auswahl."_qs);
            break;
        }
        PageIndex = 2;
        ShowPage();
        break;
    }
    case 2:
        PageIndex = 3;
        ShowPage();
        OKBtn->setText(u"Start"_qs);
        Fortschritt->setMinimum(0);
        Fortschritt->setMaximum(100);
        Fortschritt->setValue(0);
        Fortschritt->setSmooth(true);
        break;
    case 3:
        StartTransfer();
        break;
    default:
        break;
    }
}

void TSDIAppForm::BackBtnClick()
{
    switch (PageIndex) {
    case 1:
        PageIndex = 0;
        ShowPage();
        break;
    case 2:
        PageIndex = 1;
        ShowPage();
        break;
    case 3:
        PageIndex = 2;
        OKBtn->setText(u"Weiter >"_qs);
        ShowPage();
        break;
    default:
        break;
    }
}

void TSDIAppForm::CancelBtnClick()
{
    if (TransferState == Connecting)
        AbandonConnectionAttempt();
    else
        close();
}

void TSDIAppForm::Button1Click()
{
    if (!OpenDialog.exec())
        return;
    const QStringList chosen = OpenDialog.selectedFiles();
    if (chosen.isEmpty() || !FileExists(chosen.constFirst()))
        return;
    FirmwareFile->setText(QDir::toNativeSeparators(chosen.constFirst()));
}
