#!/usr/bin/python3
"""Draws the wizard's banner: a small desk telephone system with an analogue telephone on it.

Run with /usr/bin/python3 (Debian's python3-pil). The output is deterministic for a given Pillow/libjpeg:
    /usr/bin/python3 assets/banner/make-banner.py assets/banner.jpg assets/banner@2x.jpg
The second file, twice the size, is what screens at 150 % and 200 % draw.
"""
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter

WIDTH, HEIGHT = 143, 298
S = 4  # drawn at four times the size and scaled down, which gives smooth edges
GRAIN = 1.6  # standard deviation of the grain, in 8-bit levels
QUALITY = 97  # with the grain this gives a file of about 20 KB


def p(*xy):
    return [v * S for v in xy]


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def vertical_gradient(img, top, bottom, y0, y1, stops):
    draw = ImageDraw.Draw(img)
    for y in range(y0 * S, y1 * S):
        t = (y - y0 * S) / max(1, (y1 - y0) * S - 1)
        for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
            if t0 <= t <= t1:
                draw.line([(0, y), (img.width, y)], fill=mix(c0, c1, (t - t0) / (t1 - t0)))
                break


def overlay(base, drawer, blur=0):
    """Draws with alpha on a separate layer, optionally blurred, and composites it onto base."""
    layer = Image.new("RGBA", base.size, (0, 0, 0, 0))
    drawer(ImageDraw.Draw(layer))
    if blur:
        layer = layer.filter(ImageFilter.GaussianBlur(blur * S))
    base.alpha_composite(layer)


HORIZON = 214


def background(img):
    vertical_gradient(img, None, None, 0, HORIZON, [
        (0.0, (46, 84, 138)), (0.55, (118, 156, 200)), (1.0, (214, 226, 240))])
    vertical_gradient(img, None, None, HORIZON, HEIGHT, [
        (0.0, (186, 193, 204)), (0.25, (212, 217, 225)), (1.0, (238, 240, 244))])

    # soft light behind the product and a few faint arcs high up, like a signal spreading
    overlay(img, lambda d: d.ellipse(p(-10, 110, 150, 250), fill=(255, 255, 255, 90)), blur=18)

    def arcs(d):
        for i, r in enumerate((38, 58, 78, 98)):
            d.arc(p(112 - r, 26 - r, 112 + r, 26 + r), 95, 185, fill=(255, 255, 255, 70 - 12 * i), width=2 * S)
    overlay(img, arcs, blur=0.6)
    overlay(img, lambda d: d.line(p(0, HORIZON, WIDTH, HORIZON), fill=(255, 255, 255, 120), width=S), blur=0.8)


# the box: front face, top face (seen from above) and right side
BX0, BX1, BY0, BY1 = 12, 112, 218, 252
DX, DY = 18, -34


def box_shadow(img):
    overlay(img, lambda d: d.polygon(p(BX0 - 4, BY1 + 2, BX1 + DX + 6, BY1 + 2, BX1 + DX + 8, BY1 + DY + 8,
                                         BX1 + 2, BY1 + 10, BX0 - 2, BY1 + 9), fill=(30, 40, 60, 110)), blur=4)


def box(img):
    d = ImageDraw.Draw(img)
    top = p(BX0, BY0, BX1, BY0, BX1 + DX, BY0 + DY, BX0 + DX, BY0 + DY)
    side = p(BX1, BY0, BX1 + DX, BY0 + DY, BX1 + DX, BY1 + DY, BX1, BY1)
    d.polygon(top, fill=(244, 246, 249))
    d.polygon(side, fill=(176, 184, 196))
    front = Image.new("RGB", img.size)
    vertical_gradient(front, None, None, BY0, BY1, [(0.0, (228, 232, 237)), (1.0, (200, 206, 215))])
    mask = Image.new("L", img.size, 0)
    ImageDraw.Draw(mask).rectangle(p(BX0, BY0, BX1, BY1), fill=255)
    img.paste(front, (0, 0), mask)

    # edges catch the light
    d.line(p(BX0, BY0, BX1, BY0), fill=(255, 255, 255), width=S)
    d.line(p(BX1, BY0, BX1 + DX, BY0 + DY), fill=(214, 220, 228), width=S // 2)
    d.line(p(BX0, BY0, BX0 + DX, BY0 + DY), fill=(255, 255, 255), width=S // 2)

    # vent slots on the top face
    for i in range(6):
        t = 0.18 + i * 0.09
        x, y = BX0 + 58 + DX * t, BY0 + DY * t
        d.line(p(x, y, x + 30, y), fill=(208, 213, 221), width=S)

    # dark window with the LEDs
    d.rounded_rectangle(p(BX0 + 6, BY0 + 7, BX0 + 52, BY0 + 15), radius=2 * S, fill=(44, 50, 62))
    leds = [(96, 230, 120), (96, 230, 120), (96, 230, 120), (255, 186, 60), (96, 230, 120), (60, 66, 78)]
    for i, c in enumerate(leds):
        cx, cy = BX0 + 11 + i * 7.2, BY0 + 11
        if c != (60, 66, 78):
            overlay(img, lambda g, cx=cx, cy=cy, c=c: g.ellipse(p(cx - 3, cy - 3, cx + 3, cy + 3), fill=c + (120,)),
                    blur=1.2)
        d = ImageDraw.Draw(img)
        d.ellipse(p(cx - 1.6, cy - 1.6, cx + 1.6, cy + 1.6), fill=c)
        d.ellipse(p(cx - 0.8, cy - 1.2, cx + 0.2, cy - 0.3), fill=mix(c, (255, 255, 255), 0.7))

    # four telephone jacks
    for i in range(4):
        x = BX0 + 58 + i * 10.5
        d.rounded_rectangle(p(x, BY0 + 20, x + 8, BY0 + 28), radius=S, fill=(58, 63, 72))
        d.rectangle(p(x + 2.5, BY0 + 20, x + 5.5, BY0 + 22), fill=(200, 206, 215))
        d.line(p(x + 1.5, BY0 + 26.5, x + 6.5, BY0 + 26.5), fill=(196, 160, 70), width=S // 2)
    # power and status marks, no text
    d.ellipse(p(BX0 + 8, BY0 + 22, BX0 + 13, BY0 + 27), outline=(150, 158, 170), width=S // 2)
    d.line(p(BX0 + 8, BY1 - 0.5, BX1, BY1 - 0.5), fill=(150, 158, 170), width=S // 2)

    # the cord from the first jack leaves to the right across the desk
    d.line(p(BX0 + 62, BY0 + 28, BX0 + 64, BY1 + 12, BX1 + 20, BY1 + 22, WIDTH + 4, BY1 + 24),
           fill=(70, 76, 88), width=int(1.6 * S), joint="curve")


def telephone(img):
    # sits on the top face of the box
    base_y = BY0 - 8
    bx0, bx1 = 26, 104
    dark, mid, light = (46, 52, 62), (66, 74, 88), (96, 106, 122)

    overlay(img, lambda d: d.ellipse(p(bx0 - 2, base_y - 6, bx1 + 10, base_y + 6), fill=(30, 40, 60, 120)), blur=3)
    d = ImageDraw.Draw(img)
    # body: a sloping keypad face and a flat deck with the cradle
    d.polygon(p(bx0, base_y, bx1, base_y, bx1 - 8, base_y - 40, bx0 + 8, base_y - 40), fill=mid)
    d.polygon(p(bx1, base_y, bx1 + 8, base_y - 6, bx1 - 2, base_y - 44, bx1 - 8, base_y - 40), fill=dark)
    d.polygon(p(bx0 + 8, base_y - 40, bx1 - 8, base_y - 40, bx1 - 2, base_y - 44, bx0 + 12, base_y - 45), fill=light)
    d.line(p(bx0 + 8, base_y - 40, bx1 - 8, base_y - 40), fill=(130, 140, 156), width=S // 2)
    d.line(p(bx0, base_y, bx1, base_y), fill=(36, 40, 48), width=S)

    # keypad: 3 x 4 keys
    for r in range(4):
        for c in range(3):
            w = 10 - r * 0.3
            x = 65 - 1.5 * w + c * (w + 2.5) - 3 + (r - 3) * -0.6
            y = base_y - 35 + r * 8
            d.rounded_rectangle(p(x, y, x + w, y + 5.5), radius=S, fill=(226, 230, 236))
            d.line(p(x + 1, y + 5.5, x + w - 1, y + 5.5), fill=(30, 34, 42), width=S // 2)
    # a small display area left of the keys
    d.rounded_rectangle(p(bx0 + 9, base_y - 34, bx0 + 22, base_y - 27), radius=S, fill=(150, 180, 170))
    d.rounded_rectangle(p(bx0 + 10, base_y - 22, bx0 + 21, base_y - 18), radius=S, fill=(200, 80, 70))

    # handset resting across the cradle
    hy = base_y - 49
    d.rounded_rectangle(p(bx0 + 2, hy - 2, bx0 + 24, hy + 8), radius=4 * S, fill=dark)
    d.rounded_rectangle(p(bx1 - 26, hy - 2, bx1 - 2, hy + 8), radius=4 * S, fill=dark)
    d.line(p(bx0 + 12, hy + 1, bx1 - 12, hy + 1), fill=dark, width=7 * S)
    d.rounded_rectangle(p(bx0 + 4, hy - 6, bx1 - 4, hy + 2), radius=4 * S, fill=mid)
    d.line(p(bx0 + 10, hy - 4.5, bx1 - 10, hy - 4.5), fill=(128, 138, 154), width=S)

    # coiled cord from the handset down the left side of the body
    x0, y0, x1, y1 = bx0 + 5, hy + 8, bx0 + 2, base_y - 3
    n = 14
    for i in range(n):
        t = i / (n - 1)
        x = x0 + (x1 - x0) * t - 5 * t * (1 - t) * 4
        y = y0 + (y1 - y0) * t
        d.ellipse(p(x - 3.2, y - 1.6, x + 3.2, y + 1.6), outline=(34, 38, 46), width=int(1.1 * S))


def reflection(img):
    # a faint mirror image of the box front on the glossy desk
    src = img.crop(p(0, BY0, WIDTH, BY1)).transpose(Image.Transpose.FLIP_TOP_BOTTOM)
    mask = Image.new("L", src.size, 0)
    md = ImageDraw.Draw(mask)
    for y in range(src.height):
        md.line([(0, y), (src.width, y)], fill=round(46 * (1 - y / src.height) ** 2))
    img.paste(src, (0, (BY1 + 1) * S), mask)


def grain(img):
    """A little fixed-seed film grain, so that it looks photographed rather than flat."""
    rng = random.Random(20240611)
    noise = Image.new("L", img.size)
    noise.putdata([max(0, min(255, round(rng.gauss(128, GRAIN)))) for _ in range(img.width * img.height)])
    noise = Image.merge("RGB", (noise, noise, noise))
    return ImageChops.add(img, noise, offset=-128)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "banner.jpg"
    img = Image.new("RGBA", (WIDTH * S, HEIGHT * S))
    background(img)
    box_shadow(img)
    box(img)
    telephone(img)
    reflection(img)
    img = img.convert("RGB")
    for scale, path in enumerate(sys.argv[1:3] or [out], start=1):
        small = grain(img.resize((WIDTH * scale, HEIGHT * scale), Image.Resampling.LANCZOS))
        small.save(path, "JPEG", quality=QUALITY, subsampling=0, progressive=True, optimize=True,
                   dpi=(96 * scale, 96 * scale))


if __name__ == "__main__":
    main()
