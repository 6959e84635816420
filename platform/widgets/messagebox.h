#pragma once

#include <QString>

class QWidget;

// The application's plain message box: the text, no caption of its own, a single OK button, no icon.
// Modal to the application; returns when the user has dismissed it. It belongs to `window` whatever
// window is active when it opens: centred on it, kept with it, no taskbar entry of its own.
void showMessageBox(QWidget *window, const QString &text);
