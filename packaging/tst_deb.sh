#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it with lintian (no errors, no warnings),
# installs it with dpkg, runs the installed program's smoke test under Xvfb, validates the desktop entry
# (with its action "Mit Protokoll starten") and the AppStream metainfo, checks the icons, the manual
# page and the licence, then purges the package and checks that nothing of it is left. Needs root;
# exits 77 (skipped) otherwise.
set -uo pipefail
build=${1:?usage: tst_deb.sh BUILD_DIR}
# The installed program's smoke test reads the caption from this build tree's facts.
export KALVORA_BUILD_DIR=$build
source_dir=$(cd "$(dirname "$0")/.." && pwd)
package=kalvora-update

source "$source_dir/tools/toolkit.sh"

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v dpkg >/dev/null || skip "no dpkg on this system"
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (tools/deps installs desktop-file-utils)"
command -v lintian >/dev/null || fail "lintian is missing (tools/deps installs it)"
command -v appstreamcli >/dev/null || fail "appstreamcli is missing (tools/deps installs appstream)"
installed() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; }
# The system's package database is the machine's: this test of another build tree (CTest's RESOURCE_LOCK
# only orders the tests of one run) installs and purges the same package, so one runs at a time.
exec {machine_lock}>/run/lock/kalvora-deb-package.lock
flock -w 90 "$machine_lock" || fail "another run's package test held /run/lock/kalvora-deb-package.lock for 90 s"
# Someone's own installation of the program is not ours to remove.
installed && skip "$package is already installed on this system; not touching it"

work=$(mktemp -d)
we_installed=0
cleanup() {
    if [ $we_installed -eq 1 ] && installed; then dpkg --purge "$package" >/dev/null 2>&1; fi
    rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; fail "cpack did not make the package"; }
deb=$(find "$work" -maxdepth 1 -name "${package}_*.deb" | head -n1)
[ -n "$deb" ] || fail "cpack made no ${package}_*.deb"

# Debian's own judgement of the package: errors and warnings fail, the rest is shown.
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1
lintian_status=$?
cat "$work/lintian.log"
[ $lintian_status -eq 0 ] || fail "lintian reports errors or warnings (above)"
grep -q '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings (above)"

# Which of the package's paths exist already (shared directories such as /usr/bin): only the
# others must be gone after the purge.
# A symbolic link is listed as "path -> target".
dpkg-deb -c "$deb" | awk '{ print ($(NF - 1) == "->") ? $(NF - 2) : $NF }' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' >"$work/contents"
while read -r path; do
    [ -e "$path" ] && echo "$path"
done <"$work/contents" >"$work/existing-before"

we_installed=1
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
    # The dependencies are normally present (tools/deps); fetch whatever is missing.
    DEBIAN_FRONTEND=noninteractive apt-get install -f -y -q --no-install-recommends >>"$work/dpkg.log" 2>&1 \
        || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
fi
dpkg-query -W -f='${db:Status-Status}' "$package" | grep -qx installed || fail "$package is not installed after dpkg -i"
dpkg -L "$package" >"$work/listed"

diff <(sort "$work/contents" | grep -vx '/\.\?') <(sort "$work/listed" | grep -vx '/\.') >/dev/null \
    || fail "dpkg -L differs from the package contents"

"$source_dir/tools/with-xvfb" "$source_dir/tests/xvfb/smoke" /usr/bin/kalvora-update \
    || fail "smoke test of the installed program"

# The window's families, as any program on the system now finds them through fontconfig.
for pair in "Tahoma=/usr/share/wine/fonts/tahoma.ttf" "Tahoma:bold=/usr/share/wine/fonts/tahomabd.ttf" \
            "Arial=LiberationSans-Regular.ttf" "System=DejaVuSans.ttf"; do
    face=$(env -u FONTCONFIG_FILE fc-match -f '%{file}' "${pair%%=*}")
    [[ $face == *"${pair#*=}" ]] || fail "fontconfig gives ${pair%%=*} as $face, not ${pair#*=}"
done

desktop=/usr/share/applications/kalvora-update.desktop
desktop-file-validate "$desktop" || fail "desktop entry does not validate"
grep -qx 'Exec=kalvora-update' "$desktop" || fail "desktop entry does not start kalvora-update"
grep -qx 'Name=Mit Protokoll starten' "$desktop" && grep -qx 'Exec=kalvora-update-protokoll' "$desktop" ||
    fail "desktop entry lacks its action \"Mit Protokoll starten\""
[ -x /usr/bin/kalvora-update-protokoll ] || fail "the action's kalvora-update-protokoll is not installed"
for size in 16 32 48 64 128 256; do
    icon=/usr/share/icons/hicolor/${size}x${size}/apps/kalvora-update.png
    [ -f "$icon" ] || fail "$icon is missing"
    geometry=$(identify -format '%wx%h %m' "$icon") || fail "$icon is not an image"
    [ "$geometry" = "${size}x${size} PNG" ] || fail "$icon is $geometry, not a ${size}x${size} PNG"
done
metainfo=$(grep '^/usr/share/metainfo/.*\.metainfo\.xml$' "$work/listed")
[ -n "$metainfo" ] || fail "the package has no AppStream metainfo in /usr/share/metainfo"
appstreamcli validate --no-net "$metainfo" || fail "$metainfo does not validate"
grep -q '<launchable type="desktop-id">kalvora-update.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not launch the desktop entry"

manpage=/usr/share/man/man1/kalvora-update.1.gz
[ -f "$manpage" ] || fail "$manpage is missing"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$manpage" 2>&1 >"$work/man.txt")
[ -z "$warnings" ] || fail "the manual page has formatting warnings: $warnings"
grep -q 'BESCHREIBUNG' "$work/man.txt" && grep -q 'QT_LOGGING_RULES' "$work/man.txt" ||
    fail "the manual page lacks its German description or the logging variable"

doc=/usr/share/doc/$package
grep -q 'Permission is hereby granted' "$doc/copyright" || fail "$doc/copyright does not carry the licence"
# The manual's Linux edition: its Linux parts, none of its Windows parts, and the pictures it shows.
grep -q 'sudo ufw allow in on usb0' "$doc/Benutzerhandbuch.md" && grep -q 'kalvora-update-protokoll' "$doc/Benutzerhandbuch.md" ||
    fail "$doc/Benutzerhandbuch.md lacks its Linux parts"
! grep -n -E 'Windows|netsh|\.exe|<!--' "$doc/Benutzerhandbuch.md" || fail "$doc/Benutzerhandbuch.md has Windows parts or marks"
for picture in $(sed -n 's/.*](\(screenshots\/[^)]*\.png\)).*/\1/p' "$doc/Benutzerhandbuch.md"); do
    [ -f "$doc/$picture" ] || fail "$doc/Benutzerhandbuch.md shows $picture, which is not installed"
done
zcat "$doc/changelog.gz" | head -n1 | grep -q "^$package (" || fail "$doc/changelog.gz is not the package's changelog"
file -b /usr/bin/kalvora-update | grep -q ', stripped' || fail "the installed program is not stripped"
echo "installed: $(grep -c . "$work/listed") paths; smoke test, fonts, desktop entry, metainfo, icons, manual page and licence fine"

dpkg --purge "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge failed"; }
installed && fail "$package is still known to dpkg after the purge"
left=()
while read -r path; do
    grep -qxF "$path" "$work/existing-before" && continue
    [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done <"$work/listed"
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
ls /var/lib/dpkg/info/"$package".* >/dev/null 2>&1 && fail "dpkg's records of $package are left behind"
echo "PASS: installed, smoke-tested and purged $(basename "$deb") without leftovers"
