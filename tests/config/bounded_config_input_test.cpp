// Configuration inputs that are not what a reader may read: paths that are
// not regular files are refused before anything is read (a FIFO would block
// the reader until a writer came), and JSON settings text is bounded in size
// and nesting as configuration files are.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/network_config.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config_test_support.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

struct PathReader {
  const char* name;
  std::function<void(const std::string&)> read;  // throws what the reader throws
};

const std::vector<PathReader>& pathReaders() {
  static const std::vector<PathReader> readers{
      {"DeviceConfig", [](const std::string& path) { DeviceConfig config(path); }},
      {"LoggerConfig", [](const std::string& path) { LoggerConfig config(path); }},
  };
  return readers;
}

// Runs `call` on a thread of its own. Should it block on the FIFO at `fifo`
// (a reader that opens it and waits for a writer), the guard opens the FIFO
// for writing once the wait is over, which lets the reader go on, so the
// thread is always joined. Returns whether the call had ended by itself.
bool endsWithoutAWriter(const std::string& fifo, const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    call();
    done = true;
  });
  const bool ended = tavi_test::waitUntil([&] { return done.load(); }, std::chrono::seconds(10));
  if (!ended) {
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    if (writer >= 0) {
      ::close(writer);
    }
  }
  reader.join();
  return ended;
}

TEST(NonRegularConfigPathTest, EveryFileReaderRefusesAFifoAtOnce) {
  tavi_test::TempDir dir;
  const std::string fifo = (dir.path() / "settings.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const PathReader& reader : pathReaders()) {
    SCOPED_TRACE(reader.name);
    tavi_test::Failure failure;
    const bool ended = endsWithoutAWriter(fifo, [&] {
      failure = tavi_test::captureFailure<std::runtime_error>([&] { reader.read(fifo); });
    });
    EXPECT_TRUE(ended) << "the reader waited for a writer of the FIFO";
    EXPECT_TRUE(failure.thrown);
    EXPECT_EQ(failure.what,
              "Error parsing config file: Path is not a regular file (in '" + fifo + "')");
  }
}

TEST(NonRegularConfigPathTest, ADeviceIsRefusedBeforeItIsRead) {
  // /dev/zero would give bytes for ever; it is refused like the FIFO.
  for (const PathReader& reader : pathReaders()) {
    SCOPED_TRACE(reader.name);
    const auto failure =
        tavi_test::captureFailure<std::runtime_error>([&] { reader.read("/dev/zero"); });
    EXPECT_TRUE(failure.thrown);
    EXPECT_EQ(failure.what,
              "Error parsing config file: Path is not a regular file (in '/dev/zero')");
  }
}

TEST(NonRegularConfigPathTest, AManagerGivenAFifoHasNoDevicesAndDoesNotWait) {
  tavi_test::TempDir dir;
  const std::string fifo = (dir.path() / "fleet.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  size_t devices = 1;
  const bool ended = endsWithoutAWriter(fifo, [&] {
    DeviceManager manager(fifo);
    devices = manager.getDevices().size();
  });
  EXPECT_TRUE(ended) << "the manager waited for a writer of the FIFO";
  EXPECT_EQ(devices, 0u);
}

struct JsonLoader {
  const char* name;
  std::function<void(const std::string&)> load;
};

const std::vector<JsonLoader>& jsonLoaders() {
  static const std::vector<JsonLoader> loaders{
      {"NetworkConfig", [](const std::string& json) { NetworkConfig().loadFromJsonString(json); }},
      {"LoggerConfig",
       [](const std::string& json) { LoggerConfig(1, 1, "/tmp").loadFromJsonString(json); }},
      {"DeviceConfig",
       [](const std::string& json) {
         DeviceConfig("front", LidarType::SINGLE_LINE, LidarProtocolType::UDP)
             .loadFromJsonString(json);
       }},
      {"DeviceConfigBuilder network",
       [](const std::string& json) { DeviceConfigBuilder().setNetworkConfigJsonString(json); }},
  };
  return loaders;
}

TEST(BoundedJsonTextTest, TextPastTheBoundsIsRefusedByEveryLoader) {
  struct Case {
    const char* name;
    std::string json;
    std::string thrown;
  };
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<Case> cases{
      // A valid object, only too large: refused before it is parsed.
      {"larger than 1 MiB", "{\"ip\": \"" + std::string(size_t{1024} * 1024, 'a') + "\"}",
       "Error parsing JSON config string: text is larger than 1 MiB"},
      {"nested deeper than 128 levels", deep,
       "Error parsing JSON config string: arrays and objects nest deeper than 128 levels (at "
       "byte 128)"},
      {"objects under a key", "{\"ip\": " + std::string(128, '{') + "}",
       "Error parsing JSON config string: arrays and objects nest deeper than 128 levels (at "
       "byte 134)"},
  };
  for (const JsonLoader& loader : jsonLoaders()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(loader.name) + ": " + c.name);
      const auto failure =
          tavi_test::captureFailure<std::runtime_error>([&] { loader.load(c.json); });
      EXPECT_TRUE(failure.thrown);
      EXPECT_EQ(failure.what, c.thrown);
      EXPECT_EQ(failure.stderr_text, c.thrown + "\n");
    }
  }
}

TEST(BoundedJsonTextTest, TextWithinTheBoundsIsRead) {
  // 128 levels, and brackets inside strings, which do not nest anything.
  NetworkConfig network;
  network.loadFromJsonString("{\"ip\": \"[[[{{{\", \"x\": " + std::string(127, '[') +
                             std::string(127, ']') + "}");
  EXPECT_EQ(network.getIp(), "[[[{{{");
  // Just under the size bound.
  const std::string padding(size_t{1024} * 1024 - 64, ' ');
  network.loadFromJsonString("{\"ip\": \"127.0.0.2\"" + padding + "}");
  EXPECT_EQ(network.getIp(), "127.0.0.2");
}

}  // namespace
}  // namespace tavi_lidar
