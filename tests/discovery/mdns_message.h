#pragma once

// Builds DNS messages byte by byte for the discovery tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavi_test {

class DnsMessage {
 public:
  DnsMessage& header(uint16_t questions, uint16_t answers) {
    be16(0x0000).be16(0x8400).be16(questions).be16(answers).be16(0).be16(0);
    return *this;
  }
  // Labels, then the end of the name.
  DnsMessage& name(std::initializer_list<std::string> labels) { return labelsOnly(labels).byte(0); }
  DnsMessage& labelsOnly(std::initializer_list<std::string> labels) {
    for (const auto& label : labels) {
      byte(static_cast<uint8_t>(label.size()));
      bytes_.insert(bytes_.end(), label.begin(), label.end());
    }
    return *this;
  }
  DnsMessage& pointer(uint16_t offset) { return be16(static_cast<uint16_t>(0xC000 | offset)); }
  DnsMessage& question(uint16_t type = 12) { return be16(type).be16(0x0001); }
  // TYPE, CLASS, TTL and RDLENGTH; the caller appends the data.
  DnsMessage& fields(uint16_t type, uint16_t rdlength) {
    return be16(type).be16(0x8001).be16(0).be16(120).be16(rdlength);
  }
  // SRV data: priority, weight, port and a target name of one label.
  DnsMessage& srvData(uint16_t port, const std::string& target = "lidar") {
    return be16(7).be16(9).be16(port).name({target, "local"});
  }
  static uint16_t srvDataSize(const std::string& target = "lidar") {
    return static_cast<uint16_t>(6 + 1 + target.size() + 1 + 5 + 1);
  }
  DnsMessage& srv(uint16_t port, const std::string& target = "lidar") {
    return fields(33, srvDataSize(target)).srvData(port, target);
  }
  DnsMessage& be16(uint16_t value) {
    byte(static_cast<uint8_t>(value >> 8));
    return byte(static_cast<uint8_t>(value & 0xFF));
  }
  DnsMessage& byte(uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  DnsMessage& padTo(size_t size) {
    bytes_.resize(size, 0);
    return *this;
  }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tavi_test
