"""Configurations and the exceptions their mistakes give."""

import pytest

import tavi_lidar
from tavi_lidar import DeviceConfigBuilder


def test_builder_defaults_and_round_trip():
    config = (
        DeviceConfigBuilder()
        .set_device_name("front")
        .set_type("multi_line")
        .set_protocol_type("tcp")
        .set_ip("127.0.0.9")
        .set_port(2402)
        .set_enable_heartbeat(True)
        .build()
    )
    assert config.name == "front"
    assert config.lidar_type == tavi_lidar.LidarType.MULTI_LINE
    assert config.protocol_type == tavi_lidar.LidarProtocolType.TCP
    assert (config.network.ip, config.network.port) == ("127.0.0.9", 2402)
    assert config.params.enable_heartbeat
    params = config.params
    assert params.stream_silence_ms == 0  # automatic
    params.recover_connection = True
    params.stream_silence_ms = 1500
    config.params = params
    assert (config.params.recover_connection, config.params.stream_silence_ms) == (True, 1500)


def test_json_settings():
    network = tavi_lidar.NetworkConfig.from_json(
        '{"ip": "127.0.0.3", "protocol": "tcp", "ports": {"command": 7000, "point_cloud": 7001}}'
    )
    logger = tavi_lidar.LoggerConfig.from_json('{"max_file_size": 4096, "log_to_file": false}')
    assert logger.max_file_size == 4096 and not logger.log_to_file
    assert network.ip == "127.0.0.3"


def test_toml_file(tmp_path):
    path = tmp_path / "lidar.toml"
    path.write_text(
        '[device.side]\nname = "side"\ntype = "single_line"\n'
        '[device.side.network]\nip = "127.0.0.4"\nport = 2403\n'
        '[logging]\nlog_to_file = false\n'
    )
    config = tavi_lidar.DeviceConfig.from_file(str(path))
    assert config.name == "side"
    assert config.network.port == 2403
    assert not config.logger.log_to_file


def _no_network():
    return tavi_lidar.DeviceFactory.create(
        tavi_lidar.DeviceConfig("x", tavi_lidar.LidarType.SINGLE_LINE, tavi_lidar.LidarProtocolType.UDP)
    )


BAD_CONFIGURATIONS = [
    # (what, call, exception, text in its message)
    ("unknown model", lambda: DeviceConfigBuilder().set_type("bogus").set_ip("127.0.0.1").build(),
     ValueError, ""),
    ("broken network JSON", lambda: DeviceConfigBuilder().set_network_config_json_string("{ip"),
     RuntimeError, ""),
    ("port out of range", lambda: tavi_lidar.NetworkConfig.from_json('{"port": 70000}'), RuntimeError, ""),
    ("missing file", lambda: tavi_lidar.DeviceConfig.from_file("/nonexistent/lidar.toml"), RuntimeError,
     "lidar.toml"),
    ("no network settings", _no_network, ValueError, "network"),
    ("bad address text", lambda: tavi_lidar.ip_addr_to_int("256.1.1.1"), ValueError, "Invalid IP address"),
    ("channel without a port",
     lambda: tavi_lidar.NetworkConfig().get_port(tavi_lidar.LidarChannelType.IMU), RuntimeError, ""),
]


@pytest.mark.parametrize("what,call,exception,text", BAD_CONFIGURATIONS, ids=[c[0] for c in BAD_CONFIGURATIONS])
def test_bad_configuration_raises(what, call, exception, text):
    with pytest.raises(exception, match=text):
        call()


@pytest.mark.parametrize("text,error", [
    ("[" + ".".join(["t"] * 50000) + "]\n", "key has more than 128 dotted parts (at line 1, column 2 of "),
    (".".join(["k"] * 50000) + " = 1\n", "key has more than 128 dotted parts (at line 1, column 1 of "),
    ("a = " + "[" * 50000 + "]" * 50000 + "\n", "nesting deeper than 128 levels (at line 1, column 133 of "),
], ids=["header", "key", "arrays"])
def test_deep_keys_and_nesting_raise(tmp_path, text, error):
    # Keys of 50,000 dotted parts once overflowed the TOML library's stack.
    path = tmp_path / "deep.toml"
    path.write_text(text)
    for load in (tavi_lidar.DeviceConfig.from_file, tavi_lidar.DeviceFactory.create):
        with pytest.raises(RuntimeError) as raised:
            load(str(path))
        assert str(raised.value) == "Error parsing config file: " + error + "'" + str(path) + "')"
    assert tavi_lidar.DeviceManager(str(path)).get_devices() == []


def test_address_conversion():
    assert tavi_lidar.ip_addr_to_int("192.168.1.100") == 0x6401A8C0
    assert tavi_lidar.int_to_ip_addr(0x6401A8C0) == "192.168.1.100"
