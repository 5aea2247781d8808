#!/usr/bin/env bash
# Builds the engine and the tools and runs the sample game from its sources
# (the engine starts kavroc itself and runs the compiled files from memory).
# Extra arguments go to the engine (for example --headless --frames 120).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
BUILD=${KAVRO_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target kavro kavroc
exec "$BUILD"/bin/kavro "$@" games/demo
