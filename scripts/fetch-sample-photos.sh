#!/usr/bin/env bash
# Puts the face-merge service's photographs into OUTDIR: grace_hopper.jpg (python-matplotlib-data) and
# astronaut.png, coffee.png, rocket.jpg (python3-skimage). Only the Debian packages are downloaded and
# unpacked (apt-get download + dpkg-deb -x); nothing is installed and no Python is needed. The packages
# are kept in a cache folder so that a new build folder does not download them again.
# Usage: scripts/fetch-sample-photos.sh OUTDIR
set -euo pipefail

outdir="${1:?usage: $0 OUTDIR}"
cache="${TESSALY_DEB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaly/debs}"
mkdir -p "$outdir" "$cache"

# package | path inside the package | file name in OUTDIR
photos=(
  "python-matplotlib-data|usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg|grace_hopper.jpg"
  "python3-skimage|usr/lib/python3/dist-packages/skimage/data/astronaut.png|astronaut.png"
  "python3-skimage|usr/lib/python3/dist-packages/skimage/data/coffee.png|coffee.png"
  "python3-skimage|usr/lib/python3/dist-packages/skimage/data/rocket.jpg|rocket.jpg"
)

package_file() {
  local package="$1"
  find "$cache" -maxdepth 1 -name "${package}_*.deb" -print -quit
}

download() {
  local package="$1"
  if [ -n "$(package_file "$package")" ]; then
    return 0
  fi
  if ! (cd "$cache" && apt-get download -qq "$package" 2>/dev/null); then
    # A machine whose package lists were never fetched knows no version to download.
    if [ "$(id -u)" -eq 0 ]; then
      apt-get update -qq
    elif command -v sudo >/dev/null 2>&1; then
      sudo apt-get update -qq
    fi
    (cd "$cache" && apt-get download -qq "$package")
  fi
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for entry in "${photos[@]}"; do
  IFS='|' read -r package inner name <<<"$entry"
  if [ -s "$outdir/$name" ]; then
    continue
  fi
  download "$package"
  deb="$(package_file "$package")"
  if [ ! -d "$work/$package" ]; then
    mkdir -p "$work/$package"
    dpkg-deb -x "$deb" "$work/$package"
  fi
  if [ ! -s "$work/$package/$inner" ]; then
    echo "$deb does not hold $inner" >&2
    exit 1
  fi
  cp "$work/$package/$inner" "$outdir/$name.part"
  mv "$outdir/$name.part" "$outdir/$name"
done
