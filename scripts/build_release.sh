#!/usr/bin/env bash
# Builds the optimized program (Release, -O2, warnings as errors) in its own build folder, beside the Debug build
# of the tests: GCC warns differently at -O2, so CI builds it too. Arguments name the targets (default: pelmar),
# e.g. scripts/build_release.sh run_query_bench for the benchmarks.
# PELMAR_RELEASE_BUILD_DIR selects another build folder (default: build-release).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${PELMAR_RELEASE_BUILD_DIR:-$ROOT/build-release}
readonly ROOT BUILD_DIR

source "$ROOT/scripts/build_common.sh"
configure_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
if [ $# -eq 0 ]; then set -- pelmar; fi
cmake --build "$BUILD_DIR" --target "$@"
