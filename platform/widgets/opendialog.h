#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

// The window's file-open dialog. It is a component of the window from the start, but the Qt dialog
// behind it is built when it is first run (building it costs more than the rest of the window) and
// is then kept and reused for every later run, with the same filter.
//
// Qt's file dialog reads its last folder, history and layout from the settings every Qt program
// shares, and writes them back when it is destroyed. This program keeps no settings and reads none,
// so the dialog is Qt's own widget dialog, and before it is first built the shared settings are
// pointed at a place that can neither be read nor created. On Windows those settings live in the
// registry, out of reach of any such redirection: there the system's own open dialog is used.
class TOpenDialog : public QObject
{
    Q_OBJECT
public:
    explicit TOpenDialog(QWidget *owner);
    ~TOpenDialog() override;

    void setNameFilter(const QString &filter);
    QStringList nameFilters() const;

    // Runs the dialog modally; true when the user confirmed a choice.
    bool exec();
    QStringList selectedFiles() const;

    // The Qt dialog once it has been built, else null (always null on Windows).
    QFileDialog *dialog() const { return m_dialog; }

private:
    QWidget *m_owner;
    QString m_filter;
    QFileDialog *m_dialog = nullptr; // a child of the owner, deleted with this component
    QString m_selected; // the choice of the system's dialog where that is used
};

// Points the settings Qt's own widgets share at a place that can neither be read nor created.
void keepNoToolkitSettings();
