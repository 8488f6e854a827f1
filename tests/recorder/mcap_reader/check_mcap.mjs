// Reads an MCAP file with an independent reader and checks it against its own
// bytes. Prints one JSON report on stdout; `errors` lists every problem found.
//
//   node check_mcap.mjs indexed <file.mcap> <points.bin>
//     Indexed open, every message in log-time order, decoded with the schema
//     stored in the file; then the data-section CRC, the summary CRC, the
//     statistics, every chunk index and its message indexes, the summary
//     offsets and the summary's schema and channel copies, checked against
//     the file's bytes; the attachments and metadata read through their
//     indexes. The decoded point bytes of every message are written
//     to points.bin: per message u32 sequence, u32 byte count, the bytes.
//
//   node check_mcap.mjs stream <file.mcap>
//     Streaming read of a file that may end anywhere (a recording whose
//     process died): the messages recovered and whether the file was whole.
import { open, readFile, writeFile } from "node:fs/promises";
import zlib from "node:zlib";

import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { FileHandleReadable } from "@mcap/nodejs";
import { loadDecompressHandlers, protobufFromBinaryDescriptor } from "@mcap/support";

const MAGIC = Buffer.from([0x89, 0x4d, 0x43, 0x41, 0x50, 0x30, 0x0d, 0x0a]);
const OP = {
  header: 0x01,
  footer: 0x02,
  schema: 0x03,
  channel: 0x04,
  message: 0x05,
  chunk: 0x06,
  messageIndex: 0x07,
  chunkIndex: 0x08,
  attachmentIndex: 0x0a,
  statistics: 0x0b,
  metadataIndex: 0x0d,
  summaryOffset: 0x0e,
  dataEnd: 0x0f,
};

const errors = [];
const check = (ok, text) => {
  if (!ok) errors.push(text);
  return ok;
};
const jsonable = (value) =>
  JSON.stringify(
    value,
    (_, v) => (typeof v === "bigint" ? v.toString() : v instanceof Map ? Object.fromEntries(v) : v),
    1,
  );

// A bounded little-endian cursor over a byte range: every read checks the end.
class Cursor {
  constructor(bytes, start = 0, end = bytes.length) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = start;
    this.end = end;
  }
  need(n) {
    if (this.pos + n > this.end) throw new Error(`read of ${n} bytes past the end at ${this.pos}`);
  }
  u8() {
    this.need(1);
    return this.view.getUint8(this.pos++);
  }
  u16() {
    this.need(2);
    const v = this.view.getUint16(this.pos, true);
    this.pos += 2;
    return v;
  }
  u32() {
    this.need(4);
    const v = this.view.getUint32(this.pos, true);
    this.pos += 4;
    return v;
  }
  u64() {
    this.need(8);
    const v = this.view.getBigUint64(this.pos, true);
    this.pos += 8;
    return v;
  }
  string() {
    const n = this.u32();
    this.need(n);
    const s = Buffer.from(this.bytes.subarray(this.pos, this.pos + n)).toString("utf8");
    this.pos += n;
    return s;
  }
  bytesOf(n) {
    this.need(n);
    const b = this.bytes.subarray(this.pos, this.pos + n);
    this.pos += n;
    return b;
  }
  // One framed record: { opcode, start, contentStart, end }.
  record() {
    const start = this.pos;
    const opcode = this.u8();
    const length = Number(this.u64());
    this.need(length);
    const contentStart = this.pos;
    this.pos += length;
    return { opcode, start, contentStart, end: this.pos };
  }
}

// Records framed back to back over [start, end); each must end exactly at end.
function recordsIn(bytes, start, end) {
  const cursor = new Cursor(bytes, start, end);
  const out = [];
  while (cursor.pos < end) out.push(cursor.record());
  return out;
}

function crc32(bytes) {
  return zlib.crc32(bytes) >>> 0;
}

async function indexed(path, pointsPath) {
  const bytes = new Uint8Array(await readFile(path));
  const decompressHandlers = await loadDecompressHandlers();
  const handle = await open(path, "r");
  let reader;
  try {
    reader = await McapIndexedReader.Initialize({
      readable: new FileHandleReadable(handle),
      decompressHandlers,
    });
  } catch (error) {
    await handle.close();
    errors.push(`indexed open failed: ${error.message}`);
    return { errors };
  }

  const report = {
    header: reader.header,
    schemas: [...reader.schemasById.values()].map((s) => ({
      id: s.id,
      name: s.name,
      encoding: s.encoding,
      dataLength: s.data.length,
    })),
    channels: [...reader.channelsById.values()],
    chunks: reader.chunkIndexes.map((c) => ({
      compression: c.compression,
      compressedSize: c.compressedSize,
      uncompressedSize: c.uncompressedSize,
    })),
    dataSectionCrc: 0,
    messages: [],
    errors,
  };

  // Attachments and metadata through their summary indexes (an
  // attachment's CRC checked by the reader).
  report.attachments = [];
  report.metadata = [];
  try {
    for await (const a of reader.readAttachments()) {
      report.attachments.push({ name: a.name, mediaType: a.mediaType, logTime: String(a.logTime), createTime: String(a.createTime), data: Buffer.from(a.data).toString("hex") });
    }
    for await (const m of reader.readMetadata()) {
      report.metadata.push({ name: m.name, entries: Object.fromEntries(m.metadata) });
    }
  } catch (error) {
    errors.push(`attachments or metadata unreadable: ${error.message}`);
  }

  // Every message, in order, decoded with the schema the file carries.
  const types = new Map();
  const pointChunks = [];
  let previousLogTime = -1n;
  const perChannel = new Map();
  try {
    for await (const message of reader.readMessages()) {
      const channel = reader.channelsById.get(message.channelId);
      if (!check(channel !== undefined, `message on unknown channel ${message.channelId}`)) continue;
      const schema = reader.schemasById.get(channel.schemaId);
      if (!check(schema !== undefined, `channel ${channel.id} has no schema`)) continue;
      check(message.logTime >= previousLogTime, `message out of log-time order`);
      previousLogTime = message.logTime;
      perChannel.set(message.channelId, (perChannel.get(message.channelId) ?? 0n) + 1n);
      const entry = {
        channelId: message.channelId,
        sequence: message.sequence,
        logTime: message.logTime,
        publishTime: message.publishTime,
      };
      let data = message.data;
      if (channel.messageEncoding === "protobuf" && schema.encoding === "protobuf") {
        if (!types.has(schema.id)) {
          types.set(schema.id, protobufFromBinaryDescriptor(schema.data).lookupType(schema.name));
        }
        const cloud = types.get(schema.id).decode(message.data);
        if (schema.name === "foxglove.FrameTransforms") {
          entry.transforms = (cloud.transforms ?? []).map((t) => ({
            parent: t.parent_frame_id ?? "",
            child: t.child_frame_id ?? "",
            translation: [t.translation?.x ?? 0, t.translation?.y ?? 0, t.translation?.z ?? 0],
            rotation: [t.rotation?.x ?? 0, t.rotation?.y ?? 0, t.rotation?.z ?? 0, t.rotation?.w ?? 0],
          }));
          report.messages.push(entry);
          continue;
        }
        const pose = cloud.pose ?? {};
        Object.assign(entry, {
          stamp:
            BigInt(cloud.timestamp?.seconds?.toString() ?? "0") * 1000000000n +
            BigInt(cloud.timestamp?.nanos ?? 0),
          frameId: cloud.frame_id,
          pointStride: cloud.point_stride,
          fields: (cloud.fields ?? []).map((f) => ({ name: f.name, offset: f.offset ?? 0, type: f.type })),
          position: [pose.position?.x ?? 0, pose.position?.y ?? 0, pose.position?.z ?? 0],
          orientation: [
            pose.orientation?.x ?? 0,
            pose.orientation?.y ?? 0,
            pose.orientation?.z ?? 0,
            pose.orientation?.w ?? 0,
          ],
        });
        data = cloud.data ?? new Uint8Array();
      }
      entry.dataLength = data.length;
      report.messages.push(entry);
      const head = Buffer.alloc(8);
      head.writeUInt32LE(message.sequence, 0);
      head.writeUInt32LE(data.length, 4);
      pointChunks.push(head, Buffer.from(data));
    }
  } catch (error) {
    errors.push(`reading messages failed: ${error.message}`);
  }
  await handle.close();
  await writeFile(pointsPath, Buffer.concat(pointChunks));

  try {
    checkAgainstBytes(bytes, reader, report, perChannel, decompressHandlers);
  } catch (error) {
    errors.push(`byte-level check failed: ${error.message}`);
  }
  try {
    checkDataSection(bytes, reader, report, decompressHandlers);
  } catch (error) {
    errors.push(`streaming read failed: ${error.message}`);
  }
  return report;
}

// What the indexed reader does not check itself.
function checkAgainstBytes(bytes, reader, report, perChannel, decompressHandlers) {
  const n = bytes.length;
  check(Buffer.from(bytes.subarray(0, 8)).equals(MAGIC), "leading magic");
  check(Buffer.from(bytes.subarray(n - 8)).equals(MAGIC), "trailing magic");

  // Footer, DataEnd and the two CRCs.
  const footer = new Cursor(bytes, n - 8 - 29, n - 8);
  check(footer.u8() === OP.footer, "footer opcode");
  check(footer.u64() === 20n, "footer length");
  const summaryStart = Number(footer.u64());
  const summaryOffsetStart = Number(footer.u64());
  const summaryCrc = footer.u32();
  check(summaryStart > 0, "summary start is 0");
  const dataEnd = new Cursor(bytes, summaryStart - 13, summaryStart);
  check(dataEnd.u8() === OP.dataEnd, "DataEnd is not right before the summary");
  check(dataEnd.u64() === 4n, "DataEnd length");
  const dataSectionCrc = dataEnd.u32();
  report.dataSectionCrc = dataSectionCrc;
  check(dataSectionCrc !== 0, "data-section CRC not computed");
  check(
    crc32(bytes.subarray(0, summaryStart - 13)) === dataSectionCrc,
    "data-section CRC does not match the bytes",
  );
  check(summaryCrc !== 0, "summary CRC not computed");
  check(crc32(bytes.subarray(summaryStart, n - 8 - 4)) === summaryCrc, "summary CRC does not match");

  // Schemas: no id 0.
  for (const id of reader.schemasById.keys()) check(id !== 0, "schema with id 0");

  // Statistics against what was read.
  const stats = reader.statistics;
  if (check(stats !== undefined, "no statistics record")) {
    const messages = report.messages;
    const logTimes = messages.map((m) => m.logTime);
    const min = logTimes.length ? logTimes.reduce((a, b) => (b < a ? b : a)) : 0n;
    const max = logTimes.length ? logTimes.reduce((a, b) => (b > a ? b : a)) : 0n;
    check(stats.messageCount === BigInt(messages.length), `statistics message count ${stats.messageCount} vs ${messages.length}`);
    check(stats.schemaCount === reader.schemasById.size, "statistics schema count");
    check(stats.channelCount === reader.channelsById.size, "statistics channel count");
    check(stats.chunkCount === reader.chunkIndexes.length, "statistics chunk count");
    check(stats.attachmentCount === reader.attachmentIndexes.length && stats.metadataCount === reader.metadataIndexes.length, "statistics attachments/metadata");
    check(stats.messageStartTime === min, "statistics message start time");
    check(stats.messageEndTime === max, "statistics message end time");
    check(stats.channelMessageCounts.size === perChannel.size, "statistics channel message counts");
    for (const [id, count] of perChannel) {
      check(stats.channelMessageCounts.get(id) === count, `statistics count of channel ${id}`);
    }
  }

  // Every chunk index against its chunk and its message indexes.
  let previousEnd = 0;
  reader.chunkIndexes.forEach((index, i) => {
    const where = `chunk ${i}`;
    const start = Number(index.chunkStartOffset);
    check(start >= previousEnd, `${where} overlaps the previous one`);
    const cursor = new Cursor(bytes, start, summaryStart - 13);
    const record = cursor.record();
    previousEnd = record.end;
    check(record.opcode === OP.chunk, `${where}: no chunk at its offset`);
    check(BigInt(record.end - record.start) === index.chunkLength, `${where}: chunk length`);
    const c = new Cursor(bytes, record.contentStart, record.end);
    const startTime = c.u64();
    const endTime = c.u64();
    const uncompressedSize = c.u64();
    const uncompressedCrc = c.u32();
    const compression = c.string();
    const recordsLength = c.u64();
    const records = c.bytesOf(Number(recordsLength));
    check(c.pos === record.end, `${where}: bytes after the records`);
    check(startTime === index.messageStartTime, `${where}: start time`);
    check(endTime === index.messageEndTime, `${where}: end time`);
    check(uncompressedSize === index.uncompressedSize, `${where}: uncompressed size`);
    check(recordsLength === index.compressedSize, `${where}: compressed size`);
    check(compression === index.compression, `${where}: compression`);
    const plain =
      compression === "" ? records : decompressHandlers[compression](records, uncompressedSize);
    check(BigInt(plain.length) === uncompressedSize, `${where}: decompressed size`);
    check(uncompressedCrc !== 0 && crc32(plain) === uncompressedCrc, `${where}: records CRC`);

    // The messages inside, by channel: (log time, offset).
    const inside = new Map();
    let min = null;
    let max = null;
    for (const r of recordsIn(plain, 0, plain.length)) {
      check(
        [OP.schema, OP.channel, OP.message].includes(r.opcode),
        `${where}: record ${r.opcode} inside a chunk`,
      );
      if (r.opcode !== OP.message) continue;
      const m = new Cursor(plain, r.contentStart, r.end);
      const channelId = m.u16();
      m.u32();
      const logTime = m.u64();
      if (!inside.has(channelId)) inside.set(channelId, []);
      inside.get(channelId).push([logTime, BigInt(r.start)]);
      min = min === null || logTime < min ? logTime : min;
      max = max === null || logTime > max ? logTime : max;
    }
    check((min ?? 0n) === startTime && (max ?? 0n) === endTime, `${where}: times of its messages`);

    // Message indexes: right after the chunk, back to back, one per channel.
    const indexStart = record.end;
    const indexEnd = indexStart + Number(index.messageIndexLength);
    const indexRecords = recordsIn(bytes, indexStart, indexEnd);
    check(indexRecords.length === inside.size, `${where}: one message index per channel`);
    check(index.messageIndexOffsets.size === inside.size, `${where}: message index offsets`);
    for (const r of indexRecords) {
      check(r.opcode === OP.messageIndex, `${where}: non-index record after the chunk`);
      const m = new Cursor(bytes, r.contentStart, r.end);
      const channelId = m.u16();
      const length = m.u32();
      const entries = [];
      for (let k = 0; k < length / 16; ++k) entries.push([m.u64(), m.u64()]);
      check(m.pos === r.end, `${where}: message index length`);
      check(index.messageIndexOffsets.get(channelId) === BigInt(r.start), `${where}: offset of index ${channelId}`);
      check(jsonable(entries) === jsonable(inside.get(channelId) ?? []), `${where}: entries of index ${channelId}`);
    }
  });

  // Summary groups and their offsets.
  const summaryRecords = recordsIn(bytes, summaryStart, summaryOffsetStart || n - 8 - 29);
  const seen = new Map();
  for (const r of summaryRecords) {
    check(
      [OP.schema, OP.channel, OP.statistics, OP.chunkIndex, OP.attachmentIndex, OP.metadataIndex].includes(r.opcode),
      `record ${r.opcode} in the summary`,
    );
    if (!seen.has(r.opcode)) seen.set(r.opcode, { start: r.start, end: r.end, count: 0 });
    const g = seen.get(r.opcode);
    check(g.end === r.start || g.count === 0, `summary group ${r.opcode} is not contiguous`);
    g.end = r.end;
    g.count += 1;
  }
  check(reader.summaryOffsetsByOpcode.size === seen.size, "one summary offset per group");
  for (const [opcode, g] of seen) {
    const offset = reader.summaryOffsetsByOpcode.get(opcode);
    if (!check(offset !== undefined, `no summary offset for group ${opcode}`)) continue;
    check(
      offset.groupStart === BigInt(g.start) && offset.groupLength === BigInt(g.end - g.start),
      `summary offset of group ${opcode}`,
    );
  }
}

// The data section through the streaming reader: the summary's schema and
// channel copies must equal the records written there, and it must yield the
// same messages.
function checkDataSection(bytes, reader, report, decompressHandlers) {
  {
    const s = new McapStreamReader({ decompressHandlers });
    s.append(bytes);
    const schemas = new Map();
    const channels = new Map();
    let messages = 0;
    for (let r; (r = s.nextRecord()); ) {
      if (r.type === "Schema") schemas.set(r.id, r);
      if (r.type === "Channel") channels.set(r.id, r);
      if (r.type === "Message") messages += 1;
    }
    check(s.done(), "the streaming reader did not reach the end");
    check(messages === report.messages.length, "the streaming reader saw other messages");
    for (const [id, schema] of reader.schemasById) {
      const written = schemas.get(id);
      check(
        written !== undefined &&
          written.name === schema.name &&
          written.encoding === schema.encoding &&
          Buffer.from(written.data).equals(Buffer.from(schema.data)),
        `summary schema ${id} differs from the data section`,
      );
    }
    for (const [id, channel] of reader.channelsById) {
      const written = channels.get(id);
      check(
        written !== undefined &&
          written.topic === channel.topic &&
          written.schemaId === channel.schemaId &&
          written.messageEncoding === channel.messageEncoding &&
          jsonable(written.metadata) === jsonable(channel.metadata),
        `summary channel ${id} differs from the data section`,
      );
    }
    check(schemas.size === reader.schemasById.size, "data-section schemas missing from the summary");
    check(channels.size === reader.channelsById.size, "data-section channels missing from the summary");
  }
}

async function stream(path) {
  const bytes = new Uint8Array(await readFile(path));
  const s = new McapStreamReader({ decompressHandlers: await loadDecompressHandlers() });
  const sequences = [];
  let error = null;
  try {
    s.append(bytes);
    for (let r; (r = s.nextRecord()); ) {
      if (r.type === "Message") sequences.push(r.sequence);
    }
  } catch (e) {
    error = e.message;
  }
  return { sequences, done: s.done(), error, errors };
}

const [mode, path, pointsPath] = process.argv.slice(2);
let report;
if (mode === "indexed") {
  report = await indexed(path, pointsPath);
} else if (mode === "stream") {
  report = await stream(path);
} else {
  console.error("usage: check_mcap.mjs indexed <file> <points.bin> | stream <file>");
  process.exit(2);
}
process.stdout.write(jsonable(report) + "\n");
