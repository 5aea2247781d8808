#!/usr/bin/env bash
# Ships the sample game as one pack: the scripts compiled by kavroc and every
# asset packed by kpf into OUT/demo.kpf. A folder holding only that file is a
# complete game: build/bin/kavro OUT
#
# Usage: bash games/demo/assets/make-pack.sh [OUT] (default: build/games/demo-pack)
# KAVRO_BUILD names the build folder with kavroc and kpf (default: build).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=${KAVRO_BUILD:-$ROOT/build}
OUT=${1:-$BUILD/games/demo-pack}
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
"$BUILD/bin/kavroc" -o "$STAGE" "$ROOT/games/demo"
for d in bg chr ui bgm se voice movie; do cp -r "$ROOT/games/demo/$d" "$STAGE/"; done
mkdir -p "$OUT"
rm -f "$OUT/demo.kpf"
"$BUILD/bin/kpf" create "$OUT/demo.kpf" "$STAGE"
echo "make-pack: $OUT/demo.kpf"
