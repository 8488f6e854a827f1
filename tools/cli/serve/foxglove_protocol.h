#pragma once

// The Foxglove WebSocket protocol (subprotocol foxglove.websocket.v1) as far
// as a server of point clouds needs it: the JSON messages it sends, the
// binary message-data frame, and the client's subscribe and unsubscribe
// requests, read with explicit bounds. Pure functions, no sockets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavi_cli::foxglove {

inline constexpr const char* kSubprotocol = "foxglove.websocket.v1";

// Binary message data: opcode (1) + subscription id (4) + receive time in
// nanoseconds (8), little-endian, then the serialised message.
inline constexpr uint8_t kMessageDataOpcode = 0x01;
inline constexpr size_t kMessageDataHeaderSize = 1 + 4 + 8;

// Status levels of the "status" message.
enum class StatusLevel : int { kInfo = 0, kWarning = 1, kError = 2 };

struct ChannelAdvertisement {
  uint32_t id = 0;
  std::string topic;
  std::string encoding;
  std::string schema_name;
  std::string schema_encoding;
  std::string schema_base64;
};

std::string serverInfoJson(const std::string& name, const std::string& session_id);
std::string advertiseJson(const std::vector<ChannelAdvertisement>& channels);
std::string unadvertiseJson(const std::vector<uint32_t>& channel_ids);
std::string statusJson(StatusLevel level, const std::string& message);
// A status with an id, which a later removeStatus names to clear it.
std::string statusJson(StatusLevel level, const std::string& message, const std::string& id);
std::string removeStatusJson(const std::vector<std::string>& status_ids);

// Writes the 13-byte message-data header into `out[0..13)`.
void writeMessageDataHeader(uint8_t* out, uint32_t subscription_id, uint64_t receive_time_ns);
// Replaces only the subscription id of a header written before.
void patchSubscriptionId(uint8_t* header, uint32_t subscription_id);

std::string base64(const std::string& bytes);

// Client requests.
struct Subscription {
  uint32_t id = 0;
  uint32_t channel_id = 0;
};
struct SubscribeRequest {
  std::vector<Subscription> subscriptions;
};
struct UnsubscribeRequest {
  std::vector<uint32_t> subscription_ids;
};
// Any other well-formed operation (the optional features this server does
// not offer); `op` names it.
struct OtherRequest {
  std::string op;
};
// A message the server cannot read; `reason` says why.
struct MalformedRequest {
  std::string reason;
};
using ClientRequest =
    std::variant<SubscribeRequest, UnsubscribeRequest, OtherRequest, MalformedRequest>;

// Bounds on what one client message may hold.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;
inline constexpr int kMaxRequestDepth = 8;
inline constexpr size_t kMaxIdsPerRequest = 1024;

ClientRequest parseClientRequest(const std::string& text);

}  // namespace tavi_cli::foxglove
