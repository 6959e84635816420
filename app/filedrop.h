#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QLineEdit;
class QMimeData;
class QWidget;

// The native path of the one local file that dropped data names, in a URI list or as a single
// file: URI in plain text; no value when it names several files, a folder, a missing file or a
// file elsewhere than on this computer (on Windows, a file on a network share is one), or no file
// at all.
std::optional<QString> droppedLocalFile(const QMimeData &data);

// Lets the user drop one local file onto `area` (the field or any other control in it) to put its
// native path into `field`, replacing the field's text as if the user had typed it. Data that names
// anything else than one local file is refused; plain text goes into the field as typed, where it is
// dropped on the field, and is refused elsewhere in the area.
class FileDropTarget : public QObject
{
public:
    FileDropTarget(QWidget *area, QLineEdit *field);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLineEdit *m_field;
};
