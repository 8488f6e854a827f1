"""Identity, options and streamed frames of a device on the simulator."""

import gc
import threading

import numpy as np
import pytest

import tavi_lidar
from tavi_lidar import LidarOption


def test_identity_matches_the_simulator(device, simulator):
    info = device.info
    assert info.name == "py-lidar"
    assert info.serial_number == simulator.serial_number
    assert info.firmware_version == simulator.firmware_version
    assert info.model == simulator.product_model
    assert (info.ip, info.port) == ("127.0.0.1", simulator.port)
    assert device.type == tavi_lidar.LidarType.SINGLE_LINE


@pytest.mark.parametrize("option", [LidarOption.SCAN_SPEED, "SCAN_SPEED"])
def test_typed_option_round_trip(device, simulator, option):
    device.set_uint_option(option, 1200)
    assert simulator.rpm == 1200
    assert device.get_int_option(option) == 1200


def test_raw_option_round_trip(device, simulator):
    device.set_option("FILTER_LEVEL", bytes([0, 0, 0, 3]))
    assert device.get_option(LidarOption.FILTER_LEVEL, 4) == bytes([0, 0, 0, 3])
    get_filter_level = 0x218
    assert simulator.read_value(get_filter_level) == bytes([0, 0, 0, 3])
    assert device.get_option_by_code(get_filter_level, 4) == bytes([0, 0, 0, 3])
    assert device.get_option("SERIAL_NUMBER", 16) == simulator.serial_number.encode()


def test_option_names_and_support(device):
    assert device.is_option_supported("SCAN_SPEED")
    assert device.is_option_supported(LidarOption.SCAN_SPEED, tavi_lidar.LidarOptionPermission.WRITE)
    with pytest.raises(ValueError, match="Unknown option: SCAN_SPEEED"):
        device.get_int_option("SCAN_SPEEED")
    assert tavi_lidar.as_string_literal(LidarOption.WORK_MODE) == "WORK_MODE"


def test_streamed_revolution_equals_what_was_sent(device, simulator):
    device.start(frequency=30)
    frame = device.wait_for_frame(timeout=3.0)
    assert isinstance(frame, tavi_lidar.ScanFrame)
    sent = simulator.sent_revolution(frame.frame_id)
    assert sent is not None
    np.testing.assert_array_equal(frame.ranges, sent.raw_ranges.astype(np.uint32) * 2)
    np.testing.assert_array_equal(frame.intensities, sent.intensities)
    assert len(frame) == len(sent.raw_ranges)
    np.testing.assert_allclose(frame.angles, frame.start_angle + np.arange(len(frame)) * frame.angle_resolution)
    device.stop()


def test_arrays_share_the_frames_memory_and_keep_it_alive(device):
    device.start(frequency=30)
    frame = device.wait_for_frame(timeout=3.0)
    device.stop()
    ranges, intensities, data = frame.ranges, frame.intensities, frame.data
    n = len(frame)
    assert ranges.dtype == np.uint16 and intensities.dtype == np.uint16
    # Views of the frame's buffer: ranges first, then intensities.
    assert ranges.ctypes.data == data.ctypes.data
    assert intensities.ctypes.data == data.ctypes.data + 2 * n
    assert np.shares_memory(ranges, data)
    assert not ranges.flags.writeable
    with pytest.raises(ValueError):
        ranges[0] = 1
    expected = ranges.copy()
    del frame, data, intensities
    gc.collect()
    # The array alone keeps the frame (and its buffer) alive.
    np.testing.assert_array_equal(ranges, expected)


def test_points_follow_the_ranges(device):
    device.start(frequency=30)
    frame = device.wait_for_frame(timeout=3.0)
    device.stop()
    points = frame.points
    valid = frame.ranges > 0
    assert points.dtype == np.float32 and points.shape == (int(valid.sum()), 4)
    theta = np.radians(frame.angles[valid])
    metres = frame.ranges[valid] / 1000.0
    np.testing.assert_allclose(points[:, 0], np.cos(theta) * metres, atol=1e-5)
    np.testing.assert_allclose(points[:, 1], np.sin(theta) * metres, atol=1e-5)
    assert not points[:, 2].any()
    np.testing.assert_array_equal(points[:, 3], frame.intensities[valid])


def test_smoothing_filter_returns_a_new_array(device):
    device.start(frequency=30)
    frame = device.wait_for_frame(timeout=3.0)
    device.stop()
    ranges = np.array([1000, 1000, 1300, 1000, 1000, 1000, 1000], dtype=np.uint16)
    smoothed = frame.filter_scan_smoothly(ranges, 3)
    assert smoothed[2] < 1300
    assert ranges[2] == 1300  # the input stays as it was
    assert frame.filter_scan_smoothly(ranges, 0).tolist() == ranges.tolist()
    before = frame.ranges.copy()
    assert len(frame.filter_scan_smoothly(window=5)) == len(frame)
    np.testing.assert_array_equal(frame.ranges, before)


def test_wait_for_frame_times_out_with_none(device):
    assert device.wait_for_frame(timeout=0.05) is None


# Timeouts longer than a duration can count wait as long as it can, instead
# of overflowing into a wait that ends at once.
@pytest.mark.parametrize("timeout", [3.0, 1e12, 9.3e15, 1e300, 1.7976931348623157e308])
def test_a_long_timeout_waits_for_the_frame(device, timeout):
    device.start(frequency=20)
    assert device.wait_for_frame(timeout=timeout) is not None
    assert len(list(device.frames(timeout=timeout, count=2))) == 2


@pytest.mark.parametrize("timeout", [-1.0, -1e300, float("nan"), float("inf")])
def test_a_timeout_that_is_no_duration_is_refused(device, timeout):
    with pytest.raises(ValueError):
        device.wait_for_frame(timeout=timeout)
    with pytest.raises(ValueError):
        device.frames(timeout=timeout)


def test_iteration_yields_frames_in_order(device):
    device.start(frequency=30)
    ids = [frame.frame_id for frame in device.frames(timeout=3.0, count=5)]
    device.stop()
    assert len(ids) == 5
    assert all((b - a) % 65536 >= 1 for a, b in zip(ids, ids[1:]))


def test_wait_for_frame_releases_the_gil(device):
    # A thread waits for a frame before the stream is on; only if the wait
    # leaves the GIL free can this thread start the stream meanwhile.
    result = []
    waiter = threading.Thread(target=lambda: result.append(device.wait_for_frame(timeout=5.0)))
    waiter.start()
    try:
        device.start(frequency=30)
    finally:
        waiter.join()
    device.stop()
    assert isinstance(result[0], tavi_lidar.ScanFrame)


@pytest.mark.parametrize("frequency", [10, 0, -5, 40, float("nan"), 15.5])
def test_an_unsupported_frequency_is_refused_before_anything_is_sent(device, simulator, frequency):
    speed = simulator.rpm
    with pytest.raises(ValueError, match=r"15, 20, 25 or 30 Hz"):
        device.start(frequency=frequency)
    streams = tavi_lidar.StreamConfig()
    streams.enable_stream(tavi_lidar.LidarStreamType.SCAN, frequency)
    with pytest.raises(ValueError, match=r"unsupported scan frequency"):
        device.start(streams=streams)
    assert simulator.rpm == speed
    assert not simulator.streaming


def test_every_supported_frequency_sets_the_scan_speed(device, simulator):
    for frequency in (15, 20, 25, 30):
        device.start(frequency=frequency)
        assert simulator.rpm == 60 * frequency
        device.stop()


def test_a_scan_frame_presents_itself_as_one(device):
    device.start(frequency=30)
    frame = device.wait_for_frame(timeout=3.0)
    device.stop()
    assert repr(frame) == "<tavi_lidar.ScanFrame id=%d size=%d>" % (frame.frame_id, frame.size)
    assert "epoch" in type(frame).timestamp.__doc__


# The option timeout saturates like every other timeout instead of wrapping
# into a negative or tiny wait; what is no duration is refused.
@pytest.mark.parametrize(
    "seconds, expected",
    [(2.5, 2.5), (0.0, 0.0), (1e300, 9223372036854775.807), (1.7976931348623157e308, 9223372036854775.807)],
)
def test_the_option_timeout_saturates(seconds, expected):
    config = tavi_lidar.DeviceConfig("timed", tavi_lidar.LidarType.SINGLE_LINE, tavi_lidar.LidarProtocolType.UDP)
    config.option_timeout = seconds
    assert config.option_timeout == pytest.approx(expected)
    assert config.option_timeout >= 0


@pytest.mark.parametrize("seconds", [-1.0, float("nan"), float("inf")])
def test_an_option_timeout_that_is_no_duration_is_refused(seconds):
    config = tavi_lidar.DeviceConfig("timed", tavi_lidar.LidarType.SINGLE_LINE, tavi_lidar.LidarProtocolType.UDP)
    with pytest.raises(ValueError):
        config.option_timeout = seconds


# stop() and start() inside the device's own frame callback or observer could
# only be answered on the thread the callback holds: they raise at once,
# saying why, and nothing is switched.
@pytest.mark.parametrize("where", ["callback", "observer"])
@pytest.mark.parametrize("operation", ["stop", "start"])
def test_stop_and_start_inside_the_own_callback_raise(device, simulator, where, operation):
    import threading

    outcome = {}
    done = threading.Event()

    def on_frame(frame):
        if done.is_set():
            return
        try:
            getattr(device, operation)()
            outcome["error"] = None
        except RuntimeError as error:
            outcome["error"] = str(error)
        done.set()

    if where == "callback":
        device.start(on_frame, frequency=20)
    else:
        device.register_frame_observer(1, on_frame)
        device.start(frequency=20)
    assert done.wait(timeout=30), "no frame came"
    error = outcome["error"]
    assert error is not None, operation + "() inside the callback returned"
    assert operation + "() inside its own frame callback is refused" in error
    assert "the thread that runs the callback" in error
    assert simulator.streaming
    device.unregister_frame_observer(1)
    device.stop()
    assert not simulator.streaming
