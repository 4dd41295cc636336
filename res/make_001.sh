#!/bin/sh
# Makes 001.jpg, the default background picture of text pages: a pale paper grain that tiles
# without visible seams (the noise is made tileable by -virtual-pixel tile before blurring).
set -e
cd "$(dirname "$0")"
convert -seed 1729 -size 192x192 xc:'#f4ecd8' -attenuate 0.6 +noise Gaussian \
  -virtual-pixel tile -blur 0x1.2 -modulate 100,60 -fill '#f4ecd8' -colorize 20% \
  -quality 88 -strip 001.jpg
