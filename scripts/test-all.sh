#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root), then builds and tests everything:
# a normal build, AddressSanitizer+UBSan, ThreadSanitizer, and a short run of
# every fuzz target on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=packages.sh
. scripts/packages.sh
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q $QX_PACKAGES
fi

JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

# Here the feed server and every test must be built: a machine without dlib
# fails the configuration instead of skipping them, and a run that finds no
# tests fails.
build_and_test() {
  local name=$1; shift
  echo "=== $name build"
  cmake -S . -B "build/$name" -G Ninja -DQX_REQUIRE_FEEDSERVER=ON "$@"
  cmake --build "build/$name" -j "$JOBS"
  echo "=== $name tests"
  (cd "build/$name" && ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 300)
}

build_and_test normal
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test asan -DQX_SANITIZE=address -DQX_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build_and_test tsan -DQX_SANITIZE=thread -DQX_BENCH=OFF

echo "=== fuzz targets (${FUZZ_SECONDS}s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DQX_FUZZ=ON -DQX_REQUIRE_FEEDSERVER=ON
cmake --build build/fuzz -j "$JOBS"
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  cp -r "fuzz/corpus/$name/." "$corpus/" 2>/dev/null || true
  echo "--- $name"
  "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
done
echo "=== all green"
