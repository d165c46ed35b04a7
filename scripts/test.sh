#!/usr/bin/env bash
# Sets up (build packages and the test servers), builds and runs the whole test suite with every
# test server up (as root).
# Extra arguments go to ctest, e.g. scripts/test.sh -L services  or  -R AppError.
# PELMAR_BUILD_DIR selects another build folder (default: build); PELMAR_TEST_JOBS the tests run at once.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${PELMAR_BUILD_DIR:-$ROOT/build}
readonly ROOT BUILD_DIR

"$ROOT/scripts/setup.sh" test
source "$ROOT/scripts/build_common.sh"
configure_build "$BUILD_DIR" "${DEBUG_BUILD[@]}"
cmake --build "$BUILD_DIR"
# The full suite needs every server: a missing one fails its tests instead of skipping them.
export PELMAR_TEST_CI=1
# Tests run side by side, one per core the process may use (PELMAR_TEST_JOBS overrides): each server test works in a
# database, schema or key prefix of its own, and the few that act on a whole server are RUN_SERIAL.
jobs=${PELMAR_TEST_JOBS:-$(nproc)}
# A failed test runs once more: the window scenarios' WebKit paints through Mesa's software rasterizer, whose
# worker thread has segfaulted mid-scenario (a black window); a fault of ours fails both runs.
exec "$ROOT/tests/services/run_with_services.sh" ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$jobs" \
  --repeat until-pass:2 "$@"
