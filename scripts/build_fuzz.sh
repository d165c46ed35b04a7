#!/usr/bin/env bash
# Links every libFuzzer target with clang in a build folder of its own. Each target compiles the units it drives
# into itself, beside a few libraries; the seed replays of the other builds link whole libraries, so a unit missing
# from a target's own list shows only here. PELMAR_FUZZ_BUILD_DIR selects another folder (default: build-fuzz).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${PELMAR_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
readonly ROOT BUILD_DIR

source "$ROOT/scripts/build_common.sh"
configure_build "$BUILD_DIR" "${DEBUG_BUILD[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DPELMAR_BUILD_BENCH=OFF
mapfile -t targets < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\([a-z0-9_]*_fuzz\): phony$/\1/p' |
  grep -v '^cmake_object_order' | sort -u)
echo "linking ${#targets[@]} fuzz targets"
ninja -C "$BUILD_DIR" -k 0 "${targets[@]}"
