"""help() and the stub describe the native module alike: signatures and docstrings.

Both sides are parsed: each signature nanobind reports (what help() shows)
must equal the stub's definition of that name once the stub's type aliases
are spelled out, overload by overload, and so must the docstrings.
"""

import ast
import inspect
import pathlib
import types

import _quorvex

STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "_quorvex-stubs" / "__init__.pyi"


class _Expand(ast.NodeTransformer):
    def __init__(self, aliases):
        self.aliases = aliases

    def visit_Name(self, node):
        return self.aliases.get(node.id, node)


def _signature(node, aliases=None):
    """`def name(...) -> ...`, aliases expanded, decorators and body dropped."""
    node = _Expand(aliases or {}).visit(node)
    node.decorator_list, node.body = [], [ast.Expr(ast.Constant(...))]
    return ast.unparse(node).splitlines()[0].rstrip(":")


def _stub():
    """{qualified name: [(signature, docstring), ...]} and {class name: docstring}."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    aliases = {n.targets[0].id: n.value for n in tree.body
               if isinstance(n, ast.Assign) and isinstance(n.targets[0], ast.Name)
               and not isinstance(n.value, ast.Call)}
    defs, classes = {}, {}

    def add(prefix, body):
        for node in body:
            if isinstance(node, ast.FunctionDef):
                doc = ast.get_docstring(node)
                defs.setdefault(prefix + node.name, []).append((_signature(node, aliases), doc))
            elif isinstance(node, ast.ClassDef):
                classes[node.name] = ast.get_docstring(node)
                add(node.name + ".", node.body)

    add("", tree.body)
    return defs, classes


def _native():
    """{qualified name: [(signature, docstring), ...]} of every nanobind function and method."""
    found = {}
    owners = [("", _quorvex)] + [(k.__name__ + ".", k) for k in vars(_quorvex).values() if isinstance(k, type)]
    for prefix, owner in owners:
        for name, value in vars(owner).items():
            overloads = getattr(value, "__nb_signature__", None)
            if overloads is None:
                continue
            found[prefix + name] = [
                (_signature(ast.parse(sig + ": ...").body[0]), doc and inspect.cleandoc(doc))
                for sig, doc, _ in overloads
            ]
    return found


def test_native_signatures_and_docstrings_match_the_stub():
    stub, _ = _stub()
    native = _native()
    assert native, "no nanobind functions found"
    for name, overloads in native.items():
        assert overloads == stub.get(name), name
        for sig, doc in overloads:
            assert doc, f"{name}: no docstring"
            assert " -> object" not in sig and ": object = " not in sig, sig


def _parameters(signature):
    """(name, kind, default) of each parameter but self, from an inspect.Signature."""
    return [(p.name, p.kind, p.default) for p in signature.parameters.values() if p.name != "self"]


def _stub_parameters(definition):
    """_parameters of a stub definition: its text read back as a signature."""
    scope = {}
    exec(f"from __future__ import annotations\n{definition}: pass", scope)
    (function,) = [v for v in scope.values() if inspect.isfunction(v)]
    return _parameters(inspect.signature(function))


def test_native_types_match_the_stub():
    """Types written against the C API: docstrings and help()'s parameter lists."""
    stub, classes = _stub()
    for kind in [k for k in vars(_quorvex).values() if isinstance(k, type)]:
        assert kind.__doc__ and inspect.cleandoc(kind.__doc__) == classes[kind.__name__], kind
        for name, value in vars(kind).items():
            if isinstance(value, types.MethodDescriptorType):  # methods the type defines in C
                ((definition, doc),) = stub[f"{kind.__name__}.{name}"]
                assert inspect.cleandoc(value.__doc__) == doc, (kind, name)
                assert _parameters(inspect.signature(value)) == _stub_parameters(definition), (kind, name)


def test_help_shows_the_signatures():
    text = _quorvex.AsyncFile.read.__doc__
    assert text.splitlines()[0] == "read(self, size: int = -1) -> asyncio.Future[bytes]"
    assert _quorvex.open_async.__doc__.splitlines()[0] == (
        "open_async(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], mode: str = 'rb')"
        " -> asyncio.Future[AsyncFile]")
