#!/usr/bin/env bash
# Builds the engine and the tools, compiles the sample game and runs it.
# Extra arguments go to the engine (for example --headless --frames 120).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
BUILD=${KAVRO_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target kavro kavroc
"$BUILD"/bin/kavroc games/demo
exec "$BUILD"/bin/kavro "$@" games/demo
