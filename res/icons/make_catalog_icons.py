#!/usr/bin/env python3
"""Draws the catalog tree's 16x16 icons as PNG files beside this script.

One icon per role of a catalog item (the number is the item's icon code):
  catalog-0 page not stored          catalog-1 marked page not stored
  catalog-2 the book (root)          catalog-3 heading
  catalog-5 heading with a marked page
  catalog-6 page stored              catalog-7 marked page stored
  catalog-8 heading with a stored page
  catalog-9 heading with a marked and a stored page
Pages are sheets with a folded corner (grey outline: not stored; filled green: stored); a red
flag marks a marked page; headings are folders, with the same green and red signs in front.
Plain Python (zlib + struct), so the build machine needs nothing else: run it again after a
change and commit the PNG files.
"""
import os
import struct
import zlib

SIZE = 16
CLEAR = (0, 0, 0, 0)
OUTLINE = (70, 70, 70, 255)
PAPER = (255, 255, 255, 255)
LINE = (150, 150, 150, 255)
GREEN = (46, 160, 67, 255)
GREEN_DARK = (20, 100, 35, 255)
RED = (215, 40, 40, 255)
FOLDER = (236, 188, 70, 255)
FOLDER_DARK = (160, 115, 20, 255)
BOOK = (40, 90, 180, 255)
BOOK_DARK = (20, 50, 110, 255)


def blank():
    return [[CLEAR] * SIZE for _ in range(SIZE)]


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            img[y][x] = colour


def frame(img, x0, y0, x1, y1, colour):
    for x in range(x0, x1 + 1):
        img[y0][x] = colour
        img[y1][x] = colour
    for y in range(y0, y1 + 1):
        img[y][x0] = colour
        img[y][x1] = colour


def page(img, fill):
    # A sheet 10x14 with the top right corner folded.
    rect(img, 3, 1, 12, 14, fill)
    frame(img, 3, 1, 12, 14, OUTLINE)
    for i in range(4):  # fold
        for x in range(12 - 3 + i + 1, 13):
            img[1 + i][x] = CLEAR
        img[1 + i][12 - 3 + i] = OUTLINE
    for x in range(9, 13):
        img[4][x] = OUTLINE
    img[1][9] = OUTLINE
    text = LINE if fill == PAPER else PAPER
    for y in (6, 8, 10, 12):
        for x in range(5, 11):
            img[y][x] = text


def flag(img):
    # A small red flag at the bottom left, over whatever is there.
    for y in range(7, 16):
        img[y][0] = OUTLINE
    rect(img, 1, 7, 5, 10, RED)
    frame(img, 1, 7, 5, 10, (150, 20, 20, 255))


def folder(img):
    rect(img, 1, 3, 6, 4, FOLDER)
    frame(img, 1, 3, 6, 4, FOLDER_DARK)
    rect(img, 1, 5, 14, 13, FOLDER)
    frame(img, 1, 5, 14, 13, FOLDER_DARK)
    for x in range(2, 14):
        img[6][x] = (250, 220, 140, 255)


def stored_dot(img):
    # A green disc with a white tick at the bottom right.
    for y in range(8, 16):
        for x in range(8, 16):
            if (x - 11.5) ** 2 + (y - 11.5) ** 2 <= 16:
                img[y][x] = GREEN
            elif (x - 11.5) ** 2 + (y - 11.5) ** 2 <= 20:
                img[y][x] = GREEN_DARK
    for x, y in ((9, 11), (10, 12), (11, 13), (12, 12), (13, 11), (14, 10)):
        img[y][x] = PAPER


def book(img):
    rect(img, 2, 1, 13, 14, BOOK)
    frame(img, 2, 1, 13, 14, BOOK_DARK)
    rect(img, 2, 1, 3, 14, BOOK_DARK)  # spine
    rect(img, 6, 4, 11, 6, PAPER)  # label
    for y in (12, 13):
        for x in range(4, 13):
            img[y][x] = PAPER if y == 12 else (200, 200, 200, 255)


def write_png(path, img):
    raw = b"".join(b"\x00" + b"".join(struct.pack("BBBB", *px) for px in row) for row in img)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def make(code):
    img = blank()
    if code == 2:
        book(img)
    elif code in (3, 5, 8, 9):
        folder(img)
        if code in (8, 9):
            stored_dot(img)
        if code in (5, 9):
            flag(img)
    else:
        page(img, GREEN if code in (6, 7) else PAPER)
        if code in (1, 7):
            flag(img)
    return img


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for code in (0, 1, 2, 3, 5, 6, 7, 8, 9):
        write_png(os.path.join(here, "catalog-%d.png" % code), make(code))
