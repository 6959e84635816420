#pragma once

#include <QString>

// The steps of the Windows release that no program can do by itself, for a person at the PC: what
// to do and what to expect, in one list, printed at the end of the check's report.
QString manualStepsText();
