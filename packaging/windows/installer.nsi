; Installer of the Windows program: a 64-bit, German setup that copies the deploy folder into Program
; Files, adds Start-menu entries, an entry in "Apps & Features" and a firewall rule for the device's data
; connection, and an uninstaller that removes exactly what was installed.
;
; packaging/windows/installer.cmake runs makensis with
;   CONFIG          installer-config.nsh (version, icon, device address, ...), written by CMake
;   FILES, UNFILES  the deploy folder's files to install and to delete, one by one
;   REMAINING       for each of those files: note it in $R9 if it is still there
;   SIZE_KB, OUTFILE, and SIGN (a command that signs a file in place) when the build signs.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel admin

!include "${CONFIG}"
!ifdef SIGN
!finalize '"${SIGN}" "%1"' = 0
!uninstfinalize '"${SIGN}" "%1"' = 0
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KalvoraFirmwareUpdate"
!define FIREWALL_RULE "${PRODUCT}"
; Windows 10 1809: the oldest Windows that Qt 6 runs on.
!define MIN_BUILD 17763

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An earlier installation's folder, wherever the user put it.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1031 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1031 "FileDescription" "${PRODUCT} - Installation"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "LegalCopyright" "${PRODUCT}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WinVer.nsh"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "${PRODUCT} starten"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Benutzerhandbuch öffnen"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION OpenGuide
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

!define SHORTCUTS "$SMPROGRAMS\${PRODUCT}"

; Exit codes of a silent run beside NSIS' own (1 cancelled, 2 aborted).
!define EXIT_TOO_OLD 3
!define EXIT_RUNNING 4

; The running program holds a named mutex; it may belong to another user's session (then it cannot
; be opened, but it is there).
!macro DEFINE_WAIT_FOR_PROGRAM prefix
Function ${prefix}WaitForProgram
    retry:
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0 ?e'
        Pop $1
        ${If} $0 P<> 0
            System::Call 'kernel32::CloseHandle(p r0)'
        ${ElseIf} $1 <> 5 ; ERROR_ACCESS_DENIED
            Return
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} läuft noch.$\r$\n$\r$\nBitte beenden Sie das Programm und klicken Sie dann auf „Wiederholen“." /SD IDCANCEL IDRETRY retry
        DetailPrint "${PRODUCT} läuft noch: abgebrochen, keine Datei wurde verändert."
        SetErrorLevel ${EXIT_RUNNING}
        Quit
FunctionEnd
!macroend
!insertmacro DEFINE_WAIT_FOR_PROGRAM ""
!insertmacro DEFINE_WAIT_FOR_PROGRAM "un."

; netsh by its full path: no program of the same name in a folder on the search path takes its place.
!macro NETSH args
    nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall ${args}'
    Pop $0
!macroend

Function .onInit
    SetRegView 64
    SetShellVarContext all
    ${IfNot} ${AtLeastBuild} ${MIN_BUILD}
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} braucht Windows 10 (Version 1809) oder neuer.$\r$\n$\r$\nAuf dieser Windows-Version kann es nicht installiert werden." /SD IDOK
        SetErrorLevel ${EXIT_TOO_OLD}
        Quit
    ${EndIf}
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

; The setup runs elevated, perhaps with another account's credentials: the program and the guide are
; started by Explorer, as the user who is logged on, without the installer's rights.
Function StartProgram
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE}"'
FunctionEnd

Function OpenGuide
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\Benutzerhandbuch.html"'
FunctionEnd

Section "Install"
    Call WaitForProgram

    ; An earlier installation goes first, by its own uninstaller and in its own folder: no file that
    ; this version no longer ships stays behind.
    ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R0 != ""
    ${AndIf} ${FileExists} "$R0\uninstall.exe"
        ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
        DetailPrint "Entferne die installierte Version $R1 aus $R0"
        ClearErrors
        ExecWait '"$R0\uninstall.exe" /S _?=$R0' $0
        ${If} ${Errors}
        ${OrIf} $0 <> 0
            MessageBox MB_OK|MB_ICONSTOP "Die installierte Version $R1 in $R0 konnte nicht entfernt werden (Fehler $0)." /SD IDOK
            Abort
        ${EndIf}
        Delete "$R0\uninstall.exe"
        RMDir "$R0"
    ${EndIf}

    !include "${FILES}"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    SetOutPath "$INSTDIR"
    CreateDirectory "${SHORTCUTS}"
    CreateShortcut "${SHORTCUTS}\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
    CreateShortcut "${SHORTCUTS}\Benutzerhandbuch.lnk" "$INSTDIR\Benutzerhandbuch.html"
    CreateShortcut "${SHORTCUTS}\${PRODUCT} mit Supportprotokoll.lnk" "$INSTDIR\Supportprotokoll.cmd" \
        "" "$INSTDIR\${EXE}" 0

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}

    ; The device opens the data connection to the PC (active FTP): one inbound rule for the program,
    ; from the device's address only, in every profile (the USB link is often "Public"). Earlier rules
    ; for the program go first, also a block rule that a cancelled firewall prompt leaves behind.
    DetailPrint "Firewall: eingehende Verbindungen von ${DEVICE_ADDRESS} zu ${EXE} erlauben"
    !insertmacro NETSH 'delete rule name=all program="$INSTDIR\${EXE}"'
    !insertmacro NETSH 'add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\${EXE}" protocol=TCP remoteip=${DEVICE_ADDRESS} profile=any enable=yes'
    ${If} $0 != 0
        DetailPrint "Die Firewall-Regel konnte nicht angelegt werden (netsh: $0). Das Benutzerhandbuch beschreibt unter „Firewall“, wie Sie sie selbst anlegen."
    ${EndIf}
SectionEnd

Section "Uninstall"
    Call un.WaitForProgram

    !include "${UNFILES}"
    StrCpy $R9 ""
    !include "${REMAINING}"
    ${If} $R9 != ""
        ; Whatever holds the file: the entry in Apps & Features and the uninstaller stay, so that
        ; a later attempt can finish.
        DetailPrint "Nicht entfernt: $R9"
        MessageBox MB_OK|MB_ICONEXCLAMATION "Einige Dateien von ${PRODUCT} konnten nicht entfernt werden, zum Beispiel:$\r$\n$R9$\r$\n$\r$\nStarten Sie Windows neu und deinstallieren Sie das Programm dann erneut." /SD IDOK
        SetErrorLevel 2
        Return
    ${EndIf}

    !insertmacro NETSH 'delete rule name=all program="$INSTDIR\${EXE}"'
    Delete "${SHORTCUTS}\${PRODUCT}.lnk"
    Delete "${SHORTCUTS}\Benutzerhandbuch.lnk"
    Delete "${SHORTCUTS}\${PRODUCT} mit Supportprotokoll.lnk"
    RMDir "${SHORTCUTS}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ; Started as uninstall.exe _?=<folder>, the uninstaller cannot delete itself: then the entry stays
    ; for the one who runs it (an installer replacing this version deletes both).
    ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
        DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ${EndIf}
    ; The uninstaller runs as a copy in a folder under TEMP, which Windows deletes at the next start:
    ; first the folder (still holding the copy, so it stays), then the copy. Asking once more for the
    ; folder, after those two, leaves nothing behind.
    StrCmp "$EXEDIR" "$INSTDIR" +2
    RMDir /REBOOTOK "$EXEDIR"
SectionEnd
