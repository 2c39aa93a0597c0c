#!/usr/bin/env bash
# Composes a picture of the main window as it will look, for judging the art: the background art with
# the picture boxes, their grey caption labels, the tiled merge button and the red notice drawn over
# it the way the window draws them. Optionally puts a picture into the result box first.
# Usage: assets/make_preview.sh OUTPUT.png [PICTURE_FOR_THE_RESULT_BOX]
# BOX_FILL and BOX_EDGE set the picture boxes' colours (default: button face 240,240,240 and the art's
# panel outline 163,172,187).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
output="${1:?usage: make_preview.sh OUTPUT.png [PICTURE]}"
picture="${2:-}"
font="${TESSALY_ART_FONT:-/usr/share/fonts/truetype/wqy/wqy-microhei.ttc}"
box_fill="${BOX_FILL:-#f0f0f0}"
box_edge="${BOX_EDGE:-#a3acbb}"
if command -v magick >/dev/null 2>&1; then im=(magick); else im=(convert); fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

ops=()
box() {  # box LEFT TOP WIDTH HEIGHT: single-line border, button-face background
  ops+=(-fill "$box_edge" -draw "rectangle $1,$2 $(($1 + $3 - 1)),$(($2 + $4 - 1))"
        -fill "$box_fill" -draw "rectangle $(($1 + 1)),$(($2 + 1)) $(($1 + $3 - 2)),$(($2 + $4 - 2))")
}
caption() {  # caption LEFT TOP TEXT: 68 x 40, white on grey 109, centred
  ops+=(\( -size 68x40 xc:'rgb(109,109,109)' -font "$font" -pointsize 14 -fill white -gravity center
           -annotate +0+0 "$3" \) -gravity northwest -geometry "+$1+$2" -compose over -composite)
}

box 28 28 257 164
box 28 265 257 164
box 314 98 494 310
if [ -n "$picture" ]; then
  # display mode 2 in the result box's 492 x 308 client area: scaled down only, centred
  "${im[@]}" "$picture" -resize '492x308>' "$work/picture.png"
  read -r pw ph < <(identify -format '%w %h\n' "$work/picture.png")
  ops+=("$work/picture.png" -geometry "+$((315 + (492 - pw) / 2))+$((99 + (308 - ph) / 2))" -compose over -composite)
fi
# the red notice: a transparent label at 109,245 of the result box's client area, 304 x 88, clipped by the box
ops+=(\( -size 304x88 xc:none -font "$font" -pointsize 21 -fill red -gravity north
         -annotate +0+0 $'图片由Tessaly生成\n请勿用于非法用途!' -crop 304x64+0+0 +repage \)
      -gravity northwest -geometry +424+344 -compose over -composite)
caption 315 28 "合成图"
caption 28 265 "目标图"
caption 28 28 "模板图"
ops+=(\( -size 101x39 "tile:$here/merge_button.png" \) -geometry +520+424 -compose over -composite)

"${im[@]}" "$here/background.png" "${ops[@]}" -alpha off "$output"
