"""The Python shown to users: it type-checks under mypy --strict against the
stubs, and the snippets run against the simulator with standard output
holding only what they print themselves.

Snippets are the ```python blocks that use tavi_lidar in README.md and
docs/guide/*.md; examples are the programs in examples/python.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PACKAGE_DIR = pathlib.Path(os.environ.get("PYTHONPATH", "").split(os.pathsep)[0] or ".")
MYPY_CONFIG = "[mypy]\nstrict = True\n\n[mypy-matplotlib.*]\nignore_missing_imports = True\n"
# A line of the library's logger, or one it prints without the logger.
LIBRARY_LINE = re.compile(
    r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\w+\]|^Logger destroyed$|^Joined multicast"
)


def pages():
    return [SOURCE / "README.md"] + sorted((SOURCE / "docs" / "guide").glob("*.md"))


def snippets(page):
    text = page.read_text(encoding="utf-8")
    blocks = re.findall(r"^```python\n(.*?)^```\s*$", text, re.S | re.M)
    return [b for b in blocks if "import tavi_lidar" in b]


def write_snippets(directory, page):
    paths = []
    for n, block in enumerate(snippets(page), 1):
        path = directory / f"{page.stem.lower()}_{n}.py"
        path.write_text(block, encoding="utf-8")
        paths.append(path)
    return paths


def mypy(paths, tmp_path):
    if shutil.which("mypy") is None:
        pytest.skip("mypy is not installed (apt-get install mypy, or scripts/install-deps.sh)")
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    env = dict(os.environ, MYPYPATH=str(PACKAGE_DIR.resolve()))
    return subprocess.run(
        ["mypy", "--config-file", str(config), "--cache-dir", str(tmp_path / "cache")]
        + [str(p) for p in paths],
        env=env,
        capture_output=True,
        text=True,
        timeout=240,
    )


def test_examples_and_guide_type_check_strictly(tmp_path):
    paths = sorted((SOURCE / "examples" / "python").glob("*.py"))
    for page in pages()[1:]:
        paths += write_snippets(tmp_path, page)
    assert len(paths) > len(list((SOURCE / "examples" / "python").glob("*.py")))
    result = mypy(paths, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_readme_snippets_type_check_strictly(tmp_path):
    paths = write_snippets(tmp_path, SOURCE / "README.md")
    if not paths:
        pytest.skip("README.md shows no Python snippet")
    result = mypy(paths, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("page", [p.name for p in pages()])
def test_snippets_print_only_their_own_lines(page, simulator, tmp_path):
    blocks = [b for b in snippets(next(p for p in pages() if p.name == page))
              if "DeviceFactory.create" in b]
    if not blocks:
        pytest.skip(f"{page} shows no snippet that talks to a lidar")
    for block in blocks:
        script = block.replace("set_port(2401)", f"set_port({simulator.port})")
        assert script != block, "the snippet's lidar is not the simulator on port 2401"
        result = subprocess.run(
            [sys.executable, "-c", script],
            cwd=tmp_path,
            env=os.environ.copy(),
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr[-2000:]
        library = [line for line in result.stdout.splitlines() if LIBRARY_LINE.search(line)]
        assert library == [], f"{len(library)} library lines on standard output: {library[:3]}"
        assert not (tmp_path / "logs").exists(), "the snippet left log files in ./logs"
