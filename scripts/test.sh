#!/usr/bin/env bash
# Sets up everything the tests need (Debian packages, INN on loopback), builds and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/inn-setup.sh
bash scripts/clients-setup.sh
bash scripts/ftp-setup.sh

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)"
export CORVAN_REQUIRE_INN=1
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 600
