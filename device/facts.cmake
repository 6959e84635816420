# The device's facts, the window caption, the maker and the Windows program's names, written here once.
# device/CMakeLists.txt turns them into the header the program includes ("device/deviceprofile.h" under
# the build folder) and into device/device-facts.sh, which the scripts source; the Windows program's
# resources and its installer (packaging/windows/installer-config.nsh) take theirs from here.
set(KALVORA_DEVICE_ADDRESS "192.168.99.100") # the device's FTP server, over the USB network link
set(KALVORA_DEVICE_PORT 21) # its FTP control port
set(KALVORA_REMOTE_NAME "KALVOR.FW") # the name the firmware is stored under on the device
set(KALVORA_MAGIC "kvr1") # the first bytes of every firmware file for the device
set(KALVORA_CLIENT_TIMEOUT_MS 10000) # silence after which the FTP client gives up
set(KALVORA_COMPLETION_DELAY_MS 5000) # from the device's confirmation to the text that ends the update
# The window caption is title and version text; the version text is the caption's own, not the
# project version.
set(KALVORA_CAPTION_TITLE "Kalvora Firmware Update  ")
set(KALVORA_CAPTION_VERSION "V1.0.1")
# Who makes and publishes the program: the publisher in Windows' "Apps & Features", the company and
# copyright in the version information of the program and the setup, and the one who sends Qt's
# source on request. Not the window's caption nor Qt's application and organisation names.
set(KALVORA_MAKER "Kalvora Firmware Update developers")
set(KALVORA_MAKER_CONTACT "devel@kalvora-update.invalid")
set(KALVORA_COPYRIGHT "Copyright (c) 2026 ${KALVORA_MAKER}")
# Windows: the product's name (the setup's, the Start menu's, the firewall rule's, in Apps & Features and in
# the version information), the program's file, its folder under Program Files, the installation's entry
# in Apps & Features (under HKLM), where the setup also keeps its folder, and the object the running
# program holds and its installer looks for, in every session.
set(KALVORA_PRODUCT "Kalvora Firmware Update")
set(KALVORA_EXE "kalvora-update.exe") # the program kalvora-update on Windows (app/CMakeLists.txt)
set(KALVORA_INSTALL_FOLDER "${KALVORA_PRODUCT}") # under Program Files, where the setup proposes it
set(KALVORA_UNINSTALL_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KalvoraFirmwareUpdate")
set(KALVORA_RUNNING_MUTEX "Global\\KalvoraFirmwareUpdate")
