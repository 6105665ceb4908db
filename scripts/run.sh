#!/usr/bin/env bash
# Sets up the Debian packages, builds the program and starts it. Arguments (NZB files,
# nzblnk: links) are handed to the program; while it runs, a second call hands them to
# the running program instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target corvan
exec build/corvan "$@"
