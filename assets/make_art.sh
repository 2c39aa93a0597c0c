#!/usr/bin/env bash
# Draws the window's art and the program icon with ImageMagick (Debian `imagemagick`) and the font of
# Debian's `fonts-wqy-microhei`, then checks that every file has the size and PNG format the window
# expects. The PNG files are committed, so building never needs ImageMagick; run this again only to
# change the art. Usage: assets/make_art.sh [output folder]   (default: the folder of this script)
#
#   background.png     835 x 519, 8-bit RGBA: the backdrop under every control of the main window
#   merge_button.png   100 x 38, 8-bit RGB: the face of the merge button, tiled into a 101 x 39 label
#   icon_N.png         N x N, 8-bit RGBA, N = 16 32 48 64 128 256: the program icon
#   installer_side.bmp 164 x 314, 24-bit BMP: the installer's welcome and finish pages (NSIS reads BMP only)
#
# Every place below comes from the main window's control table. The window draws the picture boxes,
# their grey caption labels and the red notice over this art, so none of those is drawn here.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here}"
font="${TESSALY_ART_FONT:-/usr/share/fonts/truetype/wqy/wqy-microhei.ttc}"
if command -v magick >/dev/null 2>&1; then
  im=(magick)
else
  im=(convert)
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "make_art: $*" >&2
  exit 1
}
[ -r "$font" ] || fail "font $font is missing (Debian package fonts-wqy-microhei)"
mkdir -p "$out"

# ---- Palette -------------------------------------------------------------------------------------
backdrop_top='#202838'      # the backdrop: a quiet vertical slate gradient
backdrop_bottom='#151a25'
glow='#3d5a8f'             # a faint cool light from above
shadow='#05070b'            # the soft shadow that lifts the light panels off the backdrop
panel='#eef1f6'             # light panels behind the picture boxes
panel_edge='#a3acbb'        # their one-pixel outline
title_ink='#1f2937'         # text on a light panel
help_ink='#6b7280'
choice_face='#2a3347'       # the two choice buttons: a raised dark surface
choice_light='#3a4660'      # its top highlight
choice_edge='#46536e'
choice_ink='#e8ecf4'
accent='#6aa5ff'            # glyphs on the choice buttons and the note's mark
quiet_ink='#98a2b6'         # the word between the choices and the note on picture files
merge_top='#3b78f2'         # the merge button, the window's one primary action
merge_bottom='#2153c8'
merge_edge='#163a92'
merge_light='#6d9cf7'
merge_ink='#ffffff'
icon_tile='#263047'        # the icon: a dark tile, two people and where they merge
icon_back='#4f8ff7'
icon_front='#f58a62'
icon_both='#b98cf0'

# ---- Places from the control table: left top width height ----------------------------------------
width=835
height=519
template_box=(28 28 257 164)
target_box=(28 265 257 164)
result_box=(314 98 494 310)
result_panel_top=28            # the result panel reaches up behind its caption label at 315,28
caption_width=68
choice_size=(104 40)
url_choices=("24 200" "24 440")
local_choices=("184 200" "184 440")
merge_label=(520 424 101 39)
font_body=14

# ---- Helpers -------------------------------------------------------------------------------------
ops=()  # drawing operations for the picture being built

# rect_ops LEFT TOP WIDTH HEIGHT COLOUR [RADIUS]: a filled rectangle covering exactly those pixels.
rect_ops() {
  local x1=$(($1 + $3 - 1)) y1=$(($2 + $4 - 1))
  if [ "${6:-0}" -gt 0 ]; then
    ops+=(-fill "$5" -draw "roundrectangle $1,$2 $x1,$y1 $6,$6")
  else
    ops+=(-fill "$5" -draw "rectangle $1,$2 $x1,$y1")
  fi
}

# text_ops CENTRE_X CENTRE_Y SIZE COLOUR TEXT [WEIGHT]: text centred on a point of a CANVAS_W x
# CANVAS_H picture (gravity centre counts offsets from the middle of the canvas). WEIGHT, a stroke in
# the text's colour, thickens a face that has no bold.
text_ops() {
  local dx dy stroke=(-stroke none)
  [ -n "${6:-}" ] && stroke=(-stroke "$4" -strokewidth "$6")
  dx=$(awk -v x="$1" -v c="$canvas_w" 'BEGIN { printf "%+.1f", x - c / 2 }')
  dy=$(awk -v y="$2" -v c="$canvas_h" 'BEGIN { printf "%+.1f", y - c / 2 }')
  ops+=(-gravity center -font "$font" -pointsize "$3" -fill "$4" "${stroke[@]}" -annotate "${dx}${dy}" "$5"
        -stroke none -gravity northwest)
}

# left_text_ops LEFT BASELINE SIZE COLOUR TEXT [WEIGHT]: left-aligned text on a baseline.
left_text_ops() {
  local stroke=(-stroke none)
  [ -n "${6:-}" ] && stroke=(-stroke "$4" -strokewidth "$6")
  ops+=(-gravity northwest -font "$font" -pointsize "$3" -fill "$4" "${stroke[@]}" -annotate "+$1+$(($2 - $3))" "$5"
        -stroke none)
}

# ---- Program icon --------------------------------------------------------------------------------
# Two head-and-shoulders silhouettes, one overlapping the other, on a rounded dark tile. Drawn on a
# 16-unit grid at eight times the final size and scaled down, so the 16 px icon keeps whole-pixel edges.
icon() {  # icon SIZE
  local size=$1 s
  s=$(awk -v n="$1" 'BEGIN { print n * 8 / 16 }')
  u() { awk -v s="$s" -v v="$1" 'BEGIN { printf "%.2f", s * v }'; }
  local big=$((size * 8))
  local tile
  tile="roundrectangle 0,0 $(u 16),$(u 16) $(u 3.2),$(u 3.2)"
  local back=(-draw "circle $(u 5),$(u 5) $(u 5),$(u 2)"
              -draw "roundrectangle $(u 1),$(u 10) $(u 10),$(u 20) $(u 4),$(u 4)")
  local front=(-draw "circle $(u 11),$(u 7) $(u 11),$(u 4)"
               -draw "roundrectangle $(u 6),$(u 12) $(u 15),$(u 20) $(u 4),$(u 4)")
  "${im[@]}" -size ${big}x${big} xc:none -fill "$icon_tile" -draw "$tile" \
    \( -size ${big}x${big} xc:none -fill "$icon_back" "${back[@]}" \) -compose over -composite \
    \( -size ${big}x${big} xc:none -fill "$icon_front" "${front[@]}" \) -compose over -composite \
    \( -size ${big}x${big} xc:none -fill "$icon_both" "${back[@]}" \
       \( -size ${big}x${big} xc:none -fill white "${front[@]}" \) -compose dst_in -composite \) \
    -compose over -composite \
    \( -size ${big}x${big} xc:none -fill white -draw "$tile" \) -compose dst_in -composite \
    -filter box -resize "${size}x${size}" \
    -define png:color-type=6 -define png:bit-depth=8 -strip "$out/icon_$size.png"
}
icon_sizes=(16 32 48 64 128 256)
for size in "${icon_sizes[@]}"; do
  icon "$size"
done

# ---- Background art ------------------------------------------------------------------------------
canvas_w=$width
canvas_h=$height
panels=(
  "${template_box[0]} ${template_box[1]} ${template_box[2]} ${template_box[3]}"
  "${target_box[0]} ${target_box[1]} ${target_box[2]} ${target_box[3]}"
  "${result_box[0]} $result_panel_top ${result_box[2]} $((result_box[1] + result_box[3] - result_panel_top))"
)

# Shadows: each panel's rectangle, a little lower and blurred.
ops=()
for panel_rect in "${panels[@]}"; do
  read -r x y w h <<<"$panel_rect"
  rect_ops "$x" $((y + 4)) "$w" "$h" "$shadow"
done
"${im[@]}" -size ${width}x${height} xc:none "${ops[@]}" -channel A -blur 0x8 -evaluate multiply 0.6 +channel \
  "$work/shadows.png"

ops=()
# Light panels with a one-pixel outline, exactly behind the picture boxes.
for panel_rect in "${panels[@]}"; do
  read -r x y w h <<<"$panel_rect"
  rect_ops "$x" "$y" "$w" "$h" "$panel_edge"
  rect_ops $((x + 1)) $((y + 1)) $((w - 2)) $((h - 2)) "$panel"
done

# The result panel's header, right of its caption label: a title and one line of help.
header_left=$((result_box[0] + caption_width + 18))
left_text_ops "$header_left" 56 20 "$title_ink" "人脸融合" 0.3
left_text_ops "$header_left" 83 12 "$help_ink" "选好模板图和目标图，点击下方「开始融合」生成新照片"

# choice_ops LEFT TOP GLYPH TEXT: a raised button face with a glyph and words, covering the click area.
choice_ops() {
  local x=$1 y=$2 w=${choice_size[0]} h=${choice_size[1]}
  rect_ops "$x" "$y" "$w" "$h" "$choice_edge" 6
  rect_ops $((x + 1)) $((y + 1)) $((w - 2)) $((h - 2)) "$choice_face" 5
  ops+=(-fill "$choice_light" -draw "line $((x + 6)),$((y + 1)) $((x + w - 7)),$((y + 1))")
  # glyph in a 14 x 14 square, words after it; the pair centred on the face
  local text_w=$((4 * font_body)) glyph=14 gap=6
  local gx=$((x + (w - glyph - gap - text_w) / 2)) gy=$((y + (h - glyph) / 2))
  case "$3" in
    link)  # a globe: circle, equator, meridian
      ops+=(-fill none -stroke "$accent" -strokewidth 1.4
            -draw "circle $((gx + 7)),$((gy + 7)) $((gx + 7)),$((gy + 1))"
            -draw "ellipse $((gx + 7)),$((gy + 7)) 2.6,6 0,360"
            -draw "line $((gx + 1)),$((gy + 7)) $((gx + 13)),$((gy + 7))"
            -stroke none) ;;
    upload)  # an arrow rising out of a tray
      ops+=(-fill none -stroke "$accent" -strokewidth 1.6
            -draw "polyline $((gx + 1)),$((gy + 9)) $((gx + 1)),$((gy + 13)) $((gx + 13)),$((gy + 13)) $((gx + 13)),$((gy + 9))"
            -draw "line $((gx + 7)),$((gy + 1)) $((gx + 7)),$((gy + 10))"
            -draw "polyline $((gx + 3)),$((gy + 5)) $((gx + 7)),$((gy + 1)) $((gx + 11)),$((gy + 5))"
            -stroke none) ;;
  esac
  text_ops $((gx + glyph + gap + text_w / 2)) $((y + h / 2)) "$font_body" "$choice_ink" "$4"
}

for i in 0 1; do
  read -r ux uy <<<"${url_choices[$i]}"
  read -r lx ly <<<"${local_choices[$i]}"
  choice_ops "$ux" "$uy" link "网络图片"
  choice_ops "$lx" "$ly" upload "本地上传"
  # the connecting word, centred in the gap between the two faces
  text_ops $(((ux + choice_size[0] + lx) / 2)) $((uy + choice_size[1] / 2)) 13 "$quiet_ink" "或"
done

# The note on accepted picture files, with an "i" mark, below the panels.
note_y=500
ops+=(-fill none -stroke "$accent" -strokewidth 1.2 -draw "circle 31,$note_y 31,$((note_y - 6))" -stroke none
      -fill "$accent" -draw "rectangle 31,$((note_y - 1)) 31,$((note_y + 3))" -draw "rectangle 31,$((note_y - 4)) 31,$((note_y - 3))")
canvas_note_left=44
left_text_ops "$canvas_note_left" $((note_y + 5)) 12 "$quiet_ink" \
  "支持 jpg、png、bmp、gif 格式的图片，请选择五官清晰的正脸照片"

# The program's mark and name at the bottom right, on the note's line, flush with the result panel.
brand_right=$((result_box[0] + result_box[2]))
brand_w=$("${im[@]}" -font "$font" -pointsize 12 label:Tessaly -format %w info:)
brand_left=$((brand_right - brand_w))
left_text_ops "$brand_left" $((note_y + 5)) 12 "$quiet_ink" "Tessaly"
ops+=("$out/icon_16.png" -geometry "+$((brand_left - 16 - 6))+$((note_y - 8))" -compose over -composite)

# A faint cool glow from the top edge above the result panel, for depth; it fades out well above the
# merge button, so the button's art sits on an even backdrop.
"${im[@]}" -size 760x520 "radial-gradient:${glow}-none" -channel A -evaluate multiply 0.45 +channel \
  \( -size ${width}x${height} xc:none \) +swap -geometry +180-300 -compose over -composite "$work/glow.png"

"${im[@]}" -size ${width}x${height} "gradient:${backdrop_top}-${backdrop_bottom}" \
  "$work/glow.png" -compose over -composite "$work/shadows.png" -compose over -composite "${ops[@]}" \
  -alpha set -define png:color-type=6 -define png:bit-depth=8 -strip "$out/background.png"

# ---- Merge-button art ----------------------------------------------------------------------------
# Drawn on the backdrop it covers at the full 101 x 39 size of its label, left-right and top-bottom
# symmetric at the edges, then cut to 100 x 38: the label repeats the first column and row at the right
# and bottom, which gives back exactly the outline that was cut off.
read -r mx my mw mh <<<"${merge_label[*]}"
canvas_w=$mw
canvas_h=$mh
ops=()
rect_ops 0 0 "$mw" "$mh" "$merge_edge" 6
ops+=(\( -size $((mw - 2))x$((mh - 2)) "gradient:${merge_top}-${merge_bottom}"
         \( -size $((mw - 2))x$((mh - 2)) xc:none -fill white -draw "roundrectangle 0,0 $((mw - 3)),$((mh - 3)) 5,5" \)
         -compose copy_opacity -composite \) -geometry +1+1 -compose over -composite)
ops+=(-fill "$merge_light" -draw "line 6,1 $((mw - 7)),1")
text_ops "$(awk -v w="$mw" 'BEGIN { print w / 2 }')" "$(awk -v h="$mh" 'BEGIN { print h / 2 }')" 16 "$merge_ink" "开始融合" 0.12
"${im[@]}" "$out/background.png" -crop "${mw}x${mh}+${mx}+${my}" +repage "${ops[@]}" \
  -crop $((mw - 1))x$((mh - 1))+0+0 +repage -alpha off \
  -define png:color-type=2 -define png:bit-depth=8 -strip "$out/merge_button.png"

# The Windows icon: the same pictures in one .ico (PNG-compressed entries, as Windows Vista and later
# read them), for the program's resources and the installer.
"${im[@]}" "$out/icon_16.png" "$out/icon_32.png" "$out/icon_48.png" "$out/icon_64.png" "$out/icon_128.png" \
  "$out/icon_256.png" -define icon:format=png "$out/tessaly.ico"

# ---- The installer's welcome and finish pages -----------------------------------------------------
# The window's backdrop and glow behind the program icon, with the program's name under it.
side_w=164
side_h=314
"${im[@]}" -size ${side_w}x${side_h} "gradient:${backdrop_top}-${backdrop_bottom}" \
  \( -size 300x300 "radial-gradient:${glow}-none" -channel A -evaluate multiply 0.7 +channel \) \
  -geometry -68-44 -compose over -composite \
  \( "$out/icon_128.png" -resize 96x96 \) -geometry +34+58 -compose over -composite \
  -font "$font" -fill "$choice_ink" -pointsize 22 -gravity north -annotate +0+176 "Tessaly" \
  -fill "$quiet_ink" -pointsize 13 -annotate +0+210 "人脸融合" \
  -alpha off -type TrueColor -compress none "BMP3:$out/installer_side.bmp"

# ---- Checks --------------------------------------------------------------------------------------
# check FILE WIDTH HEIGHT COLOUR_TYPE (PNG: 2 RGB, 6 RGBA)
check() {
  local got
  got="$(identify -format '%m %w %h %[png:IHDR.bit-depth-orig] %[png:IHDR.color-type-orig]' "$out/$1")"
  [ "$got" = "PNG $2 $3 8 $4" ] || fail "$1 is '$got', wanted 'PNG $2 $3 8 $4'"
}
check background.png "$width" "$height" 6
check merge_button.png $((mw - 1)) $((mh - 1)) 2
for size in "${icon_sizes[@]}"; do
  check "icon_$size.png" "$size" "$size" 6
done
[ "$(identify -format '%w ' "$out/tessaly.ico")" = "16 32 48 64 128 256 " ] || fail "tessaly.ico lacks a size"
[ "$(identify -format '%m %w %h %[bit-depth]' "$out/installer_side.bmp")" = "BMP3 $side_w $side_h 8" ] ||
  fail "installer_side.bmp is '$(identify -format '%m %w %h %[bit-depth]' "$out/installer_side.bmp")'"
echo "make_art: wrote background.png, merge_button.png, icon_{${icon_sizes[*]}}.png, tessaly.ico and" \
  "installer_side.bmp to $out"
