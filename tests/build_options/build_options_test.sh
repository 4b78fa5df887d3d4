#!/usr/bin/env bash
# The build's options, checked on a scratch configuration of the source tree (configured only,
# not built).
#
#   build_options_test.sh benchmarks_without_the_suites | packages_without_tests
#
# Settings come from the environment (set by tests/build_options/CMakeLists.txt): SOURCE_DIR
# WORK_DIR CMAKE CTEST NINJA.
set -euo pipefail

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# BUILD_TESTING=OFF: the benchmarks still configure, build from nothing of a test folder (the
# support layer apart), and no test is registered.
benchmarks_without_the_suites() {
  local dir=$WORK_DIR/without-suites
  rm -rf "$dir" "$dir.log"
  mkdir -p "$WORK_DIR"
  # Only targets may be linked, so that a target left out with the suites fails here, not as a
  # plain library name at link time.
  "$CMAKE" -S "$SOURCE_DIR" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" -DBUILD_TESTING=OFF \
    -DCMAKE_LINK_LIBRARIES_ONLY_TARGETS=ON >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; fail "the build does not configure with BUILD_TESTING=OFF"; }
  local inputs foreign
  inputs=$("$NINJA" -C "$dir" -t inputs tw_bench tw_bench_instructions)
  grep -q "/bench/main.cpp$" <<<"$inputs" || fail "tw_bench has no inputs: $inputs"
  foreign=$(grep -F "$SOURCE_DIR/tests/" <<<"$inputs" | grep -vF "$SOURCE_DIR/tests/support/" || true)
  [ -z "$foreign" ] || fail "the benchmarks build from test folders: $foreign"
  "$CTEST" --test-dir "$dir" -N | grep -qx "Total Tests: 0" ||
    fail "tests registered with BUILD_TESTING=OFF: $("$CTEST" --test-dir "$dir" -N)"
}

# TW_BUILD_TESTS=OFF, as the packages build with nocheck: no test, no benchmark and nothing they
# share is configured, GoogleTest is not looked for, and what the packages hold builds from the
# library's, the program's and the virtual device's folders alone.
packages_without_tests() {
  local dir=$WORK_DIR/without-tests
  rm -rf "$dir" "$dir.log"
  mkdir -p "$WORK_DIR"
  "$CMAKE" -S "$SOURCE_DIR" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" -DTW_BUILD_TESTS=OFF \
    >"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "the build does not configure with TW_BUILD_TESTS=OFF"; }
  if grep -q '^GTest_DIR' "$dir/CMakeCache.txt"; then fail "GoogleTest was looked for"; fi
  local targets
  targets=$("$NINJA" -C "$dir" -t targets all | cut -d: -f1)
  if grep -E '^(tw_bench|tw_fakejni|tw_test_support)$' <<<"$targets"; then
    fail "test or benchmark targets configured (above)"
  fi
  local inputs foreign
  inputs=$("$NINJA" -C "$dir" -t inputs tw_packaged)
  grep -q "/src/worker/worker_main.cpp$" <<<"$inputs" || fail "tw_packaged has no inputs: $inputs"
  foreign=$(grep -E "^$SOURCE_DIR/(tests|bench|fakejni)/" <<<"$inputs" || true)
  [ -z "$foreign" ] || fail "the packaged targets build from test folders: $foreign"
  [ ! -e "$dir/CTestTestfile.cmake" ] || "$CTEST" --test-dir "$dir" -N | grep -qx "Total Tests: 0" ||
    fail "tests registered with TW_BUILD_TESTS=OFF"
}

"$1"
