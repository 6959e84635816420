/*
 * Turns a fixed table of manual tests into one numbered plain text. Each entry of Steps carries a
 * heading, an instruction and the result to look for, and manualStepsText walks the table in order
 * and appends them to a QString through a text stream. Nothing is read from the PC and no state is
 * kept between calls, so the text is the same each time. Product names, the mutex name and
 * registry paths come from KALVORA_ macros, which the compiler joins to the neighbouring literals.
 */
#include "manualsteps.h"

#include <QTextStream>

namespace {
// Points to string literals, which live as long as the program, so nothing here is owned or freed.
// Entries are filled by position and all three members have the same type: swapped texts would
// compile and print under the wrong label. A comma left out between two texts would also compile,
// joining them and leaving expect null, which prints as an empty result.
struct Step
{
    // Printed on the same line as the step's number, so it should stay short and hold no line
    // break.
    const char *title;
    // Only printed, never run. Commands and paths are escaped for C, so D:\\Tools in the source
    // reads D:\Tools in the report. A character may also be given as its UTF-8 bytes, as the
    // superscript one in the COM step is with c2 b9; the dot after it ends the hex escape, whereas
    // a following hex digit would be taken into it.
    const char *todo;
    // Some texts hold umlauts typed directly, as in "Erhöht", so the source must be stored and
    // compiled as UTF-8 for the decoding below to give the right letters. German words in
    // quotation marks are what the tester compares with the screen, so they have to match it
    // exactly.
    const char *expect;
};

// What a person sees and does that the check cannot: the system's own prompts, a second user, a
// policy, a network share, a real device on its USB link. Where the check tries part of a point
// itself (firewall rule, signatures, rights, mutex, faces, the opener), the step keeps the rest.
const Step Steps[] = {
    { "SmartScreen",
      "Download the setup through a browser on a fresh Windows 10 22H2 PC and on a Windows 11 PC "
      "(or copy it and set \"Zone.Identifier\" with: Set-Content setup.exe -Stream Zone.Identifier "
      "-Value \"[ZoneTransfer]`nZoneId=3\"), then double-click it.",
      "SmartScreen names the maker as publisher. A certificate without reputation is warned of: "
      "note the exact text in the release notes." },
    { "UAC prompt of the setup and the uninstaller",
      "Run the setup, and later the uninstaller from Settings > Apps, as a standard user and as an "
      "administrator.",
      "The prompt names the maker as verified publisher; \"Nein\" changes nothing." },
    { "Smart App Control or a WDAC audit policy",
      "On a Windows 11 PC with Smart App Control on (or a WDAC policy in audit mode), install and "
      "uninstall.",
      "Nothing is blocked. Event Viewer > Applications and Services Logs > Microsoft > Windows > "
      "CodeIntegrity > Operational lists no unsigned DLL loaded from %TEMP%\\ns*.tmp." },
    { "Firewall blocked by policy",
      "Forbid local firewall rules (netsh advfirewall set allprofiles settings "
      "localfirewallrules disable, or the group policy), run the setup; then "
      "start /wait kalvora-update-<version>-setup.exe /S and echo %errorlevel%.",
      "After \"Fertig stellen\" a German message names the exact netsh line with the real path and "
      "the Control Panel way; the silent run ends with 5. Allow local rules again afterwards." },
    { "The program started from the finish page",
      "Finish the setup with \"starten\" ticked. Task Manager > Details, column \"Elevated\" "
      "(Erhöht).",
      "The program shows \"No\": it runs as the logged-on user, not elevated." },
    { "An upload to the device",
      "Connect the device by USB, put it into receive mode and press Start.",
      "No firewall prompt appears; the bar follows what the device takes (it does not run ahead "
      "and "
      "wait at 100 %); the completion text appears. With the support log on, no line says that "
      "what the device acknowledged is \"taken for every byte\"." },
    { "Fast user switching",
      "User A runs the wizard. Switch user (Win+L) to user B, an administrator, and run the setup. "
      "As administrator, Process Explorer > the program > Handles > "
      "\\BaseNamedObjects\\" KALVORA_MUTEX_OBJECT " > Properties > Security. User A then starts a "
      "second copy and closes the first.",
      "The setup names another user's session and changes nothing (/S: exit 4). The mutex allows "
      "SYSTEM and Administrators everything and Everyone only Synchronize. With the second copy "
      "running alone, the setup still refuses." },
    { "Setup and uninstaller while the wizard runs",
      "With the wizard running, run the setup again, and the uninstaller from Settings > Apps.",
      "Both ask to close the program first and change no file." },
    { "UAC off, standard user",
      "Turn UAC off (EnableLUA = 0, restart), log on as a standard user, run the setup and the "
      "uninstaller silently (/S).",
      "Both end with exit code 6; nothing changed." },
    { "The folder page",
      "In the setup, choose D:\\Tools\\Kalvora, then C:\\Program Files\\Werkzeuge\\Kalvora. "
      "Afterwards: icacls \"C:\\Program Files\\Werkzeuge\\Kalvora\".",
      "D:\\Tools\\Kalvora is refused. The folder in Program Files is taken and shows Program "
      "Files' "
      "inherited rights only." },
    { "An uninstall with a held file",
      "In PowerShell as administrator: $f=[IO.File]::Open('C:\\Program "
      "Files\\" KALVORA_INSTALL_FOLDER "\\" KALVORA_PROGRAM_NAME
      "','Open','Read','None'); then uninstall from Settings > Apps; "
      "then "
      "$f.Close() and uninstall again.",
      "The first uninstall names the file and ends on \"abgebrochen\" (/S: exit 2); the Apps entry "
      "stays. The second removes everything." },
    { "An older setup over this version",
      "Run the setup of an older version over this one, then again with /S.",
      "It asks first, with \"Nein\" as the default; the silent run ends with 8 and changes "
      "nothing." },
    { "The uninstall leaves nothing",
      "Uninstall. Look at wf.msc > Inbound Rules, the Start menu, the install folder and "
      "HKLM\\" KALVORA_UNINSTALL_KEY_TEXT ".",
      "The rule, the Start-menu folder, the folder and the key are gone." },
    { "Windows too old", "Run the setup on Windows 10 1803 or Windows 8.1, then with /S.",
      "A German refusal; the silent run ends with 3 and writes nothing." },
    { "The maker in Explorer and Apps",
      "Explorer > " KALVORA_PROGRAM_NAME " > Properties > Details; Settings > Apps.",
      "Company and Copyright name the maker; Apps shows the maker as publisher." },
    { "The setup's own signature and its plug-ins",
      "For a build signed with a real time-stamp server: signtool verify /pa /v on the setup, and "
      "on the plug-ins it unpacks into %TEMP%\\ns*.tmp while its first page is open.",
      "Valid, with a time stamp, for the setup and every plug-in (this check verifies the "
      "installed "
      "exe and DLL files and the uninstaller itself)." },
    { "Screens at 100 %, 150 % and 200 %",
      "Explorer > Properties > Compatibility of the exe; then run the wizard on monitors at 100 %, "
      "150 % and 200 % and move the window from one to another. Compare with "
      "docs/screenshots/windows/page-N-144dpi.png.",
      "The exe is DPI-aware. At 100 % the file path and \"Fortschritt\" are in the raster System "
      "face; at 150 % and 200 % in a smooth scaled face, and the banner is sharp. The face changes "
      "when the window moves to a monitor of another scale." },
    { "A long path, Recent items, the USB stick",
      "Choose a valid firmware file at a path of 260 characters or more, once typed and once with "
      "\"Durchsuchen\". Then eject the USB stick the file came from while the wizard runs.",
      "The file is accepted; it is not listed under Recent items; the stick ejects." },
    { "A drop from a network share",
      "Drag a firmware file from \\\\server\\share in Explorer onto the file page.",
      "The field shows \\\\server\\share\\...; Next accepts the file." },
    { "A device name as a file",
      "Type COM\xc2\xb9.fw (with a superscript one) as the file and press Next; also NUL and COM1.",
      "Refused at once, without a wait." },
    { "The support log",
      "Start \"" KALVORA_PRODUCT " mit Supportprotokoll\" from the Start menu: once as usual, "
      "once with Documents moved to OneDrive, once with Documents redirected to a read-only "
      "folder, "
      "on a PC with German regional settings.",
      "The log is in Documents (or OneDrive's Documents); with Documents read-only, in "
      "%USERPROFILE%, else %TEMP%; the script says where. The date and time in the file name are "
      "today's, with no blank, dot or slash out of place." },
    { "The firewall and the interfaces in the support log",
      "With the log on, upload once; then set the program's rule to \"Block\" in wf.msc and press "
      "Start again; set it back.",
      "The log's firewall lines show the rule enabled and allowing, then blocking; the interface "
      "lines name the adapters as Windows names them (\"Ethernet 2\", ...)." },
    { "Writers from other programs during an upload",
      "During an upload to the device: save the firmware file from an editor, let a browser "
      "download a file of the same name into its folder, and let the virus scanner scan it.",
      "The editor is refused or waits; the download either fails or the device still gets the old "
      "file whole; the scan does not break the upload (this check tries a writer and a rename "
      "itself)." },
    { "The licence texts",
      "Open Lizenzen\\Qt\\Drittanbieter.txt in the install folder with Notepad.",
      "Line breaks and umlauts are right." },
};
} // namespace

// Builds the whole list in memory and leaves the output to the caller. Each step takes a blank
// line and three lines of text, the first step beginning with "  1. SmartScreen". Long texts are
// not wrapped, and the result ends with a line break.
QString manualStepsText()
{
    // Declared before the stream, which keeps a pointer to it and so must be destroyed first.
    QString text;
    QTextStream out(&text);
    // This heading is plain ASCII and can go out as a bare literal; the step texts are not, so
    // they are decoded with fromUtf8 first.
    out << "Steps for a person: what no program can do by itself. Do them on this PC and note the "
           "result beside each.\n";
    // Starts at 0 because it is raised just before printing. The number is only the place in the
    // table: a step inserted in the middle renumbers those after it.
    int number = 0;
    // The bounds come from the array itself, so a new entry in Steps appears without a change
    // here.
    for (const Step &step : Steps) {
        // The field width stays set in the stream until it is changed. It is 3 for the number
        // alone, giving "  1" and " 12", and goes back to 0 at once; otherwise the texts and line
        // breaks that follow would be padded too. The labels "Do:     " and "Expect: " are both
        // eight characters long, so after the indent of four both texts start in column 13.
        out << '\n'
            << qSetFieldWidth(3) << Qt::right << ++number << qSetFieldWidth(0) << ". "
            << QString::fromUtf8(step.title) << '\n'
            << "    Do:     " << QString::fromUtf8(step.todo) << '\n'
            << "    Expect: " << QString::fromUtf8(step.expect) << '\n';
    }
    // A stream over a QString appends to it directly, so the text is complete here without a
    // flush.
    return text;
}
