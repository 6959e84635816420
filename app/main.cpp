/*
 * Runs a four-page wizard whose whole navigation state is one page index. The constructor builds
 * the controls, loads the device's settings into the FTP client and the timer, connects the events
 * and shows the first page. From then on a button handler checks what the current page requires,
 * sets the index and calls ShowPage, which makes the visible panels match it. OK on the last page
 * hands over to the transfer, and the transfer state in turn decides what Cancel does.
 */
#include "app/main.h"

#include "app/filedrop.h"
#include "firmware/firmwarefile.h"
#include "platform/widgets/messagebox.h"

#include <QDir>

TSDIAppForm::TSDIAppForm(QWidget *parent) : TForm(parent)
{
    // Creates the controls, so it has to come before the connections and before the drop target,
    // which installs its event filter on the children that exist at that moment.
    setupUi(this);
    applyDefinition();

    // Settings of the non-visual components.
    OpenDialog.setNameFilter(u"Firmware Dateien(*.fw)"_qs);
    NMFTP1.setPort(m_device.port);
    NMFTP1.setPassive(false);
    NMFTP1.setReportLevel(0);
    // The file may change between its check and Start; only a firmware file is ever sent.
    NMFTP1.setRequiredPrefix(m_device.magic.toByteArray());
    Timer1.setInterval(m_device.completionDelayMs);
    Timer1.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early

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
    new FileDropTarget(Dateiauswahl, FirmwareFile); // owned by the page

    AppTitle = KalvoraCaptionTitle.toString();
    AppVersion = KalvoraCaptionVersion.toString();
    setWindowTitle(AppTitle + AppVersion);
    DeviceAddress = m_device.address.toString();
    PageIndex = Page::Begruessung;
    ShowPage();
}

TSDIAppForm::~TSDIAppForm() = default;

// Only the first two pages touch the Back button; the later two rely on the file page having shown
// it. A jump from the first page straight to the last would leave it hidden.
void TSDIAppForm::ShowPage()
{
    switch (PageIndex) {
    case Page::Begruessung:
        BackBtn->hide();
        Begruessung->show();
        Dateiauswahl->hide();
        Empfangsbereitschaft->hide();
        Update->hide();
        break;
    case Page::Dateiauswahl:
        BackBtn->show();
        Dateiauswahl->show();
        Begruessung->hide();
        Empfangsbereitschaft->hide();
        Update->hide();
        break;
    case Page::Empfangsbereitschaft:
        Empfangsbereitschaft->show();
        Dateiauswahl->hide();
        Begruessung->hide();
        Update->hide();
        break;
    case Page::Update:
        Update->show();
        Dateiauswahl->hide();
        Begruessung->hide();
        Empfangsbereitschaft->hide();
        UpdateEndetext->show();
        break;
    }
}

void TSDIAppForm::OKBtnClick()
{
    switch (PageIndex) {
    case Page::Begruessung:
        PageIndex = Page::Dateiauswahl;
        ShowPage();
        break;
    case Page::Dateiauswahl: {
        const QString path = FirmwareFile->text();
        // A path that names no file leaves the page as it is, without a message.
        if (!FileExists(path))
            break;
        if (!HasFirmwareMagic(path, m_device.magic)) {
            showMessageBox(this,
                           u"Die ausgewählte Datei ist keineFirmware Datei!\n"
                           u"    Bitte korrigieren Sie die Auswahl."_qs);
            break;
        }
        PageIndex = Page::Empfangsbereitschaft;
        ShowPage();
        break;
    }
    case Page::Empfangsbereitschaft:
        PageIndex = Page::Update;
        ShowPage();
        // BackBtnClick puts the old caption back; any other way off this page would have to do the
        // same.
        OKBtn->setText(u"Start"_qs);
        resetProgressBar();
        break;
    case Page::Update:
        StartTransfer();
        break;
    }
}

void TSDIAppForm::BackBtnClick()
{
    switch (PageIndex) {
    case Page::Begruessung:
        break;
    case Page::Dateiauswahl:
        PageIndex = Page::Begruessung;
        ShowPage();
        break;
    case Page::Empfangsbereitschaft:
        PageIndex = Page::Dateiauswahl;
        ShowPage();
        break;
    case Page::Update:
        PageIndex = Page::Empfangsbereitschaft;
        OKBtn->setText(u"Weiter >"_qs);
        ShowPage();
        break;
    }
}

void TSDIAppForm::CancelBtnClick()
{
    // The state also stays Connecting after a failed attempt, so the first Cancel then re-enables
    // OK and Back, and a second one closes the window. During an upload StartUpload has disabled
    // this button.
    if (TransferState == TransferStates::Connecting)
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
    // Only fills the field. OKBtnClick reads the text again, so chosen, dropped and typed paths
    // all pass the same checks.
    FirmwareFile->setText(QDir::toNativeSeparators(chosen.constFirst()));
}
