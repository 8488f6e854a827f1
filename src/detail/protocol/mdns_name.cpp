#include "detail/protocol/mdns_name.h"

#include <algorithm>

namespace tavi_lidar::detail {

namespace {

constexpr uint8_t kPointerMarker = 0xC0;
constexpr size_t kPointerSize = 2;

// The label's bytes [begin, end) and a '.'; bytes past the datagram read as
// zero.
void appendLabel(const MdnsDatagram& datagram, size_t begin, size_t end, std::string& name) {
  const size_t inside = std::min(end, datagram.size());
  if (begin < inside) {
    name.append(reinterpret_cast<const char*>(datagram.data()) + begin, inside - begin);
  }
  name.append(end - std::max(begin, inside), '\0');
  name.push_back('.');
}

}  // namespace

size_t readMdnsName(const MdnsDatagram& datagram, size_t offset, std::string& name,
                    MdnsNameBudget& budget) {
  size_t position = offset;
  // Where the part being read began: a pointer must lead before it.
  size_t part_start = offset;
  int jumps_left = kMdnsMaxPointerJumps;
  // Set by the first pointer: the name's end as seen from where it starts.
  bool jumped = false;
  size_t end = 0;
  auto finish = [&](size_t at) { return jumped ? end : at; };
  // The name's length on the wire so far: its final zero byte is counted
  // from the start.
  size_t length_so_far = 1;

  while (position < kMdnsNameWindow) {
    const uint8_t length = datagram.at(position);
    if (length == 0) {
      return finish(position + 1);
    }
    if ((length & kPointerMarker) == kPointerMarker) {
      const size_t after = position + kPointerSize;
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
      if (!budget.take(kPointerSize)) {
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
    const size_t label_size = 1 + static_cast<size_t>(length);
    if (length_so_far + label_size > kMdnsMaxNameLength) {
      budget.exceed();
      return finish(position);
    }
    if (!budget.take(label_size)) {
      return finish(position);
    }
    length_so_far += label_size;
    appendLabel(datagram, position + 1, label_end, name);
    position = label_end;
  }
  return finish(position);
}

size_t readMdnsName(const MdnsDatagram& datagram, size_t offset, std::string& name) {
  MdnsNameBudget budget;
  return readMdnsName(datagram, offset, name, budget);
}

}  // namespace tavi_lidar::detail
