"""Fixtures of the binding tests: a simulated lidar on 127.0.0.1 and a device on it.

The modules come from the build tree (PYTHONPATH set by CTest). Every device of
these tests talks to the in-process simulator on loopback only.
"""

import pytest

import tavi_lidar
import tavi_lidar_sim

# The library's own console lines are not interesting here.
QUIET_LOGGING = '{"log_to_file": false, "console_log_level": "error"}'


def device_config(simulator, name="py-lidar"):
    return (
        tavi_lidar.DeviceConfigBuilder()
        .set_device_name(name)
        .set_ip("127.0.0.1")
        .set_port(simulator.port)
        .set_logger_config_json_string(QUIET_LOGGING)
        .build()
    )


@pytest.fixture
def simulator():
    sim = tavi_lidar_sim.Simulator()
    sim.start()
    yield sim
    sim.stop()


@pytest.fixture
def device(simulator):
    dev = tavi_lidar.DeviceFactory.create(device_config(simulator))
    yield dev
    dev.stop()
