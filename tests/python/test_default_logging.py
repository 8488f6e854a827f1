"""The module's logging: quiet by default, and a configured logger wins.

Each case runs in a fresh interpreter (the logger is process-wide) in a fresh
working directory, against the in-process simulator on 127.0.0.1. A script
prints its own lines as "OWN ..."; every other line on standard output is the
library's.
"""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import pathlib, sys, threading
import tavi_lidar, tavi_lidar_sim
sim = tavi_lidar_sim.Simulator()
sim.start()
def builder():
    return (tavi_lidar.DeviceConfigBuilder().set_device_name("front")
            .set_ip("127.0.0.1").set_port(sim.port))
def device_file(logging=""):
    path = pathlib.Path("lidar.toml")
    path.write_text('[device.front]\\nname = "front"\\ntype = "single_line"\\n'
                    '[device.front.network]\\nip = "127.0.0.1"\\nprotocol = "udp"\\n'
                    f'port = {sim.port}\\n' + logging)
    return str(path)
def manager_file(logging=""):
    path = pathlib.Path("lidars.toml")
    path.write_text('[device.front]\\nname = "front"\\nmodel = "single_line"\\n'
                    '[device.front.network]\\nip = "127.0.0.1"\\nprotocol = "udp"\\n'
                    f'port = {sim.port}\\n' + logging)
    return str(path)
def stream(device):
    device.start(frequency=20)
    for frame in device.frames(timeout=2.0, count=3):
        print("OWN frame", frame.frame_id)
    device.stop()
"""

FILE_LOGGING = '[logging]\nlog_file_dir = "file-logs"\nconsole_log_level = "info"\n'

# name: (script, library lines on stdout?, directory that must hold log files or None)
CASES = {
    "builder, default logging": ("stream(tavi_lidar.DeviceFactory.create(builder().build()))",
                                 False, None),
    "device file without [logging]": ("stream(tavi_lidar.DeviceFactory.create(device_file()))",
                                      False, None),
    "manager without a file": (
        "manager = tavi_lidar.DeviceManager()\n"
        "stream(tavi_lidar.DeviceFactory.create(builder().build()))\ndel manager",
        False, None),
    "manager file without [logging]": (
        "manager = tavi_lidar.DeviceManager(manager_file())\n"
        "stream(manager.get_device('front'))\ndel manager",
        False, None),
    "a Logger of the host": (
        "tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json('{\"log_to_file\": false}'))\n"
        "stream(tavi_lidar.DeviceFactory.create(builder().build()))",
        True, None),
    "device file with [logging]": (
        f"stream(tavi_lidar.DeviceFactory.create(device_file({FILE_LOGGING!r})))", True,
        "file-logs"),
    "manager file with [logging]": (
        f"manager = tavi_lidar.DeviceManager(manager_file({FILE_LOGGING!r}))\n"
        "stream(manager.get_device('front'))\ndel manager",
        True, "file-logs"),
    "a Logger of the host before a file's [logging]": (
        "tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json("
        "'{\"log_to_file\": false, \"console_log_level\": \"off\", \"console_stream\": \"stderr\"}'))\n"
        f"stream(tavi_lidar.DeviceFactory.create(device_file({FILE_LOGGING!r})))",
        False, None),
}

LIBRARY_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\w+\]")


def run(script, cwd):
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
        cwd=cwd,
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.parametrize("case", CASES)
def test_standard_output_and_log_files(case, tmp_path):
    script, library_lines_expected, log_dir = CASES[case]
    result = run(script, tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert sum(line.startswith("OWN frame") for line in lines) == 3, result.stdout[-2000:]
    foreign = [line for line in lines if not line.startswith("OWN ")]
    if library_lines_expected:
        assert any(LIBRARY_LINE.match(line) for line in foreign), result.stdout[-2000:]
    else:
        assert foreign == [], foreign[:5]
        assert not any("[info]" in line for line in result.stderr.splitlines()), result.stderr
    assert not (tmp_path / "logs").exists(), "log files in ./logs"
    if log_dir:
        assert list((tmp_path / log_dir).glob("tavi_lidar_*.log")), "no log file in " + log_dir
        assert "is ignored" not in result.stderr + result.stdout


def test_warnings_and_errors_reach_standard_error(tmp_path):
    # A raising frame callback is logged as an error.
    script = """
        device = tavi_lidar.DeviceFactory.create(builder().build())
        raised = threading.Event()
        def callback(frame):
            raised.set()
            raise ValueError("from the test")
        device.start(callback, frequency=20)
        raised.wait(5)
        device.stop()
        print("OWN done")
    """
    result = run(script, tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["OWN done"]
    assert re.search(r"\[error\].*Python frame callback raised: .*from the test", result.stderr)


def test_manager_log_callback_reaches_the_logger_in_force(tmp_path):
    script = """
        import queue
        got = queue.Queue()
        tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json(
            '{"log_to_file": false, "log_to_console": false, "console_stream": "stderr"}'))
        manager = tavi_lidar.DeviceManager()
        manager.set_log_callback(lambda message: got.put(message.message))
        device = tavi_lidar.DeviceFactory.create(builder().build())
        print("OWN got", got.qsize() > 0)
        manager.set_log_callback(None)
    """
    result = run(script, tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["OWN got True"]
