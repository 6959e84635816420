/*
 * Turns the collected point results into the report text and a single failed-or-not answer, and
 * tells the checks what kind of system they run on. Header lines and results come out in the order
 * they were added, followed by the totals and the manual steps. A point that was not run is
 * counted but does not make the report fail.
 */
#include "report.h"

#include "manualsteps.h"

#include <QTextStream>

#include <windows.h>

bool Report::failed() const
{
    for (const PointResult &result : m_results) {
        if (result.status == PointResult::Fail)
            return true;
    }
    return false;
}

QString Report::text() const
{
    QString text;
    QTextStream out(&text);
    for (const QString &line : m_header)
        out << line << '\n';
    out << '\n';
    int counts[3] = {};
    for (const PointResult &result : m_results) {
        // Words and counts are both indexed by the status value, so Pass, Fail and NotRun must
        // stay 0, 1 and 2 in this order.
        static const char *const words[] = { "PASS    ", "FAIL    ", "NOT RUN " };
        out << words[result.status] << result.point << ": " << result.seen << '\n';
        ++counts[result.status];
    }
    out << '\n'
        << "Result: " << counts[PointResult::Pass] << " PASS, " << counts[PointResult::Fail]
        << " FAIL, " << counts[PointResult::NotRun] << " NOT RUN\n\n";
    out << manualStepsText();
    return text;
}

namespace {
using WineGetVersion = const char *(__cdecl *)();

WineGetVersion wineGetVersion()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<WineGetVersion>(
                   reinterpret_cast<void *>(::GetProcAddress(ntdll, "wine_get_version")))
                 : nullptr;
}
} // namespace

bool runsUnderWine()
{
    return wineGetVersion() != nullptr;
}

QString wineVersion()
{
    const WineGetVersion get = wineGetVersion();
    return get ? QString::fromLatin1(get()) : QString();
}

bool elevated()
{
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool ok = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)
            && ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    if (token)
        ::CloseHandle(token);
    return ok && elevation.TokenIsElevated;
}
