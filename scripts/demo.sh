#!/usr/bin/env bash
# Installs what is missing, builds vendle and shows it working.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh build
./build/vendle
./build/vendle version
