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

#include <cstddef>
#include <string>

#include "detail/protocol/mdns_wire.h"

namespace tavi_lidar::detail {

inline constexpr int kMdnsMaxPointerJumps = 16;

// Appends the name starting at `offset` to `name`; returns the offset just
// after the name where it starts (after the zero byte, or after the first
// pointer). Offsets past the window stop the reading; the result may then lie
// beyond the datagram, which the caller's bounds checks catch.
size_t readMdnsName(const MdnsDatagram& datagram, size_t offset, std::string& name);

}  // namespace tavi_lidar::detail
