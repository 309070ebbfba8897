#!/usr/bin/env bash
# Installs what is missing, builds vendle and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-test/, runs every test there, then builds
# the fuzz targets with clang and runs each of them briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh build-test -DVENDLE_SANITIZE=ON
(cd build-test && ctest --output-on-failure -j "$(nproc)")
FUZZ_JOBS="$(nproc)" bash scripts/fuzz.sh "${VENDLE_FUZZ_SECONDS:-10}"
