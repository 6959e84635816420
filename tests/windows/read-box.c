/* Reads a message box that another program shows and answers it with its default button:
 *   read-box NEEDLE OUTPUT [SECONDS]
 * waits (default 60 s) for a visible dialog with a static text that contains NEEDLE, writes its
 * caption and texts to OUTPUT (a Windows path, UTF-8, one per line), then presses the dialog's
 * default button. Exit code 0 when found, 1 when none appeared. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static const wchar_t *needle;
static HWND found;
static wchar_t texts[16384];

static BOOL CALLBACK collect(HWND child, LPARAM all)
{
    wchar_t name[32], text[4096];
    GetClassNameW(child, name, 32);
    if (_wcsicmp(name, L"Static") != 0 || !IsWindowVisible(child))
        return TRUE;
    GetWindowTextW(child, text, 4096);
    if (!text[0])
        return TRUE;
    if (all) {
        wcsncat(texts, text, 16383 - wcslen(texts));
        wcsncat(texts, L"\n", 16383 - wcslen(texts));
    } else if (wcsstr(text, needle)) {
        return FALSE;
    }
    return TRUE;
}

static BOOL CALLBACK look(HWND window, LPARAM unused)
{
    (void)unused;
    wchar_t name[32];
    GetClassNameW(window, name, 32);
    if (wcscmp(name, L"#32770") != 0 || !IsWindowVisible(window))
        return TRUE;
    /* EnumChildWindows returns FALSE when collect stopped it: the needle is there. */
    if (!EnumChildWindows(window, collect, 0)) {
        found = window;
        return FALSE;
    }
    return TRUE;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 2;
    needle = argv[1];
    int seconds = argc > 3 ? _wtoi(argv[3]) : 60;
    for (int i = 0; i < seconds * 20 && !found; ++i) {
        EnumWindows(look, 0);
        if (!found)
            Sleep(50);
    }
    if (!found)
        return 1;
    GetWindowTextW(found, texts, 4096);
    wcscat(texts, L"\n");
    EnumChildWindows(found, collect, 1);
    int size = WideCharToMultiByte(CP_UTF8, 0, texts, -1, NULL, 0, NULL, NULL);
    char *utf8 = malloc(size);
    WideCharToMultiByte(CP_UTF8, 0, texts, -1, utf8, size, NULL, NULL);
    HANDLE out = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    if (out == INVALID_HANDLE_VALUE || !WriteFile(out, utf8, (DWORD)strlen(utf8), &written, NULL))
        return 3;
    CloseHandle(out);
    LRESULT def = SendMessageW(found, DM_GETDEFID, 0, 0);
    int id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
    PostMessageW(found, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(found, id));
    return 0;
}
