#pragma once

#include "ui_main.h"
#include "widgets/tform.h"

#include <QFileDialog>
#include <QString>

// The wizard window. Its controls come from main.ui (the fields of Ui::SDIAppForm); the
// handlers below are bound to their events in the constructor.
class TSDIAppForm : public TForm, public Ui::SDIAppForm
{
    Q_OBJECT
public:
    enum TransferStates : qint32 { Idle = 0, Connecting = 1, Uploading = 2 };

    explicit TSDIAppForm(QWidget *parent = nullptr);
    ~TSDIAppForm() override;

    QFileDialog OpenDialog { this };

    QString AppTitle;
    QString AppVersion;
    QString DeviceAddress;
    qint32 TransferState = Idle;
    qint32 PageIndex = 0;

    void ShowPage();

    void OKBtnClick();
    void BackBtnClick();
    void CancelBtnClick();
    void Button1Click();
};
