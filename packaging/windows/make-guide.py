#!/usr/bin/python3
"""Writes the German user guide for Windows: the manual's Windows edition (docs/handbuch.md as
packaging/handbook.cmake leaves it for Windows) as one HTML page with the Windows screenshots inside
it (so the page is one file).

    make-guide.py HANDBUCH-WINDOWS.md SCREENSHOT_DIR VERSION OUTPUT.html
"""
import base64
import html
import os
import re
import sys

import markdown


def main():
    source, shots, version, out = sys.argv[1:5]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    # The first heading is the page's title; the rest keeps its levels.
    part = text.split("\n", 1)[1]

    def picture(match):
        alt, path = match.group(1), match.group(2)
        name = os.path.basename(path)
        with open(os.path.join(shots, name), "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
        return f"![{alt}](data:image/png;base64,{data})"

    part = re.sub(r"!\[([^\]]*)\]\((screenshots/[^)]+\.png)\)", picture, part)
    body = markdown.markdown(part, extensions=["tables", "fenced_code", "toc"], output_format="html")
    title = f"Kalvora Firmware Update {version} – Benutzerhandbuch"
    page = f"""<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<title>{html.escape(title)}</title>
<style>
body {{ font-family: "Segoe UI", Arial, sans-serif; max-width: 52em; margin: 2em auto; padding: 0 1em;
       line-height: 1.45; color: #1c222c; }}
table {{ border-collapse: collapse; }}
th, td {{ border: 1px solid #b8c0cc; padding: 0.35em 0.6em; vertical-align: top; text-align: left; }}
code, pre {{ font-family: Consolas, monospace; background: #f1f3f6; }}
pre {{ padding: 0.6em; overflow-x: auto; }}
img {{ display: block; margin: 0.5em 0 1.2em; border: 1px solid #b8c0cc; }}
</style>
</head>
<body>
<h1>{html.escape(title)}</h1>
{body}
</body>
</html>
"""
    with open(out, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(page)


if __name__ == "__main__":
    main()
