#include "opendialog.h"

#include <QFileDialog>
#include <QSettings>

void keepNoToolkitSettings()
{
    // A folder inside the program's built-in resources: it never exists, and nothing can be
    // written there, so every read finds nothing and every write fails without a trace.
    const QString nowhere = u":/no-settings"_qs;
    for (const QSettings::Format format : { QSettings::NativeFormat, QSettings::IniFormat }) {
        QSettings::setPath(format, QSettings::UserScope, nowhere);
        QSettings::setPath(format, QSettings::SystemScope, nowhere);
    }
}

TOpenDialog::TOpenDialog(QWidget *owner)
    : QObject(owner), m_owner(owner)
{
}

TOpenDialog::~TOpenDialog()
{
    delete m_dialog;
}

void TOpenDialog::setNameFilter(const QString &filter)
{
    m_filter = filter;
    if (m_dialog)
        m_dialog->setNameFilter(filter);
}

QStringList TOpenDialog::nameFilters() const
{
    return m_dialog ? m_dialog->nameFilters() : QStringList { m_filter };
}

bool TOpenDialog::exec()
{
    if (!m_dialog) {
        keepNoToolkitSettings();
        m_dialog = new QFileDialog(m_owner);
        // The desktop's own dialog would keep a history of its own and speak the desktop's language.
        m_dialog->setOption(QFileDialog::DontUseNativeDialog);
        m_dialog->setNameFilter(m_filter);
    }
    return m_dialog->exec() == QDialog::Accepted;
}

QStringList TOpenDialog::selectedFiles() const
{
    return m_dialog ? m_dialog->selectedFiles() : QStringList();
}
