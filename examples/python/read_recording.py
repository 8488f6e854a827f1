#!/usr/bin/env python3
"""Reads a recording back: one line per revolution (points, sequence, log time, ranges).

    python3 read_recording.py FILE.mcap [--topic NAME]
"""

import argparse

import numpy as np

import tavi_lidar


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--topic", default="", help="point-cloud topic (default: the first)")
    args = parser.parse_args()

    try:
        reader = tavi_lidar.RecordingReader(args.path)
    except tavi_lidar.RecordingError as error:
        raise SystemExit(str(error))
    with reader:
        for channel in reader.channels:
            print(channel, "" if channel.message_count is None else f"{channel.message_count} messages")
        chosen = reader.select(args.topic)
        print(f'reading "{chosen.topic}"' + ("" if reader.finished else " (an unfinished recording)"))
        for cloud in reader:
            line = f"sequence {cloud.sequence}  log time {cloud.log_time_ns / 1e9:.3f} s  {len(cloud)} points"
            if len(cloud):
                ranges = np.linalg.norm(cloud.points[:, :3], axis=1)
                line += f"  range {ranges.min():.3f} .. {ranges.max():.3f} m"
            print(line)


if __name__ == "__main__":
    main()
