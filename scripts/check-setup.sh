#!/usr/bin/env bash
# Runs the README's set-up commands exactly as written, taken from its
# "Set-up" section so that they cannot drift: in a fresh copy of this
# checkout (so with a fresh .venv), the first command (install, then the
# quick benchmark), then the second (every test: scripts/test.sh), printing
# each one's wall time (the README states them).
#   scripts/check-setup.sh          both commands (CI)
#   scripts/check-setup.sh --first  only the first
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t commands < <(python3 - <<'PY'
import pathlib
import re

readme = pathlib.Path("README.md").read_text(encoding="utf-8")
parts = readme.split("\n## Set-up\n", 1)
block = re.search(r"```sh\n(.*?)```", parts[1].split("\n## ", 1)[0], re.S) if len(parts) == 2 else None
if block is None:
    raise SystemExit("README.md has no sh block in its Set-up section")
for line in block.group(1).splitlines():
    if line.strip():
        print(line)
PY
)
if [ "${#commands[@]}" -ne 2 ]; then
    echo "!! README.md's set-up must be two commands, found ${#commands[@]}" >&2
    exit 1
fi
case "${commands[1]}" in
    *scripts/test.sh*) ;;
    *) echo "!! README.md's second set-up command must run scripts/test.sh" >&2; exit 1 ;;
esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
copy="$work/quorvex"
mkdir "$copy"
tar --exclude=./build --exclude=./.venv --exclude=./.git --exclude=./benchmarks/results \
    -cf - . | tar -xf - -C "$copy"

# A shell as a user's terminal would be: outside any venv of the caller's.
if [ -n "${VIRTUAL_ENV:-}" ]; then
    PATH="$(tr ':' '\n' <<<"$PATH" | grep -vxF "$VIRTUAL_ENV/bin" | paste -sd: -)"
    unset VIRTUAL_ENV
fi

last=2
[ "${1:-}" = --first ] && last=1
for i in $(seq 1 "$last"); do
    command="${commands[$((i - 1))]}"
    echo "== README set-up command ${i}: ${command}"
    started=$SECONDS
    (cd "$copy" && bash -c "$command")
    echo "== README set-up command ${i} took $(( (SECONDS - started) / 60 )) min" \
         "$(( (SECONDS - started) % 60 )) s"
    if [ "$i" = 1 ] && [ -x "$copy/.venv/bin/python" ]; then
        "$copy/.venv/bin/python" -m quorvex --version
        "$copy/.venv/bin/python" -m quorvex
    fi
done
