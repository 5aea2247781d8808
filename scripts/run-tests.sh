#!/usr/bin/env bash
# Builds everything with ASan and UBSan and runs every test, then each fuzz
# target for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
BUILD=${KAVRO_TEST_BUILD:-build-test}
cmake -S . -B "$BUILD" -G Ninja -DKAVRO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)")
bash scripts/run-fuzz.sh
