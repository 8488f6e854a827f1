/*
 * Builds and reads the messages of the Foxglove WebSocket protocol; it does no network work
 * itself. Outgoing control messages are JSON text made through dump(), while message data gets a
 * binary header written in place. Incoming text goes through parseClientRequest, which checks
 * size, nesting and shape before it hands subscribe and unsubscribe to their own parsers. Bad
 * input comes back as a MalformedRequest with a reason instead of an exception.
 */
#include "foxglove_protocol.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base64.h"

namespace tavi_cli::foxglove {
namespace {

using nlohmann::json;

// Text from configuration files may be any bytes: invalid UTF-8 is replaced
// rather than thrown on.
std::string dump(const json& value) {
  // Indent -1 gives compact text on one line, and the false leaves valid UTF-8 unescaped.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Shifts make the bytes little-endian on any host: 0x01020304 is written as 04 03 02 01.
void writeLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void writeLe64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// A 32-bit unsigned JSON integer, or nothing.
std::optional<uint32_t> uint32Value(const json& value) {
  // Read at 64 bits and compared before narrowing, since 4294967296 cast straight to 32 bits would
  // turn into 0. Negative numbers, fractions and 1.0, which JSON parses as floating point, give
  // nothing.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number <= std::numeric_limits<uint32_t>::max()) {
      return static_cast<uint32_t>(number);
    }
  } else if (value.is_number_integer()) {
    const auto number = value.get<int64_t>();
    if (number >= 0 && number <= std::numeric_limits<uint32_t>::max()) {
      return static_cast<uint32_t>(number);
    }
  }
  return std::nullopt;
}

// A missing key and a value of the wrong kind both give nothing, so callers need one check.
std::optional<uint32_t> uint32Field(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? std::nullopt : uint32Value(*it);
}

ClientRequest parseSubscribe(const json& message) {
  const auto it = message.find("subscriptions");
  if (it == message.end() || !it->is_array()) {
    return MalformedRequest{"subscribe without a \"subscriptions\" array"};
  }
  if (it->size() > kMaxIdsPerRequest) {
    return MalformedRequest{"subscribe with more than " + std::to_string(kMaxIdsPerRequest) +
                            " subscriptions"};
  }
  SubscribeRequest request;
  for (const auto& entry : *it) {
    if (!entry.is_object()) {
      return MalformedRequest{"subscribe: a subscription is not an object"};
    }
    const auto id = uint32Field(entry, "id");
    const auto channel = uint32Field(entry, "channelId");
    // One bad entry refuses the whole request, including the subscriptions already collected.
    // Repeated ids are passed on as they came.
    if (!id || !channel) {
      return MalformedRequest{"subscribe: \"id\" and \"channelId\" must be 32-bit unsigned"};
    }
    request.subscriptions.push_back({*id, *channel});
  }
  return request;
}

ClientRequest parseUnsubscribe(const json& message) {
  const auto it = message.find("subscriptionIds");
  if (it == message.end() || !it->is_array()) {
    return MalformedRequest{"unsubscribe without a \"subscriptionIds\" array"};
  }
  if (it->size() > kMaxIdsPerRequest) {
    return MalformedRequest{"unsubscribe with more than " + std::to_string(kMaxIdsPerRequest) +
                            " ids"};
  }
  UnsubscribeRequest request;
  for (const auto& entry : *it) {
    const auto id = uint32Value(entry);
    if (!id) {
      return MalformedRequest{"unsubscribe: ids must be 32-bit unsigned"};
    }
    request.subscription_ids.push_back(*id);
  }
  return request;
}

}  // namespace

std::string serverInfoJson(const std::string& name, const std::string& session_id) {
  // The empty capabilities list tells the client that no optional feature, such as publishing to
  // the server, is on offer.
  return dump({{"op", "serverInfo"},
               {"name", name},
               {"capabilities", json::array()},
               {"supportedEncodings", json::array()},
               {"metadata", json::object()},
               {"sessionId", session_id}});
}

std::string advertiseJson(const std::vector<ChannelAdvertisement>& channels) {
  json list = json::array();
  for (const auto& channel : channels) {
    list.push_back({{"id", channel.id},
                    {"topic", channel.topic},
                    {"encoding", channel.encoding},
                    {"schemaName", channel.schema_name},
                    {"schemaEncoding", channel.schema_encoding},
                    {"schema", channel.schema_base64}});
  }
  return dump({{"op", "advertise"}, {"channels", list}});
}

std::string unadvertiseJson(const std::vector<uint32_t>& channel_ids) {
  return dump({{"op", "unadvertise"}, {"channelIds", channel_ids}});
}

std::string statusJson(StatusLevel level, const std::string& message) {
  return dump({{"op", "status"}, {"level", static_cast<int>(level)}, {"message", message}});
}

// The id lets a later removeStatusJson withdraw this status; the overload without one leaves
// nothing to refer to.
std::string statusJson(StatusLevel level, const std::string& message, const std::string& id) {
  return dump(
      {{"op", "status"}, {"level", static_cast<int>(level)}, {"message", message}, {"id", id}});
}

std::string removeStatusJson(const std::vector<std::string>& status_ids) {
  return dump({{"op", "removeStatus"}, {"statusIds", status_ids}});
}

// Fills 13 bytes, which the caller must provide: the opcode at 0, the subscription id at 1 to 4
// and the time at 5 to 12. The payload follows them.
void writeMessageDataHeader(uint8_t* out, uint32_t subscription_id, uint64_t receive_time_ns) {
  out[0] = kMessageDataOpcode;
  writeLe32(out + 1, subscription_id);
  writeLe64(out + 5, receive_time_ns);
}

// Rewrites bytes 1 to 4 of a header that writeMessageDataHeader has filled, so one encoded message
// can serve several subscriptions without being built again.
void patchSubscriptionId(uint8_t* header, uint32_t subscription_id) {
  writeLe32(header + 1, subscription_id);
}

std::string base64(const std::string& bytes) {
  std::string out;
  appendBase64(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return out;
}

ClientRequest parseClientRequest(const std::string& text) {
  // Checked before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxRequestBytes) {
    return MalformedRequest{"message longer than " + std::to_string(kMaxRequestBytes) + " bytes"};
  }
  bool too_deep = false;
  // Stops the parse at the first value nested deeper than the bound.
  const json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxRequestDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json message;
  try {
    message = json::parse(text, limit_depth);
  } catch (const json::exception&) {
    return MalformedRequest{"not JSON"};
  }
  // A value the callback refuses is dropped without an exception, so only the flag shows it. It
  // has to be asked before message is used.
  if (too_deep) {
    return MalformedRequest{"nested deeper than " + std::to_string(kMaxRequestDepth) + " levels"};
  }
  if (!message.is_object()) {
    return MalformedRequest{"not a JSON object"};
  }
  const auto op = message.find("op");
  if (op == message.end() || !op->is_string()) {
    return MalformedRequest{"no \"op\""};
  }
  // get_ref throws on another type, which the is_string() check above rules out. The reference
  // points into message and lives as long as it does.
  const auto& name = op->get_ref<const std::string&>();
  if (name == "subscribe") {
    return parseSubscribe(message);
  }
  if (name == "unsubscribe") {
    return parseUnsubscribe(message);
  }
  // An op not handled here is no error; at most the first 64 bytes of its name are passed on.
  return OtherRequest{name.substr(0, 64)};
}

}  // namespace tavi_cli::foxglove
