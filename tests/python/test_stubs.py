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


def stub_return(class_name, method):
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef) and node.name == class_name:
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == method:
                    return ast.unparse(item.returns)
    raise AssertionError(f"no stub for {class_name}.{method}")


def test_stubbed_return_types_are_what_the_module_returns(device, tmp_path):
    # The stubs name these return types themselves (the bindings return a
    # plain object): the module must return exactly those.
    assert stub_return("Device", "wait_for_frame") == "Optional[ScanFrame]"
    assert device.wait_for_frame(timeout=0.01) is None
    device.start(frequency=20)
    assert type(device.wait_for_frame(timeout=3.0)) is tavi_lidar.ScanFrame
    assert stub_return("Device", "frames") == "FrameIterator"
    iterator = device.frames(timeout=3.0, count=1)
    assert type(iterator) is tavi_lidar.FrameIterator
    assert stub_return("FrameIterator", "__next__") == "ScanFrame"
    assert [type(f) for f in iterator] == [tavi_lidar.ScanFrame]
    assert stub_return("Device", "__iter__") == "FrameIterator"
    assert type(iter(device)) is tavi_lidar.FrameIterator
    path = tmp_path / "scans.mcap"
    with tavi_lidar.Recorder(device, str(path)):
        device.wait_for_frame(timeout=3.0)
    device.stop()
    reader = tavi_lidar.RecordingReader(str(path))
    assert stub_return("RecordingReader", "__iter__") == "RecordingReader"
    assert iter(reader) is reader
    assert stub_return("RecordingReader", "__enter__") == "RecordingReader"
    with reader as entered:
        assert entered is reader
    bases = {n.name: [ast.unparse(b) for b in n.bases] for n in stub_tree().body
             if isinstance(n, ast.ClassDef)}
    assert issubclass(tavi_lidar.ScanFrame, tavi_lidar.Frame) and bases["ScanFrame"] == ["Frame"]
    assert issubclass(tavi_lidar.RecordingError, RuntimeError)
    assert bases["RecordingError"] == ["RuntimeError"]
