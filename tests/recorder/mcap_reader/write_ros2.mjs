// Writes ROS 2 recordings as ROS 2's recorder stores them in MCAP
// (sensor_msgs/msg/LaserScan and sensor_msgs/msg/PointCloud2, message
// encoding "cdr", "ros2msg" schemas), for the tests of the library's reader.
// Messages are serialised by @foxglove/rosmsg2-serialization from the
// message definitions (little-endian); the big-endian ones by @foxglove/cdr's
// writer walking the same parsed definitions, then read back by
// @foxglove/rosmsg2-serialization's reader to prove them equal. Also a
// foxglove.PointCloud channel in JSON encoding. Files are written by
// @mcap/core. Prints one JSON manifest on stdout: per file its
// path, topic, schema, and per message its sequence, times, frame and the
// points a reader must give.
//
//   node write_ros2.mjs <out-dir>
import { writeFile } from "node:fs/promises";
import path from "node:path";

import { CdrWriter, EncapsulationKind } from "@foxglove/cdr";
import { parse } from "@foxglove/rosmsg";
import { MessageReader, MessageWriter } from "@foxglove/rosmsg2-serialization";
import { McapWriter, TempBuffer } from "@mcap/core";

const [outDir] = process.argv.slice(2);
const SEPARATOR = "\n" + "=".repeat(80) + "\n";

const header = `builtin_interfaces/Time stamp
string frame_id`;
const time = `int32 sec
uint32 nanosec`;
const laserScanText = [
  `std_msgs/Header header
float32 angle_min
float32 angle_max
float32 angle_increment
float32 time_increment
float32 scan_time
float32 range_min
float32 range_max
float32[] ranges
float32[] intensities`,
  `MSG: std_msgs/Header\n${header}`,
  `MSG: builtin_interfaces/Time\n${time}`,
].join(SEPARATOR);
const pointCloud2Text = [
  `std_msgs/Header header
uint32 height
uint32 width
PointField[] fields
bool is_bigendian
uint32 point_step
uint32 row_step
uint8[] data
bool is_dense`,
  `MSG: std_msgs/Header\n${header}`,
  `MSG: builtin_interfaces/Time\n${time}`,
  `MSG: sensor_msgs/PointField
uint8 INT8 = 1
uint8 UINT8 = 2
uint8 INT16 = 3
uint8 UINT16 = 4
uint8 INT32 = 5
uint8 UINT32 = 6
uint8 FLOAT32 = 7
uint8 FLOAT64 = 8
string name
uint32 offset
uint8 datatype
uint32 count`,
].join(SEPARATOR);

const definitions = {
  "sensor_msgs/msg/LaserScan": parse(laserScanText, { ros2: true }),
  "sensor_msgs/msg/PointCloud2": parse(pointCloud2Text, { ros2: true }),
};
const schemaText = {
  "sensor_msgs/msg/LaserScan": laserScanText,
  "sensor_msgs/msg/PointCloud2": pointCloud2Text,
};

// Big-endian CDR: the parsed definitions walked with @foxglove/cdr's writer.
function writeBigEndian(defs, message) {
  const writer = new CdrWriter({ kind: EncapsulationKind.CDR_BE });
  const byName = (name) => defs.find((d) => d.name === name);
  const primitive = (type, value) => {
    switch (type) {
      case "bool": writer.uint8(value ? 1 : 0); break;
      case "uint8": writer.uint8(value); break;
      case "int32": writer.int32(value); break;
      case "uint32": writer.uint32(value); break;
      case "float32": writer.float32(value); break;
      case "string": writer.string(value); break;
      case "time": writer.int32(value.sec); writer.uint32(value.nanosec); break;
      default: throw new Error(`type ${type} not written here`);
    }
  };
  const write = (def, obj) => {
    for (const f of def.definitions) {
      if (f.isConstant) continue;
      const value = obj[f.name];
      const one = (v) => (f.isComplex ? write(byName(f.type), v) : primitive(f.type, v));
      if (f.isArray) {
        writer.sequenceLength(value.length);
        for (const v of value) one(v);
      } else {
        one(value);
      }
    }
  };
  write(defs[0], message);
  return writer.data;
}

function serialise(schema, message, bigEndian) {
  const defs = definitions[schema];
  if (!bigEndian) return new MessageWriter(defs).writeMessage(message);
  const bytes = writeBigEndian(defs, message);
  const back = new MessageReader(defs).readMessage(bytes);
  const same = (a, b) => JSON.stringify(a, (k, v) => (ArrayBuffer.isView(v) ? [...v].map((x) => (Number.isNaN(x) ? "NaN" : x === Infinity ? "inf" : x)) : Number.isNaN(v) ? "NaN" : v === Infinity ? "inf" : v));
  if (same(back) !== same(message)) throw new Error(`big-endian ${schema} does not read back: ${same(back).slice(0, 300)} vs ${same(message).slice(0, 300)}`);
  return bytes;
}

const f32 = Math.fround;

// LaserScan k of a case: `n` ranges over 270°, a few of them no returns.
function laserScan(k, n, withIntensities) {
  const angleMin = f32(-2.356194490192345);
  const angleIncrement = f32((3 * Math.PI) / 2 / (n - 1));
  const rangeMin = f32(0.1);
  const rangeMax = f32(30);
  const ranges = [];
  const intensities = [];
  const points = [];
  for (let i = 0; i < n; ++i) {
    let r = f32(0.5 + ((i * 13 + k * 7) % 200) / 8);
    if (i % 17 === 3) r = Infinity;
    if (i % 23 === 5) r = NaN;
    if (i % 29 === 7) r = f32(0.05); // below range_min
    if (i % 31 === 11) r = f32(31); // beyond range_max
    ranges.push(r);
    const intensity = f32((i * 3 + k) % 256);
    if (withIntensities) intensities.push(intensity);
    if (Number.isFinite(r) && r >= rangeMin && r <= rangeMax) {
      const angle = angleMin + i * angleIncrement;
      points.push([f32(r * Math.cos(angle)), f32(r * Math.sin(angle)), 0, withIntensities ? intensity : 0]);
    }
  }
  const message = {
    header: { stamp: { sec: 100 + k, nanosec: 5000 }, frame_id: "laser" },
    angle_min: angleMin,
    angle_max: f32(2.356194490192345),
    angle_increment: angleIncrement,
    time_increment: f32(0.0001),
    scan_time: f32(0.1),
    range_min: rangeMin,
    range_max: rangeMax,
    ranges,
    intensities,
  };
  return { message, points };
}

// PointField datatypes, their sizes and writers.
const types = {
  int8: [1, 1, (b, v, o) => b.writeInt8(v, o), (b, v, o) => b.writeInt8(v, o)],
  uint8: [2, 1, (b, v, o) => b.writeUInt8(v, o), (b, v, o) => b.writeUInt8(v, o)],
  int16: [3, 2, (b, v, o) => b.writeInt16LE(v, o), (b, v, o) => b.writeInt16BE(v, o)],
  uint16: [4, 2, (b, v, o) => b.writeUInt16LE(v, o), (b, v, o) => b.writeUInt16BE(v, o)],
  int32: [5, 4, (b, v, o) => b.writeInt32LE(v, o), (b, v, o) => b.writeInt32BE(v, o)],
  uint32: [6, 4, (b, v, o) => b.writeUInt32LE(v, o), (b, v, o) => b.writeUInt32BE(v, o)],
  float32: [7, 4, (b, v, o) => b.writeFloatLE(v, o), (b, v, o) => b.writeFloatBE(v, o)],
  float64: [8, 8, (b, v, o) => b.writeDoubleLE(v, o), (b, v, o) => b.writeDoubleBE(v, o)],
};

// PointCloud2 k of a case: fields laid out as `c.layout` says ([name, type,
// offset]), `c.step` bytes a point, rows `c.rowPad` bytes longer than their
// points, in the byte order `c.dataBigEndian`.
function pointCloud2(k, c) {
  const width = c.width(k);
  const height = c.height;
  const rowStep = width * c.step + c.rowPad;
  const data = Buffer.alloc(rowStep * height, 0xa5); // padding is not zero
  const points = [];
  for (let row = 0; row < height; ++row) {
    for (let col = 0; col < width; ++col) {
      const j = row * width + col;
      const value = {
        x: f32(k + j / 4),
        y: f32(-j / 8 - row),
        z: f32(j / 2 - 1),
        intensity: (j * 3 + k) % 200 + (c.intensityType.startsWith("float") ? 0.5 : 0),
      };
      for (const [name, type, offset] of c.layout) {
        types[type][c.dataBigEndian ? 3 : 2](data, value[name], row * rowStep + col * c.step + offset);
      }
      const has = (name) => c.layout.some(([n]) => n === name);
      points.push([value.x, value.y, has("z") ? value.z : 0, has("intensity") ? value.intensity : 0]);
    }
  }
  const message = {
    header: { stamp: { sec: 200 + k, nanosec: 7 }, frame_id: "cloud_frame" },
    height,
    width,
    fields: c.layout.map(([name, type, offset]) => ({ name, offset, datatype: types[type][0], count: 1 })),
    is_bigendian: c.dataBigEndian,
    point_step: c.step,
    row_step: rowStep,
    data: new Uint8Array(data),
    is_dense: true,
  };
  return { message, points };
}

const xyz = (type = "float32") => {
  const size = types[type][1];
  return [["x", type, 0], ["y", type, size], ["z", type, 2 * size]];
};
const cases = [
  { name: "LaserScan, little-endian, intensities", schema: "sensor_msgs/msg/LaserScan", bigEndian: false, make: (k) => laserScan(k, 181, true) },
  { name: "LaserScan, big-endian, no intensities", schema: "sensor_msgs/msg/LaserScan", bigEndian: true, make: (k) => laserScan(k, 360, false) },
  { name: "PointCloud2, little-endian, float32 intensity", schema: "sensor_msgs/msg/PointCloud2", bigEndian: false,
    cloud: { layout: [...xyz(), ["intensity", "float32", 12]], intensityType: "float32", step: 16, rowPad: 0, height: 1, width: (k) => (k * 5) % 7, dataBigEndian: false } },
  { name: "PointCloud2, big-endian, uint16 intensity, padded points", schema: "sensor_msgs/msg/PointCloud2", bigEndian: true,
    cloud: { layout: [...xyz(), ["intensity", "uint16", 16]], intensityType: "uint16", step: 22, rowPad: 0, height: 1, width: (k) => 3 + k, dataBigEndian: true } },
  { name: "PointCloud2, little-endian, uint8 intensity first, height 2, padded rows", schema: "sensor_msgs/msg/PointCloud2", bigEndian: false,
    cloud: { layout: [["intensity", "uint8", 0], ["x", "float32", 4], ["y", "float32", 8], ["z", "float32", 12]], intensityType: "uint8", step: 17, rowPad: 5, height: 2, width: (k) => 2 + k, dataBigEndian: false } },
  { name: "PointCloud2, big-endian header, little-endian data, float64 xyz, int16 intensity", schema: "sensor_msgs/msg/PointCloud2", bigEndian: true,
    cloud: { layout: [...xyz("float64"), ["intensity", "int16", 24]], intensityType: "int16", step: 32, rowPad: 0, height: 1, width: (k) => 4, dataBigEndian: false } },
  { name: "PointCloud2, little-endian header, big-endian data, no intensity, height 2", schema: "sensor_msgs/msg/PointCloud2", bigEndian: false,
    cloud: { layout: [["x", "float32", 0], ["y", "float32", 4], ["z", "float32", 8], ["ring", "uint16", 12]], intensityType: "none", step: 16, rowPad: 3, height: 2, width: (k) => 1 + k, dataBigEndian: true } },
  { name: "foxglove.PointCloud in JSON, float64 xyz, uint16 intensity, padded points", schema: "foxglove.PointCloud", json: true,
    cloud: { layout: [...xyz("float64"), ["intensity", "uint16", 24]], intensityType: "uint16", step: 28, rowPad: 0, height: 1, width: (k) => (k * 3) % 5, dataBigEndian: false } },
];

// foxglove.PackedElementField numbers of the types above.
const packedType = { uint8: 1, int8: 2, uint16: 3, int16: 4, uint32: 5, int32: 6, float32: 7, float64: 8 };

// A foxglove.PointCloud in JSON: the same packed layout, data in base64.
function jsonPointCloud(k, c) {
  const { message, points } = pointCloud2(k, c);
  const cloud = {
    timestamp: { sec: message.header.stamp.sec, nsec: message.header.stamp.nanosec },
    frame_id: "json_frame",
    pose: { position: { x: 0, y: 0, z: 0 }, orientation: { x: 0, y: 0, z: 0, w: 1 } },
    point_stride: c.step,
    fields: c.layout.map(([name, type, offset]) => ({ name, offset, type: packedType[type] })),
    data: Buffer.from(message.data).toString("base64"),
  };
  return { bytes: new TextEncoder().encode(JSON.stringify(cloud)), frameId: cloud.frame_id, points };
}

const manifest = [];
for (const [i, c] of cases.entries()) {
  const buffer = new TempBuffer();
  const writer = new McapWriter({ writable: buffer, chunkSize: 4096 });
  await writer.start({ profile: "ros2", library: "mcap-core-ros2" });
  const schemaEncoding = c.json ? "jsonschema" : "ros2msg";
  const messageEncoding = c.json ? "json" : "cdr";
  const schemaData = c.json ? '{"title":"foxglove.PointCloud","type":"object"}' : schemaText[c.schema];
  const schemaId = await writer.registerSchema({ name: c.schema, encoding: schemaEncoding, data: new TextEncoder().encode(schemaData) });
  const topic = c.schema.endsWith("LaserScan") ? "/scan" : "/points";
  const channelId = await writer.registerChannel({ topic, messageEncoding, schemaId, metadata: new Map([["offered_qos_profiles", ""]]) });
  const messages = [];
  for (let k = 0; k < 5; ++k) {
    const logTime = 3_000_000_000n + BigInt(k) * 100_000_000n;
    if (c.json) {
      const { bytes, frameId, points } = jsonPointCloud(k, c.cloud);
      await writer.addMessage({ channelId, sequence: k + 1, logTime, publishTime: logTime + 1n, data: bytes });
      messages.push({ sequence: k + 1, logTime: String(logTime), publishTime: String(logTime + 1n), frameId, points });
      continue;
    }
    const { message, points } = c.make ? c.make(k) : pointCloud2(k, c.cloud);
    await writer.addMessage({ channelId, sequence: k + 1, logTime, publishTime: logTime + 1n, data: serialise(c.schema, message, c.bigEndian) });
    messages.push({ sequence: k + 1, logTime: String(logTime), publishTime: String(logTime + 1n), frameId: message.header.frame_id, points });
  }
  await writer.end();
  const file = path.join(outDir, `ros2_${i}.mcap`);
  await writeFile(file, buffer.get());
  manifest.push({ name: c.name, file, topic, schema: c.schema, schemaEncoding, messageEncoding, messages });
}
process.stdout.write(JSON.stringify(manifest) + "\n");
