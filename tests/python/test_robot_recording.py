"""A robot of two lidars recorded by `tavi-lidar record --manager`, read back in Python.

Each cloud names its channel and its lidar's frame, and frame_transforms() gives
the mounts of the manager file, the rotations computed here on their own.
"""

import math
import os
import subprocess

import pytest

import tavi_lidar
import tavi_lidar_sim

CLI = os.environ.get("TAVI_LIDAR_CLI_PATH", "")

# key, name, the entry's frame_id (or None), mount (x, y, z, roll, pitch, yaw),
# and what the recording must call it: topic and frame id.
LIDARS = [
    ("front", "front", None, (0.8, 0.0, 0.2, 0.0, 0.0, math.pi / 2), "/front/points", "front"),
    ("rear", "rear-left", "rear_left_lidar", (-0.7, 0.4, 0.1, 0.05, -0.1, 3.0),
     "/rear-left/points", "rear_left_lidar"),
]


def quaternion_product(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (
        aw * bx + ax * bw + ay * bz - az * by,
        aw * by - ax * bz + ay * bw + az * bx,
        aw * bz + ax * by - ay * bx + az * bw,
        aw * bw - ax * bx - ay * by - az * bz,
    )


def fixed_axes_quaternion(roll, pitch, yaw):
    """Roll about x, then pitch about y, then yaw about z (fixed axes)."""
    qx = (math.sin(roll / 2), 0.0, 0.0, math.cos(roll / 2))
    qy = (0.0, math.sin(pitch / 2), 0.0, math.cos(pitch / 2))
    qz = (0.0, 0.0, math.sin(yaw / 2), math.cos(yaw / 2))
    return quaternion_product(qz, quaternion_product(qy, qx))


@pytest.fixture
def robot_recording(tmp_path):
    if not CLI:
        pytest.skip("TAVI_LIDAR_CLI_PATH is not set: run through CTest")
    simulators = [tavi_lidar_sim.Simulator() for _ in LIDARS]
    for simulator in simulators:
        simulator.start()
    try:
        manager = tmp_path / "robot.toml"
        lines = ["[logging]", "log_to_file = false"]
        for (key, name, frame_id, mount, _, _), simulator in zip(LIDARS, simulators):
            lines += [f"[device.{key}]", f'name = "{name}"', 'model = "single_line"']
            if frame_id:
                lines.append(f'frame_id = "{frame_id}"')
            lines += [f"[device.{key}.network]", 'ip = "127.0.0.1"', f"port = {simulator.port}"]
            lines.append(f"[device.{key}.mount]")
            lines += [f"{axis} = {value!r}" for axis, value in
                      zip(("x", "y", "z", "roll", "pitch", "yaw"), mount)]
        manager.write_text("\n".join(lines) + "\n")
        path = tmp_path / "robot.mcap"
        result = subprocess.run(
            [CLI, "record", "--manager", str(manager), str(path), "--duration", "1.5"],
            capture_output=True, text=True, timeout=60, env=os.environ.copy(), check=False)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "unknown key" not in result.stdout + result.stderr
    finally:
        for simulator in simulators:
            simulator.stop()
    return path


def test_each_cloud_names_its_channel_and_frame(robot_recording):
    with tavi_lidar.RecordingReader(str(robot_recording)) as reader:
        topics = [c.topic for c in reader.channels if c.is_point_cloud]
        assert sorted(topics) == sorted(lidar[4] for lidar in LIDARS)
        for _, name, _, _, topic, frame_id in LIDARS:
            channel = reader.select(topic)
            assert channel.topic == topic
            clouds = list(reader)
            assert clouds, name
            assert {c.topic for c in clouds} == {topic}
            assert {c.frame_id for c in clouds} == {frame_id}
            assert {c.channel_id for c in clouds} == {channel.id}
            assert all(len(c) > 0 for c in clouds)


def test_frame_transforms_are_the_mounts_and_leave_iteration_alone(robot_recording):
    with tavi_lidar.RecordingReader(str(robot_recording)) as reader:
        reader.select(LIDARS[1][4])
        first = next(reader)
        transforms = reader.frame_transforms()
        second = next(reader)
        assert second.sequence > first.sequence
        assert second.topic == first.topic == LIDARS[1][4]

        by_child = {t.child_frame: t for t in transforms}
        assert len(transforms) == len(by_child) == len(LIDARS)
        for _, name, _, mount, _, frame_id in LIDARS:
            t = by_child[frame_id]
            assert t.parent_frame == "base_link", name
            assert t.translation == pytest.approx(mount[:3], abs=1e-12)
            expected = fixed_axes_quaternion(*mount[3:])
            # q and -q are one rotation.
            sign = 1.0 if sum(a * b for a, b in zip(t.rotation, expected)) >= 0 else -1.0
            assert [sign * v for v in t.rotation] == pytest.approx(expected, abs=1e-9), name
