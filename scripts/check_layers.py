#!/usr/bin/env python3
"""Checks that the C++ sources keep their layers.

Each folder under src/ is a layer, lowest first:

    base < platform < config < runtime < backend < interp < module

A file may include headers of its own layer and of the layers below it,
never above; and no layer below interp may include the interpreter's
headers (Python.h) or nanobind's. Exits 1 after naming every file and
line that breaks the rule, 0 when none does.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

LAYERS = ("base", "platform", "config", "runtime", "backend", "interp", "module")
# The lowest layer that may talk to the interpreter.
FIRST_INTERPRETER_LAYER = LAYERS.index("interp")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
INTERPRETER_HEADER = re.compile(r"^(Python\.h|nanobind/.*|py[a-z_]*\.h)$")


def layer_of(path: Path, src: Path) -> str | None:
    parts = path.relative_to(src).parts
    return parts[0] if len(parts) > 1 and parts[0] in LAYERS else None


def problems_in(path: Path, src: Path) -> list[str]:
    layer = layer_of(path, src)
    if layer is None:
        return []
    rank = LAYERS.index(layer)
    found = []
    shown = path.relative_to(src.parent)
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        match = INCLUDE.match(line)
        if not match:
            continue
        bracket, header = match.groups()
        target = header.split("/", 1)[0]
        if bracket == '"' and target in LAYERS and LAYERS.index(target) > rank:
            found.append(f"{shown}:{number}: {line.strip()}: {layer} may not include "
                         f"{target}, a higher layer")
        elif rank < FIRST_INTERPRETER_LAYER and INTERPRETER_HEADER.match(header):
            found.append(f"{shown}:{number}: {line.strip()}: only interp and module "
                         f"may include the interpreter's headers")
    return found


def main() -> int:
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            problems.extend(problems_in(path, src))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"layer check: {len(problems)} include(s) break the layers "
              f"({' < '.join(LAYERS)})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
