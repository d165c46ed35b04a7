#!/usr/bin/env bash
# Builds the unit tests of the lower layers and of the history, library and audit (no server tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build folder and runs them. Only these executables are built,
# sharing the compiler cache, so that the step stays cheap on CI's two cores.
# PELMAR_SANITIZE_BUILD_DIR selects another build folder (default: build-sanitize).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${PELMAR_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}
readonly ROOT BUILD_DIR
readonly UNIT_TESTS=(
  errors_tests text_tests helpers_tests atomic_file_tests sql_text_tests history_tests library_tests audit_tests
)

source "$ROOT/scripts/build_common.sh"
readonly SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
configure_build "$BUILD_DIR" "${DEBUG_BUILD[@]}" -DCMAKE_CXX_FLAGS="$SANITIZE" -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" \
  -DPELMAR_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" --target "${UNIT_TESTS[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for test_name in "${UNIT_TESTS[@]}"; do
  executable=$(find "$BUILD_DIR/src" -type f -name "$test_name" -perm -u+x | head -n 1)
  echo "== $test_name"
  "$executable" --gtest_brief=1 || failed+=("$test_name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed under the sanitizers: ${failed[*]}" >&2
  exit 1
fi
