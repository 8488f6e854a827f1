"""Frames' host times, the time source setting and the clock's statistics from Python."""

import pytest

import tavi_lidar
from conftest import QUIET_LOGGING

pytestmark = pytest.mark.skipif(
    not hasattr(tavi_lidar.Device, "get_statistics"),
    reason="the library was built without device statistics",
)


def make_device(simulator, source=None):
    builder = (
        tavi_lidar.DeviceConfigBuilder()
        .set_device_name("stamped")
        .set_ip("127.0.0.1")
        .set_port(simulator.port)
        .set_logger_config_json_string(QUIET_LOGGING)
    )
    if source is not None:
        builder.set_time_source(source)
    return tavi_lidar.DeviceFactory.create(builder.build())


@pytest.mark.parametrize(
    "source",
    [None, tavi_lidar.LidarTimeSource.RECEIVE_TIME, tavi_lidar.LidarTimeSource.HOST],
)
def test_frames_carry_host_times_of_the_chosen_source(simulator, source):
    device = make_device(simulator, source)
    device.start(frequency=30)
    frames = list(device.frames(timeout=3.0, count=40))
    stats = device.get_statistics()
    device.stop()
    expected = tavi_lidar.LidarTimeSource.LIDAR_CLOCK if source is None else source
    assert stats.clock.time_source == expected
    previous = 0
    for frame in frames:
        assert frame.acquisition_time > previous
        previous = frame.acquisition_time
        assert 0 < frame.first_packet_receive_time <= frame.last_packet_receive_time
        if expected == tavi_lidar.LidarTimeSource.HOST:
            assert frame.acquisition_time >= frame.last_packet_receive_time
        else:
            assert frame.acquisition_time <= frame.first_packet_receive_time
        # Host time, not the lidar's counter.
        assert frame.acquisition_time > 1_600_000_000 * 10**9
    assert frames[-1].scan_period == pytest.approx(1e9 / 30, rel=0.05)
    if expected == tavi_lidar.LidarTimeSource.LIDAR_CLOCK:
        assert frames[-1].acquisition_time_source == tavi_lidar.LidarTimeSource.LIDAR_CLOCK
        assert stats.clock.state == tavi_lidar.LidarClockState.LOCKED
        assert stats.clock.rate_hz == pytest.approx(1e6, rel=1e-3)  # microsecond ticks


def test_time_source_in_the_params():
    config = tavi_lidar.DeviceConfig(
        "a", tavi_lidar.LidarType.SINGLE_LINE, tavi_lidar.LidarProtocolType.UDP
    )
    params = config.params
    assert params.time_source == tavi_lidar.LidarTimeSource.LIDAR_CLOCK
    params.time_source = tavi_lidar.LidarTimeSource.HOST
    config.params = params
    assert config.params.time_source == tavi_lidar.LidarTimeSource.HOST
