/* Takes the place of netsh.exe in a Wine prefix (Wine has no firewall): appends its command line to
 * C:\windows\netsh-calls.txt and ends with the exit code in KALVORA_NETSH_EXIT (default 0). */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void)
{
    FILE *log = _wfopen(L"C:\\windows\\netsh-calls.txt", L"a, ccs=UTF-8");
    if (!log)
        return 99;
    fwprintf(log, L"%ls\n", GetCommandLineW());
    fclose(log);
    const char *code = getenv("KALVORA_NETSH_EXIT");
    return code ? atoi(code) : 0;
}
