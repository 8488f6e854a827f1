// A Foxglove WebSocket client driven by the serve tests: the published
// client of the protocol (@foxglove/ws-protocol over ws) decoding every
// message with protobufjs from the schema the server advertised, not with
// the project's own code.
//
//   node foxglove_agent.mjs URL POINTS_FILE
//
// Commands, one JSON object a line on standard input:
//   {"cmd":"subscribe","topic":T}    {"cmd":"unsubscribe","topic":T}
//   {"cmd":"close"}
// Events, one JSON object a line on standard output: open, serverInfo,
// advertise, unadvertise, status, removeStatus, subscribed, unsubscribed,
// message, transforms (a foxglove.FrameTransforms), error, close. Each decoded message's point bytes are appended to POINTS_FILE as
// channel id (u32 LE), byte count (u32 LE), the bytes.
import wsProtocol from "@foxglove/ws-protocol";
import protobuf from "protobufjs";
import "protobufjs/ext/descriptor.js";
import fs from "node:fs";
import readline from "node:readline";
import WebSocket from "ws";

const { FoxgloveClient } = wsProtocol;

const [url, pointsPath] = process.argv.slice(2);
const points = fs.openSync(pointsPath, "w");

function emit(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

const ws = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
const client = new FoxgloveClient({ ws });

const channels = new Map(); // id -> { topic, type }
const byTopic = new Map(); // topic -> channel id
const subscriptions = new Map(); // subscription id -> channel id
const subscriptionOfTopic = new Map();

client.on("open", () => emit({ event: "open", protocol: ws.protocol }));
client.on("error", (error) => emit({ event: "error", message: String(error && error.message) }));
client.on("close", (event) => {
  emit({ event: "close", code: event.code });
  fs.closeSync(points);
  process.exit(0);
});
client.on("serverInfo", (info) =>
  emit({ event: "serverInfo", name: info.name, capabilities: info.capabilities }),
);
client.on("status", (status) =>
  emit({ event: "status", level: status.level, message: status.message, id: status.id }),
);
client.on("removeStatus", (removal) =>
  emit({ event: "removeStatus", statusIds: removal.statusIds }),
);
client.on("advertise", (list) => {
  const out = [];
  for (const channel of list) {
    let decodable = false;
    try {
      const root = protobuf.Root.fromDescriptor(Buffer.from(channel.schema, "base64"));
      channels.set(channel.id, { topic: channel.topic, type: root.lookupType(channel.schemaName) });
      decodable = true;
    } catch (error) {
      emit({ event: "error", message: "schema of " + channel.topic + ": " + error.message });
    }
    byTopic.set(channel.topic, channel.id);
    out.push({
      id: channel.id,
      topic: channel.topic,
      encoding: channel.encoding,
      schemaName: channel.schemaName,
      decodable,
    });
  }
  emit({ event: "advertise", channels: out });
});
client.on("unadvertise", (ids) => {
  for (const id of ids) {
    const channel = channels.get(id);
    if (channel) {
      byTopic.delete(channel.topic);
      subscriptionOfTopic.delete(channel.topic);
    }
    channels.delete(id);
  }
  emit({ event: "unadvertise", channelIds: ids });
});
client.on("message", ({ subscriptionId, timestamp, data }) => {
  const channelId = subscriptions.get(subscriptionId);
  const channel = channels.get(channelId);
  if (!channel) {
    emit({ event: "error", message: "message for unknown subscription " + subscriptionId });
    return;
  }
  let cloud;
  try {
    cloud = channel.type.decode(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
  } catch (error) {
    emit({ event: "error", message: "cannot decode: " + error.message });
    return;
  }
  if (cloud.transforms !== undefined || channel.type.name === "FrameTransforms") {
    emit({
      event: "transforms",
      topic: channel.topic,
      subscription: subscriptionId,
      transforms: (cloud.transforms ?? []).map((t) => ({
        parent: t.parent_frame_id ?? t.parentFrameId ?? "",
        child: t.child_frame_id ?? t.childFrameId ?? "",
        translation: [t.translation?.x ?? 0, t.translation?.y ?? 0, t.translation?.z ?? 0],
        rotation: [t.rotation?.x ?? 0, t.rotation?.y ?? 0, t.rotation?.z ?? 0, t.rotation?.w ?? 0],
      })),
    });
    return;
  }
  const bytes = cloud.data ?? new Uint8Array(0);
  const header = Buffer.alloc(8);
  header.writeUInt32LE(channelId, 0);
  header.writeUInt32LE(bytes.length, 4);
  fs.writeSync(points, header);
  fs.writeSync(points, bytes);
  const stamp = cloud.timestamp ?? {};
  // Field names as the descriptor spells them (protobufjs keeps them).
  const stride = cloud.point_stride ?? cloud.pointStride ?? 0;
  emit({
    event: "message",
    topic: channel.topic,
    subscription: subscriptionId,
    receive: timestamp.toString(),
    stamp: (BigInt(String(stamp.seconds ?? 0)) * 1000000000n + BigInt(stamp.nanos ?? 0)).toString(),
    frameId: cloud.frame_id ?? cloud.frameId,
    stride,
    fields: (cloud.fields ?? []).map((f) => f.name),
    points: stride ? bytes.length / stride : 0,
  });
});

const commands = readline.createInterface({ input: process.stdin });
commands.on("line", (line) => {
  const command = JSON.parse(line);
  if (command.cmd === "subscribe") {
    const channelId = byTopic.get(command.topic);
    if (channelId === undefined) {
      emit({ event: "error", message: "no channel " + command.topic });
      return;
    }
    const id = client.subscribe(channelId);
    subscriptions.set(id, channelId);
    subscriptionOfTopic.set(command.topic, id);
    emit({ event: "subscribed", topic: command.topic, subscription: id });
  } else if (command.cmd === "unsubscribe") {
    const id = subscriptionOfTopic.get(command.topic);
    client.unsubscribe(id);
    subscriptionOfTopic.delete(command.topic);
    emit({ event: "unsubscribed", topic: command.topic, subscription: id });
  } else if (command.cmd === "close") {
    client.close();
  }
});
commands.on("close", () => client.close());
