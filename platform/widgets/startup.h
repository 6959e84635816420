#pragma once

#include <memory>

class QApplication;

// Builds the application object for a program that takes no command-line arguments: Qt is given the
// program's name only, so that its own options (-reverse, -style, -qwindowtitle, ...) change
// nothing. Without a display it prints one line on stderr and ends the process with exit code 1
// instead of letting Qt abort; what Qt reports while it starts is shown only when the start worked.
std::unique_ptr<QApplication> createApplication(const char *programName);

// The line printed when no display could be opened.
extern const char NoDisplayMessage[];
