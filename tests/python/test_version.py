"""The module tells the version of the library it runs with."""

import pathlib
import re

import tavi_lidar


def test_version_is_the_projects():
    top = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    declared = re.search(r"project\(tavi_lidar VERSION (\d+\.\d+\.\d+)", top.read_text())
    assert declared, "no project version in " + str(top)
    assert tavi_lidar.__version__ == declared.group(1)
