#!/usr/bin/env python3
"""Streams revolutions from a lidar and prints a line for each.

    python3 stream_print.py 127.0.0.1 2401 [--seconds 5] [--frequency 15]

Try it against the simulator: build/tools/simulator/tavi-lidar-sim --ip 127.0.0.1 --port 2401
Ctrl-C stops it (exit status 130).
"""

import argparse
import sys
import time

import numpy as np

import tavi_lidar


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("ip")
    parser.add_argument("port", type=int)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--frequency", type=float, default=15.0, help="scan frequency in Hz")
    args = parser.parse_args()

    # The library's warnings and errors go to standard error; standard output
    # holds only what this program prints.
    config = (
        tavi_lidar.DeviceConfigBuilder()
        .set_device_name("example")
        .set_ip(args.ip)
        .set_port(args.port)
        .build()
    )
    device = tavi_lidar.DeviceFactory.create(config)
    info = device.info
    print(f"connected: {info.model} serial {info.serial_number} firmware {info.firmware_version}")

    device.start(frequency=args.frequency)
    deadline = time.monotonic() + args.seconds
    with device:  # stops streaming at the end of the block
        for frame in device.frames(timeout=2.0):
            ranges = frame.ranges  # a NumPy view of the frame, no copy
            valid = ranges[ranges > 0]
            print(
                f"frame {frame.frame_id:5d}: {len(ranges)} points, {len(valid)} returns, "
                f"nearest {valid.min() if len(valid) else 0} mm, "
                f"median {int(np.median(valid)) if len(valid) else 0} mm"
            )
            if time.monotonic() > deadline:
                break
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
