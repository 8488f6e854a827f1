// The tests' strict MCAP checker on any file, and the point-cloud decoding
// of the messages it hands out. A file either opens or throws McapReadError; one that opens
// visits exactly the messages it counted, again on a second visit, and every
// message decodes to points or to nullopt with a reason.
//
// Input: [selector byte][bytes]; selector bit 0 clear: the bytes are a file,
// set: they are one serialised point cloud.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "detail/recording/point_cloud_decoding.h"
#include "fuzz_input.h"
#include "support/strict_mcap_reader.h"

using tavi_lidar::detail::decodePointCloud;
using tavi_test::McapReadError;
using tavi_test::McapReadMessage;
using tavi_test::StrictMcapReader;

namespace {

void decode(std::string_view message) {
  std::string error;
  const auto points = decodePointCloud(message, &error);
  if (!points && error.empty()) {
    std::abort();  // refused without a reason
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // A copy of exactly the bytes after the selector, so that a read past them
  // is reported.
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) != 0) {
    decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return 0;
  }
  std::unique_ptr<StrictMcapReader> reader;
  try {
    reader = std::make_unique<StrictMcapReader>("fuzz.mcap", std::move(bytes));
  } catch (const McapReadError&) {
    return 0;  // not a whole MCAP recording, reported as documented
  }
  // A file that opened was checked whole: visiting it throws nothing (an
  // exception here ends the run as a crash).
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t visited = 0;
    reader->forEachMessage([&](const McapReadMessage& message) {
      ++visited;
      decode(message.data);
      return true;
    });
    if (visited != reader->messageCount()) {
      std::abort();
    }
  }
  (void)reader->findChannel("foxglove.PointCloud", "protobuf");
  return 0;
}
