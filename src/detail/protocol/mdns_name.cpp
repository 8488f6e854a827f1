#include "detail/protocol/mdns_name.h"

namespace tavi_lidar::detail {

namespace {

constexpr uint8_t kPointerMarker = 0xC0;

}  // namespace

size_t readMdnsName(const MdnsDatagram& datagram, size_t offset, std::string& name) {
  size_t position = offset;
  // Where the part being read began: a pointer must lead before it.
  size_t part_start = offset;
  int jumps_left = kMdnsMaxPointerJumps;
  // Set by the first pointer: the name's end as seen from where it starts.
  bool jumped = false;
  size_t end = 0;
  auto finish = [&](size_t at) { return jumped ? end : at; };

  while (position < kMdnsNameWindow) {
    const uint8_t length = datagram.at(position);
    if (length == 0) {
      return finish(position + 1);
    }
    if ((length & kPointerMarker) == kPointerMarker) {
      const size_t after = position + 2;
      if (after > kMdnsNameWindow) {
        // The pointer's second byte lies outside the window.
        return finish(after);
      }
      const size_t target =
          (static_cast<size_t>(length & ~kPointerMarker) << 8) | datagram.at(position + 1);
      if (!jumped) {
        jumped = true;
        end = after;
      }
      if (jumps_left == 0 || target >= part_start) {
        return end;
      }
      --jumps_left;
      position = target;
      part_start = target;
      continue;
    }
    const size_t label_end = position + 1 + length;
    if (label_end > kMdnsNameWindow) {
      return finish(position + 1);
    }
    for (size_t i = position + 1; i < label_end; ++i) {
      name.push_back(static_cast<char>(datagram.at(i)));
    }
    name.push_back('.');
    position = label_end;
  }
  return finish(position);
}

}  // namespace tavi_lidar::detail
