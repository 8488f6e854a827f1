"""DeviceManager from Python: devices by name, together, with a log callback."""

import threading

import tavi_lidar
import tavi_lidar_sim
from conftest import device_config


def test_manager_keeps_starts_and_stops_devices(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the first manager's logger writes ./logs
    sims = [tavi_lidar_sim.Simulator(), tavi_lidar_sim.Simulator()]
    for sim in sims:
        sim.start()
    try:
        # Info records for the callback; the module's default forwards warnings only.
        tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json(
            '{"log_to_file": false, "log_to_console": false, "console_stream": "stderr"}'))
        manager = tavi_lidar.DeviceManager()
        lines = []
        manager.set_log_callback(lambda m: lines.append(m.message))
        for name, sim in zip(["right", "left"], sims):
            manager.add_device(tavi_lidar.DeviceFactory.create(device_config(sim, name)))
        assert [d.name for d in manager.get_devices()] == ["left", "right"]
        assert manager.get_device("nobody") is None

        got = threading.Event()
        left = manager.get_device("left")
        left.register_frame_observer(1, lambda f: got.set())
        manager.start()
        assert got.wait(5.0)
        assert all(sim.streaming for sim in sims)
        manager.stop()
        assert not any(sim.streaming for sim in sims)
        assert any("Device left started" in line for line in lines)

        manager.remove_device("left")
        assert [d.name for d in manager.get_devices()] == ["right"]
        manager.set_log_callback(None)
        del manager, left
    finally:
        for sim in sims:
            sim.stop()
