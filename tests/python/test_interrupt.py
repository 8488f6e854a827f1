"""Signals during long waits: Ctrl-C ends an idle wait at once, other handlers run in it."""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tavi_lidar

# Generous: a wait that only notices the signal when its 30 s run out fails,
# a slow CI machine does not.
INTERRUPT_BOUND = 5.0

CHILD = textwrap.dedent(
    """
    import signal
    import tavi_lidar, tavi_lidar_sim
    # Ctrl-C raises KeyboardInterrupt even where the child inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sim = tavi_lidar_sim.Simulator()
    sim.start()
    config = (tavi_lidar.DeviceConfigBuilder().set_device_name("interrupt")
              .set_ip("127.0.0.1").set_port(sim.port)
              .set_logger_config_json_string('{"log_to_file": false, "log_to_console": false}')
              .build())
    device = tavi_lidar.DeviceFactory.create(config)
    print("waiting", flush=True)
    try:
        WAIT
        print("no interrupt", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    # The interrupted wait left the device as it was.
    device.start(frequency=30)
    print("frame" if device.wait_for_frame(timeout=5.0) is not None else "no frame", flush=True)
    device.stop()
    del device
    sim.stop()
    """
)


MARKERS = {"waiting", "interrupted", "no interrupt", "frame", "no frame"}


class ChildLines:
    """The child's marker lines as they come (the library's own log lines are skipped)."""

    def __init__(self, stream):
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in stream:
            if line.strip() in MARKERS:
                self._lines.put(line.strip())

    def next(self, timeout):
        """The next marker, or None when none comes within `timeout` seconds."""
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            return None


def blocked_in_the_kernel(pid, timeout=20.0):
    """True once the process's main thread sleeps: after "waiting" it has
    nothing else to block on than the library's wait."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/stat" % pid) as stat:
            # The state follows the parenthesised command name.
            if stat.read().rsplit(")", 1)[1].split()[0] == "S":
                return True
        time.sleep(0.005)
    return False


@pytest.mark.parametrize(
    "wait",
    [
        "device.wait_for_frame(timeout=30)",
        "for frame in device.frames(timeout=30): pass",
    ],
    ids=["wait_for_frame", "frames"],
)
def test_ctrl_c_ends_an_idle_wait_promptly(wait):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.replace("WAIT", wait)],
        env=os.environ.copy(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    lines = ChildLines(child.stdout)
    try:
        assert lines.next(20.0) == "waiting"
        assert blocked_in_the_kernel(child.pid), "the child never entered its wait"
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = lines.next(INTERRUPT_BOUND)
        latency = time.monotonic() - sent
        assert line == "interrupted", "no KeyboardInterrupt within %.0f s (got %r)" % (INTERRUPT_BOUND, line)
        assert lines.next(10.0) == "frame"
        assert child.wait(20.0) == 0, child.stderr.read()
        print("%s: KeyboardInterrupt %.0f ms after SIGINT" % (wait, latency * 1e3))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()


@pytest.fixture
def usr1_handler():
    calls = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(time.monotonic()))
    yield calls
    signal.signal(signal.SIGUSR1, previous)


def test_a_handler_that_returns_runs_during_the_wait_and_the_wait_goes_on(device, usr1_handler):
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    started = time.monotonic()
    timer.start()
    assert device.wait_for_frame(timeout=2.0) is None
    ended = time.monotonic()
    timer.join()
    # The handler ran while the wait went on, and the wait took its full time.
    assert len(usr1_handler) == 1 and usr1_handler[0] < ended - 0.5
    assert ended - started >= 2.0


def test_a_frame_arriving_after_many_slices_is_returned(device):
    # Streaming starts while the main thread waits: the frame comes late in a
    # long wait and is the wait's result, and the iterator takes the following ones.
    starter = threading.Timer(0.4, lambda: device.start(frequency=30))
    started = time.monotonic()
    starter.start()
    frame = device.wait_for_frame(timeout=10.0)
    starter.join()
    assert isinstance(frame, tavi_lidar.ScanFrame)
    assert time.monotonic() - started >= 0.4
    ids = [f.frame_id for f in device.frames(timeout=3.0, count=3)]
    device.stop()
    assert len(ids) == 3 and frame.frame_id not in ids


@pytest.mark.parametrize("timeout", [0.0, 0.33])
def test_an_idle_wait_returns_none_after_its_full_timeout(device, timeout):
    started = time.monotonic()
    assert device.wait_for_frame(timeout=timeout) is None
    assert time.monotonic() - started >= timeout
    started = time.monotonic()
    assert list(device.frames(timeout=timeout)) == []
    assert time.monotonic() - started >= timeout
