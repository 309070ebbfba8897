#!/usr/bin/env bash
# Installs what is missing, builds vendle and its tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh build
cd build
ctest --output-on-failure -j "$(nproc)"
