"""Writes the type stubs (.pyi) of the tavi_lidar package from the built module.

    make_stubs.py <dir containing the tavi_lidar package> <output .pyi>

Every public name of the module gets an entry: classes with their methods,
properties and enum members, functions, and constants. Signatures come from
the docstrings the bindings carry ("name(arg: type, ...) -> type"); one that
is not valid Python (a default shown as a repr, an unnamed C++ type) falls back
to (*args, **kwargs) -> Any, so the stubs always parse.
"""

import ast
import inspect
import re
import sys

HEADER = '''"""Type stubs of tavi_lidar, generated from the built module."""

from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple, Union, overload

import datetime
import os

import numpy
import numpy.typing

__version__: str
'''


# Return types the bindings give as a plain Python object (a frame cast to
# its own class, None when there is none; an object returning itself), as
# the methods actually return them. tests/python/test_stubs.py checks them
# against the running module.
RETURN_TYPES = {
    ("Device", "wait_for_frame"): "Optional[ScanFrame]",
    ("FrameIterator", "__next__"): "ScanFrame",
    ("RecordingReader", "__iter__"): "RecordingReader",
    ("RecordingReader", "__enter__"): "RecordingReader",
}


def clean(text):
    text = text.replace("tavi_lidar._native.", "")
    # Classes the bindings keep in an unnamed namespace of their own, named
    # in a signature before their class was registered.
    text = re.sub(r"tavi_lidar::python::\(anonymous namespace\)::(\w+)", r"\1", text)
    # pybind11 spells some C++ types it cannot name with their C++ text.
    text = text.replace("os.PathLike", "os.PathLike[str]")
    # NumPy's own typing: an array of a given element type.
    text = re.sub(r"numpy\.ndarray\[([\w.]+)\]", r"numpy.typing.NDArray[\1]", text)
    text = re.sub(r"\bdict\b(?!\[)", "Dict[str, Any]", text)
    return text


def signature_lines(name, doc):
    """The signature lines a docstring starts with (several when overloaded)."""
    if not doc:
        return []
    lines = []
    for line in doc.splitlines():
        line = line.strip()
        match = re.match(r"^(?:\d+\. )?" + re.escape(name) + r"(\(.*\)(?: -> .+)?)$", line)
        if match:
            lines.append((line[0].isdigit(), match.group(1)))
    # An overloaded function lists "name(*args, **kwargs)" first, then each
    # overload numbered.
    if any(numbered for numbered, _ in lines):
        lines = [(n, s) for n, s in lines if n]
    return [s for _, s in lines]


def strip_defaults(params):
    """Replaces every default value by '...' (reprs are not Python)."""
    out, depth, i, in_default = [], 0, 0, False
    while i < len(params):
        c = params[i]
        if in_default:
            if c in "([{<":
                depth += 1
            elif c in ")]}>":
                depth -= 1
            elif c == "," and depth == 0:
                in_default = False
                out.append(", ")
            i += 1
            continue
        if params[i : i + 3] == " = ":
            out.append(" = ...")
            in_default, depth = True, 0
            i += 3
            continue
        out.append(c)
        i += 1
    return "".join(out)


def make_def(name, sig, kind, owner=None):
    """One def line, or None when the signature is not valid Python."""
    match = re.match(r"^\((.*)\)(?: -> (.+))?$", sig)
    if not match:
        return None
    params = strip_defaults(clean(match.group(1)))
    ret = RETURN_TYPES.get((owner, name), clean(match.group(2) or "None"))
    if kind == "method" and not params.startswith("self"):
        params = "self" + (", " + params if params else "")
    if kind == "method":
        # "self: Foo" is implied.
        params = re.sub(r"^self: [^,]+", "self", params)
        # An untyped rest (pybind11's py::args) takes anything.
        params = re.sub(r"\*args(?=,|$)", "*args: Any", params)
    line = f"def {name}({params}) -> {ret}: ..."
    try:
        ast.parse(line)
    except SyntaxError:
        return None
    return line


def fallback(name, kind):
    first = "self, " if kind == "method" else ""
    ret = "None" if name == "__init__" else "Any"
    return f"def {name}({first}*args: Any, **kwargs: Any) -> {ret}: ..."


def emit_callable(out, indent, name, obj, kind, decorator=None, owner=None):
    sigs = signature_lines(name, getattr(obj, "__doc__", None))
    defs = [make_def(name, s, kind, owner) for s in sigs]
    if not defs or any(d is None for d in defs):
        defs = [fallback(name, kind)]
    for d in defs:
        if len(defs) > 1:
            out.append(indent + "@overload")
        if decorator:
            out.append(indent + decorator)
        out.append(indent + d)


def property_type(prop):
    doc = getattr(prop.fget, "__doc__", None) or ""
    match = re.match(r"^\w*\(.*\) -> (.+)$", doc.splitlines()[0] if doc else "")
    if match:
        text = clean(match.group(1))
        try:
            ast.parse(f"x: {text}")
            return text
        except SyntaxError:
            pass
    return "Any"


def emit_class(out, name, cls):
    # Classes keep their base: a module class (ScanFrame is a Frame), or a
    # built-in exception, so that an exception can be raised and caught.
    base = next((b for b in cls.__bases__
                 if b.__module__ == cls.__module__ or
                 (issubclass(b, BaseException) and b.__module__ == "builtins")), None)
    out.append(f"class {name}({base.__name__}):" if base else f"class {name}:")
    body = []
    members = getattr(cls, "__members__", None)
    if isinstance(members, dict):
        for member in members:
            body.append(f"    {member}: {name}")
    for attr in sorted(cls.__dict__):
        if attr.startswith("_") and attr not in ("__init__", "__iter__", "__next__", "__enter__",
                                                 "__exit__", "__len__", "__getitem__", "__eq__"):
            continue
        if isinstance(members, dict) and attr in members:
            continue
        raw = inspect.getattr_static(cls, attr)
        if isinstance(raw, property):
            body.append(f"    {attr}: {property_type(raw)}")
        elif isinstance(raw, staticmethod):
            emit_callable(body, "    ", attr, raw.__func__, "function", "@staticmethod")
        elif callable(raw):
            emit_callable(body, "    ", attr, raw, "method", owner=name)
        else:
            body.append(f"    {attr}: {type(raw).__name__ if type(raw).__module__ == 'builtins' else 'Any'}")
    out.extend(body or ["    ..."])
    out.append("")


def main():
    sys.path.insert(0, sys.argv[1])
    import tavi_lidar

    out = [HEADER]
    for name in sorted(n for n in dir(tavi_lidar) if not n.startswith("_")):
        obj = getattr(tavi_lidar, name)
        if inspect.ismodule(obj):
            continue
        if inspect.isclass(obj):
            emit_class(out, name, obj)
        elif callable(obj):
            emit_callable(out, "", name, obj, "function")
            out.append("")
        else:
            out.append(f"{name}: {type(obj).__name__}")
            out.append("")
    text = "\n".join(out) + "\n"
    ast.parse(text)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
