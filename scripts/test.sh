#!/usr/bin/env bash
# Runs every test of the project: the C++ unit tests in a plain build, under
# AddressSanitizer+UBSan and under ThreadSanitizer, then the Python tests
# against a fresh install of the package, once per backend.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-build-deps.sh
python3 -m pip install --quiet ".[test]" -Ccmake.define.QUORVEX_WERROR=ON

for sanitizer in none address thread; do
    build="build/cpp-${sanitizer}"
    flag=""
    [ "$sanitizer" = none ] || flag="$sanitizer"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORVEX_BUILD_TESTS=ON -DQUORVEX_BUILD_BENCHMARKS=ON -DQUORVEX_WERROR=ON \
        -DQUORVEX_SANITIZE="$flag" >/dev/null
    cmake --build "$build" -j2
    echo "== C++ tests (sanitizer: ${sanitizer})"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
        ctest --test-dir "$build" --output-on-failure -j2 --timeout 300
done

# Once per backend: a file gets the backend QUORVEX_BACKEND names (where it
# can be set up here), so every behaviour is checked on each of them.
for backend in io_uring dispatch_io thread_pool; do
    echo "== Python tests (QUORVEX_BACKEND=${backend})"
    QUORVEX_BACKEND="$backend" python3 -m pytest -q tests
done
