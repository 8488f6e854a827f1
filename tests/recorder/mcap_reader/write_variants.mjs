// Writes valid MCAP files of many shapes with the independent writer
// (@mcap/core), for the tests of the library's reader. Prints one JSON
// manifest on stdout: per file its name, path, what the reader should find
// (channels, message counts where the file has statistics) and every
// point-cloud message written (topic, sequence, times, points).
//
//   node write_variants.mjs <out-dir> <schema.bin>
//
// schema.bin is the FileDescriptorSet of foxglove.PointCloud; the messages
// are encoded from it by protobufjs, not by the library. zstd chunks come
// from @foxglove/wasm-zstd, lz4 chunks (LZ4 frames) from the lz4 program.
import { spawnSync } from "node:child_process";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { McapRecordBuilder, McapWriter, TempBuffer } from "@mcap/core";
import zstd from "@foxglove/wasm-zstd";
import { loadDecompressHandlers, protobufFromBinaryDescriptor } from "@mcap/support";

const [outDir, schemaPath] = process.argv.slice(2);
const schemaData = new Uint8Array(await readFile(schemaPath));
const PointCloud = protobufFromBinaryDescriptor(schemaData).lookupType("foxglove.PointCloud");
const decompress = await loadDecompressHandlers();
await zstd.isLoaded;

const FLOAT32 = 7;
const FLOAT64 = 8;
const UINT16 = 3;

// Points of message k on channel c: 0 to 4 of them (0: an empty cloud),
// values exact in float32.
function pointsOf(c, k) {
  const n = (k * 7 + c) % 5;
  const points = [];
  for (let i = 0; i < n; ++i) points.push([k + i / 4, -c - i / 8, i / 2, (k * 3 + i) % 200]);
  return points;
}

// Layout "f32": x, y, z, intensity as float32 at stride 16. Layout "mixed":
// intensity uint16 first, then x, y, z as float64, stride 30 (padding).
function encodeCloud(points, layout) {
  let fields;
  let stride;
  let data;
  if (layout === "f32") {
    stride = 16;
    fields = ["x", "y", "z", "intensity"].map((name, i) => ({ name, offset: 4 * i, type: FLOAT32 }));
    data = Buffer.alloc(points.length * stride);
    points.forEach((p, j) => p.forEach((v, i) => data.writeFloatLE(v, j * stride + 4 * i)));
  } else {
    stride = 30;
    fields = [
      { name: "intensity", offset: 0, type: UINT16 },
      { name: "x", offset: 4, type: FLOAT64 },
      { name: "y", offset: 12, type: FLOAT64 },
      { name: "z", offset: 20, type: FLOAT64 },
    ];
    data = Buffer.alloc(points.length * stride);
    points.forEach((p, j) => {
      data.writeUInt16LE(p[3], j * stride);
      data.writeDoubleLE(p[0], j * stride + 4);
      data.writeDoubleLE(p[1], j * stride + 12);
      data.writeDoubleLE(p[2], j * stride + 20);
    });
  }
  return PointCloud.encode({
    timestamp: { seconds: 1, nanos: 2 },
    frame_id: "lidar",
    pose: { position: { x: 0, y: 0, z: 0 }, orientation: { x: 0, y: 0, z: 0, w: 1 } },
    point_stride: stride,
    fields,
    data,
  }).finish();
}

const compressors = {
  none: undefined,
  zstd: (chunk) => ({ compression: "zstd", compressedData: zstd.compress(chunk, 3) }),
  lz4: (chunk) => {
    const run = spawnSync("lz4", ["-c", "-q", "-9"], { input: chunk, maxBuffer: 1 << 30 });
    if (run.status !== 0) throw new Error(`lz4 failed: ${run.stderr}`);
    const frame = new Uint8Array(run.stdout);
    // The frame must be what an independent decompressor reads back.
    const back = decompress.lz4(frame, BigInt(chunk.length));
    if (Buffer.compare(Buffer.from(back), Buffer.from(chunk)) !== 0) throw new Error("lz4 round trip");
    return { compression: "lz4", compressedData: frame };
  },
};

// One file through McapWriter: `channels` = [{topic, layout}] point-cloud
// channels, plus a JSON channel; messages written channel by channel
// (sequential) or interleaved.
async function writeWithWriter(v) {
  const buffer = new TempBuffer();
  const writer = new McapWriter({
    writable: buffer,
    compressChunk: compressors[v.compression],
    ...v.options,
  });
  await writer.start({ profile: "", library: "mcap-core-variants" });
  const schemaId = await writer.registerSchema({
    name: "foxglove.PointCloud",
    encoding: "protobuf",
    data: schemaData,
  });
  const jsonSchema = await writer.registerSchema({
    name: "demo.Note",
    encoding: "jsonschema",
    data: new TextEncoder().encode("{}"),
  });
  const ids = [];
  for (const c of v.channels) {
    ids.push(await writer.registerChannel({ topic: c.topic, messageEncoding: "protobuf", schemaId, metadata: new Map() }));
  }
  const notes = await writer.registerChannel({
    topic: "notes",
    messageEncoding: "json",
    schemaId: jsonSchema,
    metadata: new Map([["kind", "text"]]),
  });
  const expected = {};
  const raw = { messages: [], metadata: [], attachments: [] };
  const hex = (bytes) => Buffer.from(bytes).toString("hex");
  const addMessage = async (topic, message) => {
    await writer.addMessage(message);
    raw.messages.push({ topic, sequence: message.sequence, logTime: String(message.logTime), publishTime: String(message.publishTime), data: hex(message.data) });
  };
  const order = [];
  for (let k = 0; k < v.count; ++k) for (let c = 0; c < v.channels.length; ++c) order.push([c, k]);
  if (v.sequential) order.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let written = 0;
  for (const [c, k] of order) {
    const ch = v.channels[c];
    const points = pointsOf(c, k);
    const logTime = 1_000_000_000n + BigInt(k) * 66_000_000n + BigInt(c);
    await addMessage(ch.topic, {
      channelId: ids[c],
      sequence: 100 + k,
      logTime,
      publishTime: logTime + 5n,
      data: encodeCloud(points, ch.layout),
    });
    (expected[ch.topic] ??= []).push({ sequence: 100 + k, logTime: String(logTime), publishTime: String(logTime + 5n), points });
    if (++written % 7 === 0) {
      await addMessage("notes", { channelId: notes, sequence: written, logTime, publishTime: logTime, data: new TextEncoder().encode('{"n":1}') });
      if (v.extras) {
        const data = new Uint8Array(300).map((_, i) => (i * 7 + written) & 0xff);
        await writer.addAttachment({ name: `a${written}.bin`, logTime, createTime: logTime + 1n, mediaType: "application/octet-stream", data });
        raw.attachments.push({ name: `a${written}.bin`, mediaType: "application/octet-stream", logTime: String(logTime), createTime: String(logTime + 1n), data: hex(data) });
        await writer.addMetadata({ name: `m${written}`, metadata: new Map([["k", "v"], ["n", String(written)]]) });
        raw.metadata.push({ name: `m${written}`, entries: { k: "v", n: String(written) } });
      }
    }
  }
  await writer.end();
  raw.schemas = [
    { name: "foxglove.PointCloud", encoding: "protobuf", data: hex(schemaData) },
    { name: "demo.Note", encoding: "jsonschema", data: hex(new TextEncoder().encode("{}")) },
  ];
  raw.channels = [...v.channels.map((c) => ({ topic: c.topic, messageEncoding: "protobuf", schema: "foxglove.PointCloud", metadata: {} })), { topic: "notes", messageEncoding: "json", schema: "demo.Note", metadata: { kind: "text" } }];
  return { bytes: buffer.get(), expected, raw };
}

// A file built record by record (no summary): a schema with the reserved
// id 0 (to be ignored), a channel without schema (schema id 0), a
// point-cloud channel, padded records, an attachment and metadata.
function writeByRecords() {
  const b = new McapRecordBuilder({ padRecords: true });
  b.writeMagic();
  b.writeHeader({ profile: "", library: "mcap-core-records" });
  b.writeSchema({ id: 0, name: "ignored.Schema", encoding: "protobuf", data: new Uint8Array([1, 2, 3]) });
  b.writeSchema({ id: 5, name: "foxglove.PointCloud", encoding: "protobuf", data: schemaData });
  b.writeChannel({ id: 0, schemaId: 0, topic: "raw", messageEncoding: "json", metadata: new Map() });
  b.writeChannel({ id: 9, schemaId: 5, topic: "cloud", messageEncoding: "protobuf", metadata: new Map() });
  const expected = { cloud: [] };
  const hex = (bytes) => Buffer.from(bytes).toString("hex");
  const raw = { messages: [], metadata: [], attachments: [] };
  for (let k = 0; k < 12; ++k) {
    const logTime = BigInt(2_000 + k);
    const note = new TextEncoder().encode("{}");
    b.writeMessage({ channelId: 0, sequence: k, logTime, publishTime: logTime, data: note });
    raw.messages.push({ topic: "raw", sequence: k, logTime: String(logTime), publishTime: String(logTime), data: hex(note) });
    const points = pointsOf(0, k);
    const cloud = encodeCloud(points, "f32");
    b.writeMessage({ channelId: 9, sequence: k, logTime, publishTime: logTime, data: cloud });
    raw.messages.push({ topic: "cloud", sequence: k, logTime: String(logTime), publishTime: String(logTime), data: hex(cloud) });
    expected.cloud.push({ sequence: k, logTime: String(logTime), publishTime: String(logTime), points });
    if (k === 5) {
      b.writeAttachment({ name: "x", logTime, createTime: logTime, mediaType: "text/plain", data: new Uint8Array(1000) });
      raw.attachments.push({ name: "x", mediaType: "text/plain", logTime: String(logTime), createTime: String(logTime), data: hex(new Uint8Array(1000)) });
      b.writeMetadata({ name: "calibration", metadata: new Map([["a", "b"]]) });
      raw.metadata.push({ name: "calibration", entries: { a: "b" } });
    }
  }
  raw.schemas = [{ name: "foxglove.PointCloud", encoding: "protobuf", data: hex(schemaData) }];
  raw.channels = [
    { topic: "raw", messageEncoding: "json", schema: "", metadata: {} },
    { topic: "cloud", messageEncoding: "protobuf", schema: "foxglove.PointCloud", metadata: {} },
  ];
  b.writeDataEnd({ dataSectionCrc: 0 });
  b.writeFooter({ summaryStart: 0n, summaryOffsetStart: 0n, summaryCrc: 0 });
  b.writeMagic();
  return { bytes: b.buffer, expected, raw };
}

const noIndexes = {
  useStatistics: false,
  useSummaryOffsets: false,
  repeatSchemas: false,
  repeatChannels: false,
  useAttachmentIndex: false,
  useMetadataIndex: false,
  useMessageIndex: false,
  useChunkIndex: false,
};
const one = [{ topic: "pointcloud", layout: "f32" }];
const variants = [
  { name: "zstd chunks, indexed", compression: "zstd", channels: one, count: 40, extras: true, options: {} },
  { name: "lz4 chunks, indexed", compression: "lz4", channels: one, count: 40, options: { chunkSize: 4096 } },
  { name: "uncompressed chunks", compression: "none", channels: one, count: 40, options: { chunkSize: 4096 } },
  { name: "no chunks", compression: "none", channels: one, count: 30, extras: true, options: { useChunks: false } },
  { name: "no chunks, no summary", compression: "none", channels: one, count: 30, options: { useChunks: false, ...noIndexes } },
  { name: "zstd chunks, no indexes or summary", compression: "zstd", channels: one, count: 40, options: { chunkSize: 2048, ...noIndexes } },
  { name: "lz4 chunks without message indexes", compression: "lz4", channels: one, count: 30, options: { chunkSize: 2048, useMessageIndex: false } },
  {
    name: "three point-cloud channels in small chunks, one after the other",
    compression: "zstd",
    channels: [
      { topic: "front", layout: "f32" },
      { topic: "rear", layout: "mixed" },
      { topic: "top", layout: "f32" },
    ],
    count: 25,
    sequential: true,
    extras: true,
    options: { chunkSize: 1024 },
  },
  {
    name: "two channels interleaved, summary without channels",
    compression: "lz4",
    channels: [
      { topic: "left", layout: "mixed" },
      { topic: "right", layout: "f32" },
    ],
    count: 20,
    options: { chunkSize: 3000, repeatChannels: false },
  },
  // A summary may repeat the channels without their schemas: the schemas
  // are then found in the data section (or its chunks).
  { name: "zstd chunks, summary repeating channels only", compression: "zstd", channels: one, count: 30, options: { chunkSize: 2048, repeatSchemas: false } },
  { name: "no chunks, summary repeating channels only", compression: "none", channels: one, count: 20, extras: true, options: { useChunks: false, repeatSchemas: false } },
  { name: "chunks without chunk indexes, summary repeating channels only", compression: "lz4", channels: one, count: 30, options: { chunkSize: 2048, useChunkIndex: false, repeatSchemas: false } },
  { name: "zstd chunks, summary with statistics only", compression: "zstd", channels: one, count: 30, options: { chunkSize: 2048, repeatSchemas: false, repeatChannels: false, useChunkIndex: false, useSummaryOffsets: false } },
];

const manifest = [];
for (const [i, v] of variants.entries()) {
  const { bytes, expected, raw } = await writeWithWriter(v);
  const file = path.join(outDir, `variant${i}.mcap`);
  await writeFile(file, bytes);
  manifest.push({
    name: v.name,
    file,
    statistics: v.options.useStatistics !== false,
    topics: v.channels.map((c) => c.topic),
    notes: true,
    expected,
    raw,
  });
}
{
  const { bytes, expected, raw } = writeByRecords();
  const file = path.join(outDir, "records.mcap");
  await writeFile(file, bytes);
  manifest.push({ name: "records: schema id 0, channel without schema, padding", file, statistics: false, topics: ["cloud"], notes: false, expected, raw });
}
process.stdout.write(JSON.stringify(manifest) + "\n");
