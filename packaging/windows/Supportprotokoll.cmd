@echo off
rem Startet Kalvora Firmware Update mit eingeschaltetem Supportprotokoll und schreibt das Protokoll in
rem eine Datei mit Datum und Uhrzeit im Namen, im Ordner "Dokumente" des angemeldeten Benutzers.
setlocal
chcp 65001 >nul

rem Der Ordner "Dokumente", auch wenn er verschoben ist (etwa nach OneDrive).
set "docs="
for /f "tokens=1,2,*" %%A in ('reg query "HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders" /v Personal 2^>nul') do (
    if /i "%%A"=="Personal" call set "docs=%%C"
)
if not defined docs set "docs=%USERPROFILE%\Documents"
if not exist "%docs%\" set "docs=%USERPROFILE%"

rem Datum und Uhrzeit in der Form des Systems, ohne Zeichen, die ein Dateiname nicht haben darf.
set "stamp=%DATE%_%TIME:~0,8%"
set "stamp=%stamp:/=-%"
set "stamp=%stamp:.=-%"
set "stamp=%stamp::=-%"
set "stamp=%stamp:,=-%"
set "stamp=%stamp: =0%"
set "log=%docs%\Kalvora-Supportprotokoll_%stamp%.txt"

echo Kalvora Firmware Update läuft mit Supportprotokoll.
echo Das Protokoll wird geschrieben nach:
echo     %log%
echo.
set "QT_LOGGING_RULES=kalvora.*.debug=true"
set "QT_FORCE_STDERR_LOGGING=1"
"%~dp0kalvora-update.exe" 2>> "%log%"

echo Das Programm ist beendet. Bitte schicken Sie dem Support diese Datei:
echo     %log%
echo.
if exist "%log%" start "" explorer.exe /select,"%log%"
pause
