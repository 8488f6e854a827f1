#!/usr/bin/env python3
"""Plots one revolution of a lidar with matplotlib (when it is installed).

    python3 plot_revolution.py 127.0.0.1 2401 [--output revolution.png]

Without --output the plot opens in a window. Exit status 1 when matplotlib
is missing or no revolution arrives.
"""

import argparse
import sys

import tavi_lidar


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("ip")
    parser.add_argument("port", type=int)
    parser.add_argument("--output", help="write the picture to this file instead of showing it")
    parser.add_argument("--frequency", type=float, default=15.0,
                        help="scan frequency in Hz: 15, 20, 25 or 30")
    args = parser.parse_args()

    try:
        import matplotlib

        if args.output:
            matplotlib.use("Agg")  # no window: write the file only
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed (apt-get install python3-matplotlib)", file=sys.stderr)
        return 1

    config = (
        tavi_lidar.DeviceConfigBuilder()
        .set_device_name("plot-example")
        .set_ip(args.ip)
        .set_port(args.port)
        .build()
    )
    device = tavi_lidar.DeviceFactory.create(config)
    device.start(frequency=args.frequency)
    frame = device.wait_for_frame(timeout=3.0)
    device.stop()
    if frame is None:
        print("no revolution arrived within 3 seconds", file=sys.stderr)
        return 1

    points = frame.points  # N x 4 float32: x, y, z (0), intensity; metres
    figure, axes = plt.subplots(figsize=(7, 7))
    scatter = axes.scatter(points[:, 0], points[:, 1], c=points[:, 3], s=2, cmap="viridis")
    axes.scatter([0], [0], marker="+", color="red")
    axes.set_aspect("equal")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_title(f"revolution {frame.frame_id}: {len(points)} returns")
    figure.colorbar(scatter, label="intensity")
    if args.output:
        figure.savefig(args.output, dpi=120)
        print(f"written {args.output}")
    else:
        plt.show()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
