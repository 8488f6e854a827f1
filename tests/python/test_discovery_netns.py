"""Discovery callbacks from Python, inside a network namespace made for the test.

The child interpreter runs in a fresh network namespace (unshare --net) whose
only interface is lo, with multicast routed through it; the simulator answers
mDNS there. Nothing reaches the machine's real networks. Skips where a
namespace cannot be made (not root, no unshare).
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import json, queue
    import tavi_lidar, tavi_lidar_sim
    sim = tavi_lidar_sim.Simulator(mdns=True)
    sim.start()
    events = queue.Queue()
    manager = tavi_lidar.DeviceManager()
    def connected(ip, port):
        events.put(("up", ip, port))
    def disconnected(ip, port):
        events.put(("down", ip, port))
        raise RuntimeError("a raising discovery callback")  # logged, not fatal
    manager.set_on_device_changed_callback(connected, disconnected)
    seen = [events.get(timeout=20)]
    sim.stop()
    seen.append(events.get(timeout=20))
    del manager
    with open("events.json", "w") as out:  # the console carries the library's lines too
        json.dump(seen, out)
    """
)

SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1"


def run_in_namespace(script, tmp_path):
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("unshare or ip not installed: no network namespace for the mDNS test")
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("cannot create a network namespace here: " + probe.stderr.strip())
    command = SETUP + ' && exec "$0" -c "$1"'
    return subprocess.run(
        ["unshare", "--net", "sh", "-c", command, sys.executable, script],
        cwd=tmp_path,  # the manager's logger writes ./logs
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=90,
    )


def test_devices_appear_and_disappear(tmp_path):
    result = run_in_namespace(SCRIPT, tmp_path)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
    up, down = json.loads((tmp_path / "events.json").read_text())
    assert up[:2] == ["up", "127.0.0.1"]
    assert down == ["down", "127.0.0.1", up[2]]
    assert "Python device-disconnected callback raised" in result.stdout + result.stderr


# The last reference to the manager goes inside a discovery callback, on the
# thread the manager's teardown joins: the teardown finishes on a library
# thread and the interpreter goes on.
RELEASE_SCRIPT = textwrap.dedent(
    """
    import threading
    import tavi_lidar, tavi_lidar_sim
    sim = tavi_lidar_sim.Simulator(mdns=True)
    sim.start()
    # Info lines on the console, to see the teardown's own line.
    tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json('{"log_to_file": false}'))
    holder = [tavi_lidar.DeviceManager()]
    arrived, released, stopped = threading.Event(), threading.Event(), threading.Event()
    def connected(ip, port):
        arrived.set()
    def disconnected(ip, port):
        holder.clear()
        released.set()
    def log(message):
        if message.message == "stop all devices done":
            stopped.set()
    holder[0].set_log_callback(log)
    holder[0].set_on_device_changed_callback(connected, disconnected)
    assert arrived.wait(20)
    sim.stop()
    assert released.wait(20)
    # The teardown on the library thread is under way while the interpreter runs.
    assert stopped.wait(20)
    print("RELEASED")
    """
)


def test_releasing_the_manager_inside_a_departure_callback(tmp_path):
    result = run_in_namespace(RELEASE_SCRIPT, tmp_path)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
    assert "RELEASED" in result.stdout
    assert "Device manager released inside its own callback" in result.stdout
