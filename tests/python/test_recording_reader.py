"""Recordings read back from Python: points as NumPy arrays, channels, unfinished files."""

import threading

import numpy as np
import pytest

import tavi_lidar
from mcap_reader import require_reader, write_variants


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
    assert result == {
        "messages": total,
        "input_finished": False,
        "tail_lost": False,
        "channels": 1,
        "skipped": [],
        "metadata_not_kept": 0,
        "attachments_not_kept": 0,
    }
    assert tavi_lidar.RecordingReader(str(recovered)).finished


def chunk_offsets(data):
    """Offsets of the top-level chunk records of a whole recording."""
    offsets, at = [], 8
    while at + 9 <= len(data) - 8:
        opcode, length = data[at], int.from_bytes(data[at + 1 : at + 9], "little")
        if opcode == 0x0F:
            break
        if opcode == 0x06:
            offsets.append(at)
        at += 9 + length
    return offsets


def test_a_damaged_chunk_is_skipped_and_reported(device, tmp_path):
    path = tmp_path / "whole.mcap"
    record(device, path, count=40)
    data = bytearray(path.read_bytes())
    whole = list(tavi_lidar.RecordingReader(str(path)))
    offsets = chunk_offsets(data)
    assert len(offsets) >= 2
    data[offsets[0] + 200] ^= 0x5A  # inside the first chunk's records
    damaged = tmp_path / "damaged.mcap"
    damaged.write_bytes(bytes(data))

    reader = tavi_lidar.RecordingReader(str(damaged))
    clouds = list(reader)
    (skipped,) = reader.skipped
    assert skipped.offset == offsets[0]
    assert skipped.reason
    assert skipped.messages_lost == len(whole) - len(clouds) > 0
    assert [c.sequence for c in clouds] == [c.sequence for c in whole[skipped.messages_lost :]]

    recovered = tmp_path / "recovered.mcap"
    result = tavi_lidar.recover_recording(str(damaged), str(recovered))
    assert result["messages"] == len(clouds)
    assert [(r.offset, r.length) for r in result["skipped"]] == [(skipped.offset, skipped.length)]


def test_what_is_not_a_recording_is_refused(tmp_path):
    with pytest.raises(tavi_lidar.RecordingError, match="is not a regular file"):
        tavi_lidar.RecordingReader(str(tmp_path))
    text = tmp_path / "text.mcap"
    text.write_text("hello\n")
    with pytest.raises(RuntimeError, match="is not an MCAP file"):
        tavi_lidar.RecordingReader(str(text))


def test_the_raw_layer_reads_every_shape_the_independent_writer_makes(device, tmp_path):
    require_reader()
    # The point-cloud schema, as the library records it.
    recorded = tmp_path / "schema_source.mcap"
    record(device, recorded, count=2)
    (schema,) = tavi_lidar.RecordingReader(str(recorded)).schemas
    schema_path = tmp_path / "schema.bin"
    schema_path.write_bytes(schema.data)

    manifest = write_variants(tmp_path, schema_path)
    assert len(manifest) >= 10
    for variant in manifest:
        raw = variant["raw"]
        with tavi_lidar.RecordingReader(variant["file"]) as reader:
            topics = {c.id: c.topic for c in reader.channels}
            by_topic = {c.topic: c for c in reader.channels}
            assert sorted(topics.values()) == sorted(c["topic"] for c in raw["channels"])
            for expected in raw["channels"]:
                channel = by_topic[expected["topic"]]
                assert channel.message_encoding == expected["messageEncoding"]
                assert channel.schema_name == expected["schema"]
                assert channel.metadata == expected["metadata"]
            schemas = {s.name: s for s in reader.schemas}
            assert sorted(schemas) == sorted(s["name"] for s in raw["schemas"])
            for expected in raw["schemas"]:
                assert schemas[expected["name"]].data.hex() == expected["data"]

            got = [
                {
                    "topic": topics[m.channel_id],
                    "sequence": m.sequence,
                    "logTime": str(m.log_time_ns),
                    "publishTime": str(m.publish_time_ns),
                    "data": m.data.hex(),
                }
                for m in reader.messages()
            ]
            # Log-time order; one time in the writer's order.
            by_time = sorted(raw["messages"], key=lambda m: int(m["logTime"]))
            assert got == by_time, variant["name"]
            notes = [i for i, t in topics.items() if t in ("notes", "raw")]
            assert [topics[m.channel_id] for m in reader.messages(notes)] == [
                m["topic"] for m in by_time if m["topic"] in ("notes", "raw")
            ]

            assert [(m.name, m.entries) for m in reader.metadata] == [
                (m["name"], m["entries"]) for m in raw["metadata"]
            ]
            attachments = reader.attachments
            assert [(a.name, a.media_type, str(a.log_time_ns)) for a in attachments] == [
                (a["name"], a["mediaType"], a["logTime"]) for a in raw["attachments"]
            ]
            for attachment, expected in zip(attachments, raw["attachments"]):
                data = reader.read_attachment(attachment)
                assert isinstance(data, memoryview)
                assert bytes(data).hex() == expected["data"]
