#pragma once

// Windows: makes the named mutex that the installer and the uninstaller look for, one for every
// session of the PC, and holds it until the process ends. Where it cannot be made or opened, the
// program starts all the same.
void holdRunningMutex();
