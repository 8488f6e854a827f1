#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/): small
valid inputs in each target's input layout. Run again after changing a
layout; the files are kept in the repository."""

import os
import shutil
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x4D) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def command_response(code, payload):
    packet = bytes([0x01, 0xFE, 0x01]) + struct.pack(">HH", len(payload), code) + b"\0\0" + payload
    # The CRC covers the bytes before it, counted modulo 256.
    return packet + bytes([crc8(packet[: len(packet) % 256])])


def scan_packet(block, blocks=18, frame=7, points_total=3600):
    per = points_total // blocks
    first = (block - 1) * per
    payload = b"".join(struct.pack(">HH", 1000 + (first + i) % 500, 40) for i in range(per))
    header = bytearray(40)
    header[0:2] = b"TQ"
    struct.pack_into(">H", header, 6, 40 + len(payload) + 4)
    struct.pack_into(">HHH", header, 8, first * 10, (first + per - 1) * 10, 100)
    header[15] = block
    struct.pack_into(">HI", header, 16, frame, 123456)
    return bytes(header) + payload + b"\xA5\x5A\xA5\x5A"


# MCAP, as the recorder writes it: little-endian records framed by an opcode
# and a u64 length.
MCAP_MAGIC = b"\x89MCAP0\r\n"


def mcap_string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("<I", len(data)) + data


def mcap_record(opcode, content):
    return bytes([opcode]) + struct.pack("<Q", len(content)) + content


def varint(value):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def proto_bytes(field, data):
    return varint(field << 3 | 2) + varint(len(data)) + data


def point_cloud(points, with_intensity=True):
    """A foxglove.PointCloud of float32 x, y, z (and intensity)."""
    names = ["x", "y", "z"] + (["intensity"] if with_intensity else [])
    fields = b"".join(
        proto_bytes(5, proto_bytes(1, n.encode()) + b"\x15" + struct.pack("<I", 4 * i) +
                    b"\x18\x07")
        for i, n in enumerate(names))
    stride = 4 * len(names)
    data = b"".join(struct.pack("<" + "f" * len(names), *p[:len(names)]) for p in points)
    stamp = proto_bytes(1, b"\x08\x01\x10\x02")
    return stamp + proto_bytes(2, b"lidar") + b"\x25" + struct.pack("<I", stride) + fields + \
        proto_bytes(6, data)


def mcap_file(messages, compression, with_crcs,
              schema_name="foxglove.PointCloud", schema_encoding="protobuf",
              message_encoding="protobuf"):
    """Header, schema and channel, the messages in one chunk, DataEnd, a
    summary with statistics, and the footer."""
    header = mcap_record(0x01, mcap_string("") + mcap_string("tavi_lidar seeds"))
    schema = mcap_record(0x03, struct.pack("<H", 1) + mcap_string(schema_name) +
                         mcap_string(schema_encoding) + mcap_string(b"\x0a\x00"))
    channel = mcap_record(0x04, struct.pack("<HH", 1, 1) + mcap_string("/lidar/points") +
                          mcap_string(message_encoding) + struct.pack("<I", 0))
    records = schema + channel
    for sequence, payload in enumerate(messages):
        records += mcap_record(0x05, struct.pack("<HIQQ", 1, sequence, 1000 + sequence,
                                                 1000 + sequence) + payload)
    if compression == "zstd":
        packed = subprocess.run(["zstd", "-q", "-c", "-3"], input=records, check=True,
                                stdout=subprocess.PIPE).stdout
    else:
        packed = records
    crc = zlib.crc32(records) if with_crcs else 0
    chunk = mcap_record(0x06, struct.pack("<QQQI", 1000, 1000 + len(messages), len(records),
                                          crc) + mcap_string(compression) +
                        struct.pack("<Q", len(packed)) + packed)
    body = MCAP_MAGIC + header + chunk
    data_crc = zlib.crc32(body) if with_crcs else 0
    body += mcap_record(0x0F, struct.pack("<I", data_crc))
    summary_start = len(body)
    statistics = mcap_record(0x0B, struct.pack("<QHIIIIQQ", len(messages), 1, 1, 0, 0, 1, 1000,
                                               1000 + len(messages)) + struct.pack("<I", 0))
    body += schema + channel + statistics
    footer_head = bytes([0x02]) + struct.pack("<QQQ", 20, summary_start, 0)
    summary_crc = zlib.crc32(body[summary_start:] + footer_head) if with_crcs else 0
    return body + footer_head + struct.pack("<I", summary_crc) + MCAP_MAGIC


class Cdr:
    """A CDR message: encapsulation header, values aligned to their size from
    its end, in the chosen byte order."""

    def __init__(self, little=True):
        self.order = "<" if little else ">"
        self.data = bytearray(b"\0" + (b"\1" if little else b"\0") + b"\0\0")

    def put(self, fmt, value):
        size = struct.calcsize(fmt)
        while (len(self.data) - 4) % size:
            self.data.append(0)
        self.data += struct.pack(self.order + fmt, value)
        return self

    def string(self, text):
        self.put("I", len(text) + 1)
        self.data += text.encode() + b"\0"
        return self


def laser_scan(ranges, intensities, little=True):
    c = Cdr(little).put("i", 10).put("I", 20).string("laser")
    for v in (-1.5, 1.5, 0.01, 0.0, 0.1, 0.1, 30.0):
        c.put("f", v)
    c.put("I", len(ranges))
    for r in ranges:
        c.put("f", r)
    c.put("I", len(intensities))
    for i in intensities:
        c.put("f", i)
    return bytes(c.data)


def point_cloud2(points, little=True, height=1):
    width = len(points) // height
    c = Cdr(little).put("i", 10).put("I", 20).string("cloud").put("I", height).put("I", width)
    fields = [("x", 0, 7), ("y", 4, 7), ("z", 8, 7), ("intensity", 12, 4)]
    c.put("I", len(fields))
    for name, offset, datatype in fields:
        c.string(name).put("I", offset).put("B", datatype).put("I", 1)
    data = b"".join(struct.pack("<fffHxx", *p) for p in points)
    c.put("B", 0).put("I", 16).put("I", 16 * width).put("I", len(data))
    c.data += data
    c.put("B", 1)
    return bytes(c.data)


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def framed(packets):
    return b"".join(struct.pack(">H", len(p)) + p for p in packets)


def main():
    scan_speed = command_response(0x205, struct.pack(">I", 900))
    ack = command_response(0x101, b"")
    serial = command_response(0x201, b"TQ410SIM0001")
    revolution = [scan_packet(b) for b in range(1, 19)]

    write("command_dispatch", "responses", framed([scan_speed, ack, serial]))
    write("command_dispatch", "revolution", framed(revolution))
    write("command_dispatch", "mixed", framed([ack] + revolution[:3] + [serial] + revolution[3:]))

    # Scan assembly: built packets (control 0: received size = total length).
    built = b"\0"
    for block in range(1, 19):
        first = (block - 1) * 200
        built += bytes([0x00, block]) + struct.pack(">HHHH", 44 + 800, first * 10,
                                                     (first + 199) * 10, 100)
    write("scan_assembly", "built_revolution", built)
    raw = b"\0" + b"".join(bytes([0x80]) + struct.pack(">H", len(p) - 2) + p[2:]
                           for p in revolution)
    write("scan_assembly", "raw_revolution", raw)

    # TCP framer: chunks of 0-prefixed rest, and small chunks cutting packets.
    stream = ack + revolution[0] + b"junk" + scan_speed + revolution[1]
    write("tcp_stream_framer", "whole", b"\0" + stream)
    chunks = b""
    for i in range(0, len(stream), 7):
        piece = stream[i:i + 7]
        chunks += bytes([len(piece)]) + piece
    write("tcp_stream_framer", "split", chunks)

    # mDNS: one answer each of PTR, SRV (port 2401) and A.
    def name(*labels):
        return b"".join(bytes([len(l)]) + l.encode() for l in labels) + b"\0"

    service = name("_kivora_udp", "local")
    instance = name("TQ410SIM0001", "_kivora_udp", "local")
    host = name("TQ410SIM0001", "local")
    answers = [
        service + struct.pack(">HHIH", 12, 1, 120, len(instance)) + instance,
        instance + struct.pack(">HHIH", 33, 0x8001, 120, 6 + len(host)) +
        struct.pack(">HHH", 0, 0, 2401) + host,
        host + struct.pack(">HHIH", 1, 0x8001, 120, 4) + bytes([127, 0, 0, 1]),
    ]
    response = struct.pack(">HHHHHH", 0, 0x8400, 0, len(answers), 0, 0) + b"".join(answers)
    write("mdns_response", "ptr_srv_a", response)
    # With the question echoed and a compressed SRV owner name.
    question = service + struct.pack(">HH", 12, 1)
    srv = (b"\x0cTQ410SIM0001\xc0\x0c" + struct.pack(">HHIH", 33, 1, 120, 8) +
           struct.pack(">HHH", 0, 0, 2402) + b"\xc0\x0c")
    write("mdns_response", "compressed",
          struct.pack(">HHHHHH", 0, 0x8400, 1, 1, 0, 0) + question + srv)
    # 2048 bytes: a long name in the question, then lidar SRV answers whose
    # owners only point back at it, until the names' budget runs out.
    long_name = name("_kivora_udp", "a" * 62, "b" * 62, "c" * 62)
    body = long_name + struct.pack(">HH", 12, 1)
    pointed = b"\xc0\x0c" + struct.pack(">HHIH", 33, 1, 120, 6) + struct.pack(">HHH", 0, 0, 2403)
    count = (2048 - 12 - len(body)) // len(pointed)
    write("mdns_response", "pointer_answers",
          struct.pack(">HHHHHH", 0, 0x8400, 1, count, 0, 0) + body + pointed * count)

    write("json_config", "network", b"\0" + b'{"ip": "127.0.0.5", "protocol": "tcp", "port": 2500}')
    write("json_config", "network_ports",
          b"\0" + b'{"single_port_mode": false, "command_port": 9000, "point_cloud_port": 9001,'
          b' "imu_port": 9003, "log_port": 9004}')
    write("json_config", "logger",
          b"\1" + b'{"log_to_file": false, "log_to_console": true, "console_log_level": "warn",'
          b' "max_log_file_size": 1048576, "max_log_file_num": 3, "log_file_dir": "/tmp/x"}')

    write("toml_config", "device", b"""[logging]
log_to_file = false
console_log_level = "info"
max_log_file_size = 1048576

[device.front]
name = "front"
model = "single_line"
type = "single_line"
enable_heartbeat = true
option_timeout_ms = 1500

[device.front.network]
ip = "127.0.0.2"
protocol = "tcp"
port = 2500
""")
    write("toml_config", "two_devices", b"""[device.a]
name = "a"
model = "multi_line"
type = "multi_line"
max_heartbeat_fail_allowed = 7

[device.b]
name = "b"
model = "single_line"

[device.b.network]
single_port_mode = false
command_port = 9000
point_cloud_port = 9001
""")

    # MCAP reader: [selector][file] (selector bit 0 clear), or [selector][one
    # serialised cloud] (bit 0 set).
    clouds = [point_cloud([(1.0, 2.0, 0.0, 40.0), (-0.5, 3.25, 0.0, 7.0)]),
              point_cloud([(0.25, -1.0, 0.0)], with_intensity=False)]
    write("mcap_reader", "stored_with_crcs", b"\0" + mcap_file(clouds, "", True))
    write("mcap_reader", "stored_without_crcs", b"\0" + mcap_file(clouds, "", False))
    if shutil.which("zstd"):
        write("mcap_reader", "zstd_without_crcs", b"\0" + mcap_file(clouds, "zstd", False))
    write("mcap_reader", "cloud", b"\1" + clouds[0])

    # ROS 2 messages: [selector][message], selector 0 LaserScan, 1 PointCloud2.
    write("ros2_cdr", "laser_scan_le", b"\0" + laser_scan([1.0, 2.5, float("inf"), 4.0], [1, 2, 3, 4]))
    write("ros2_cdr", "laser_scan_be", b"\0" + laser_scan([0.5, 7.0], [], little=False))
    points = [(1.0, 2.0, 3.0, 40), (-1.0, 0.5, 0.0, 7), (0.0, 0.0, 1.0, 9), (2.0, 2.0, 2.0, 1)]
    write("ros2_cdr", "point_cloud2_le", b"\1" + point_cloud2(points))
    write("ros2_cdr", "point_cloud2_be_height_2", b"\1" + point_cloud2(points, False, 2))
    # foxglove.PointCloud in JSON.
    write("json_point_cloud", "cloud",
          b'{"timestamp":{"sec":1,"nsec":2},"frame_id":"lidar","point_stride":16,'
          b'"fields":[{"name":"x","offset":0,"type":7},{"name":"y","offset":4,"type":7},'
          b'{"name":"z","offset":8,"type":7},{"name":"intensity","offset":12,"type":"UINT16"}],'
          b'"data":"AACAPwAAAEAAAEBAKAAAAAAAgL8AAAA/AAAAAAcAAAA="}')
    # The reader on ROS 2 recordings: LaserScan and PointCloud2 channels.
    write("recording_reader", "ros2-laser-scan.mcap",
          mcap_file([laser_scan([1.0, 2.0], [3, 4]), laser_scan([0.5], [], little=False)], "", True,
                    "sensor_msgs/msg/LaserScan", "ros2msg", "cdr"))
    write("recording_reader", "ros2-point-cloud2.mcap",
          mcap_file([point_cloud2(points), point_cloud2(points, False, 2)], "", True,
                    "sensor_msgs/msg/PointCloud2", "ros2msg", "cdr"))


if __name__ == "__main__":
    main()
