#!/usr/bin/env bash
# Sets up the Debian packages, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ ! -x build/corvan ]; then
  echo "The desktop program is not part of this build yet (only the engine libraries and their tests)." >&2
  exit 1
fi
exec build/corvan "$@"
