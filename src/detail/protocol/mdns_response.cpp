/*
 * Walks an mDNS datagram front to back with one running offset, reporting ports through a callback
 * as they turn up. The questions have to be stepped over first, because only their end tells where
 * the answers begin. Each record's declared data length then leads to the next one, and one name
 * budget spans both loops, so a name that passes a bound ends the walk.
 */
#include "detail/protocol/mdns_response.h"

#include <string>

#include "detail/protocol/mdns_name.h"
#include "detail/protocol/mdns_wire.h"

namespace tavi_lidar::detail {

MdnsResponseStatus readMdnsServicePorts(const uint8_t* data, size_t length,
                                        const std::function<void(uint16_t port)>& on_port) {
  if (length < kMdnsHeaderSize) {
    return MdnsResponseStatus::TOO_SHORT;
  }
  const MdnsDatagram datagram(data, length);
  const uint16_t questions = datagram.be16(kMdnsQdcountOffset);
  const uint16_t answers = datagram.be16(kMdnsAncountOffset);

  std::string name;
  MdnsNameBudget budget;
  size_t position = kMdnsHeaderSize;
  for (uint16_t i = 0; i < questions; ++i) {
    // With 5 questions and the window passed at i = 2, three tails are added at once, the same sum
    // as looping, since readMdnsName returns such an offset unchanged.
    if (position >= kMdnsNameWindow) {
      // No name can be read out there: the remaining questions only move on.
      position += static_cast<size_t>(questions - i) * kMdnsQuestionTailSize;
      break;
    }
    position = readMdnsName(datagram, position, name, budget) + kMdnsQuestionTailSize;
    if (budget.exceeded()) {
      return MdnsResponseStatus::NAMES_TOO_LONG;
    }
  }

  for (uint16_t i = 0; i < answers; ++i) {
    // readMdnsName appends, so without this an earlier record's service label would still match
    // below.
    name.clear();
    const size_t fields = readMdnsName(datagram, position, name, budget);
    // Checked before `fields` is used: a name cut short does not end where the record's fixed
    // fields start.
    if (budget.exceeded()) {
      return MdnsResponseStatus::NAMES_TOO_LONG;
    }
    if (!datagram.holds(fields, kMdnsRecordFixedSize)) {
      return MdnsResponseStatus::ANSWER_TRUNCATED;
    }
    const uint16_t type = datagram.be16(fields + kMdnsRecordTypeOffset);
    const uint16_t rdlength = datagram.be16(fields + kMdnsRecordRdlengthOffset);
    const size_t rdata = fields + kMdnsRecordFixedSize;
    if (!datagram.holds(rdata, rdlength)) {
      return MdnsResponseStatus::RDATA_PAST_END;
    }
    if (type == kMdnsTypeSrv && name.find(kMdnsServiceLabel) != std::string::npos) {
      if (rdlength < kMdnsSrvMinRdlength) {
        return MdnsResponseStatus::SRV_TOO_SHORT;
      }
      // The target name after the port is not needed: the address reported
      // is the datagram's source.
      if (on_port) {
        on_port(datagram.be16(rdata + kMdnsSrvPortOffset));
      }
    }
    // Steps by rdlength whatever the type: data at 60 with length 8 puts the next record at 68.
    position = rdata + rdlength;
  }
  return MdnsResponseStatus::OK;
}

const char* mdnsResponseMessage(MdnsResponseStatus status) {
  switch (status) {
    case MdnsResponseStatus::OK:
      return nullptr;
    case MdnsResponseStatus::TOO_SHORT:
      return "Received packet is too short.";
    case MdnsResponseStatus::ANSWER_TRUNCATED:
      return "Packet malformed while reading answer.";
    case MdnsResponseStatus::RDATA_PAST_END:
      return "Packet malformed: data length exceeds buffer.";
    case MdnsResponseStatus::SRV_TOO_SHORT:
      return "SRV record data too short.";
    case MdnsResponseStatus::NAMES_TOO_LONG:
      return "Packet malformed: names too long.";
  }
  return nullptr;
}

}  // namespace tavi_lidar::detail
