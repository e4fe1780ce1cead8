#!/usr/bin/env python3
"""Fails when a module of the quorvex package imports itself back at import time.

Reads every module under python/quorvex (or the package directory given as
the one argument) with `ast`, without importing anything, and builds the
graph of the imports between the package's own modules that run while a
module is being imported: the statements of the module's body, including
those inside module-level `if`, `try`, `with` and class bodies. Two kinds of
import are left out on purpose:

- imports inside a function or a lambda run when it is called, after every
  module involved has finished importing, so they cannot make an
  import-time circle (the package uses them to load optional peers lazily);
- imports under `if TYPE_CHECKING:` never run.

An edge goes to the module whose body the import needs finished: `import
a.b` and `from a.b import name` need `a.b`; `from a import b`, where `b` is
a submodule, needs `a.b` (not `a`, which is already being imported when one
of its own modules imports a sibling). A parent package being imported
before its submodules is how packages work and is not an edge. Calls of
importlib.import_module are not followed.

Each circle found is printed as the chain of modules with the file and line
of every import in it; the exit status is 1 if there is any, else 0.
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

DEFAULT_ROOT = Path(__file__).resolve().parent.parent / "python" / "quorvex"

# (importer, imported) -> (path, line) of the first import that makes the edge
Edges = dict[tuple[str, str], tuple[Path, int]]


def module_names(root: Path) -> dict[str, Path]:
    """Every module of the package at `root`, by dotted name: its Python
    files, and the native modules that a stub (.pyi) or a built extension
    stands for, whose bodies import nothing of the package."""
    names: dict[str, Path] = {}
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".py", ".pyi", ".so", ".pyd"):
            continue
        stem = path.name.split(".", 1)[0]   # _native.cpython-311-x86_64-linux-gnu.so
        parts = [*path.parent.relative_to(root.parent).parts, stem]
        if not all(part.isidentifier() for part in parts):
            continue   # not importable by name (a stub folder such as name-stubs)
        if stem == "__init__":
            parts.pop()
        name = ".".join(parts)
        if path.suffix == ".py" or name not in names:
            names[name] = path
    return names


def _is_type_checking(test: ast.expr) -> bool:
    return ((isinstance(test, ast.Name) and test.id == "TYPE_CHECKING")
            or (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"))


def import_time_statements(body: list[ast.stmt]):
    """The import statements among `body` that run when the module is imported."""
    for node in body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue   # runs when called: never during the import
        elif isinstance(node, ast.If) and _is_type_checking(node.test):
            yield from import_time_statements(node.orelse)
        else:
            yield from import_time_statements(_nested_statements(node))


def _nested_statements(node: ast.stmt) -> list[ast.stmt]:
    """The statements inside a compound statement (if, try, with, for, class,
    match), the bodies of its except clauses and cases included."""
    inner: list[ast.stmt] = []
    for field in ("body", "orelse", "finalbody"):
        inner += getattr(node, field, None) or []
    for clause in [*getattr(node, "handlers", ()), *getattr(node, "cases", ())]:
        inner += clause.body
    return inner


def _base_of(module: str, is_package: bool, level: int) -> str:
    """The package a relative import of `level` dots in `module` starts from."""
    parts = module.split(".")
    if not is_package:
        parts.pop()
    drop = level - 1
    if drop > len(parts) - 1:
        raise ValueError(f"relative import beyond the top of {module}")
    return ".".join(parts[:len(parts) - drop])


def _deepest_known(name: str, known: dict[str, Path]) -> str | None:
    parts = name.split(".")
    while parts:
        candidate = ".".join(parts)
        if candidate in known:
            return candidate
        parts.pop()
    return None


def targets(node: ast.Import | ast.ImportFrom, module: str, is_package: bool,
            known: dict[str, Path]) -> list[str]:
    """The package's modules whose bodies `node`, in `module`, needs finished."""
    if isinstance(node, ast.Import):
        found = (_deepest_known(alias.name, known) for alias in node.names)
        return [name for name in found if name is not None]
    source = node.module or ""
    if node.level:
        base = _base_of(module, is_package, node.level)
        source = f"{base}.{source}" if node.module else base
    if source not in known:
        return []
    out = []
    for alias in node.names:
        submodule = f"{source}.{alias.name}"
        out.append(submodule if submodule in known else source)
    return out


def import_graph(root: Path) -> Edges:
    known = module_names(root)
    edges: Edges = {}
    for module, path in known.items():
        if path.suffix != ".py":
            continue
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        is_package = path.name == "__init__.py"
        for node in import_time_statements(tree.body):
            for target in targets(node, module, is_package, known):
                if target != module:
                    edges.setdefault((module, target), (path, node.lineno))
    return edges


def circles(edges: Edges) -> list[tuple[list[str], set[str]]]:
    """One shortest circle through each group of modules that import one
    another, as ([a, b, ..., a], the whole group)."""
    after: dict[str, list[str]] = {}
    for importer, imported in sorted(edges):
        after.setdefault(importer, []).append(imported)
        after.setdefault(imported, [])
    found = []
    for group in _strongly_connected(after):
        if len(group) > 1:
            start = min(group)
            found.append((_shortest_cycle(start, after, group), group))
    return sorted(found)


def _strongly_connected(after: dict[str, list[str]]) -> list[set[str]]:
    """Tarjan's algorithm, iterative so that deep chains cannot overflow the stack."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups = []
    for root in after:
        if root in index:
            continue
        work = [(root, iter(after[root]))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    parent = work[-1][0]
                    low[parent] = min(low[parent], low[node])
                if low[node] == index[node]:
                    group = set()
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.add(member)
                        if member == node:
                            break
                    groups.append(group)
            elif child not in index:
                index[child] = low[child] = len(index)
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(after[child])))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
    return groups


def _shortest_cycle(start: str, after: dict[str, list[str]], group: set[str]) -> list[str]:
    """Breadth first from `start` back to itself, inside `group`."""
    came_from: dict[str, str] = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for child in after[node]:
                if child == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(came_from[path[-1]])
                    return [*reversed(path), start]
                if child in group and child not in came_from:
                    came_from[child] = node
                    following.append(child)
        frontier = following
    raise AssertionError(f"{start} is in a strongly connected group but on no cycle")


def describe(cycle: list[str], group: set[str], edges: Edges, root: Path) -> str:
    lines = ["import circle: " + " -> ".join(cycle)]
    for importer, imported in zip(cycle, cycle[1:]):
        path, line = edges[(importer, imported)]
        lines.append(f"    {path.relative_to(root.parent)}:{line}: {importer} imports {imported}")
    others = sorted(group - set(cycle))
    if others:
        lines.append(f"    (one of the circles among {len(group)} modules; the others: "
                     f"{', '.join(others)})")
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    if len(argv) > 1:
        print(f"usage: {Path(__file__).name} [PACKAGE_DIR]", file=sys.stderr)
        return 2
    root = Path(argv[0]).resolve() if argv else DEFAULT_ROOT
    if not (root / "__init__.py").is_file():
        print(f"{root} is not a package directory", file=sys.stderr)
        return 2
    edges = import_graph(root)
    found = circles(edges)
    for cycle, group in found:
        print(describe(cycle, group, edges, root))
    modules = sum(path.suffix == ".py" for path in module_names(root).values())
    if found:
        print(f"{len(found)} import circle(s) among the {modules} modules of {root.name}")
        return 1
    print(f"no import circle among the {modules} modules of {root.name} ({len(edges)} imports)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
