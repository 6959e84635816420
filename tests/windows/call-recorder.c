/* Takes the place of a Windows program in a Wine prefix: appends its command line to the file named
 * by KALVORA_CALLS (a Windows path) and ends with exit code 0. The installer's finish page starts
 * the program through Explorer; under Wine this records what it asked Explorer to open. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void)
{
    const wchar_t *calls = _wgetenv(L"KALVORA_CALLS");
    FILE *log = calls ? _wfopen(calls, L"a, ccs=UTF-8") : NULL;
    if (!log)
        return 99;
    fwprintf(log, L"%ls\n", GetCommandLineW());
    fclose(log);
    return 0;
}
