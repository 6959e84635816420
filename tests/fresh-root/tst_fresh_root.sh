#!/usr/bin/env bash
# The first command of a new user on a fresh Debian 12 machine. A minimal Debian 12 root (debootstrap
# --variant=minbase, Debian's packages as the only source) gets a copy of the work tree's sources; in it,
# as root, tools/run installs what it needs, builds the wizard and starts it on this test's display. The
# test ends the wizard with Esc and expects exit code 0 from tools/run, checks that nothing of the test
# set was installed and that the tests were not configured, and that tools/run without a display says so.
#
# The minimal root is made once and kept as a tarball where the machine keeps caches (KALVORA_TEST_CACHE,
# default /var/cache/kalvora-test), keyed by suite, variant, architecture, the apt sources and the version
# of debootstrap, and made anew when the key differs or the tarball is older than 30 days. The packages
# that tools/run downloads are kept beside it, so that a warm run downloads only apt's index.
# Needs root (exits 77, skipped, otherwise). Run under tools/with-xvfb.
# usage: tst_fresh_root.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
cache=${KALVORA_TEST_CACHE:-/var/cache/kalvora-test}
suite=bookworm
max_age_days=30
install_and_build_bound=2700   # seconds: apt-get of the build set and the wizard's build on a busy machine

source "$source_dir/tools/toolkit.sh"

[ "$(id -u)" -eq 0 ] || skip "making a Debian root and chrooting into it needs root"
for tool in debootstrap zstd unshare chroot xdotool; do
    command -v "$tool" >/dev/null || fail "$tool is missing (tools/deps all installs it)"
done
[ -n "${DISPLAY:-}" ] || fail "run me under tools/with-xvfb"
arch=$(dpkg --print-architecture) || skip "no dpkg on this system"

sources=$(kalvora_debian_sources "$suite")
mirror=$(kalvora_debian_mirror "$suite") || skip "this machine's apt sources name no Debian mirror for $suite main"

mkdir -p "$cache/apt-archives/partial"
tarball="$cache/$suite-minbase.tar.zst"
keyfile="$cache/$suite-minbase.key"
key=$(printf 'root format 1\n%s minbase %s debootstrap %s\n%s\n' "$suite" "$arch" \
    "$(dpkg-query -W -f='${Version}' debootstrap)" "$sources" | sha256sum | cut -d' ' -f1)

# One run at a time uses the cache; a second one waits, within bounds.
exec 9>"$cache/lock"
flock -w 3600 9 || fail "the cache $cache stayed locked for an hour"

fresh=$(mktemp -d /var/tmp/kalvora-fresh-root-XXXXXX)
run_pid=""
# Everything mounted for the root lives in a private mount namespace and is gone with its processes, so
# that removing the root can never reach into this machine's /dev or /proc.
kill_inside() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$fresh" ] && kill -KILL "${p#/proc/}" 2>/dev/null
    done
}
cleanup() {
    if [ -n "$run_pid" ]; then
        kill -TERM -- "-$run_pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$run_pid" 2>/dev/null
    fi
    kill_inside
    sleep 0.2
    if grep -q " $fresh[/ ]" /proc/self/mounts; then
        echo "left in place, something is still mounted in it: $fresh"
    else
        rm -rf --one-file-system "$fresh"
    fi
}
trap cleanup EXIT

started=$(kalvora_now)
age_ok() { [ -n "$(find "$tarball" -mtime -"$max_age_days" 2>/dev/null)" ]; }
if [ -s "$tarball" ] && [ "$(cat "$keyfile" 2>/dev/null)" = "$key" ] && age_ok; then
    kalvora_step "minimal $suite root from the cache $tarball"
else
    kalvora_step "making a minimal $suite root with debootstrap from $mirror (cached as $tarball)"
    rm -f "$tarball" "$keyfile"
    timeout --kill-after=30 1800 unshare --mount --propagation private \
        debootstrap --variant=minbase --arch="$arch" "$suite" "$fresh" "$mirror" >"$fresh.debootstrap.log" 2>&1 ||
        { tail -n 30 "$fresh.debootstrap.log"; rm -f "$fresh.debootstrap.log"; fail "debootstrap failed"; }
    rm -f "$fresh.debootstrap.log"
    # As a fresh installation has it: no downloaded packages and no package lists yet.
    find "$fresh/var/cache/apt/archives" -name '*.deb' -delete
    find "$fresh/var/lib/apt/lists" -maxdepth 1 -type f -delete
    tar -C "$fresh" --numeric-owner -cf - . | zstd -q -T0 -3 -o "$tarball.new" ||
        fail "could not write $tarball"
    mv -f "$tarball.new" "$tarball"
    echo "$key" >"$keyfile"
    rm -rf --one-file-system "$fresh" && mkdir "$fresh"
fi
zstd -q -dc "$tarball" | tar -C "$fresh" --numeric-owner -xf - || fail "could not unpack $tarball"
kalvora_step "root ready after $(kalvora_since "$started") s"

# Debian's packages as the only source, the same mirrors as this machine.
awk -v s="$suite" '{ print "deb " $1 " " $2 " main" }' <<<"$sources" >"$fresh/etc/apt/sources.list"
rm -f "$fresh"/etc/apt/sources.list.d/*
cp -L /etc/resolv.conf "$fresh/etc/resolv.conf"
# Packages that bring a service do not start it in here.
printf '#!/bin/sh\nexit 101\n' >"$fresh/usr/sbin/policy-rc.d" && chmod 755 "$fresh/usr/sbin/policy-rc.d"

# The work tree's sources as they are, without build trees or anything git ignores.
tree=/root/kalvora-update
mkdir -p "$fresh$tree"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -C "$fresh$tree" -xf - || fail "could not copy the sources"
else
    tar -C "$source_dir" --exclude='./build*' -cf - . | tar -C "$fresh$tree" -xf - || fail "could not copy the sources"
fi
[ -x "$fresh$tree/tools/run" ] || fail "no tools/run in the copied sources"

# Runs a command in the root as a fresh login would: a clean environment, root, in the copied tree.
inside() { # display ("" for none), command...
    local display=$1; shift
    unshare --mount --propagation private -- bash -c '
        set -e
        fresh=$1; shift
        mount -t proc proc "$fresh/proc"
        mount --rbind /dev "$fresh/dev"
        mount --bind /tmp/.X11-unix "$fresh/tmp/.X11-unix" 2>/dev/null || true
        mount --bind "$KALVORA_APT_ARCHIVES" "$fresh/var/cache/apt/archives"
        exec chroot "$fresh" "$@"' sh "$fresh" \
        /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 ${display:+DISPLAY=$display} /bin/bash -c 'cd "$0" && exec "$@"' "$tree" "$@"
}
mkdir -p "$fresh/tmp/.X11-unix"
chmod 1777 "$fresh/tmp" "$fresh/tmp/.X11-unix"
export KALVORA_APT_ARCHIVES="$cache/apt-archives"
apt_uid=$(chroot "$fresh" id -u _apt 2>/dev/null) && chown "$apt_uid" "$cache/apt-archives/partial"

log=$fresh.run.log
trap 'cleanup; rm -f "$log"' EXIT
kalvora_step "tools/run in the fresh root (installs, builds, starts the wizard on $DISPLAY)"
set -m
timeout --kill-after=30 "$install_and_build_bound" bash -c "$(declare -f inside); tree=$tree fresh=$fresh; inside \"\$@\"" \
    sh "$DISPLAY" tools/run >"$log" 2>&1 </dev/null &
run_pid=$!
set +m

title_prefix="Kalvora Firmware Update  V"
window=""
while kill -0 "$run_pid" 2>/dev/null; do
    window=$(xdotool search --name "^$title_prefix" 2>/dev/null | head -n1)
    [ -n "$window" ] && break
    sleep 1
done
if [ -z "$window" ]; then
    wait "$run_pid"
    code=$?
    run_pid=""
    tail -n 40 "$log"
    fail "tools/run ended with $code before the wizard's window showed"
fi
kalvora_step "the wizard's window shows after $(kalvora_since "$started") s: $(xdotool getwindowname "$window")"
sleep 1
code=0
kalvora_escape_and_wait "$window" "$run_pid" 20 || code=$?
[ "$code" -ne 124 ] || { tail -n 20 "$log"; fail "Esc did not end the wizard started by tools/run"; }
run_pid=""
[ "$code" -eq 0 ] || { tail -n 40 "$log"; fail "tools/run ended with $code after Esc, not 0"; }
grep -q '^== starting build-run/bin/kalvora-update' "$log" || { cat "$log"; fail "tools/run did not say it started the wizard"; }

# It built the wizard alone and installed only what that needs.
grep -qx 'KALVORA_BUILD_TESTS:BOOL=OFF' "$fresh$tree/build-run/CMakeCache.txt" || fail "tools/run configured the tests"
grep -qx 'KALVORA_BUILD_BENCH:BOOL=OFF' "$fresh$tree/build-run/CMakeCache.txt" || fail "tools/run configured the benchmarks"
for pkg in libcap-dev clang xvfb xdotool curl; do
    chroot "$fresh" dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' &&
        fail "tools/run installed $pkg, which only the tests need"
done

# Without a display it is built but not started, and it says how to get one.
timeout 600 bash -c "$(declare -f inside); tree=$tree fresh=$fresh; inside \"\$@\"" sh "" tools/run >"$log" 2>&1 </dev/null
code=$?
[ "$code" -eq 1 ] || { cat "$log"; fail "tools/run without a display ended with $code, not 1"; }
grep -q 'xvfb-run -a tools/run' "$log" || { cat "$log"; fail "tools/run without a display did not say how to get one"; }

# Downloaded packages that no longer exist on the mirror are not kept.
timeout 300 bash -c "$(declare -f inside); tree=$tree fresh=$fresh; inside \"\$@\"" sh "" apt-get -q autoclean >/dev/null 2>&1
echo "PASS: on a fresh minimal $suite root tools/run installed, built and started the wizard; Esc ended it" \
    "with 0 ($(kalvora_since "$started") s in all)"
