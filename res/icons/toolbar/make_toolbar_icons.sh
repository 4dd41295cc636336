#!/usr/bin/env bash
# Renders the program's own toolbar icons (actions with no freedesktop icon name) and the
# application icon from their SVG sources, with ImageMagick. The PNG files are committed: run this
# again after changing an SVG. The program embeds the toolbar PNGs; the application icon is
# installed into the hicolor theme at several sizes.
set -euo pipefail
cd "$(dirname "$0")"
for svg in *.svg; do
  name=${svg%.svg}
  convert -background none -density 96 "$svg" -resize 16x16 "$name.png"
  convert -background none -density 192 "$svg" -resize 32x32 "$name@2x.png"
done
for size in 16 32 48 64 128 256; do
  convert -background none -density $((size * 96 / 256 * 3)) ../folivo.svg -resize ${size}x${size} "../folivo-$size.png"
done
