#pragma once

// Windows: makes the named mutex that the installer and the uninstaller look for, one for every
// session of the PC, and holds it until the process ends. Where it cannot be made or opened, the
// program starts all the same.
void holdRunningMutex();

// The mutex's name, and the security it is made with (SDDL: its DACL).
const wchar_t *runningMutexName();
const wchar_t *runningMutexSecurity();
