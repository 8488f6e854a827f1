#!/usr/bin/env python3
"""Reads a recording back: one line per revolution (points, sequence, log time, ranges).

    python3 read_recording.py FILE.mcap [--topic NAME]
"""

import argparse
import sys

import numpy as np

import tavi_lidar


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--topic", default="", help="point-cloud topic (default: the first)")
    args = parser.parse_args()

    try:
        reader = tavi_lidar.RecordingReader(args.path)
    except tavi_lidar.RecordingError as error:
        print(error, file=sys.stderr)
        return 1
    with reader:
        for channel in reader.channels:
            count = channel.message_count
            print(channel, "" if count is None else f"{count} messages")
        chosen = reader.select(args.topic)
        print(f'reading "{chosen.topic}"' + ("" if reader.finished else " (an unfinished recording)"))
        for cloud in reader:
            line = f"sequence {cloud.sequence}  log time {cloud.log_time_ns / 1e9:.3f} s  {len(cloud)} points"
            if len(cloud):
                ranges = np.linalg.norm(cloud.points[:, :3], axis=1)
                line += f"  range {ranges.min():.3f} .. {ranges.max():.3f} m"
            print(line)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
