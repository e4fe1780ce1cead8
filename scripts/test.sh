#!/usr/bin/env bash
# Runs every test of the project:
#   0. the layer check of the C++ sources (scripts/check_layers.py);
#   1. the C++ unit tests in a plain build, under AddressSanitizer+UBSan and
#      under ThreadSanitizer;
#   2. a wheel of the package for the default interpreter (python3), whose
#      `auditwheel show` is printed so that a new shared-library dependency
#      shows at once, then the Python tests against it, once per backend, and
#      the type checks of the public API;
#   3. a free-threaded CPython 3.13t, built from Debian's source package
#      (scripts/build-free-threaded-python.sh, reused once built): quorvex
#      built on it and the Python tests there, once per backend, the three
#      runs side by side; then the threaded stress test under
#      ThreadSanitizer, on a 3.13t built with it (scripts/tsan-free-threaded.sh);
#   4. the Python tests on every other supported CPython that pyenv has, each
#      in a fresh virtual environment under build/.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON="${PYTHON:-python3}"
BACKENDS=(io_uring dispatch_io thread_pool)

# pytest exits 5 when it collected nothing: for this suite that means a
# broken selection or import, never a pass.
run_pytest() {
    local label="$1"
    shift
    local status=0
    "$@" -m pytest -q tests || status=$?
    case "$status" in
        0) ;;
        5) echo "!! Python tests (${label}): pytest collected no tests" >&2; return 1 ;;
        *) echo "!! Python tests (${label}): pytest exited ${status}" >&2; return "$status" ;;
    esac
}

echo "== layer check of the C++ sources"
"$PYTHON" scripts/check_layers.py

scripts/install-build-deps.sh
"$PYTHON" scripts/check_imports.py   # no module of the package imports itself back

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

default_version="$("$PYTHON" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')"
echo "== wheel for the default interpreter (CPython ${default_version})"
rm -rf build/wheel
"$PYTHON" -m pip wheel --quiet . -w build/wheel --no-deps -Ccmake.define.QUORVEX_WERROR=ON
wheel="$(ls build/wheel/quorvex-*.whl)"
"$PYTHON" -m pip install --quiet auditwheel
"$PYTHON" -m auditwheel show "$wheel"
"$PYTHON" -m pip install --quiet --force-reinstall --no-deps "$wheel"
"$PYTHON" -m pip install --quiet "${wheel}[test]"

for backend in "${BACKENDS[@]}"; do
    echo "== Python tests (CPython ${default_version}, QUORVEX_BACKEND=${backend})"
    QUORVEX_BACKEND="$backend" run_pytest "CPython ${default_version}, ${backend}" "$PYTHON"
done

echo "== type checks of the public API (mypy --strict, pyright)"
PYTHON="$PYTHON" scripts/typecheck.sh

echo "== free-threaded CPython 3.13t"
started=$SECONDS
ft_python="$(scripts/build-free-threaded-python.sh | tail -n 1)"
echo "interpreter ready in $(( SECONDS - started )) s: $("$ft_python" -VV)"
ft_venv="build/venv-3.13t"
rm -rf "$ft_venv"
"$ft_python" -m venv "$ft_venv"
"$ft_venv/bin/python" -m pip install --quiet ".[test]" -Ccmake.define.QUORVEX_WERROR=ON
# Each run has its own temporary files and mounts: they can share the
# machine. PYTHON_GIL is left out, so that only the module's own declaration
# decides whether the lock stays off.
ft_failed=()
ft_pids=()
for backend in "${BACKENDS[@]}"; do
    (unset PYTHON_GIL; export QUORVEX_BACKEND="$backend"
     run_pytest "CPython 3.13t, ${backend}" "$ft_venv/bin/python") >"build/pytest-3.13t-${backend}.log" 2>&1 &
    ft_pids+=($!)
done
for i in "${!BACKENDS[@]}"; do
    wait "${ft_pids[$i]}" || ft_failed+=("${BACKENDS[$i]}")
    echo "== Python tests (CPython 3.13t, QUORVEX_BACKEND=${BACKENDS[$i]})"
    cat "build/pytest-3.13t-${BACKENDS[$i]}.log"
done
echo "== free-threaded CPython 3.13t took $(( SECONDS - started )) s"
if [ ${#ft_failed[@]} -gt 0 ]; then
    echo "!! Python tests on CPython 3.13t failed on: ${ft_failed[*]}" >&2
    exit 1
fi
started=$SECONDS
echo "== threaded stress under ThreadSanitizer (CPython 3.13t built with it)"
scripts/tsan-free-threaded.sh --threads 8 --rounds 4
echo "== threaded stress under ThreadSanitizer took $(( SECONDS - started )) s"

echo "== other interpreters"
if ! command -v pyenv >/dev/null; then
    echo "pyenv is not installed: only CPython ${default_version} was tested"
    exit 0
fi
pyenv_root="$(pyenv root)"
ran=()
not_run=()
for version in $(pyenv versions --bare --skip-aliases 2>/dev/null || pyenv versions --bare); do
    interpreter="${pyenv_root}/versions/${version}/bin/python3"
    [ -x "$interpreter" ] || interpreter="${pyenv_root}/versions/${version}/bin/python"
    if [ ! -x "$interpreter" ]; then
        not_run+=("${version} (no python in its bin/)")
        continue
    fi
    # Written so that any Python, 2.7 included, can answer.
    found="$("$interpreter" -c 'import platform, sys
sys.stdout.write("%s %d.%d.%d %d\n" % ((platform.python_implementation(),)
                 + tuple(sys.version_info[:3]) + (int(sys.version_info >= (3, 10)),)))')"
    read -r implementation full supported <<<"$found"
    echo "found ${implementation} ${full} at ${interpreter}"
    if [ "$implementation" != CPython ]; then
        not_run+=("${version} (${implementation})")
    elif [ "$supported" != 1 ]; then
        not_run+=("${full} (below the supported 3.10)")
    elif [ "$full" = "$default_version" ]; then
        not_run+=("${full} (the default interpreter, tested above)")
    else
        echo "== Python tests (CPython ${full}, default backend)"
        venv="build/venv-${full}"
        rm -rf "$venv"
        "$interpreter" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
        "$venv/bin/python" -m pip install --quiet ".[test]" -Ccmake.define.QUORVEX_WERROR=ON
        run_pytest "CPython ${full}" "$venv/bin/python"
        ran+=("$full")
    fi
done
echo "== interpreters: tested ${default_version} (default, every backend)" \
     "${ran[*]:+and ${ran[*]} (default backend)}"
for skipped in "${not_run[@]}"; do
    echo "   not run: ${skipped}"
done
