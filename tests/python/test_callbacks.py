"""Python callbacks on library threads: errors, observers, teardown."""

import gc
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import tavi_lidar


@pytest.fixture
def log_lines():
    lines = []
    logger = tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json('{"log_to_file": false, "log_to_console": false}'))
    logger.set_log_callback(lambda m: lines.append((m.level, m.message)))
    yield lines
    logger.set_log_callback(None)
    del logger


def test_a_raising_callback_is_logged_and_the_stream_goes_on(device, log_lines):
    calls = []
    done = threading.Event()

    def callback(frame):
        calls.append(frame.frame_id)
        if len(calls) >= 3:
            done.set()
        raise ValueError("bad frame %d" % frame.frame_id)

    device.start(callback, frequency=30)
    assert done.wait(5.0), "the callback stopped being called"
    device.stop()
    errors = [m for level, m in log_lines if level == 4 and "Python frame callback raised" in m]
    assert errors and "ValueError: bad frame %d" % calls[0] in errors[0]


def test_a_raising_log_callback_goes_to_the_unraisable_hook(device, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    logger = tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json('{"log_to_file": false, "log_to_console": false}'))

    def broken(message):
        raise KeyError("log")

    logger.set_log_callback(broken)
    device.get_int_option("SCAN_SPEED")  # logs a line
    logger.set_log_callback(None)
    del logger
    assert seen and isinstance(seen[0], KeyError)


def test_a_logger_stays_installed_without_a_reference(device):
    # Releasing a Logger used to end all of the library's logging, also that
    # of a newer Logger: one made without keeping it silenced the process.
    quiet = '{"log_to_file": false, "log_to_console": false}'
    unkept = []
    tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json(quiet)).set_log_callback(
        lambda m: unkept.append(m.message))
    gc.collect()
    device.get_int_option("SCAN_SPEED")  # logs a line
    assert unkept, "the unreferenced logger was removed"

    older = tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json(quiet))
    newer = tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json(quiet))
    lines = []
    newer.set_log_callback(lambda m: lines.append(m.message))
    del older
    gc.collect()
    device.get_int_option("SCAN_SPEED")
    newer.set_log_callback(None)
    assert lines, "releasing an older logger removed the newer one"


def test_start_callback_then_observers_in_id_order(device):
    order = []
    done = threading.Event()
    device.register_frame_observer(7, lambda f: order.append(("obs7", f.frame_id)))
    device.register_frame_observer(2, lambda f: order.append(("obs2", f.frame_id)))

    def start_callback(frame):
        if len(order) >= 6:
            done.set()
        order.append(("start", frame.frame_id))

    device.start(start_callback, frequency=30)
    assert done.wait(5.0)
    device.stop()
    first = order[0][1]
    assert order[:3] == [("start", first), ("obs2", first), ("obs7", first)]
    device.unregister_frame_observer(2)
    order.clear()
    device.start(frequency=30)
    assert device.wait_for_frame(3.0) is not None
    device.stop()
    assert all(name != "obs2" for name, _ in order)


def run_script(body, simulator_needed=True, cwd=None):
    """Runs a Python script in a fresh interpreter; a deadlock shows as a timeout."""
    script = textwrap.dedent(
        """
        import sys, threading, time
        import tavi_lidar, tavi_lidar_sim
        sim = tavi_lidar_sim.Simulator()
        sim.start()
        config = (tavi_lidar.DeviceConfigBuilder().set_device_name("teardown")
                  .set_ip("127.0.0.1").set_port(sim.port)
                  .set_logger_config_json_string('{"log_to_file": false}').build())
        """
    ) + textwrap.dedent(body)
    return subprocess.run(
        [sys.executable, "-c", script],
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=60,
        cwd=cwd,
    )


TEARDOWN_CASES = {
    # The last reference goes while a Python callback runs (and wants the GIL).
    "del while streaming": """
        device = tavi_lidar.DeviceFactory.create(config)
        busy = threading.Event()
        def callback(frame):
            busy.set()
            time.sleep(0.005)
        device.start(callback, frequency=30)
        busy.wait(5)
        del device
        print("released")
        """,
    # The same, with an observer and a recorder keeping references.
    "recorder and observer": """
        import tempfile, os
        device = tavi_lidar.DeviceFactory.create(config)
        busy = threading.Event()
        device.register_frame_observer(1, lambda f: (busy.set(), time.sleep(0.005)))
        device.start(frequency=30)
        path = os.path.join(tempfile.mkdtemp(), "r.mcap")
        recorder = tavi_lidar.Recorder(device, path)
        recorder.start()
        busy.wait(5)
        del device
        del recorder
        print("released")
        """,
    # Still streaming at interpreter exit.
    "streaming at exit": """
        device = tavi_lidar.DeviceFactory.create(config)
        busy = threading.Event()
        device.start(lambda f: busy.set(), frequency=30)
        busy.wait(5)
        print("released")
        """,
}


@pytest.mark.parametrize("case", TEARDOWN_CASES)
def test_releasing_a_streaming_device_does_not_deadlock(case):
    result = run_script(TEARDOWN_CASES[case])
    assert result.returncode == 0, result.stderr[-2000:]
    assert "released" in result.stdout


# The last reference goes inside the device's own callback; the rest of the
# script reports whether the Device object is gone and whether its teardown
# switched the stream off.
RELEASE_INSIDE_CALLBACK_CASES = {
    "holder list": """
        import weakref
        holder = [tavi_lidar.DeviceFactory.create(config)]
        gone = weakref.ref(holder[0])
        released = threading.Event()
        def callback(frame):
            holder.clear()
            released.set()
        holder[0].start(callback, frequency=30)
        """,
    "closure": """
        import weakref
        def make():
            device = tavi_lidar.DeviceFactory.create(config)
            released = threading.Event()
            def observer(frame):
                nonlocal device
                device = None
                released.set()
            device.register_frame_observer(3, observer)
            device.start(frequency=30)
            return weakref.ref(device), released
        gone, released = make()
        """,
}

REPORT_TEARDOWN = """
    assert released.wait(10), "the callback never ran"
    report = ["device gone" if gone() is None else "device alive"]
    deadline = time.monotonic() + 15
    while sim.streaming and time.monotonic() < deadline:
        time.sleep(0.01)
    report.append("stream off" if not sim.streaming else "stream still on")
    # The library logs to standard output too: one line, written at once.
    sys.stdout.write("\\nREPORT " + ", ".join(report) + "\\n")
    sys.stdout.flush()
    """


@pytest.mark.parametrize("case", RELEASE_INSIDE_CALLBACK_CASES)
def test_releasing_the_last_reference_inside_a_callback(case):
    body = textwrap.dedent(RELEASE_INSIDE_CALLBACK_CASES[case]) + textwrap.dedent(REPORT_TEARDOWN)
    result = run_script(body)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "\nREPORT device gone, stream off\n" in result.stdout, result.stdout[-2000:]


# The last reference to a manager goes inside the frame callback of a device it
# holds the only reference to: the teardown stops the device off the transport
# thread (no stream-off that waits in vain for its answer) and releases it.
RELEASE_MANAGER_INSIDE_CALLBACK = """
    # Info lines on the console, to see the teardown's own line.
    tavi_lidar.Logger(tavi_lidar.LoggerConfig.from_json('{"log_to_file": false}'))
    manager = tavi_lidar.DeviceManager()
    device = tavi_lidar.DeviceFactory.create(config)
    manager.add_device(device)
    holder = [manager]
    del manager
    released = threading.Event()
    def callback(frame):
        holder.clear()
        released.set()
    device.start(callback, frequency=30)
    del device
    assert released.wait(10), "the callback never ran"
    deadline = time.monotonic() + 15
    while sim.streaming and time.monotonic() < deadline:
        time.sleep(0.01)
    sys.stdout.write("\\nREPORT " + ("stream off" if not sim.streaming else "stream still on") + "\\n")
    sys.stdout.flush()
    """


def test_releasing_the_last_manager_reference_inside_a_device_callback(tmp_path):
    result = run_script(RELEASE_MANAGER_INSIDE_CALLBACK, cwd=tmp_path)  # the logger writes ./logs
    assert result.returncode == 0, result.stderr[-2000:]
    assert "\nREPORT stream off\n" in result.stdout, result.stdout[-2000:]
    assert "Failed to stop device" not in result.stdout, result.stdout[-2000:]
    assert "Device manager released inside its own callback" in result.stdout
