"""A recording made from Python, read back by the independent MCAP reader."""

import threading

import numpy as np

import tavi_lidar
from mcap_reader import read_indexed, require_reader


def test_recording_is_accepted_by_the_independent_reader(device, tmp_path):
    require_reader()
    frames = {}
    enough = threading.Event()

    def keep(frame):
        frames[frame.frame_id] = frame
        if len(frames) >= 12:
            enough.set()

    path = tmp_path / "py.mcap"
    device.start(keep, frequency=30)
    with tavi_lidar.Recorder(device, str(path)) as recorder:
        assert enough.wait(5.0)
    assert recorder.closed
    device.stop()

    report, points = read_indexed(path)
    assert report["errors"] == []
    messages = report["messages"]
    assert messages
    for message in messages:
        sequence = message["sequence"]
        assert sequence in frames, "a message for a frame that was not published"
        # The recorder's points are those the frame gives to NumPy.
        recorded = np.frombuffer(points[sequence], dtype=np.float32).reshape(-1, 4)
        np.testing.assert_array_equal(recorded, frames[sequence].points)


def test_recorder_on_an_unwritable_path_raises(device):
    import pytest

    with pytest.raises(RuntimeError, match="Failed to open mcap writer"):
        tavi_lidar.Recorder(device, "/nonexistent/dir/x.mcap")
