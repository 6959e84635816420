#pragma once

#include "app/main.h"

#include <QFile>
#include <QTest>

#include <memory>

// The wizard window as the tests use it: pointed at this machine, so that no transfer can leave it
// (port 9 by default, where nothing listens), and shown.
inline std::unique_ptr<TSDIAppForm> openLocalWizard(quint16 port = 9)
{
    auto form = std::make_unique<TSDIAppForm>();
    form->DeviceAddress = QStringLiteral("127.0.0.1");
    form->NMFTP1.setPort(port);
    form->show();
    if (!QTest::qWaitForWindowActive(form.get()))
        return nullptr;
    return form;
}

// Walks from page 0 to `page` with Next, naming `firmware` on the file page. True when it got there.
inline bool goToPage(TSDIAppForm &form, int page, const QString &firmware)
{
    if (page >= 1)
        QTest::mouseClick(form.OKBtn, Qt::LeftButton);
    if (page >= 2) {
        form.FirmwareFile->setText(firmware);
        QTest::mouseClick(form.OKBtn, Qt::LeftButton);
    }
    if (page >= 3)
        QTest::mouseClick(form.OKBtn, Qt::LeftButton);
    return form.PageIndex == TSDIAppForm::Page(page);
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}
