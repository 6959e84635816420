#pragma once

#include <QString>

// The application's plain message box: the text, no caption of its own, a single OK button, no icon.
// Modal to the application; returns when the user has dismissed it.
void showMessageBox(const QString &text);
