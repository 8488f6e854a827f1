"""Configuration paths that are not regular files are refused, not waited on."""

import os
import threading

import pytest

import tavi_lidar


def _call_without_a_writer(fifo, call):
    """Runs call on a thread; should it block on the FIFO, a writer opened
    after the wait lets it go on. Returns (ended by itself, exception)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except Exception as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(timeout=20)  # a hang guard
    ended = not thread.is_alive()
    if not ended:
        fd = os.open(fifo, os.O_WRONLY)
        os.close(fd)
        thread.join()
    return ended, outcome


def test_manager_given_a_fifo_has_no_devices(tmp_path):
    fifo = str(tmp_path / "fleet.toml")
    os.mkfifo(fifo)
    ended, outcome = _call_without_a_writer(
        fifo, lambda: len(tavi_lidar.DeviceManager(fifo).get_devices())
    )
    assert ended, "DeviceManager waited for a writer of the FIFO"
    assert outcome == {"value": 0}


@pytest.mark.parametrize(
    "load", [tavi_lidar.DeviceConfig.from_file, tavi_lidar.LoggerConfig.from_file]
)
def test_config_files_refuse_a_fifo(tmp_path, load):
    fifo = str(tmp_path / "device.toml")
    os.mkfifo(fifo)
    ended, outcome = _call_without_a_writer(fifo, lambda: load(fifo))
    assert ended, "the reader waited for a writer of the FIFO"
    assert isinstance(outcome.get("error"), RuntimeError)
    assert "Path is not a regular file" in str(outcome["error"])


def test_json_text_is_bounded():
    with pytest.raises(RuntimeError, match="text is larger than 1 MiB"):
        tavi_lidar.NetworkConfig.from_json('{"ip": "' + "a" * (1 << 20) + '"}')
    with pytest.raises(RuntimeError, match="nest deeper than 128 levels"):
        tavi_lidar.NetworkConfig.from_json("[" * 200 + "]" * 200)
