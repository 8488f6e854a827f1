#pragma once

// The tests' strict MCAP checker: reads a whole file of the kind the
// recorder writes into memory (magic, header, schemas, channels and
// messages, in chunks (zstd or stored) or loose in the data section) and
// refuses anything a finished recording should not hold. Every record is parsed within its stated
// length and within the file; chunk CRCs, the data-section CRC and the summary CRC are checked when
// they are not 0.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "detail/recorder/mcap_types.h"

namespace tavi_test {

using tavi_lidar::detail::McapChannel;
using tavi_lidar::detail::McapSchema;

// What is wrong with a file, as a sentence naming the file.
class McapReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct McapReadMessage {
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time = 0;
  uint64_t publish_time = 0;
  std::string_view data;  // valid during the visit only
};

class StrictMcapReader {
 public:
  // Reads the whole file and checks its structure: the magic at both ends,
  // the footer, every record and chunk up to DataEnd, the CRCs. Throws
  // McapReadError: "... is not an MCAP file" for foreign bytes, "... is
  // truncated" for a file cut short (a recording whose writer never closed
  // it), "... is damaged: ..." for anything else.
  explicit StrictMcapReader(const std::string& path);
  // The same checks on bytes already in memory; `name` stands for the file
  // in every message.
  StrictMcapReader(std::string name, std::vector<uint8_t> bytes);

  const std::string& path() const { return path_; }
  const std::string& profile() const { return profile_; }
  const std::string& library() const { return library_; }
  const std::vector<McapSchema>& schemas() const { return schemas_; }
  const std::vector<McapChannel>& channels() const { return channels_; }
  uint64_t messageCount() const { return message_count_; }

  // The first channel whose schema is `schema_name` in `encoding`; nullptr
  // when there is none.
  const McapChannel* findChannel(std::string_view schema_name, std::string_view encoding) const;

  // Visits every message in file order; `visit` returns false to stop early.
  void forEachMessage(const std::function<bool(const McapReadMessage&)>& visit) const;

 private:
  // What the first pass gathers.
  struct Tables {
    std::string profile;
    std::string library;
    std::vector<McapSchema> schemas;
    std::vector<McapChannel> channels;
    uint64_t message_count = 0;
  };
  // Walks the data section; fills `tables` when given (the first pass) and
  // hands messages to `visit` when given.
  void scan(const std::function<bool(const McapReadMessage&)>* visit, Tables* tables) const;

  std::string path_;
  std::vector<uint8_t> bytes_;
  std::string profile_;
  std::string library_;
  std::vector<McapSchema> schemas_;
  std::vector<McapChannel> channels_;
  uint64_t message_count_ = 0;
};

}  // namespace tavi_test
