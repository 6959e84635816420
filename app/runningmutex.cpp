#include "app/runningmutex.h"
#include "app/runningmutexname.h"

#include <qt_windows.h>
#include <sddl.h>

const wchar_t *runningMutexName()
{
    return KALVORA_RUNNING_MUTEX;
}

// In the global namespace, every user's setup and uninstaller (elevated or not, in any session)
// may wait on it, which is all they do; only the system and administrators may do more.
const wchar_t *runningMutexSecurity()
{
    return L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100000;;;WD)";
}

void holdRunningMutex()
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(runningMutexSecurity(), SDDL_REVISION_1,
                                                           &descriptor, nullptr);
    SECURITY_ATTRIBUTES attributes{ sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE };
    HANDLE mutex = ::CreateMutexW(descriptor ? &attributes : nullptr, FALSE, runningMutexName());
    // A copy in another session (or of another user) made it first: creating asks for more than
    // waiting, so it is opened for waiting, which keeps it there while this copy runs.
    if (!mutex)
        mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, runningMutexName());
    ::LocalFree(descriptor);
    // The handle stays open until the process ends.
    (void)mutex;
}
