#!/usr/bin/env python3
"""Records a lidar's scans into an MCAP file (foxglove.PointCloud messages).

    python3 record_mcap.py 127.0.0.1 2401 scans.mcap [--seconds 5]

Ctrl-C ends the recording early; the file is complete either way.
"""

import argparse
import sys
import threading

import tavi_lidar


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("ip")
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--frequency", type=float, default=15.0, help="scan frequency in Hz")
    args = parser.parse_args()

    config = (
        tavi_lidar.DeviceConfigBuilder()
        .set_device_name("recorder-example")
        .set_ip(args.ip)
        .set_port(args.port)
        .build()
    )
    device = tavi_lidar.DeviceFactory.create(config)

    count = 0
    lock = threading.Lock()

    def on_frame(frame: tavi_lidar.ScanFrame) -> None:  # on the device's thread, GIL held
        nonlocal count
        with lock:
            count += 1

    device.start(on_frame, frequency=args.frequency)
    interrupted = False
    # The file is finalised (indexed) when the block ends.
    with tavi_lidar.Recorder(device, args.path):
        try:
            threading.Event().wait(args.seconds)
        except KeyboardInterrupt:
            interrupted = True
    device.stop()
    print(f"{count} revolutions received, recording in {args.path}")
    return 130 if interrupted else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
