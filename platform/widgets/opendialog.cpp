#include "opendialog.h"

#include <QAbstractItemView>
#include <QCompleter>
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
    const bool accepted = m_dialog->exec() == QDialog::Accepted;
    // The name field's list of matching files can still be open when Enter has closed the dialog:
    // it must not stay above the window.
    for (const QCompleter *completer : m_dialog->findChildren<QCompleter *>()) {
        if (completer->popup())
            completer->popup()->hide();
    }
    return accepted;
}

QStringList TOpenDialog::selectedFiles() const
{
    return m_dialog ? m_dialog->selectedFiles() : QStringList();
}
