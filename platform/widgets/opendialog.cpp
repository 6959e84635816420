#include "opendialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QSettings>

#ifdef Q_OS_WIN
#  include <QDir>
#  include <qt_windows.h>
#  include <commdlg.h>

#  include <vector>
#endif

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

TOpenDialog::TOpenDialog(QWidget *owner) : QObject(owner), m_owner(owner) { }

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
    return m_dialog ? m_dialog->nameFilters() : QStringList{ m_filter };
}

#ifdef Q_OS_WIN
// On Windows, Qt's file dialog keeps its state in the registry (HKCU\Software\QtProject), where no
// path can redirect it; the system's own open dialog is used directly, as Windows programs do,
// and nothing of the program's is stored.
bool TOpenDialog::exec()
{
    // "Description(pattern)" becomes the system's pair of texts: description, pattern.
    const qsizetype open = m_filter.lastIndexOf(u'('), close = m_filter.lastIndexOf(u')');
    const QString pattern =
            open >= 0 && close > open ? m_filter.mid(open + 1, close - open - 1) : u"*"_qs;
    std::vector<wchar_t> filter;
    for (const QString &part : { m_filter, pattern }) {
        for (const QChar c : part)
            filter.push_back(wchar_t(c.unicode()));
        filter.push_back(L'\0');
    }
    filter.push_back(L'\0');

    std::vector<wchar_t> file(32768, L'\0');
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = m_owner ? reinterpret_cast<HWND>(m_owner->window()->winId()) : nullptr;
    dialog.lpstrFilter = filter.data();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = DWORD(file.size());
    // The program keeps nothing: the file joins no Recent items list, and the process's current
    // folder stays where it was (a chosen USB stick can be ejected while the program runs).
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_DONTADDTORECENT
            | OFN_NOCHANGEDIR;
    m_selected.clear();
    if (!GetOpenFileNameW(&dialog))
        return false;
    m_selected = QDir::fromNativeSeparators(QString::fromWCharArray(file.data()));
    return true;
}

QStringList TOpenDialog::selectedFiles() const
{
    return m_selected.isEmpty() ? QStringList() : QStringList{ m_selected };
}
#else
bool TOpenDialog::exec()
{
    if (!m_dialog) {
        keepNoToolkitSettings();
        m_dialog = new QFileDialog(m_owner);
        // The desktop's own dialog would keep a history of its own and speak the desktop's
        // language.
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
#endif
