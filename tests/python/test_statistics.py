"""Device statistics and connection events from Python."""

import threading

import pytest

import tavi_lidar
from conftest import QUIET_LOGGING

pytestmark = pytest.mark.skipif(
    not hasattr(tavi_lidar.Device, "get_statistics"),
    reason="the library was built without device statistics",
)


def test_statistics_count_what_streamed(device):
    device.start(frequency=30)
    frames = list(device.frames(timeout=3.0, count=3))
    device.stop()
    stats = device.get_statistics()
    assert stats.revolutions_published >= len(frames) == 3
    assert stats.scan_packets_accepted >= 3 * 18
    assert stats.commands_answered >= 1
    assert stats.channels and stats.channels[0].bytes_received > 0
    assert stats.recoveries == stats.stream_restarts == 0  # recovery is off
    device.reset_statistics()
    assert device.get_statistics().revolutions_published == 0


def test_connection_callback_reports_a_silent_lidar(simulator):
    builder = (
        tavi_lidar.DeviceConfigBuilder()
        .set_device_name("heartbeat")
        .set_ip("127.0.0.1")
        .set_port(simulator.port)
        .set_enable_heartbeat(True)
        .set_logger_config_json_string(QUIET_LOGGING)
    )
    config = builder.build()
    params = config.params
    params.heartbeat_interval_ms = 100
    params.max_heartbeat_fail_allowed = 1
    config.params = params
    device = tavi_lidar.DeviceFactory.create(config)
    events = []
    lost = threading.Event()

    def on_change(event):
        events.append(event)
        if event.state == tavi_lidar.ConnectionState.UNREACHABLE:
            lost.set()

    device.set_connection_callback(on_change)
    simulator.stop_answering_after(0)
    assert lost.wait(20.0)
    assert not device.is_network_reachable()
    simulator.resume_answering()
    device.set_connection_callback(None)
    del device  # with the heartbeat thread running
    assert events[0].state == tavi_lidar.ConnectionState.UNREACHABLE
