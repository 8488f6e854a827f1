"""The independent MCAP reader (npm @mcap/core and friends) for the binding tests.

The same reader project and install protocol as the C++ recorder tests: the
committed project in tests/recorder/mcap_reader is installed once per build
tree (npm ci from its lock file, install scripts off) into the directory named
by TAVI_LIDAR_MCAP_READER_DIR, under the same lock file, and run with Node.js.
Where it cannot run, tests skip with the reason (fail with
TAVI_LIDAR_REQUIRE_MCAP_READER=1).
"""

import fcntl
import json
import os
import shutil
import struct
import subprocess
import time
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent / "recorder" / "mcap_reader"
_reason = None
_checked = False


def _install_dir():
    configured = os.environ.get("TAVI_LIDAR_MCAP_READER_DIR")
    return Path(configured) if configured else Path.cwd() / "mcap_reader"


def _install():
    if shutil.which("node") is None:
        return "node is not installed"
    if shutil.which("npm") is None:
        return "npm is not installed"
    target = _install_dir()
    target.mkdir(parents=True, exist_ok=True)
    with open(target / ".install.lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        failed = target / ".install-failed"
        if failed.exists() and failed.stat().st_mtime > time.time() - 600:
            return failed.read_text() + " (remembered for 10 minutes; remove %s to try again)" % failed
        for name in ("package.json", "package-lock.json", "check_mcap.mjs", "write_variants.mjs"):
            text = (SOURCE / name).read_bytes()
            if not (target / name).exists() or (target / name).read_bytes() != text:
                temporary = target / (name + ".new")
                temporary.write_bytes(text)
                temporary.rename(target / name)
        lock_file = (SOURCE / "package-lock.json").read_bytes()
        stamp = target / ".installed-lock.json"
        if (
            not stamp.exists()
            or stamp.read_bytes() != lock_file
            or not (target / "node_modules" / "@mcap" / "core").exists()
        ):
            result = subprocess.run(
                ["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error",
                 "--fetch-retries=1", "--fetch-timeout=30000"],
                cwd=target, capture_output=True, text=True)
            if result.returncode != 0:
                reason = "npm ci failed (registry unreachable?): " + result.stdout + result.stderr
                failed.write_text(reason)
                return reason
            stamp.write_bytes(lock_file)
            failed.unlink(missing_ok=True)
    return None


def require_reader():
    """Skips (or fails, where the reader is required) when the reader cannot run."""
    global _reason, _checked
    if not _checked:
        _reason = _install()
        _checked = True
    if _reason is not None:
        message = "independent MCAP reader unavailable: " + _reason
        if os.environ.get("TAVI_LIDAR_REQUIRE_MCAP_READER"):
            pytest.fail(message)
        pytest.skip(message)


def read_indexed(path):
    """The reader's report of an indexed open, and the decoded point bytes by sequence."""
    points_path = str(path) + ".points"
    result = subprocess.run(
        ["node", str(_install_dir() / "check_mcap.mjs"), "indexed", str(path), points_path],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout)
    points = {}
    data = Path(points_path).read_bytes()
    pos = 0
    while pos + 8 <= len(data):
        sequence, size = struct.unpack_from("<II", data, pos)
        pos += 8
        assert pos + size <= len(data), "truncated points file"
        points[sequence] = data[pos:pos + size]
        pos += size
    return report, points


def write_variants(out_dir, schema_path):
    """Valid files of many shapes written by the independent writer: the manifest it prints."""
    result = subprocess.run(
        ["node", str(_install_dir() / "write_variants.mjs"), str(out_dir), str(schema_path)],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout)
