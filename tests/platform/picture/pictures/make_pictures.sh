#!/usr/bin/env bash
# Writes the small picture files of the picture decoding tests with ImageMagick (Debian `imagemagick`)
# and checks that each file really is the variant its name promises. The files are committed; run this
# again only to change them. Usage: tests/platform/picture/pictures/make_pictures.sh [output folder]
#
# Most pictures are 30 x 20 and split into four 15 x 10 quadrants, so a test can sample the middle of
# each quadrant: (7,5) top left, (22,5) top right, (7,15) bottom left, (22,15) bottom right.
#   rgb:   red, lime, blue, white
#   alpha: red, transparent, blue at alpha 128, white
#   key:   red, transparent, blue, white (binary transparency only)
#   gray:  0, 85, 170, 255
#   bw:    black, white, white, black
set -euo pipefail

out="${1:-$(dirname "$0")}"
convert="${CONVERT:-convert}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

quad() {  # quad TL TR BL BR file
  "$convert" \( -size 15x10 "xc:$1" "xc:$2" +append \) \( -size 15x10 "xc:$3" "xc:$4" +append \) -append "$5"
}

quad red lime blue white "$work/rgb.png"
quad red 'rgba(0,255,0,0)' 'rgba(0,0,255,0.50196)' white "$work/alpha.png"
quad red 'rgba(0,255,0,0)' blue white "$work/key.png"
quad black 'gray(85)' 'gray(170)' white "$work/gray.png"
quad 'gray(85)' 'rgba(0,0,0,0)' 'gray(170)' white "$work/graykey.png"
quad black 'rgba(85,85,85,0.4)' 'gray(170)' white "$work/grayalpha.png"
quad black white white black "$work/bw.png"
# Twenty extra colours along the top row, so a BMP writer needs 8 bits a pixel.
extra=()
for i in $(seq 0 19); do
  extra+=(-fill "rgb($((i * 12)),$((i * 5)),7)" -draw "point $i,0")
done
"$convert" "$work/rgb.png" "${extra[@]}" "$work/many.png"

fail() {
  echo "make_pictures: $*" >&2
  exit 1
}

# png NAME SOURCE DEPTH TYPE INTERLACE [convert options...]
png() {
  local name="$1" source="$2" depth="$3" type="$4" interlace="$5"
  shift 5
  "$convert" "$work/$source.png" "$@" "$out/$name.png" 2>/dev/null
  local got
  got="$(identify -format '%[png:IHDR.bit-depth-orig] %[png:IHDR.color-type-orig] %[interlace]' "$out/$name.png")"
  [ "$got" = "$depth $type $interlace" ] || fail "$name.png is '$got', wanted '$depth $type $interlace'"
}

png png_gray1 bw 1 0 None -define png:color-type=0 -define png:bit-depth=1
png png_gray2 gray 2 0 None -define png:color-type=0 -define png:bit-depth=2
png png_gray4 gray 4 0 None -define png:color-type=0 -define png:bit-depth=4
png png_gray8 gray 8 0 None -define png:color-type=0 -define png:bit-depth=8
png png_gray16 gray 16 0 None -define png:color-type=0 -define png:bit-depth=16
png png_gray8_trns graykey 8 0 None -define png:color-type=0 -define png:bit-depth=8
png png_graya8 grayalpha 8 4 None -define png:color-type=4 -define png:bit-depth=8
png png_graya16 grayalpha 16 4 None -define png:color-type=4 -define png:bit-depth=16
png png_rgb8 rgb 8 2 None -define png:color-type=2 -define png:bit-depth=8
png png_rgb16 rgb 16 2 None -define png:color-type=2 -define png:bit-depth=16
png png_rgb8_trns key 8 2 None -define png:color-type=2 -define png:bit-depth=8
png png_rgb8_interlaced rgb 8 2 PNG -define png:color-type=2 -define png:bit-depth=8 -interlace PNG
png png_rgba8 alpha 8 6 None -define png:color-type=6 -define png:bit-depth=8
png png_rgba16 alpha 16 6 None -define png:color-type=6 -define png:bit-depth=16
png png_rgba8_interlaced alpha 8 6 PNG -define png:color-type=6 -define png:bit-depth=8 -interlace PNG
png png_palette1 bw 1 3 None -define png:color-type=3 -define png:bit-depth=1
png png_palette4 rgb 4 3 None -type Palette
png png_palette4_trns alpha 4 3 None -type PaletteAlpha
png png_palette4_trns_interlaced alpha 4 3 PNG -type PaletteAlpha -interlace PNG
png png_palette8_trns key 8 3 None -define png:format=png8
# ImageMagick picks 2 bits when it re-saves an 8-bit palette file of four colours.
"$convert" "$work/rgb.png" -define png:color-type=3 -define png:bit-depth=8 "$work/palette8.png" 2>/dev/null
png png_palette2 palette8 2 3 None

# jpeg NAME SOURCE COLORSPACE SAMPLING INTERLACE [convert options...]
jpeg() {
  local name="$1" source="$2" colorspace="$3" sampling="$4" interlace="$5"
  shift 5
  "$convert" "$work/$source.png" -quality 95 "$@" "$out/$name.jpg"
  local got
  got="$(identify -format '%[colorspace] %[jpeg:sampling-factor] %[interlace]' "$out/$name.jpg")"
  [ "$got" = "$colorspace $sampling $interlace" ] || fail "$name.jpg is '$got'"
}

jpeg jpeg_baseline_420 rgb sRGB 2x2,1x1,1x1 None -sampling-factor 2x2
jpeg jpeg_baseline_444 rgb sRGB 1x1,1x1,1x1 None -sampling-factor 1x1
jpeg jpeg_progressive rgb sRGB 1x1,1x1,1x1 JPEG -interlace JPEG
jpeg jpeg_gray gray Gray 1x1 None -colorspace Gray
jpeg jpeg_cmyk_adobe rgb CMYK 1x1,1x1,1x1,1x1 None -colorspace CMYK
grep -q Adobe "$out/jpeg_cmyk_adobe.jpg" || fail "jpeg_cmyk_adobe.jpg has no Adobe segment"
# 480 x 320, for decoding at a reduced scale.
"$convert" "$work/rgb.png" -scale 1600% -quality 90 -sampling-factor 2x2 "$out/jpeg_large.jpg"

# gif NAME SOURCE VERSION INTERLACE [convert options...] (the output coder may be given as GIF87:)
gif() {
  local name="$1" source="$2" version="$3" interlace="$4" coder="${5:-}"
  shift 5 || shift $#
  "$convert" "$work/$source.png" "$@" "${coder}$out/$name.gif"
  local got
  got="$(head -c 6 "$out/$name.gif") $(identify -format '%[interlace]' "$out/$name.gif")"
  [ "$got" = "$version $interlace" ] || fail "$name.gif is '$got'"
}

gif gif87a rgb GIF87a None GIF87:
gif gif89a_transparent key GIF89a None ''
gif gif89a_interlaced rgb GIF89a GIF '' -interlace GIF

# Four frames on a 30 x 20 canvas, each with its own delay and disposal, played three times:
#   1: red 30x20, none            2: blue 10x10 at 5,5, background (cleared afterwards)
#   3: lime 10x10 at 15,5, previous (undone afterwards)
#   4: 6x6 at 20,10, left half yellow and right half transparent, none
"$convert" -size 30x20 xc:red "$work/f1.png"
"$convert" -size 10x10 xc:blue "$work/f2.png"
"$convert" -size 10x10 xc:lime "$work/f3.png"
"$convert" -size 6x6 xc:none -fill yellow -draw 'rectangle 0,0 2,5' "$work/f4.png"
"$convert" -loop 3 \
  -dispose None -delay 10 -page 30x20+0+0 "$work/f1.png" \
  -dispose Background -delay 20 -page 30x20+5+5 "$work/f2.png" \
  -dispose Previous -delay 30 -page 30x20+15+5 "$work/f3.png" \
  -dispose None -delay 40 -page 30x20+20+10 "$work/f4.png" "$out/gif_animated.gif"
[ "$(identify -format '%p %T %g|' "$out/gif_animated.gif")" = \
  "0 10 30x20+0+0|1 20 30x20+5+5|2 30 30x20+15+5|3 40 30x20+20+10|" ] || fail "gif_animated.gif frames"

# bmp NAME SOURCE HEADERSIZE BITS COMPRESSION CODER [convert options...]
field() {  # field FILE OFFSET BYTES: little-endian unsigned value
  od -An -t "u$3" -j "$2" -N "$3" --endian=little "$1" | tr -d ' '
}
bmp() {
  local name="$1" source="$2" header="$3" bits="$4" compression="$5" coder="$6"
  shift 6
  "$convert" "$work/$source.png" "$@" "$coder:$out/$name.bmp"
  local got
  if [ "$header" = 12 ]; then
    got="$(field "$out/$name.bmp" 14 4) $(field "$out/$name.bmp" 24 2) 0"
  else
    got="$(field "$out/$name.bmp" 14 4) $(field "$out/$name.bmp" 28 2) $(field "$out/$name.bmp" 30 4)"
  fi
  [ "$got" = "$header $bits $compression" ] || fail "$name.bmp is '$got'"
}

bmp bmp_1bit bw 40 1 0 BMP3 -type Palette
bmp bmp_4bit rgb 40 4 0 BMP3 -type Palette
bmp bmp_8bit many 40 8 0 BMP3 -type Palette -compress None
bmp bmp_8bit_rle many 40 8 1 BMP3 -type Palette -compress RLE
bmp bmp_16bit_565 rgb 124 16 3 BMP -type TrueColor -define bmp:subtype=RGB565
bmp bmp_24bit rgb 40 24 0 BMP3 -type TrueColor
bmp bmp_32bit_alpha alpha 124 32 3 BMP
bmp bmp_os2_4bit rgb 12 4 0 BMP2 -type Palette
bmp bmp_os2_24bit rgb 12 24 0 BMP2 -type TrueColor

echo "make_pictures: wrote the pictures into $out"
