"""DeviceFactory.create probes the lidar first; the builder refuses a bad address at once."""

import socket
import time

import pytest

import tavi_lidar
from conftest import QUIET_LOGGING, device_config

HANDSHAKE = 0x109  # SET_INITIATE_DEVICE_CONNECTION

# Bounds that only tell "about 3 s" from the 18 s a device takes to give up
# on a silent lidar; CI machines are slow.
SILENT_BOUND_S = 12.0
REFUSED_BOUND_S = 2.5


def closed_port(kind):
    """A loopback port nothing listens on (bound, then closed again)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config_at(port, protocol="udp", ip="127.0.0.1"):
    return (
        tavi_lidar.DeviceConfigBuilder()
        .set_device_name("probed")
        .set_ip(ip)
        .set_port(port)
        .set_protocol_type(protocol)
        .set_logger_config_json_string(QUIET_LOGGING)
        .build()
    )


@pytest.mark.parametrize("protocol,kind", [("udp", socket.SOCK_DGRAM), ("tcp", socket.SOCK_STREAM)])
def test_a_refused_port_raises_at_once_naming_the_address(protocol, kind):
    port = closed_port(kind)
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="127.0.0.1:%d/%s does not answer" % (port, protocol)):
        tavi_lidar.DeviceFactory.create(config_at(port, protocol))
    assert time.monotonic() - began < REFUSED_BOUND_S


def test_a_silent_lidar_raises_after_one_exchange_time_out(simulator):
    simulator.stop_answering_after(0)
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="127.0.0.1:%d/udp does not answer" % simulator.port):
        tavi_lidar.DeviceFactory.create(device_config(simulator))
    assert time.monotonic() - began < SILENT_BOUND_S


def test_a_file_configuration_is_probed_as_well(tmp_path):
    port = closed_port(socket.SOCK_DGRAM)
    path = tmp_path / "lidar.toml"
    path.write_text(
        '[device.side]\nname = "side"\ntype = "single_line"\n'
        '[device.side.network]\nip = "127.0.0.1"\nport = %d\n'
        '[logging]\nlog_to_file = false\nconsole_log_level = "error"\n' % port
    )
    with pytest.raises(RuntimeError, match="127.0.0.1:%d/udp does not answer" % port):
        tavi_lidar.DeviceFactory.create(str(path))


def test_the_probe_is_one_handshake_and_can_be_left_out(simulator):
    # With the probe the lidar sees two handshakes (the probe's and the
    # device's own), without it one: probe=False builds as the library does.
    for probe, handshakes in ((True, 2), (False, 1)):
        simulator.clear_observations()
        device = tavi_lidar.DeviceFactory.create(device_config(simulator), probe=probe)
        assert device.info.serial_number == simulator.serial_number
        assert simulator.wait_for_request(HANDSHAKE, timeout=2.0, count=handshakes)
        assert not simulator.wait_for_request(HANDSHAKE, timeout=0.2, count=handshakes + 1)
        del device


@pytest.mark.parametrize("text", ["nope", "", "1.2.3", "256.1.1.1", "localhost", "127.0.0.1 "])
def test_set_ip_refuses_what_is_not_an_ipv4_address(text):
    builder = tavi_lidar.DeviceConfigBuilder()
    with pytest.raises(ValueError, match="is not an IPv4 address"):
        builder.set_ip(text)
    assert builder.set_ip("127.0.0.7") is builder


def test_an_address_from_json_that_is_not_ipv4_is_a_value_error():
    config = (
        tavi_lidar.DeviceConfigBuilder()
        .set_device_name("json")
        .set_network_config_json_string('{"ip": "nope", "port": 2401, "protocol": "udp"}')
        .set_logger_config_json_string(QUIET_LOGGING)
        .build()
    )
    with pytest.raises(ValueError, match="'nope' is not an IPv4 address"):
        tavi_lidar.DeviceFactory.create(config)
