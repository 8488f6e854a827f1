"""The helper functions for common options, where the library has them."""

import pytest

import tavi_lidar

pytestmark = pytest.mark.skipif(
    not hasattr(tavi_lidar, "get_scan_speed"),
    reason="the library was built without the option helper functions",
)


def test_helpers_round_trip_through_the_device(device, simulator):
    assert tavi_lidar.set_scan_speed(device, 1200) == tavi_lidar.Status.OK
    assert simulator.rpm == 1200
    assert tavi_lidar.get_scan_speed(device) == 1200
    assert tavi_lidar.get_serial_number(device) == simulator.serial_number
    assert tavi_lidar.set_ip_address(device, "127.0.0.7") == tavi_lidar.Status.OK
    assert tavi_lidar.get_ip_address(device) == "127.0.0.7"
    with pytest.raises(ValueError, match="Invalid IP address"):
        tavi_lidar.set_ip_address(device, "127.0.0")
