; Installer of the Windows program: a 64-bit, German setup that copies the deploy folder into Program
; Files, adds Start-menu entries, an entry in "Apps & Features" and a firewall rule for the device's data
; connection, and an uninstaller that removes exactly what was installed.
;
; packaging/windows/installer.cmake runs makensis with
;   CONFIG          installer-config.nsh (product, exe, folder, version, icon, device address, ...),
;                   written by CMake from device/facts.cmake and the project
;   FILES, UNFILES  the deploy folder's files to install and to delete, one by one
;   REMAINING       for each of those files: note it in $R9 if it is still there
;   SIZE_KB, OUTFILE, and SIGN (a command that signs a file in place) and PLUGINS (a folder with
;   signed copies of NSIS' plug-ins) when the build signs.
;
; Exit codes of a silent run (/S), beside NSIS' own 1 (cancelled) and 2 (aborted; the uninstaller's
; when it could not remove every file):
;   3  Windows older than 10 1809: nothing installed
;   4  the program is running (in any user's session): nothing changed
;   5  installed, but the firewall rule could not be made
;   6  no administrator rights: nothing changed
;   7  a folder outside Program Files (chosen, or that of an earlier installation): nothing changed
;   8  a newer version is installed: nothing changed (a silent setup does not replace it)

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
; The plug-ins that setup and uninstaller unpack and load (System, nsExec, UserInfo) are signed too:
; copies of NSIS' own, found here before NSIS' folder.
!addplugindir /amd64-unicode "${PLUGINS}"
!endif

!define FIREWALL_RULE "${PRODUCT}"
; Windows 10 1809: the oldest Windows that Qt 6 runs on.
!define MIN_BUILD 17763

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${INSTALL_FOLDER}"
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
VIAddVersionKey /LANG=1031 "CompanyName" "${MAKER}"
VIAddVersionKey /LANG=1031 "LegalCopyright" "${COPYRIGHT}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WinVer.nsh"
!include "WordFunc.nsh"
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

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE LeaveFolderPage
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

!define SHORTCUTS "$SMPROGRAMS\${PRODUCT}"

; Exit codes of a silent run, beside NSIS' own (1 cancelled, 2 aborted): see the top of this file.
!define EXIT_TOO_OLD 3
!define EXIT_RUNNING 4
!define EXIT_NO_FIREWALL_RULE 5
!define EXIT_NOT_ADMIN 6
!define EXIT_FOLDER 7
!define EXIT_NEWER_INSTALLED 8

Var FirewallFailed
Var Folder
Var Protected

; The running program holds a named mutex in the global namespace, which every session's instance
; may open for waiting; should one still refuse access, the mutex is there all the same.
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
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} läuft noch – auf diesem PC, vielleicht auch unter einem anderen Benutzer, der angemeldet ist (Benutzer wechseln).$\r$\n$\r$\nBitte beenden Sie das Programm dort oder melden Sie diesen Benutzer ab, und klicken Sie dann auf „Wiederholen“." /SD IDCANCEL IDRETRY retry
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

; With UAC turned off, a standard user's setup or uninstaller runs without elevation: said before
; anything changes, not as file errors half way.
!macro DEFINE_CHECK_ADMIN prefix
Function ${prefix}CheckAdmin
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
        MessageBox MB_OK|MB_ICONSTOP "Dafür sind Administratorrechte nötig.$\r$\n$\r$\nBitte melden Sie sich mit einem Administratorkonto an und starten Sie es erneut, oder fragen Sie Ihre IT." /SD IDOK
        SetErrorLevel ${EXIT_NOT_ADMIN}
        Quit
    ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_CHECK_ADMIN ""
!insertmacro DEFINE_CHECK_ADMIN "un."

; Whether $Folder lies below Program Files ($Protected 1 or 0), after "." and ".." are resolved. Only
; there do the files inherit rights that let no standard user change them; the elevated setup of the
; next version runs the uninstaller it finds in the folder, and Windows loads the DLLs beside the
; program from it. A short (8.3) name or a \\?\ path is refused as well.
Function CheckFolder
    StrCpy $Protected 0
    System::Call 'kernel32::GetFullPathNameW(w "$Folder", i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r0'
    ${If} $0 = 0
    ${OrIf} $0 >= ${NSIS_MAX_STRLEN}
        Return
    ${EndIf}
    StrCpy $2 "$PROGRAMFILES64\"
    StrLen $3 $2
    StrCpy $4 $1 $3
    StrCpy $5 $1 "" $3
    ${If} $4 == $2
    ${AndIf} $5 != ""
    ${AndIf} $5 != "\"
        StrCpy $Protected 1
    ${EndIf}
FunctionEnd

!define FOLDER_REFUSED "liegt nicht unter $PROGRAMFILES64.$\r$\n$\r$\n${PRODUCT} wird nur dort installiert: Nur dort können Benutzer ohne Administratorrechte die Programmdateien nicht verändern."

Function LeaveFolderPage
    StrCpy $Folder $INSTDIR
    Call CheckFolder
    ${If} $Protected = 0
        MessageBox MB_OK|MB_ICONEXCLAMATION "Der Ordner $INSTDIR ${FOLDER_REFUSED}$\r$\n$\r$\nBitte wählen Sie einen Ordner in $PROGRAMFILES64." /SD IDOK
        Abort
    ${EndIf}
FunctionEnd

Function .onInit
    SetRegView 64
    SetShellVarContext all
    ${IfNot} ${AtLeastBuild} ${MIN_BUILD}
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} braucht Windows 10 (Version 1809) oder neuer.$\r$\n$\r$\nAuf dieser Windows-Version kann es nicht installiert werden." /SD IDOK
        SetErrorLevel ${EXIT_TOO_OLD}
        Quit
    ${EndIf}
    Call CheckAdmin
    ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    ${If} $R1 != ""
        ${VersionCompare} "$R1" "${VERSION}" $R2
        ${If} $R2 = 1
            MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Installiert ist die neuere Version $R1 von ${PRODUCT}.$\r$\n$\r$\nSoll sie durch die ältere Version ${VERSION} ersetzt werden?" /SD IDNO IDYES downgrade
            SetErrorLevel ${EXIT_NEWER_INSTALLED}
            Quit
            downgrade:
        ${EndIf}
    ${EndIf}
    ; A silent setup sees no folder page: its folder (/D=, or that of the earlier installation) is
    ; checked here.
    ${If} ${Silent}
        StrCpy $Folder $INSTDIR
        Call CheckFolder
        ${If} $Protected = 0
            SetErrorLevel ${EXIT_FOLDER}
            Quit
        ${EndIf}
    ${EndIf}
FunctionEnd

; A firewall rule that could not be made is said once the setup is done: the upload would otherwise
; meet the firewall and end in "Übertragungsfehler!".
Function .onInstSuccess
    ${If} $FirewallFailed != ""
        MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT} ist installiert, aber die Regel der Windows-Firewall konnte nicht angelegt werden (netsh: $FirewallFailed). Ohne sie bricht die Übertragung direkt nach „Start“ mit „Übertragungsfehler!“ ab.$\r$\n$\r$\nSo legen Sie die Regel selbst an (oder fragen Sie Ihre IT):$\r$\n$\r$\n1. Eine Eingabeaufforderung als Administrator öffnen.$\r$\n2. Diese Zeile eingeben:$\r$\nnetsh advfirewall firewall add rule name=$\"${FIREWALL_RULE}$\" dir=in action=allow program=$\"$INSTDIR\${EXE}$\" protocol=TCP remoteip=${DEVICE_ADDRESS} profile=any$\r$\n$\r$\nOder in der Systemsteuerung: „Windows Defender Firewall“ → „Eine App oder ein Feature durch die Windows Defender Firewall zulassen“ → „Andere App zulassen…“ → $INSTDIR\${EXE} wählen und „Privat“ und „Öffentlich“ ankreuzen.$\r$\n$\r$\nDas Benutzerhandbuch beschreibt es unter „Firewall“." /SD IDOK
        SetErrorLevel ${EXIT_NO_FIREWALL_RULE}
    ${EndIf}
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
    Call un.CheckAdmin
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
        ; Its uninstaller runs with this setup's rights: never from a folder that others may write.
        StrCpy $Folder $R0
        Call CheckFolder
        ${If} $Protected = 0
            MessageBox MB_OK|MB_ICONSTOP "Die installierte Version $R1 liegt in $R0. Dieser Ordner ${FOLDER_REFUSED}$\r$\n$\r$\nDas Setup startet deshalb das Deinstallationsprogramm dort nicht mit Administratorrechten. Bitte entfernen Sie diese Version selbst (Einstellungen → Apps) und starten Sie das Setup dann erneut." /SD IDOK
            SetErrorLevel ${EXIT_FOLDER}
            Quit
        ${EndIf}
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
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${MAKER}"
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
        StrCpy $FirewallFailed $0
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
        ; Ends as a failure: "abgebrochen" on the last page, exit code 2.
        Abort "Die Deinstallation ist nicht vollständig."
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
