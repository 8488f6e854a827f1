// Reading mDNS responses, on byte vectors: no socket is opened here.

#include "detail/protocol/mdns_response.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "detail/discovery/mdns_discovery_service.h"
#include "detail/protocol/mdns_name.h"
#include "discovery/mdns_message.h"

namespace tavi_lidar {
namespace {

using Bytes = std::vector<uint8_t>;
using detail::MdnsResponseStatus;
using tavi_test::DnsMessage;

const std::initializer_list<std::string> kInstance = {"TQ410SIM0001", "_kivora_udp", "local"};

TEST(MdnsQuery, IsTheThirtyFiveBytesOfTheServiceQuestion) {
  const Bytes expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x0B, '_',  'k',  'i',  'v',  'o',  'r',  'a',  '_',  'u',  'd',  'p',
                          0x05, 'l',  'o',  'c',  'a',  'l',  0x00, 0x00, 0x0C, 0x80, 0x01};
  EXPECT_EQ(constructMDNSQuery(), expected);
}

struct ResponseCase {
  std::string what;
  Bytes datagram;
  MdnsResponseStatus status;
  std::vector<uint16_t> ports;
  std::string message;  // printed on standard error, without the line end
};

// A label of `size` bytes, all `fill`.
std::string label(size_t size, char fill) {
  return std::string(size, fill);
}

// Names that expand through compression pointers: DNS's 255-byte limit per
// name, and twice the window for all the names of one datagram.
std::vector<ResponseCase> nameBoundCases() {
  constexpr const char* kTooLong = "Packet malformed: names too long.";
  std::vector<ResponseCase> cases;

  // Labels of 12 + 3 * 64 + 50 = 254 bytes, 255 on the wire with the final
  // zero: the longest name allowed. The owner of the SRV reaches it through
  // a pointer into the question.
  cases.push_back(
      {"the longest name DNS allows, through a pointer",
       DnsMessage()
           .header(1, 1)
           .name({"_kivora_udp", label(63, 'a'), label(63, 'b'), label(63, 'c'), label(49, 'd')})
           .question()
           .pointer(12)
           .srv(2368)
           .bytes(),
       MdnsResponseStatus::OK,
       {2368},
       ""});
  cases.push_back(
      {"a name one byte longer than DNS allows",
       DnsMessage()
           .header(0, 1)
           .name({"_kivora_udp", label(63, 'a'), label(63, 'b'), label(63, 'c'), label(50, 'd')})
           .srv(2368)
           .bytes(),
       MdnsResponseStatus::NAMES_TOO_LONG,
       {},
       kTooLong});
  // Labels joined through pointers count as one name.
  cases.push_back({"a name longer than allowed made of parts joined by pointers",
                   DnsMessage()
                       .header(3, 1)
                       .name({label(100, 'a'), label(90, 'b')})
                       .question()
                       .labelsOnly({label(60, 'c')})
                       .pointer(12)
                       .question()
                       .labelsOnly({"_kivora_udp"})
                       .pointer(12 + 193 + 4)
                       .question()
                       .pointer(12 + 193 + 4 + 61 + 2 + 4)
                       .srv(2368)
                       .bytes(),
                   MdnsResponseStatus::NAMES_TOO_LONG,
                   {},
                   kTooLong});

  // The busiest valid datagram worth imagining: 2048 bytes of lidar SRV
  // answers, each owner an instance label and a pointer to the service name
  // of the first; every one is reported.
  {
    DnsMessage message;
    message.header(0, 0).name({"inst000", "_kivora_udp", "local"}).srv(2000);
    std::vector<uint16_t> ports = {2000};
    while (message.size() + 10 + DnsMessage::srvDataSize() + 10 <= detail::kMdnsNameWindow) {
      const auto port = static_cast<uint16_t>(2000 + ports.size());
      message.labelsOnly({"inst" + std::to_string(100 + ports.size())}).pointer(20).srv(port);
      ports.push_back(port);
    }
    Bytes bytes = message.bytes();
    bytes[6] = static_cast<uint8_t>(ports.size() >> 8);
    bytes[7] = static_cast<uint8_t>(ports.size() & 0xFF);
    cases.push_back(
        {"2048 bytes of compressed lidar SRV answers", bytes, MdnsResponseStatus::OK, ports, ""});
  }

  // One question with a long name, then questions that are only pointers
  // back to it: without a bound each one expands the name again.
  {
    DnsMessage message;
    message.header(0, 0)
        .name({label(63, 'a'), label(63, 'b'), label(63, 'c'), label(50, 'd')})
        .question();
    uint16_t questions = 1;
    while (message.size() + 6 <= detail::kMdnsNameWindow) {
      message.pointer(12).question();
      ++questions;
    }
    Bytes bytes = message.bytes();
    bytes[4] = static_cast<uint8_t>(questions >> 8);
    bytes[5] = static_cast<uint8_t>(questions & 0xFF);
    cases.push_back({"2048 bytes of questions pointing back at one long name",
                     bytes,
                     MdnsResponseStatus::NAMES_TOO_LONG,
                     {},
                     kTooLong});
  }

  // The same with lidar SRV answers as the pointers: the answers read
  // before the datagram's budget runs out are reported. The question's name
  // takes 12 + 3 * 63 = 201 bytes of it, each answer 2 more for its pointer.
  {
    constexpr size_t kName = 12 + 3 * 63;
    constexpr uint16_t kAnswers = 30;
    DnsMessage message;
    message.header(1, kAnswers)
        .name({"_kivora_udp", label(62, 'a'), label(62, 'b'), label(62, 'c')})
        .question();
    std::vector<uint16_t> reported;
    const size_t fitting = (detail::kMdnsMaxNameBytesPerDatagram - kName) / (2 + kName);
    for (uint16_t i = 0; i < kAnswers; ++i) {
      message.pointer(12).fields(33, 6).be16(0).be16(0).be16(static_cast<uint16_t>(3000 + i));
      if (i < fitting) {
        reported.push_back(static_cast<uint16_t>(3000 + i));
      }
    }
    cases.push_back({"lidar SRV answers pointing back at one long name", message.bytes(),
                     MdnsResponseStatus::NAMES_TOO_LONG, reported, kTooLong});
  }

  // Pointer-only names: a chain of kMdnsMaxPointerJumps pointers, each to
  // the one before and the first to "bottom", kept as the content of a
  // label of the second question; every later question enters it at its top.
  {
    DnsMessage message;
    message.header(0, 0).name({"bottom"}).question();
    const size_t chain = message.size() + 1;  // after the label's length byte
    message.byte(static_cast<uint8_t>(2 * detail::kMdnsMaxPointerJumps)).pointer(12);
    for (int i = 1; i < detail::kMdnsMaxPointerJumps; ++i) {
      message.pointer(static_cast<uint16_t>(chain + 2 * static_cast<size_t>(i - 1)));
    }
    message.byte(0).question();
    const auto top = static_cast<uint16_t>(chain + 2 * (detail::kMdnsMaxPointerJumps - 1));
    uint16_t questions = 2;
    while (message.size() + 6 <= detail::kMdnsNameWindow) {
      message.pointer(top).question();
      ++questions;
    }
    Bytes bytes = message.bytes();
    bytes[4] = static_cast<uint8_t>(questions >> 8);
    bytes[5] = static_cast<uint8_t>(questions & 0xFF);
    cases.push_back({"2048 bytes of questions entering one long pointer chain",
                     bytes,
                     MdnsResponseStatus::NAMES_TOO_LONG,
                     {},
                     kTooLong});
  }
  return cases;
}

std::vector<ResponseCase> responseCases() {
  std::vector<ResponseCase> cases;
  cases.push_back(
      {"our own query looped back", constructMDNSQuery(), MdnsResponseStatus::OK, {}, ""});
  cases.push_back({"an SRV answer for an instance of the lidar service",
                   DnsMessage().header(0, 1).name(kInstance).srv(2368, "any-target").bytes(),
                   MdnsResponseStatus::OK,
                   {2368},
                   ""});
  cases.push_back({"an SRV for another service and an A record of the lidar service are skipped",
                   DnsMessage()
                       .header(0, 2)
                       .name({"printer", "_ipp", "local"})
                       .srv(631)
                       .name(kInstance)
                       .fields(1, 4)
                       .be16(0xC0A8)
                       .be16(0x0132)
                       .bytes(),
                   MdnsResponseStatus::OK,
                   {},
                   ""});
  cases.push_back({"owner names given by compression pointers into the question",
                   DnsMessage()
                       .header(1, 2)
                       .name({"_kivora_udp", "local"})
                       .question()
                       .pointer(12)
                       .srv(2368)
                       .labelsOnly({"instance"})
                       .pointer(12)
                       .srv(2369)
                       .bytes(),
                   MdnsResponseStatus::OK,
                   {2368, 2369},
                   ""});
  cases.push_back({"11 bytes",
                   Bytes(11, 0),
                   MdnsResponseStatus::TOO_SHORT,
                   {},
                   "Received packet is too short."});
  cases.push_back({"a lidar SRV with RDLENGTH 4 ends the datagram",
                   DnsMessage()
                       .header(0, 2)
                       .name(kInstance)
                       .fields(33, 4)
                       .be16(0)
                       .be16(0)
                       .name(kInstance)
                       .srv(2368)
                       .bytes(),
                   MdnsResponseStatus::SRV_TOO_SHORT,
                   {},
                   "SRV record data too short."});
  cases.push_back({"RDLENGTH past the end after an answer already reported",
                   DnsMessage()
                       .header(0, 2)
                       .name(kInstance)
                       .srv(1111)
                       .name(kInstance)
                       .fields(33, 200)
                       .srvData(2222)
                       .bytes(),
                   MdnsResponseStatus::RDATA_PAST_END,
                   {1111},
                   "Packet malformed: data length exceeds buffer."});
  cases.push_back(
      {"fixed fields of an answer cut off",
       DnsMessage().header(0, 2).name(kInstance).srv(1111).name(kInstance).be16(33).be16(1).bytes(),
       MdnsResponseStatus::ANSWER_TRUNCATED,
       {1111},
       "Packet malformed while reading answer."});
  cases.push_back({"an owner name pointing at itself",
                   DnsMessage().header(0, 1).pointer(12).srv(2368).bytes(),
                   MdnsResponseStatus::OK,
                   {},
                   ""});
  // Question 1 at 12 points forward to question 2 at 18, which points back
  // to 12; the answer's owner enters the cycle at 18.
  cases.push_back({"a cycle of two pointers",
                   DnsMessage()
                       .header(2, 1)
                       .pointer(18)
                       .question()
                       .labelsOnly({"_kivora_udp"})
                       .pointer(12)
                       .question()
                       .pointer(18)
                       .srv(2368)
                       .bytes(),
                   MdnsResponseStatus::OK,
                   {2368},
                   ""});
  // The second record ends inside the 4000 bytes, but past the 2048 examined.
  cases.push_back({"a datagram of 4000 bytes is examined up to 2048",
                   DnsMessage()
                       .header(0, 2)
                       .name(kInstance)
                       .srv(1111)
                       .name(kInstance)
                       .fields(33, 3000)
                       .srvData(2222)
                       .padTo(4000)
                       .bytes(),
                   MdnsResponseStatus::RDATA_PAST_END,
                   {1111},
                   "Packet malformed: data length exceeds buffer."});
  for (auto& c : nameBoundCases()) {
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(MdnsResponse, ReportsLidarServicePortsAndStopsAtMalformedRecords) {
  for (const auto& c : responseCases()) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> ports;
    const auto status = detail::readMdnsServicePorts(c.datagram.data(), c.datagram.size(),
                                                     [&](uint16_t port) { ports.push_back(port); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ports, c.ports);
  }
}

TEST(MdnsResponse, ServicePrintsOneLinePerMalformedDatagramAndNothingOtherwise) {
  for (const auto& c : responseCases()) {
    SCOPED_TRACE(c.what);
    // Never started: no socket is bound. A new one per case, as its lines
    // are limited per sender.
    MDNSDiscoveryService service;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    service.parseMDNSResponse(c.datagram.data(), static_cast<int>(c.datagram.size()),
                              "192.168.1.50");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.message.empty() ? "" : c.message + "\n");
  }
}

TEST(MdnsResponse, ServicePrintsOneLinePerSenderForARunOfMalformedDatagrams) {
  MDNSDiscoveryService service;
  const Bytes too_short(11, 0);
  const Bytes truncated =
      DnsMessage().header(0, 2).name(kInstance).srv(1111).name(kInstance).be16(33).bytes();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) {
    service.parseMDNSResponse(too_short.data(), static_cast<int>(too_short.size()), "192.168.1.50");
    service.parseMDNSResponse(truncated.data(), static_cast<int>(truncated.size()), "192.168.1.50");
  }
  service.parseMDNSResponse(truncated.data(), static_cast<int>(truncated.size()), "192.168.1.51");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Received packet is too short.\n"
            "Packet malformed while reading answer.\n");
  EXPECT_EQ(service.malformedDatagrams(), 101u);
}

TEST(MdnsNames, ReadLabelsWithTrailingDotsAndAppend) {
  const Bytes packet = DnsMessage().header(1, 0).name({"_kivora_udp", "local"}).padTo(2048).bytes();
  std::string name = "x.";
  const uint8_t* end =
      MDNSDiscoveryService::parseDomainNames(packet.data(), packet.data() + 12, name);
  EXPECT_EQ(name, "x._kivora_udp.local.");
  EXPECT_EQ(end, packet.data() + 31);
}

TEST(MdnsNames, StayInsideTheWindowAndEndOnLongPointerChains) {
  // A pointer whose second byte would be the window's 2049th byte, and a
  // label running past the window: nothing outside the 2048 bytes is read.
  Bytes packet(detail::kMdnsNameWindow, 0);
  packet[2047] = 0xC0;
  packet[2040] = 20;
  std::string name;
  EXPECT_LE(MDNSDiscoveryService::parseDomainNames(packet.data(), packet.data() + 2047, name),
            packet.data() + packet.size());
  EXPECT_EQ(MDNSDiscoveryService::parseDomainNames(packet.data(), packet.data() + 2040, name),
            packet.data() + 2041);
  EXPECT_EQ(name, "");

  // Each pointer leads to the one before it; the chain is longer than the
  // number of pointers followed, so the label at its bottom is not reached.
  DnsMessage chain;
  chain.header(0, 0).name({"bottom"});
  const size_t first = chain.size();
  for (int i = 0; i < 3 * detail::kMdnsMaxPointerJumps; ++i) {
    chain.pointer(static_cast<uint16_t>(i == 0 ? 12 : first + 2 * static_cast<size_t>(i - 1)));
  }
  const Bytes bytes = chain.bytes();
  const detail::MdnsDatagram datagram(bytes.data(), bytes.size());
  const size_t last = bytes.size() - 2;
  EXPECT_EQ(detail::readMdnsName(datagram, last, name), last + 2);
  EXPECT_EQ(name, "");
  // A short chain is followed to its end.
  EXPECT_EQ(detail::readMdnsName(datagram, first + 2, name), first + 4);
  EXPECT_EQ(name, "bottom.");
}

// Random and mutated datagrams, each in a buffer of exactly its own size, so
// that a read past the end shows under AddressSanitizer.
TEST(MdnsResponse, SurvivesRandomAndMutatedDatagrams) {
  std::mt19937 random(20261221);
  std::vector<Bytes> seeds;
  for (const auto& c : responseCases()) {
    seeds.push_back(c.datagram);
  }
  auto below = [&](size_t bound) { return static_cast<size_t>(random() % bound); };
  constexpr int kRounds = 300000;
  for (int round = 0; round < kRounds; ++round) {
    Bytes datagram;
    if (round % 4 == 0) {
      datagram.resize(below(700));
      for (auto& b : datagram) {
        b = static_cast<uint8_t>(random());
      }
      // Mostly small counts: huge ones only repeat the same bounded steps.
      if (datagram.size() >= 8 && below(100) != 0) {
        datagram[4] = datagram[6] = 0;
        datagram[5] = static_cast<uint8_t>(below(4));
        datagram[7] = static_cast<uint8_t>(below(8));
      }
    } else {
      datagram = seeds[below(seeds.size())];
      const size_t edits = 1 + below(6);
      for (size_t e = 0; e < edits && !datagram.empty(); ++e) {
        const size_t at = below(datagram.size());
        switch (below(5)) {
          case 0:
            datagram[at] = static_cast<uint8_t>(random());
            break;
          case 1:
            datagram[at] = static_cast<uint8_t>(0xC0 | below(4));
            break;
          case 2:
            datagram[at] = static_cast<uint8_t>(below(64));
            break;
          case 3:
            datagram.resize(at);
            break;
          default:
            datagram.insert(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                            static_cast<uint8_t>(random()));
        }
      }
    }
    datagram.shrink_to_fit();
    size_t reported = 0;
    detail::readMdnsServicePorts(datagram.data(), datagram.size(), [&](uint16_t) { ++reported; });
    if (datagram.size() >= 8) {
      ASSERT_LE(reported, static_cast<size_t>((datagram[6] << 8) | datagram[7]));
    }
    std::string name;
    const detail::MdnsDatagram view(datagram.data(), datagram.size());
    detail::readMdnsName(view, below(datagram.size() + 16), name);
  }
}

}  // namespace
}  // namespace tavi_lidar
