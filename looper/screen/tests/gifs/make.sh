#!/bin/sh
# Remakes the GIF files the decoder is compared on, with ImageMagick and giflib's own
# tools (both from Debian: imagemagick, giflib-tools). The files are committed; run
# this only to change the set. Seeds keep the noise and plasma pictures repeatable.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A plasma picture to quantise to different palette sizes: minimum code sizes 2 to 8.
convert -seed 11 -size 61x47 plasma:orange-navy "$tmp/plasma.png"
convert "$tmp/plasma.png" +dither -colors 4 im_codesize2.gif
convert "$tmp/plasma.png" +dither -colors 8 im_codesize3.gif
convert "$tmp/plasma.png" +dither -colors 16 im_codesize4.gif
convert "$tmp/plasma.png" -colors 32 im_codesize5.gif
convert "$tmp/plasma.png" -colors 64 im_codesize6.gif
convert "$tmp/plasma.png" -colors 128 im_codesize7.gif
convert "$tmp/plasma.png" -colors 256 im_codesize8.gif

# GIF87a, an odd width and height.
convert -seed 3 -size 37x23 plasma:green-purple -colors 16 GIF87:im_gif87a_37x23.gif

# Interlaced, several heights (passes with no rows at all for the small ones).
convert -seed 5 -size 53x29 plasma: -colors 100 -interlace GIF im_interlaced_53x29.gif
convert -seed 6 -size 8x8 plasma: -colors 16 -interlace GIF im_interlaced_8x8.gif
convert -seed 7 -size 9x3 plasma: -colors 8 -interlace GIF im_interlaced_9x3.gif
convert -seed 8 -size 1x1 xc:teal -interlace GIF im_interlaced_1x1.gif

# GIF89a with a graphic control extension (a transparent colour).
convert -seed 9 -size 40x30 plasma: -colors 32 -transparent-color white -transparent "#808080" \
  -fuzz 20% -transparent "#808080" im_transparent.gif

# A noisy picture with 256 colours: the dictionary fills up and is cleared many times,
# and codes straddle the 255-byte sub-blocks.
convert -seed 13 -size 301x203 xc: +noise Random -colors 256 im_noise_301x203.gif
# A large flat picture: long strings, few codes.
convert -size 640x480 gradient:black-white -colors 64 im_gradient_640x480.gif

# giflib: gif2rgb turns raw RGB into a GIF with its own encoder.
convert -seed 17 -size 77x41 plasma: -depth 8 rgb:"$tmp/plasma.rgb"
gif2rgb -1 -c 8 -s 77 41 "$tmp/plasma.rgb" > gl_plasma_77x41.gif
gif2rgb -1 -c 5 -s 77 41 "$tmp/plasma.rgb" > gl_plasma_32colours.gif

# giflib: gifbuild compiles a text description; a local colour table, and one
# interlaced with a local table.
cat > "$tmp/local.txt" <<'DESC'
screen width 12
screen height 6
screen colors 4
screen background 0
screen map
	rgb 000 000 000 is a
	rgb 255 255 255 is b
	rgb 010 020 030 is c
	rgb 040 050 060 is d
end
image # 1
image left 0
image top 0
image map
	rgb 255 000 000 is a
	rgb 000 255 000 is b
	rgb 000 000 255 is c
	rgb 255 255 000 is d
end
image bits 12 by 6
abcdabcdabcd
bbbbccccdddd
aaaaaaaaaaaa
dcbadcbadcba
abababababab
cdcdcdcdcdcd
DESC
gifbuild "$tmp/local.txt" > gl_local_table.gif
sed 's/^image bits/image interlaced\nimage bits/' "$tmp/local.txt" > "$tmp/local_i.txt"
gifbuild "$tmp/local_i.txt" > gl_local_interlaced.gif
ls -l *.gif
