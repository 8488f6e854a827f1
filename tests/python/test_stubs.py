"""The type stubs beside the module cover every public name it has, and parse."""

import ast
import inspect
import pathlib

import tavi_lidar


def stub_tree():
    stubs = pathlib.Path(tavi_lidar.__file__).with_name("__init__.pyi")
    assert stubs.exists(), f"no stubs at {stubs}"
    return ast.parse(stubs.read_text())


def defined_names(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    return names


def test_every_public_name_and_member_has_a_stub():
    tree = stub_tree()
    top = defined_names(tree.body)
    classes = {n.name: defined_names(n.body) for n in tree.body if isinstance(n, ast.ClassDef)}
    missing = []
    for name in dir(tavi_lidar):
        if name.startswith("_"):
            continue
        obj = getattr(tavi_lidar, name)
        if inspect.ismodule(obj):
            continue
        if name not in top:
            missing.append(name)
            continue
        if inspect.isclass(obj):
            for member in vars(obj):
                if not member.startswith("_") and member not in classes.get(name, set()):
                    missing.append(f"{name}.{member}")
    assert not missing, "names without a stub: " + ", ".join(missing)
    assert "__version__" in top


def test_stubs_name_nothing_the_module_lacks():
    extra = [n for n in defined_names(stub_tree().body) if not hasattr(tavi_lidar, n)]
    assert not extra, "stubs for names the module does not have: " + ", ".join(extra)
