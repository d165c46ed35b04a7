#!/usr/bin/env bash
# Sets up (build packages only: no test servers), builds and starts the program. Arguments go to
# the program. Without a display: xvfb-run -a scripts/run.sh (xvfb and xauth installed; README.md).
# PELMAR_BUILD_DIR selects another build folder (default: build).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${PELMAR_BUILD_DIR:-$ROOT/build}
readonly ROOT BUILD_DIR

"$ROOT/scripts/setup.sh" build
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build "$BUILD_DIR" --target pelmar
exec "$BUILD_DIR/pelmar" "$@"
