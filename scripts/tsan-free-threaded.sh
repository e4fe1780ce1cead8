#!/usr/bin/env bash
# The threaded stress test (tests/thread_stress.py: N event loops on N
# threads sharing files, the worker pool and the ring probes, with opens,
# closes, reads, writes, cancellations and cleanup()) under ThreadSanitizer,
# on a free-threaded CPython 3.13 that is itself built with ThreadSanitizer
# (an uninstrumented interpreter's own synchronisation would show as races),
# with quorvex built with -fsanitize=thread; once per backend. Any report
# fails the run.
#   scripts/tsan-free-threaded.sh [--threads N] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."

# The interpreter's own work (the builds, venv and pip) is not what is
# checked: its reports are not printed.
export TSAN_OPTIONS="report_bugs=0"
python="$(scripts/build-free-threaded-python.sh --tsan | tail -n 1)"
root="$(dirname "$(dirname "$python")")"
venv="build/venv-3.13t-tsan"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet scikit-build-core nanobind ninja
"$venv/bin/python" -m pip install --quiet --no-deps --no-build-isolation --force-reinstall \
    -Cbuild-dir=build/tsan-3.13t -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.QUORVEX_SANITIZE=thread -Ccmake.define.QUORVEX_WERROR=ON .
# CPython's own list of its benign races, and the few more the stress meets
# inside the interpreter (scripts/tsan-suppressions.txt).
suppressions="$PWD/build/tsan-3.13t-suppressions.txt"
cat "${root}/share/tsan-suppressions.txt" scripts/tsan-suppressions.txt >"$suppressions"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=${suppressions}"
status=0
for backend in io_uring dispatch_io thread_pool; do
    echo "== thread stress under ThreadSanitizer (CPython 3.13t, QUORVEX_BACKEND=${backend})"
    QUORVEX_BACKEND="$backend" "$venv/bin/python" tests/thread_stress.py "$@" || status=$?
done
exit "$status"
