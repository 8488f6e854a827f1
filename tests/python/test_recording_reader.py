"""Recordings read back from Python: points as NumPy arrays, channels, unfinished files."""

import threading

import numpy as np
import pytest

import tavi_lidar


def record(device, path, count=12):
    frames = {}
    enough = threading.Event()

    def keep(frame):
        frames[frame.frame_id] = frame
        if len(frames) >= count:
            enough.set()

    device.start(keep, frequency=30)
    with tavi_lidar.Recorder(device, str(path)):
        assert enough.wait(5.0)
    device.stop()
    return frames


def test_a_recording_reads_back_as_the_frames_points(device, tmp_path):
    path = tmp_path / "py.mcap"
    frames = record(device, path)

    with tavi_lidar.RecordingReader(str(path)) as reader:
        assert reader.finished
        assert not reader.tail_lost
        (channel,) = reader.channels
        assert channel.topic == "pointcloud"
        assert channel.is_point_cloud
        assert channel.schema_name == "foxglove.PointCloud"
        clouds = list(reader)
        assert len(clouds) == channel.message_count > 0
        for cloud in clouds:
            assert cloud.points.dtype == np.float32
            assert cloud.points.shape == (len(cloud), 4)
            np.testing.assert_array_equal(cloud.points, frames[cloud.sequence].points)
        assert [c.log_time_ns for c in clouds] == sorted(c.log_time_ns for c in clouds)
        # Again from the start; a topic that is not there says which there are.
        reader.rewind()
        assert next(iter(reader)).sequence == clouds[0].sequence
        with pytest.raises(tavi_lidar.RecordingError, match='its point-cloud topics: "pointcloud"'):
            reader.select("elsewhere")


def test_an_unfinished_recording_gives_its_finished_chunks(device, tmp_path):
    path = tmp_path / "whole.mcap"
    record(device, path, count=40)
    data = path.read_bytes()
    total = len(list(tavi_lidar.RecordingReader(str(path))))
    cut = tmp_path / "cut.mcap"
    # Cut inside the summary: the data section (every chunk) is whole.
    cut.write_bytes(data[: len(data) - 60])
    reader = tavi_lidar.RecordingReader(str(cut))
    assert not reader.finished
    assert reader.recovered_messages == total
    assert len(list(reader)) == total

    recovered = tmp_path / "recovered.mcap"
    result = tavi_lidar.recover_recording(str(cut), str(recovered))
    assert result == {"messages": total, "input_finished": False, "tail_lost": False}
    assert tavi_lidar.RecordingReader(str(recovered)).finished


def test_what_is_not_a_recording_is_refused(tmp_path):
    with pytest.raises(tavi_lidar.RecordingError, match="is not a regular file"):
        tavi_lidar.RecordingReader(str(tmp_path))
    text = tmp_path / "text.mcap"
    text.write_text("hello\n")
    with pytest.raises(RuntimeError, match="is not an MCAP file"):
        tavi_lidar.RecordingReader(str(text))
