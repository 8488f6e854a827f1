// The protocol unit of the Foxglove server on its own: the bytes of a
// message-data frame, the JSON it sends, the client requests it reads
// (valid and malformed), and which Host headers it lets in.
#include "serve/foxglove_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "serve/foxglove_server.h"

namespace {

using namespace tavi_cli::foxglove;

TEST(FoxgloveProtocol, MessageDataHeaderIsOpcodeSubscriptionAndTimeLittleEndian) {
  uint8_t header[kMessageDataHeaderSize + 1] = {};
  // The byte past the header is a sentinel. The writer fills 13 bytes (1 opcode, 4 subscription
  // id, 8 time), so a write running too far would overwrite the 0xEE that `expected` ends with.
  header[kMessageDataHeaderSize] = 0xEE;
  // Every byte of the two values differs, so a wrong byte order or a misplaced field shows up:
  // 0x04030201 must go out as 01 02 03 04, and the time must follow from its low byte 05.
  writeMessageDataHeader(header, 0x04030201U, 0x0C0B0A0908070605ULL);
  const std::vector<uint8_t> expected = {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                         0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xEE};
  EXPECT_EQ(std::vector<uint8_t>(header, header + sizeof(header)), expected);
  // Patching may touch only bytes 1 to 4: 7 becomes 07 00 00 00, while the opcode before it and
  // the first time byte after it stay as written.
  patchSubscriptionId(header, 7);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 5), (std::vector<uint8_t>{1, 7, 0, 0, 0}));
  EXPECT_EQ(header[5], 0x05);
}

TEST(FoxgloveProtocol, ServerMessagesAreTheProtocolsJson) {
  const auto info = nlohmann::json::parse(serverInfoJson("tavi-lidar", "42"));
  EXPECT_EQ(info["op"], "serverInfo");
  EXPECT_EQ(info["name"], "tavi-lidar");
  EXPECT_TRUE(info["capabilities"].is_array());
  EXPECT_EQ(info["sessionId"], "42");

  // The quotes in the topic check the escaping: copied raw they would end the JSON string early
  // and the parse would throw.
  const auto advertise = nlohmann::json::parse(advertiseJson(
      {{3, "/a \"b\"/points", "protobuf", "foxglove.PointCloud", "protobuf", "AAEC"}}));
  EXPECT_EQ(advertise["op"], "advertise");
  ASSERT_EQ(advertise["channels"].size(), 1u);
  const auto& channel = advertise["channels"][0];
  EXPECT_EQ(channel["id"], 3);
  EXPECT_EQ(channel["topic"], "/a \"b\"/points");
  EXPECT_EQ(channel["encoding"], "protobuf");
  EXPECT_EQ(channel["schemaName"], "foxglove.PointCloud");
  EXPECT_EQ(channel["schema"], "AAEC");

  // Whole objects are compared after parsing, so a missing or extra key fails, while key order and
  // spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(unadvertiseJson({3, 4})),
            nlohmann::json::parse(R"({"op":"unadvertise","channelIds":[3,4]})"));
  EXPECT_EQ(nlohmann::json::parse(statusJson(StatusLevel::kWarning, "gone")),
            nlohmann::json::parse(R"({"op":"status","level":1,"message":"gone"})"));
  // Bytes that are not UTF-8 (a device name from a file) do not throw.
  EXPECT_NO_THROW(statusJson(StatusLevel::kInfo, std::string("lidar \xff")));
}

TEST(FoxgloveProtocol, Base64) {
  // Lengths 0 to 3 cover each padding case: one byte left over ends in "==", two in "=", and a
  // full group of three has none.
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  // The explicit length keeps the leading zero byte, which would otherwise end the literal. 00 ff
  // 10 splits into the 6-bit values 0, 15, 60, 16, hence "AP8Q"; a sign-extended 0xff would spoil
  // the bits around it.
  EXPECT_EQ(base64(std::string("\x00\xff\x10", 3)), "AP8Q");
}

TEST(FoxgloveProtocol, SubscribeAndUnsubscribeAreRead) {
  // The subscription ids sit at both ends of the 32-bit range, so 0 is an ordinary id and cannot
  // stand for "none".
  const auto subscribe = parseClientRequest(
      R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":1},{"id":4294967295,"channelId":2}]})");
  ASSERT_TRUE(std::holds_alternative<SubscribeRequest>(subscribe));
  const auto& subscriptions = std::get<SubscribeRequest>(subscribe).subscriptions;
  ASSERT_EQ(subscriptions.size(), 2u);
  EXPECT_EQ(subscriptions[0].id, 0u);
  EXPECT_EQ(subscriptions[0].channel_id, 1u);
  EXPECT_EQ(subscriptions[1].id, 4294967295u);
  EXPECT_EQ(subscriptions[1].channel_id, 2u);

  const auto unsubscribe = parseClientRequest(R"({"op":"unsubscribe","subscriptionIds":[5,0]})");
  ASSERT_TRUE(std::holds_alternative<UnsubscribeRequest>(unsubscribe));
  EXPECT_EQ(std::get<UnsubscribeRequest>(unsubscribe).subscription_ids,
            (std::vector<uint32_t>{5, 0}));

  // A well-formed request with another op is not malformed: it comes back as OtherRequest and
  // keeps the op's name.
  const auto other = parseClientRequest(R"({"op":"getParameters","parameterNames":[]})");
  ASSERT_TRUE(std::holds_alternative<OtherRequest>(other));
  EXPECT_EQ(std::get<OtherRequest>(other).op, "getParameters");
}

TEST(FoxgloveProtocol, MalformedRequestsAreRefusedWithAReason) {
  // The brackets are never closed, so this text is invalid at any nesting limit. What matters is
  // that the parser returns a reason instead of exhausting the stack or throwing.
  std::string deep = R"({"op":"subscribe","subscriptions":)";
  for (int i = 0; i < 100000; ++i) {
    deep += '[';
  }
  // The list starts with one id and the loop adds kMaxIdsPerRequest more, so it ends up exactly
  // one over the limit.
  std::string many = R"({"op":"unsubscribe","subscriptionIds":[0)";
  for (size_t i = 0; i < kMaxIdsPerRequest; ++i) {
    many += ",1";
  }
  many += "]}";
  struct Case {
    const char* name;
    std::string text;
  };
  // Ids must be whole numbers from 0 to 4294967295. Narrowed without a check, 4294967296 would
  // turn into 0, -1 into 4294967295 and 1.5 into 1, each naming a subscription the client never
  // meant.
  const Case cases[] = {
      {"not JSON", "{op:subscribe"},
      {"not an object", R"(["subscribe"])"},
      {"no op", R"({"subscriptions":[]})"},
      {"op not a string", R"({"op":1})"},
      {"subscriptions missing", R"({"op":"subscribe"})"},
      {"subscription not an object", R"({"op":"subscribe","subscriptions":[1]})"},
      {"channel id missing", R"({"op":"subscribe","subscriptions":[{"id":1}]})"},
      {"negative id", R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":1}]})"},
      {"id past 32 bits",
       R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":1}]})"},
      {"fractional id", R"({"op":"subscribe","subscriptions":[{"id":1.5,"channelId":1}]})"},
      {"id as text", R"({"op":"unsubscribe","subscriptionIds":["1"]})"},
      {"ids not an array", R"({"op":"unsubscribe","subscriptionIds":1})"},
      {"too many ids", many},
      {"nested too deep", deep},
      {"too long", std::string(kMaxRequestBytes + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = parseClientRequest(c.text);
    // This has to be an ASSERT, since std::get on the next line throws for any other alternative.
    // It also ends the test, so the cases after a failing one do not run.
    ASSERT_TRUE(std::holds_alternative<MalformedRequest>(request));
    EXPECT_FALSE(std::get<MalformedRequest>(request).reason.empty());
  }
}

TEST(FoxgloveProtocol, HostHeadersLetInOnlyThisMachineByAddressOrLocalhost) {
  struct Case {
    const char* host;
    const char* bind;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", true},
      {"localhost:8765", "127.0.0.1", true},
      {"LocalHost:8765", "127.0.0.1", true},
      {"127.0.0.1:8766", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"attacker.example:8765", "127.0.0.1", false},
      {"localhost.attacker.example:8765", "127.0.0.1", false},
      {"10.0.0.5:8765", "127.0.0.1", false},
      {"10.0.0.5:8765", "10.0.0.5", true},
      {"10.0.0.6:8765", "10.0.0.5", false},
      {"10.0.0.6:8765", "0.0.0.0", true},
      {"lidar-host:8765", "0.0.0.0", false},
      {"[::1]:8765", "::1", true},
      {"[::1]:8765", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " bound to " + c.bind);
    EXPECT_EQ(tavi_cli::hostAllowed(c.host, c.bind, 8765), c.allowed);
  }
}

}  // namespace
