#!/usr/bin/env python3
"""Records a lidar's scans into an MCAP file (foxglove.PointCloud messages).

    python3 record_mcap.py 127.0.0.1 2401 scans.mcap [--seconds 5]
"""

import argparse
import threading

import tavi_lidar


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("ip")
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--frequency", type=float, default=15.0, help="scan frequency in Hz")
    args = parser.parse_args()

    # The process-wide logger: warnings and errors on the console, no files.
    logger = tavi_lidar.Logger(
        tavi_lidar.LoggerConfig.from_json('{"log_to_file": false, "console_log_level": "warning"}')
    )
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

    def on_frame(frame):  # runs on the device's thread, with the GIL held
        nonlocal count
        with lock:
            count += 1

    device.start(on_frame, frequency=args.frequency)
    # The file is finalised (indexed) when the block ends.
    with tavi_lidar.Recorder(device, args.path):
        threading.Event().wait(args.seconds)
    device.stop()
    print(f"{count} revolutions received, recording in {args.path}")


if __name__ == "__main__":
    main()
