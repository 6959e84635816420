@echo off
rem Startet Kalvora Firmware Update mit eingeschaltetem Supportprotokoll und schreibt das Protokoll in
rem eine neue Datei mit Datum und Uhrzeit im Namen: im Ordner "Dokumente" des angemeldeten Benutzers,
rem sonst in seinem Benutzerordner, sonst im temporaeren Ordner. Eine vorhandene Datei wird nie
rem ueberschrieben; das Programm startet auch, wenn sich nirgends eine Datei anlegen laesst.
setlocal EnableExtensions DisableDelayedExpansion
chcp 65001 >nul

rem Der Ordner "Dokumente", auch wenn er verschoben ist (etwa nach OneDrive).
set "docs="
for /f "tokens=1,2,*" %%A in ('reg query "HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders" /v Personal 2^>nul') do (
    if /i "%%A"=="Personal" call set "docs=%%C"
)
if not defined docs set "docs=%USERPROFILE%\Documents"

rem Datum und Uhrzeit in der Form des Systems, ohne Zeichen, die ein Dateiname nicht haben darf.
set "stamp=%DATE%_%TIME:~0,8%"
set "stamp=%stamp:/=-%"
set "stamp=%stamp:.=-%"
set "stamp=%stamp::=-%"
set "stamp=%stamp:,=-%"
set "stamp=%stamp: =0%"

set "log="
call :newlog "%docs%"
if not defined log call :newlog "%USERPROFILE%"
if not defined log call :newlog "%TEMP%"

echo Kalvora Firmware Update läuft mit Supportprotokoll.
if defined log (
    echo Das Protokoll wird geschrieben nach:
    call echo     %%log%%
) else (
    echo Es wird kein Protokoll geschrieben: Weder im Ordner "Dokumente" noch im Benutzerordner
    echo noch im temporären Ordner ließ sich eine Datei anlegen.
)
echo.
set "QT_LOGGING_RULES=kalvora.*.debug=true"
set "QT_FORCE_STDERR_LOGGING=1"
rem Angehängt, nie überschrieben: auch zwei Starts in derselben Sekunde verlieren nichts.
if defined log (
    "%~dp0kalvora-update.exe" 2>> "%log%"
) else (
    "%~dp0kalvora-update.exe"
)

if defined log (
    echo Das Programm ist beendet. Bitte schicken Sie dem Support diese Datei:
    call echo     %%log%%
    echo.
    start "" explorer.exe /select,"%log%"
) else (
    echo Das Programm ist beendet. Es wurde kein Protokoll geschrieben.
    echo.
)
pause
exit /b

rem Legt im Ordner %1 eine neue Protokolldatei an und setzt "log" auf ihren Namen: der Name mit
rem Datum und Uhrzeit, oder mit _2, _3 ... dahinter, wenn es ihn schon gibt. Nichts Vorhandenes wird
rem geöffnet; ohne Schreibrecht bleibt "log" leer.
:newlog
if "%~1"=="" exit /b
if not exist "%~1\" exit /b
set /a count=1
:newlog_try
set "candidate=%~1\Kalvora-Supportprotokoll_%stamp%.txt"
if %count% gtr 1 set "candidate=%~1\Kalvora-Supportprotokoll_%stamp%_%count%.txt"
if exist "%candidate%" goto newlog_taken
rem ">>" hängt an und kürzt nie: verliert ein gleichzeitiger Start das Rennen um den Namen, bleibt
rem seine Datei unversehrt.
(type nul >> "%candidate%") 2>nul && set "log=%candidate%"
exit /b
:newlog_taken
set /a count+=1
if %count% leq 20 goto newlog_try
exit /b
