#!/usr/bin/env bash
# Type-checks the public API as users meet it: mypy --strict and pyright over
# examples/ (small typed programs over quorvex and over the native module
# _quorvex, and the README's first example, which is re-extracted into
# examples/readme_usage.py on every run so it cannot drift), and over every
# file of tests/typing/, whose planted mistakes each carry a
# `# type: ignore[...]`: both checkers fail on an ignore that silences
# nothing, so a mistake they stop catching fails the run.
# Installs mypy and pyright into the current interpreter when they are missing.
set -euo pipefail

cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"

for tool in mypy pyright; do
    if ! "$PYTHON" -m "$tool" --version >/dev/null 2>&1; then
        "$PYTHON" -m pip install --quiet "$tool"
    fi
done

"$PYTHON" - <<'PY'
import pathlib
import re

readme = pathlib.Path("README.md").read_text(encoding="utf-8")
block = re.search(r"```python\n(.*?)```", readme, re.S)
if block is None:
    raise SystemExit("README.md has no python example")
header = '"""The first example of README.md, extracted by scripts/typecheck.sh."""\n\n'
pathlib.Path("examples/readme_usage.py").write_text(header + block.group(1), encoding="utf-8")
PY

# Every checked file of tests/typing/ (its conftest.py only keeps pytest out).
typing_files=()
for file in tests/typing/*.py; do
    [ "$(basename "$file")" = conftest.py ] || typing_files+=("$file")
done

echo "== mypy --strict examples/"
"$PYTHON" -m mypy --strict examples/
echo "== mypy --strict --warn-unused-ignores tests/typing/ (${#typing_files[@]} files)"
"$PYTHON" -m mypy --strict --warn-unused-ignores "${typing_files[@]}"

# pyright cannot follow an editable install's import hook: point it at the
# sources explicitly. python/ holds both the package and the stub-only package
# _quorvex-stubs with the native module's types; pyright finds stub packages
# on extraPaths as it does in site-packages.
config="$(mktemp -d)/pyrightconfig.json"
trap 'rm -rf "$(dirname "$config")"' EXIT
cat >"$config" <<JSON
{
  "extraPaths": ["$PWD/python"],
  "pythonVersion": "$("$PYTHON" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')",
  "typeCheckingMode": "strict"
}
JSON
echo "== pyright (strict) examples/"
"$PYTHON" -m pyright --pythonpath "$(command -v "$PYTHON")" -p "$config" examples/

planted="$(dirname "$config")/planted/pyrightconfig.json"
mkdir -p "$(dirname "$planted")"
cat >"$planted" <<JSON
{
  "extraPaths": ["$PWD/python"],
  "pythonVersion": "$("$PYTHON" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')",
  "typeCheckingMode": "strict",
  "enableTypeIgnoreComments": true,
  "reportUnnecessaryTypeIgnoreComment": "error"
}
JSON
echo "== pyright (strict, unnecessary ignores are errors) tests/typing/"
"$PYTHON" -m pyright --pythonpath "$(command -v "$PYTHON")" -p "$planted" "${typing_files[@]}"
