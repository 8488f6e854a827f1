/*
 * Reads mDNS queries and writes the one answer the simulator gives, working on plain byte buffers
 * without sockets or shared state. matchMdnsQuery walks the questions with readName and compares
 * lower-cased names, so case doesn't matter. buildMdnsAnswer chains three records: the service
 * points to the instance, the instance to host and port, the host to its IPv4 address. One answer
 * thus tells the asker everything needed to connect.
 */
#include <tavi_lidar_sim/mdns_wire.h>

#include <cctype>
#include <optional>

#include "byte_order.h"

namespace tavi_lidar_sim {
namespace {

using detail::appendBe16;
using detail::appendBe32;
using detail::readBe16;

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kCacheFlush = 0x8000;
// Same bit as kCacheFlush, but in a question's class field it asks for a unicast reply, while in a
// record it tells caches to replace older data.
constexpr uint16_t kUnicastBit = 0x8000;
constexpr int kMaxPointers = 16;
constexpr size_t kMaxLabel = 63;

// Reads the name at `pos` as lower-case dotted text without a trailing dot.
// Returns the position after the name in the record, or nullopt when the
// name is malformed or runs past the datagram.
std::optional<size_t> readName(const uint8_t* data, size_t size, size_t pos, std::string& name) {
  // Set at the first compression pointer only: the record goes on right after that pointer,
  // wherever the name's remaining labels are read from.
  std::optional<size_t> end;
  int pointers = 0;
  while (true) {
    if (pos >= size) {
      return std::nullopt;
    }
    const uint8_t len = data[pos];
    if (len == 0) {
      return end ? *end : pos + 1;
    }
    if ((len & 0xC0) == 0xC0) {
      // The 17th pointer makes the name invalid. This limit is needed besides the backwards check,
      // since labels read after a jump can lead forward to the same pointer: a label at 12
      // followed by a pointer at 14 back to 12.
      if (pos + 1 >= size || ++pointers > kMaxPointers) {
        return std::nullopt;
      }
      // The low 14 bits are an offset from the start of the datagram: C0 0C gives 12, the first
      // byte after the header.
      const size_t target = static_cast<size_t>((len & 0x3F) << 8) | data[pos + 1];
      if (target >= pos) {  // only backwards, so no loops
        return std::nullopt;
      }
      if (!end) {
        end = pos + 2;
      }
      pos = target;
      continue;
    }
    // Top bits 01 and 10 are neither label nor pointer. A label may end exactly at the datagram's
    // end; the next round then fails for want of a terminator.
    if ((len & 0xC0) != 0 || pos + 1 + len > size) {
      return std::nullopt;
    }
    if (!name.empty()) {
      name += '.';
    }
    for (size_t i = 0; i < len; ++i) {
      name += static_cast<char>(std::tolower(data[pos + 1 + i]));
    }
    pos += 1 + len;
  }
}

std::string lower(std::string s) {
  for (auto& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Writes each dotted part as a length byte and its text, then a zero: "a.local" becomes 01 'a' 05
// "local" 00. Empty parts are skipped, because a zero length would end the name early, and parts
// over 63 bytes are cut, because larger lengths collide with the pointer bits.
void appendName(std::vector<uint8_t>& out, const std::string& dotted) {
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) {
      dot = dotted.size();
    }
    const size_t len = std::min(dot - start, kMaxLabel);
    if (len > 0) {
      out.push_back(static_cast<uint8_t>(len));
      out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                 dotted.begin() + static_cast<std::ptrdiff_t>(start + len));
    }
    start = dot + 1;
  }
  out.push_back(0);
}

// Stops before the data length; the caller must append that and the data next.
void appendRecordHead(std::vector<uint8_t>& out, const std::string& name, uint16_t type,
                      uint16_t klass) {
  appendName(out, name);
  appendBe16(out, type);
  appendBe16(out, klass);
  appendBe32(out, kMdnsTtlSeconds);
}

}  // namespace

// Makes text usable as a single label: "Lab.3" becomes "Lab-3", since appendName would split at
// the dot.
std::string mdnsLabel(const std::string& text) {
  std::string label;
  for (char c : text) {
    if (label.size() == kMaxLabel) {
      break;
    }
    label += (c == '.' || c == '\0') ? '-' : c;
  }
  return label.empty() ? "lidar" : label;
}

MdnsQueryMatch matchMdnsQuery(const uint8_t* data, size_t size, const std::string& instance_label) {
  MdnsQueryMatch match;
  if (data == nullptr || size < kHeaderSize) {
    return match;
  }
  const uint16_t flags = readBe16(data + 2);
  if ((flags & 0x8000) != 0) {
    return match;  // a response, perhaps our own
  }
  match.id = readBe16(data);
  const uint16_t questions = readBe16(data + 4);
  const std::string service = lower(kMdnsServiceName);
  const std::string instance = lower(instance_label) + "." + service;
  size_t pos = kHeaderSize;
  for (uint16_t q = 0; q < questions; ++q) {
    std::string name;
    auto next = readName(data, size, pos, name);
    // Type and class take four bytes after the name. A question cut short ends the walk, but
    // matches found before it still count.
    if (!next || *next + 4 > size) {
      break;
    }
    const uint16_t type = readBe16(data + *next);
    const uint16_t klass = readBe16(data + *next + 2);
    pos = *next + 4;
    const bool service_asked = name == service && (type == kTypePtr || type == kTypeAny);
    const bool instance_asked = name == instance && (type == kTypeSrv || type == kTypeAny);
    if (service_asked || instance_asked) {
      match.matched = true;
      match.unicast = match.unicast || (klass & kUnicastBit) != 0;
    }
  }
  return match;
}

std::vector<uint8_t> buildMdnsAnswer(uint16_t id, const std::string& instance_label,
                                     const std::string& host_label, uint16_t port, uint32_t ipv4) {
  const std::string instance = instance_label + "." + kMdnsServiceName;
  const std::string host = host_label + ".local";
  std::vector<uint8_t> out;
  appendBe16(out, id);
  appendBe16(out, 0x8400);  // response, authoritative
  appendBe16(out, 0);       // questions
  appendBe16(out, 2);       // answers: PTR, SRV
  appendBe16(out, 0);
  appendBe16(out, 1);  // additional: A

  // No cache-flush bit here: several devices may offer the same service name, and their PTR
  // records must be able to coexist in a cache.
  appendRecordHead(out, kMdnsServiceName, kTypePtr, kClassIn);
  // The data is built apart because its length has to be written before it.
  std::vector<uint8_t> ptr;
  appendName(ptr, instance);
  appendBe16(out, static_cast<uint16_t>(ptr.size()));
  out.insert(out.end(), ptr.begin(), ptr.end());

  appendRecordHead(out, instance, kTypeSrv, kClassIn | kCacheFlush);
  std::vector<uint8_t> srv;
  appendBe16(srv, 0);  // priority
  appendBe16(srv, 0);  // weight
  appendBe16(srv, port);
  appendName(srv, host);
  appendBe16(out, static_cast<uint16_t>(srv.size()));
  out.insert(out.end(), srv.begin(), srv.end());

  appendRecordHead(out, host, kTypeA, kClassIn | kCacheFlush);
  appendBe16(out, 4);
  appendBe32(out, ipv4);
  return out;
}

}  // namespace tavi_lidar_sim
