#pragma once

// Reading DNS names out of received mDNS datagrams.
//
// A name is a run of labels (a length byte, then that many bytes) ended by a
// zero byte or by a compression pointer (two bytes, top bits 11, giving the
// offset of the name's remainder from the start of the datagram). The text
// read is each label followed by '.', appended to whatever the text already
// holds.
//
// Received bytes are outside input, so reading always ends: labels are read
// only inside the first kMdnsNameWindow bytes of the datagram, a pointer is
// followed only to an offset before the start of the part that holds it
// (which is where every encoder puts the names it points at), and at most
// kMdnsMaxPointerJumps pointers are followed for one name. Pointer loops and
// pointers forward are not followed; the name ends there.
//
// Pointers let a short datagram name the same bytes again and again, so the
// work is bounded too, by an MdnsNameBudget: one name may not be longer than
// DNS allows, and all the names of one datagram together may not expand to
// more than a small multiple of the datagram's size. Reading stops where a
// bound is passed, and the budget says so.

#include <cstddef>
#include <string>

#include "detail/protocol/mdns_wire.h"

namespace tavi_lidar::detail {

inline constexpr int kMdnsMaxPointerJumps = 16;

// The longest name DNS allows: 255 bytes on the wire, length bytes and the
// final zero included (RFC 1035, 3.1), i.e. 254 bytes of text with its dots.
inline constexpr size_t kMdnsMaxNameLength = 255;

// Name bytes (length bytes, label bytes and pointers) one datagram may make
// us read, counted each time a pointer leads over them again: twice the
// window. A datagram without compression reads each byte at most once, and
// real responders compress a few names of a few dozen bytes each; a hostile
// datagram that points back at long names over and over costs no more than
// two uncompressed ones.
inline constexpr size_t kMdnsMaxNameBytesPerDatagram = 2 * kMdnsNameWindow;

// What is left to read of a datagram's names; one per datagram.
class MdnsNameBudget {
 public:
  explicit MdnsNameBudget(size_t bytes = kMdnsMaxNameBytesPerDatagram) : left_(bytes) {}

  // A bound was passed: the name read last is cut short and the datagram is
  // malformed.
  bool exceeded() const { return exceeded_; }

  // Takes `bytes` from the budget; false (and exceeded) when they are not
  // there.
  bool take(size_t bytes) {
    if (bytes > left_) {
      exceeded_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  void exceed() { exceeded_ = true; }

 private:
  size_t left_;
  bool exceeded_ = false;
};

// Appends the name starting at `offset` to `name`; returns the offset just
// after the name where it starts (after the zero byte, or after the first
// pointer). Offsets past the window stop the reading; the result may then lie
// beyond the datagram, which the caller's bounds checks catch. When the name
// is longer than kMdnsMaxNameLength or the budget runs out, reading stops
// there (the text holds what was read so far) and `budget.exceeded()` is set.
size_t readMdnsName(const MdnsDatagram& datagram, size_t offset, std::string& name,
                    MdnsNameBudget& budget);

// The same for a name read on its own, with a budget of its own.
size_t readMdnsName(const MdnsDatagram& datagram, size_t offset, std::string& name);

}  // namespace tavi_lidar::detail
