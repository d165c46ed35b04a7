#!/usr/bin/env bash
# Sets up (build packages only: no test servers), builds and starts the optimized program. Arguments go to
# the program. Without a display: xvfb-run -a scripts/run.sh (xvfb and xauth installed; README.md).
# PELMAR_RELEASE_BUILD_DIR selects another build folder (default: build-release; build/ is the tests' Debug build).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT

"$ROOT/scripts/setup.sh" build
"$ROOT/scripts/build_release.sh" pelmar
exec "${PELMAR_RELEASE_BUILD_DIR:-$ROOT/build-release}/pelmar" "$@"
