#!/usr/bin/env python3
"""Per-frame cost of receiving revolutions in Python at 30 Hz.

Runs the simulator (in-process, 127.0.0.1) and one device at 30 Hz, and for each
way of receiving frames reports the CPU time per revolution of the threads
that receive it, and how many revolutions arrived:

  C++ only      frames go to the device's queue; no Python code runs per frame
  callback      a Python start callback reads frame.ranges (a NumPy view)
  wait_for_frame  the main thread loops on wait_for_frame and reads frame.ranges
  + points      as callback, and also computes frame.points (N x 4 float32)

The CPU time of the transport thread and of the main thread is read per
thread from the scheduler; their sum minus that of "C++ only" is what Python
adds per frame. It also times the
frame accessors on one frame.

    PYTHONPATH=build/python python3 python/bench/frame_cost.py [--seconds 10]
"""

import argparse
import os
import sys
import tempfile
import threading
import time

import numpy as np

import tavi_lidar
import tavi_lidar_sim


# Console and file off; the callback sink stays on (a LoggerConfig has no key
# for it), and no callback is registered.
LOGGER_JSON = '{"log_to_file": false, "log_to_console": false}'


def read_settings_or_exit(what, read):
    """Runs read() with standard error captured and passes the text on; ends the
    benchmark with an error when the library refused a setting ("Warning: ..."
    lines) or raised, since the figures would not be of the configuration named."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as captured:
        os.dup2(captured.fileno(), 2)
        error = None
        try:
            result = read()
        except (RuntimeError, ValueError) as e:
            error = e
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
        captured.seek(0)
        text = captured.read().decode(errors="replace")
    sys.stderr.write(text)
    if error is not None:
        sys.exit(f"error: the library refused {what}: {error}")
    if "Warning: " in text:
        sys.exit(f"error: the library refused a setting of {what} (above); the figures would "
                 "not be of the configuration this benchmark names")
    return result


def quiet_logger_config():
    config = read_settings_or_exit(
        "the logger configuration",
        lambda: tavi_lidar.LoggerConfig.from_json(LOGGER_JSON))
    if config.log_to_console or config.log_to_file:
        sys.exit("error: the logger configuration did not take: console or file still on")
    return config


def connect(sim):
    config = read_settings_or_exit(
        "the device configuration",
        lambda: tavi_lidar.DeviceConfigBuilder()
        .set_device_name("bench")
        .set_ip("127.0.0.1")
        .set_port(sim.port)
        .set_logger_config_json_string(LOGGER_JSON)
        .build())
    return tavi_lidar.DeviceFactory.create(config)


def thread_cpu_ns(tid):
    """CPU time of one thread of this process, from the scheduler's statistics."""
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def run(mode, seconds):
    sim = tavi_lidar_sim.Simulator(rpm=1800)
    sim.start()
    device = connect(sim)
    received = 0
    checksum = 0

    def touch(frame):
        nonlocal received, checksum
        received += 1
        checksum += int(frame.ranges[0])

    def touch_points(frame):
        touch(frame)
        frame.points

    # The transport thread's id, from a first callback; then the mode's own.
    transport = []
    seen = threading.Event()
    device.start(lambda f: (transport.append(threading.get_native_id()), seen.set()), frequency=30)
    seen.wait(3.0)
    callback = {"callback": touch, "points": touch_points}.get(mode)
    device.start(callback, frequency=30)
    time.sleep(0.5)  # settle
    while device.wait_for_frame(0) is not None:  # drain what queued meanwhile
        pass
    tid = transport[0]
    main_tid = threading.get_native_id()
    sent_before = sim.revolutions_sent
    received = 0
    t0, m0, p0 = thread_cpu_ns(tid), thread_cpu_ns(main_tid), time.process_time()
    if mode == "wait":
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            frame = device.wait_for_frame(0.2)
            if frame is not None:
                touch(frame)
    else:
        threading.Event().wait(seconds)
    t1, m1, p1 = thread_cpu_ns(tid), thread_cpu_ns(main_tid), time.process_time()
    sent = sim.revolutions_sent - sent_before
    if mode == "cpp":
        received = sent  # all of it went through the queue
    device.stop()
    del device
    sim.stop()
    n = max(sent, 1)
    return {"transport_us": (t1 - t0) / n / 1e3, "main_us": (m1 - m0) / n / 1e3,
            "process_us": (p1 - p0) / n * 1e6, "sent": sent, "received": received}


def accessor_costs():
    sim = tavi_lidar_sim.Simulator(rpm=1800)
    sim.start()
    device = connect(sim)
    device.start(frequency=30)
    frame = device.wait_for_frame(3.0)
    device.stop()
    results = {}
    for name, fn in [
        ("frame.ranges (view)", lambda: frame.ranges),
        ("frame.intensities (view)", lambda: frame.intensities),
        ("frame.angles (new array)", lambda: frame.angles),
        ("frame.points (new N x 4)", lambda: frame.points),
        ("frame.to_scan()", lambda: frame.to_scan()),
        ("np.asarray(ranges, float) copy", lambda: np.asarray(frame.ranges, dtype=np.float64)),
    ]:
        n = 2000
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        results[name] = (time.perf_counter() - t0) / n * 1e6
    del device
    sim.stop()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    logger = tavi_lidar.Logger(quiet_logger_config())
    print(f"30 Hz, 3600 points per revolution, {args.seconds:.0f} s per mode")
    print("CPU per revolution: transport thread + main thread (whole process incl. simulator)")
    baseline = None
    for mode, label in [("cpp", "C++ only (queue)"), ("callback", "Python callback"),
                        ("wait", "Python wait_for_frame"), ("points", "Python callback + points")]:
        r = run(mode, args.seconds)
        cost = r["transport_us"] + r["main_us"]
        if baseline is None:
            baseline = cost
        print(f"{label:26s} {r['transport_us']:6.1f} + {r['main_us']:6.1f} us "
              f"= {cost:6.1f} us (+{cost - baseline:6.1f} over C++) "
              f"(process {r['process_us']:7.1f} us), {r['received']}/{r['sent']} revolutions")
    for name, us in accessor_costs().items():
        print(f"{name:32s} {us:7.2f} us")
    del logger


if __name__ == "__main__":
    main()
