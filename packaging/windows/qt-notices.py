#!/usr/bin/python3
"""Writes the notices of the third-party code inside the Qt we ship, from Qt's own records.

    qt-notices.py QT_SOURCE_ARCHIVE QT_PREFIX OUTPUT

Reads every qt_attribution.json of the qt6-base source archive and the licence files they name,
takes the parts that sit in the DLLs and plug-ins of the deploy folder (where a part hangs on a Qt
feature, only when the Qt in QT_PREFIX was configured with it) and writes them, with their licence
texts, into OUTPUT (CRLF, for Notepad). A part this script does not know fails the build: after a Qt
update someone decides where it goes.
"""
import json
import posixpath
import re
import sys
import tarfile
from pathlib import Path

# File it is compiled into -> {Id: Qt feature it hangs on, or None}
SHIPPED_IN = {
    "Qt6Core.dll": {
        "blake2": None, "doubleconversion": "doubleconversion", "easing": None, "md4": None,
        "md5": None, "pcre2": "pcre2", "pcre2-sljit": "pcre2", "rfc6234": None, "sha1": None,
        "sha3_endian": None, "sha3_keccak": None, "siphash": None, "tinycbor": None,
        "unicode-character-database": None, "unicode-cldr": None, "zlib": None,
    },
    "Qt6Gui.dll": {
        "freetype": "freetype", "freetype-zlib": "freetype", "freetype-bdf": "freetype",
        "freetype-pcf": "freetype", "harfbuzz-ng": "harfbuzz", "libpng": "png",
        "md4c": "textmarkdownreader", "icc-sRGB-color-profile": "pdf", "aglfn": "pdf",
        "grayraster": None, "smooth-scaling-algorithm": None, "xserverhelper": None,
        "webgradients": None,
    },
    "Qt6Network.dll": {"libpsl": "publicsuffix-qt", "psl": "publicsuffix-qt"},
    "imageformats/qjpeg.dll": {"libjpeg": "jpeg"},
}
SHIPPED = {ident: (where, feature) for where, parts in SHIPPED_IN.items() for ident, feature in parts.items()}
# Parts of Qt's source that are not in what we ship: build scripts, other platforms, modules and
# features this Qt is built without (among them everything for Vulkan), Qt Test (only our tests use
# it) and Qt's own tests.
NOT_SHIPPED = {
    "extra-cmake-modules", "kwin", "android-native-style", "android-gradle-wrapper", "forkfd",
    "pixman", "vera_font", "dejayvu", "xcb-xinput", "qeventdispatcher_cf", "cocoa-platform-plugin",
    "libdbus-1-headers", "opengl-headers", "opengl-es2-headers", "valgrind", "cycle", "linuxperf",
    "catch2",
}


def shipped(ident):
    return ident not in NOT_SHIPPED and not ident.lower().startswith("vulkan")


def enabled_features(prefix):
    features = set()
    for pri in Path(prefix, "mkspecs", "modules").glob("qt_lib_*.pri"):
        for line in pri.read_text(encoding="utf-8").splitlines():
            m = re.match(r"\s*QT\.\w+\.enabled_features\s*=(.*)", line)
            if m:
                features.update(m.group(1).split())
    return features


def main():
    archive, prefix, output = sys.argv[1:4]
    features = enabled_features(prefix)
    if "freetype" not in features:  # a wrong prefix would silently drop most parts
        sys.exit(f"qt-notices: no Qt features found under {prefix}")

    parts = []
    with tarfile.open(archive) as tar:
        names = {posixpath.normpath(m.name.split("/", 1)[1]): m for m in tar.getmembers() if "/" in m.name}

        def read(path):
            member = names.get(posixpath.normpath(path))
            if member is None:
                sys.exit(f"qt-notices: {path} is not in {archive}")
            return tar.extractfile(member).read().decode("utf-8", errors="replace")

        for path in sorted(p for p in names if p.endswith("/qt_attribution.json")):
            folder = posixpath.dirname(path)
            entries = json.loads(read(path), strict=False)
            for entry in entries if isinstance(entries, list) else [entries]:
                ident = entry["Id"]
                if not shipped(ident):
                    continue
                if ident not in SHIPPED:
                    sys.exit(f"qt-notices: decide whether {ident} ({path}) is in the shipped Qt")
                where, feature = SHIPPED[ident]
                if feature and feature not in features:
                    continue
                files = entry.get("LicenseFiles") or ([entry["LicenseFile"]] if entry.get("LicenseFile") else [])
                texts = [read(posixpath.join(folder, f)).strip() for f in files]
                parts.append((where, entry, texts))

    rule = "=" * 100
    out = ["Drittanbieter-Code in Qt (Kalvora Firmware Update)", rule, "",
           "Die mitgelieferten Qt-Bibliotheken enthalten diese Teile anderer Autoren. Die Angaben stammen",
           "aus den Dateien qt_attribution.json des Qt-Quelltexts, aus dem sie gebaut sind.", ""]
    for where, entry, texts in sorted(parts, key=lambda p: (p[0], p[1]["Name"].lower())):
        out += [rule, f"{entry['Name']}" + (f" {entry['Version']}" if entry.get("Version") else ""),
                f"Enthalten in: {where}",
                f"Verwendung: {' '.join(entry.get('QtUsage', '').split())}",
                f"Lizenz: {entry.get('License', '')} ({entry.get('LicenseId', '')})"]
        if entry.get("Homepage"):
            out.append(f"Quelle: {entry['Homepage']}")
        copyright = entry.get("Copyright", "")
        copyright = "\n".join(copyright) if isinstance(copyright, list) else copyright
        out += ["", copyright.strip(), ""] + [t + "\n" for t in texts]
    Path(output).write_bytes(("\r\n".join("\n".join(out).split("\n")) + "\r\n").encode("utf-8"))


if __name__ == "__main__":
    main()
