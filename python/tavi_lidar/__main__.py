"""python3 -m tavi_lidar [--version]: the version of the library the module runs with."""

import argparse

from . import __version__


def main() -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m tavi_lidar",
        description="The Python module of the tavi_lidar library.",
    )
    parser.add_argument("--version", action="version", version="tavi_lidar " + __version__)
    parser.parse_args()
    print("tavi_lidar " + __version__ + " (python3 -m tavi_lidar --help for more)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
