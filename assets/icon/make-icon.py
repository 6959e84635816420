#!/usr/bin/python3
"""Draws the program icon: the telephone system of the banner with its telephone, as a Windows .ico.

The sizes Windows asks for at 100 % to 200 % scaling and in Explorer's large views: 16, 24, 32 and 48 pixels, each as
an 8-bit palette DIB with AND mask and as a 32-bit BGRA DIB with alpha, 64 pixels as a 32-bit DIB, and 256 pixels as
a PNG image (the form Windows expects for that size). Beside the .ico it writes PNG files of 16, 32, 48, 64, 128 and
256 pixels (kalvora-16.png, ...) for the desktop's icon theme.
Run with /usr/bin/python3 (Debian's python3-pil); the output is deterministic:
    /usr/bin/python3 assets/icon/make-icon.py assets/kalvora.ico
"""
import io
import os
import struct
import sys

from PIL import Image, ImageDraw

SIZES = (16, 24, 32, 48)  # both colour depths
LARGE_SIZES = (64,)  # 32-bit only
PNG_ICON_SIZE = 256
PNG_SIZES = (16, 32, 48, 64, 128, 256)
S = 8  # drawn at eight times the size and scaled down


def draw_icon(size):
    n = size * S
    img = Image.new("RGBA", (n, n), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)

    def p(*xy):  # coordinates on a 48-unit grid
        return [v * n / 48 for v in xy]

    outline = (28, 34, 44, 255)
    line = max(1, round(n / 48 * (1.6 if size > 16 else 2.4)))

    # the box, seen slightly from above
    d.polygon(p(3, 30, 37, 30, 45, 23, 11, 23), fill=(246, 248, 251, 255), outline=outline, width=line)
    d.polygon(p(37, 30, 45, 23, 45, 38, 37, 45), fill=(150, 162, 180, 255), outline=outline, width=line)
    d.rectangle(p(3, 30, 37, 45), fill=(214, 220, 228, 255), outline=outline, width=line)
    d.rectangle(p(7, 34, 26, 39), fill=(40, 46, 58, 255))
    leds = 3 if size == 16 else 4
    for i in range(leds):
        cx = 9.5 + i * (15 / max(1, leds - 1)) if leds > 1 else 12
        c = (255, 186, 60, 255) if i == leds - 1 else (90, 226, 116, 255)
        r = 1.6 if size > 16 else 2.0
        d.ellipse(p(cx - r, 36.5 - r, cx + r, 36.5 + r), fill=c)
    if size > 16:
        for i in range(2):
            x = 29 + i * 4
            d.rectangle(p(x, 34, x + 3, 39), fill=(58, 63, 72, 255))

    # the telephone on top of it
    body = (60, 68, 84, 255)
    d.polygon(p(10, 27, 36, 27, 32, 13, 14, 13), fill=body, outline=outline, width=line)
    if size > 16:
        for r in range(3):
            for c in range(3):
                x, y = 18.5 + c * 3.6, 16 + r * 3.4
                d.rectangle(p(x, y, x + 2.4, y + 2.2), fill=(226, 230, 236, 255))
    # handset
    d.rounded_rectangle(p(6, 5, 40, 12), radius=3.2 * n / 48, fill=(46, 52, 62, 255), outline=outline, width=line)
    d.rounded_rectangle(p(4, 8, 14, 15), radius=3 * n / 48, fill=(46, 52, 62, 255), outline=outline, width=line)
    d.rounded_rectangle(p(32, 8, 42, 15), radius=3 * n / 48, fill=(46, 52, 62, 255), outline=outline, width=line)
    d.line(p(10, 7.5, 36, 7.5), fill=(120, 132, 150, 255), width=line)

    # area averaging: no ringing, so the transparent surroundings stay fully transparent
    return img.resize((size, size), Image.Resampling.BOX)


def dib_header(size, bits, colours):
    image_bytes = row_bytes(size, bits) * size + row_bytes(size, 1) * size
    # the height counts the colour bitmap and the AND mask together
    return struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0, image_bytes, 0, 0, colours, 0)


def row_bytes(width, bits):
    return (width * bits + 31) // 32 * 4


def and_mask(img):
    """One bit per pixel, set where the pixel is transparent; rows bottom-up, each padded to 32 bits."""
    size = img.width
    alpha = img.getchannel("A")
    out = bytearray()
    for y in reversed(range(size)):
        row = bytearray(row_bytes(size, 1))
        for x in range(size):
            if alpha.getpixel((x, y)) < 128:
                row[x // 8] |= 0x80 >> (x % 8)
        out += row
    return bytes(out)


def dib_32(img):
    size = img.width
    pixels = bytearray()
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = img.getpixel((x, y))
            pixels += bytes((b, g, r, a))
    return dib_header(size, 32, 0) + bytes(pixels) + and_mask(img)


def dib_8(img):
    size = img.width
    # opaque where alpha >= 128; the colours come from the image laid on white, transparent pixels use index 0 (black)
    flat = Image.new("RGB", img.size, (255, 255, 255))
    flat.paste(img, (0, 0), img)
    quant = flat.quantize(colors=255, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    palette = quant.getpalette()[: 255 * 3]
    palette += [0] * (255 * 3 - len(palette))
    colours = [(0, 0, 0)] + [tuple(palette[i: i + 3]) for i in range(0, 255 * 3, 3)]
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in colours)
    alpha = img.getchannel("A")
    pixels = bytearray()
    for y in reversed(range(size)):
        row = bytearray(row_bytes(size, 8))
        for x in range(size):
            row[x] = 0 if alpha.getpixel((x, y)) < 128 else quant.getpixel((x, y)) + 1
        pixels += row
    return dib_header(size, 8, 256) + table + bytes(pixels) + and_mask(img)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "kalvora.ico"
    images = []
    for size in SIZES:
        img = draw_icon(size)
        images.append((size, 8, dib_8(img)))
        images.append((size, 32, dib_32(img)))
    for size in LARGE_SIZES:
        images.append((size, 32, dib_32(draw_icon(size))))
    png = io.BytesIO()
    draw_icon(PNG_ICON_SIZE).save(png, format="PNG", optimize=True)
    images.append((PNG_ICON_SIZE, 32, png.getvalue()))

    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, bits, dib in images:
        # a colour count of 0 means 256 or more colours, a width and height of 0 mean 256 pixels
        data += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, bits, len(dib), offset)
        offset += len(dib)
    data += b"".join(dib for _, _, dib in images)
    with open(out, "wb") as f:
        f.write(data)
    stem = os.path.splitext(out)[0]
    for size in PNG_SIZES:
        draw_icon(size).save(f"{stem}-{size}.png", optimize=True)

    if len(sys.argv) > 2:  # a preview of the 32-bit images side by side, for looking at
        sheet = Image.new("RGBA", (sum(SIZES) * 4 + 40, max(SIZES) * 4), (236, 233, 216, 255))
        x = 0
        for size in SIZES:
            img = draw_icon(size).resize((size * 4, size * 4), Image.Resampling.NEAREST)
            sheet.alpha_composite(img, (x, 0))
            x += size * 4 + 20
        sheet.save(sys.argv[2])


if __name__ == "__main__":
    main()
