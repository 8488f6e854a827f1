#pragma once

// Wire facts of the multicast DNS exchange used to find lidars: the group and
// port, the one query we send, and the offsets of the DNS message fields we
// read (RFC 1035 layout, multi-byte fields big-endian).
//
// Received datagrams are read through MdnsDatagram, which never touches a
// byte outside the datagram or past the 2048-byte name window: bytes beyond
// the datagram read as zero, the way they would in a zero-filled buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavi_lidar::detail {

inline constexpr const char* kMdnsGroup = "224.0.0.251";
inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr const char* kMdnsBindAddress = "0.0.0.0";
inline constexpr int kMdnsMulticastTtl = 255;

// The name asked for, and the label an answer's owner name must contain.
inline constexpr const char* kMdnsServiceName = "_kivora_udp.local";
inline constexpr const char* kMdnsServiceLabel = "_kivora_udp";

inline constexpr uint16_t kMdnsTypePtr = 12;
inline constexpr uint16_t kMdnsTypeSrv = 33;
// Class IN with the top bit set: the asker would like a unicast answer.
inline constexpr uint16_t kMdnsClassInUnicast = 0x8001;

// Header: ID, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT, two bytes each.
inline constexpr size_t kMdnsHeaderSize = 12;
inline constexpr size_t kMdnsQdcountOffset = 4;
inline constexpr size_t kMdnsAncountOffset = 6;
// A question ends with QTYPE and QCLASS after its name.
inline constexpr size_t kMdnsQuestionTailSize = 4;
// After a record's owner name: TYPE, CLASS, TTL (4), RDLENGTH, then RDATA.
inline constexpr size_t kMdnsRecordTypeOffset = 0;
inline constexpr size_t kMdnsRecordRdlengthOffset = 8;
inline constexpr size_t kMdnsRecordFixedSize = 10;
// SRV RDATA: priority, weight, port, then the target name.
inline constexpr size_t kMdnsSrvPortOffset = 4;
inline constexpr size_t kMdnsSrvTargetOffset = 6;
inline constexpr size_t kMdnsSrvMinRdlength = 6;

// Names are read within this many bytes from the start of a datagram, and a
// received datagram is examined up to this size.
inline constexpr size_t kMdnsNameWindow = 2048;

// The query for the lidar service, 35 bytes: header with one question, the
// name "_kivora_udp.local", QTYPE PTR, QCLASS IN asking for a unicast answer.
inline constexpr size_t kMdnsQuerySize = 35;
std::vector<uint8_t> buildMdnsQuery();

// A received datagram, examined up to kMdnsNameWindow bytes.
class MdnsDatagram {
 public:
  MdnsDatagram(const uint8_t* data, size_t length)
      : data_(data), size_(length < kMdnsNameWindow ? length : kMdnsNameWindow) {}

  // Bytes examined: the datagram's length, at most the window.
  size_t size() const { return size_; }

  // The byte at `offset`; 0 past the end (nothing is read there).
  uint8_t at(size_t offset) const { return offset < size_ ? data_[offset] : 0; }
  uint16_t be16(size_t offset) const {
    return static_cast<uint16_t>((at(offset) << 8) | at(offset + 1));
  }

  // The bytes [offset, offset + count) lie inside the datagram.
  bool holds(size_t offset, size_t count) const {
    return offset <= size_ && count <= size_ - offset;
  }
  const uint8_t* data() const { return data_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace tavi_lidar::detail
