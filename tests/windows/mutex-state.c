/* Tells what another process sees of the running program's mutex:
 *   mutex-state NAME          prints "absent", or "present" and the mutex's DACL in SDDL; when the
 *                             mutex is there but may not be opened: "present, access denied"
 *   mutex-state NAME SECONDS  takes the name with an event instead, so that no mutex of that name
 *                             can be made or opened, prints "blocking" and holds it that long
 *   mutex-state NAME SECONDS SDDL
 *                             makes the mutex itself, with that security, prints "holding" and
 *                             holds it that long */
#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <windows.h>

/* Keeps the name taken by `object` for SECONDS, after saying so with `word`; 1 if it was not taken. */
static int hold(HANDLE object, const wchar_t *word, const wchar_t *seconds)
{
    if (!object || GetLastError() == ERROR_ALREADY_EXISTS)
        return 1;
    wprintf(L"%ls\n", word);
    fflush(stdout);
    Sleep(1000 * (DWORD)_wtoi(seconds));
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc == 4) {
        PSECURITY_DESCRIPTOR descriptor = NULL;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(argv[3], SDDL_REVISION_1,
                                                                  &descriptor, NULL))
            return 2;
        SECURITY_ATTRIBUTES attributes = { sizeof attributes, descriptor, FALSE };
        return hold(CreateMutexW(&attributes, FALSE, argv[1]), L"holding", argv[2]);
    }
    if (argc == 3)
        return hold(CreateEventW(NULL, TRUE, FALSE, argv[1]), L"blocking", argv[2]);
    if (argc != 2)
        return 2;
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, argv[1]);
    if (!mutex) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            wprintf(L"absent\n");
            return 0;
        }
        if (error == ERROR_ACCESS_DENIED) {
            wprintf(L"present, access denied\n");
            return 0;
        }
        wprintf(L"error %lu\n", error);
        return 1;
    }
    PSECURITY_DESCRIPTOR descriptor = NULL;
    wchar_t *sddl = NULL;
    if (GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, NULL, NULL,
                        &descriptor)
                != ERROR_SUCCESS
        || !ConvertSecurityDescriptorToStringSecurityDescriptorW(
                descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, NULL)) {
        wprintf(L"present, no DACL readable (error %lu)\n", GetLastError());
        return 1;
    }
    wprintf(L"present %ls\n", sddl);
    return 0;
}
