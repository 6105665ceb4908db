#!/usr/bin/env bash
# Installs the public yencode module (npm registry) into a folder under /tmp once and
# prints its encode/decode/CRC figures next to which bench_yenc's can be read.
#   bench/yencode_compare.sh [version]
set -euo pipefail
version="${1:-1.2.4}"
dir="${TMPDIR:-/tmp}/corvan-yencode-$version"
here="$(cd "$(dirname "$0")" && pwd)"
if [ ! -f "$dir/node_modules/yencode/build/Release/yencode.node" ]; then
    mkdir -p "$dir"
    cd "$dir"
    [ -f package.json ] || npm init -y >/dev/null
    npm install --ignore-scripts "yencode@$version" >/dev/null
    # Its native part is built by node-gyp against the installed Node headers.
    npm_config_nodedir=/usr npm rebuild yencode >/dev/null
fi
exec node "$here/yencode_compare.js" "$dir/node_modules/yencode"
