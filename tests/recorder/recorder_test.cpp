// The recorder against a simulated device, frame by frame: what each scan
// becomes in the file, the lifecycle and its log lines, failures and the
// bounded queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/point_cloud_message.h>
#include <tavi_lidar/recorder.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "detail/frame/frame_impl.h"
#include "detail/recorder/mcap_writer.h"
#include "detail/recorder/recorder_impl.h"
#include "independent_mcap_reader.h"
#include "recording_support.h"
#include "support/log_capture.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar::detail {
namespace {

// Writer threads of this process, by the name the recorder gives them; other
// threads (simulator, transport, test runner) come and go on their own.
size_t threadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "tavi-recorder") {
      ++n;
    }
  }
  return n;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    simulator_ = tavi_test::startSimulator(config);
    sent_.observe(*simulator_);
    device_ = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator_));
    ASSERT_EQ(device_->start(), 0);
  }

  // Sends revolutions and waits until the recorder has written `written`.
  void emitAndWait(RecorderImpl& recorder, int revolutions, uint64_t written) {
    for (int i = 0; i < revolutions; ++i) {
      ASSERT_TRUE(simulator_->emitRevolution());
    }
    ASSERT_TRUE(tavi_test::waitUntil([&] { return recorder.messagesWritten() >= written; },
                                     std::chrono::seconds(10)))
        << recorder.messagesWritten() << " of " << written << " written";
  }

  tavi_test::TempDir dir_;
  tavi_test::SentRevolutions sent_;
  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
  std::shared_ptr<Device> device_;
};

// Whatever options a recording may take, the plain constructor's file starts
// with exactly the header, the point-cloud schema and its channel
// "pointcloud" (no transforms channel), and its clouds are in the frame
// "pointcloud" with an identity pose; options change only what they name.
TEST_F(RecorderTest, ThePlainConstructorWritesWhatItAlwaysWrote) {
  const std::string path = dir_.file("plain.mcap");
  { RecorderImpl recorder(device_, path); }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string reference_path = dir_.file("reference.mcap");
  {
    tavi_lidar::detail::McapWriterOptions options;
    options.profile = "";
    options.library = recorderLibraryName();
    tavi_lidar::detail::McapWriter writer(options);
    ASSERT_TRUE(writer.open(reference_path).ok());
    tavi_lidar::detail::McapSchema schema{0, "foxglove.PointCloud", "protobuf",
                                          tavi_lidar::pointCloudSchemaData()};
    ASSERT_TRUE(writer.addSchema(schema).ok());
    tavi_lidar::detail::McapChannel channel{0, schema.id, "pointcloud", "protobuf", {}};
    ASSERT_TRUE(writer.addChannel(channel).ok());
  }
  std::ifstream reference_in(reference_path, std::ios::binary);
  const std::string reference((std::istreambuf_iterator<char>(reference_in)),
                              std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, reference) << "an empty plain recording is header, schema, channel, summary";

  // The clouds: the same bytes through every path that keeps the default frame.
  const tavi_lidar::LidarScan scan = [] {
    tavi_lidar::LidarScan s;
    s.start_angle = 0.0;
    s.angle_resolution = 1.0;
    s.ranges = {0, 1000, 2000, 1500};
    s.intensities = {0, 7, 8, 9};
    return s;
  }();
  const int64_t stamp = 1700000000123456789;
  const std::string plain = tavi_lidar::serializePointCloudMessage(scan, stamp);
  EXPECT_EQ(plain, tavi_lidar::serializePointCloudMessage(scan, stamp, "pointcloud"));
  const std::string named = tavi_lidar::serializePointCloudMessage(scan, stamp, "front");
  EXPECT_NE(named, plain);
  EXPECT_EQ(named.size(), plain.size() - std::string("pointcloud").size() + 5);
}

TEST_F(RecorderTest, EachScanBecomesOnePointCloudOfItsValidPoints) {
  TAVI_REQUIRE_MCAP_READER();
  const std::string path = dir_.file("scan.mcap");
  simulator_->setRevolutionHook([](tavi_lidar_sim::Revolution& revolution) {
    for (size_t i = 0; i < revolution.raw_ranges.size(); ++i) {
      revolution.raw_ranges[i] = i % 36 == 0 ? 0 : static_cast<uint16_t>(500 + i);  // 100 zeros
    }
  });
  {
    RecorderImpl recorder(device_, path);
    recorder.start();
    emitAndWait(recorder, 1, 1);
  }
  const auto report = tavi_test::readMcapIndexed(path);
  const auto& json = report.json;
  ASSERT_TRUE(json["errors"].empty()) << json["errors"].dump(1);
  EXPECT_EQ(json["header"]["profile"], "");
  EXPECT_EQ(json["header"]["library"], recorderLibraryName());
  EXPECT_EQ(recorderLibraryName().rfind("tavi_lidar ", 0), 0u);
  ASSERT_EQ(json["schemas"].size(), 1u);
  EXPECT_EQ(json["schemas"][0]["name"], "foxglove.PointCloud");
  EXPECT_EQ(json["schemas"][0]["encoding"], "protobuf");
  ASSERT_EQ(json["channels"].size(), 1u);
  EXPECT_EQ(json["channels"][0]["topic"], "pointcloud");
  EXPECT_EQ(json["channels"][0]["messageEncoding"], "protobuf");
  EXPECT_TRUE(json["channels"][0]["metadata"].empty());

  ASSERT_EQ(json["messages"].size(), 1u);
  const auto& message = json["messages"][0];
  EXPECT_EQ(message["sequence"], 0);
  EXPECT_EQ(message["logTime"], message["publishTime"]);
  EXPECT_EQ(message["stamp"], message["logTime"]);
  EXPECT_EQ(message["frameId"], "pointcloud");
  EXPECT_EQ(message["pointStride"], 16);
  EXPECT_EQ(message["position"], nlohmann::json::parse("[0, 0, 0]"));
  EXPECT_EQ(message["orientation"], nlohmann::json::parse("[0, 0, 0, 1]"));
  EXPECT_EQ(message["fields"], nlohmann::json::parse(R"([
      {"name": "x", "offset": 0, "type": 7}, {"name": "y", "offset": 4, "type": 7},
      {"name": "z", "offset": 8, "type": 7}, {"name": "intensity", "offset": 12, "type": 7}])"));
  EXPECT_EQ(message["dataLength"], 56000);  // 3500 points
  ASSERT_EQ(report.points.size(), 1u);
  const auto revolution = sent_.find(0);
  ASSERT_TRUE(revolution.has_value());
  tavi_test::expectPointsOf(report.points[0], *revolution);
}

TEST_F(RecorderTest, LogsWhereItWritesAndItsObserverId) {
  tavi_test::LogCapture log;
  const std::string path = dir_.file("log.mcap");
  RecorderImpl recorder(device_, path);
  EXPECT_EQ(log.count(spdlog::level::info, "recorder output dir: " + path), 1u);
  EXPECT_EQ(log.count(spdlog::level::info,
                      "recorder observer id: " + std::to_string(recorder.observerId())),
            1u);
  EXPECT_GE(recorder.observerId(), 1);
}

TEST_F(RecorderTest, ASecondStartWarnsAndKeepsOneWriter) {
  tavi_test::LogCapture log;
  RecorderImpl recorder(device_, dir_.file("twice.mcap"));
  const size_t before = threadCount();
  recorder.start();
  EXPECT_EQ(threadCount(), before + 1);
  recorder.start();
  EXPECT_EQ(threadCount(), before + 1);
  EXPECT_EQ(log.count(spdlog::level::warn, "recorder thread already started"), 1u);
  // Still recording, each frame once.
  emitAndWait(recorder, 2, 2);
  recorder.stop();
  // The kernel may list a joined thread for a moment after the join returns.
  EXPECT_TRUE(tavi_test::waitUntil([&] { return threadCount() == before; })) << threadCount();
  EXPECT_EQ(recorder.messagesWritten(), 2u);
}

TEST_F(RecorderTest, StopWithoutFramesReturnsAndNullFramesAreReported) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::LogCapture log;
  const std::string path = dir_.file("null.mcap");
  {
    RecorderImpl recorder(device_, path);
    recorder.start();
    recorder.stop();  // the writer is waiting for a frame: the flag alone ends it
    recorder.start();
    recorder.frameCallback(std::make_shared<NullFrame>());
    EXPECT_TRUE(log.waitFor("Received a nullptr frame."));
    recorder.recordFrame(nullptr);
    EXPECT_EQ(log.count(spdlog::level::err, "Received a nullptr frame."), 2u);
  }
  const auto report = tavi_test::readMcapIndexed(path);
  EXPECT_TRUE(report.json["errors"].empty()) << report.json["errors"].dump(1);
  EXPECT_TRUE(report.json["messages"].empty());
}

// A frame that claims to be a scan without being a ScanFrame.
class ScanLookalike : public Frame {
 public:
  LidarFrameType type() const override { return LidarFrameType::SCAN; }
  bool isNull() const override { return false; }
};

TEST_F(RecorderTest, FramesThatAreNotScansWriteNothing) {
  tavi_test::LogCapture log;
  RecorderImpl recorder(device_, dir_.file("other.mcap"));
  const auto scan = std::make_shared<ScanLookalike>();

  recorder.recordFrame(scan);  // not started: the record flag is clear
  EXPECT_EQ(log.count(spdlog::level::warn, "recorder is not enable"), 1u);

  recorder.enableRecord(true);
  ::testing::internal::CaptureStderr();
  recorder.recordFrame(scan);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to cast frame to ScanFrame.\n");
  auto unknown = std::make_shared<Frame>(std::make_unique<FrameImpl>());  // type UNKNOWN
  recorder.recordFrame(unknown);
  EXPECT_EQ(recorder.messagesWritten(), 0u);
  EXPECT_EQ(log.count(spdlog::level::warn, "recorder is not enable"), 1u);
  EXPECT_EQ(log.count(spdlog::level::err, "Received a nullptr frame."), 0u);
}

TEST_F(RecorderTest, APathThatCannotBeCreatedThrows) {
  tavi_test::LogCapture log;
  const std::string path = dir_.file("missing-dir/out.mcap");
  try {
    Recorder recorder(device_, path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to open mcap writer");
  }
  EXPECT_EQ(log.count(spdlog::level::err, "Failed to open mcap writer: No such file or directory"),
            1u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RecorderTest, StartStopStartAppendsToOneFileFinalisedOnDestruction) {
  TAVI_REQUIRE_MCAP_READER();
  const std::string path = dir_.file("append.mcap");
  simulator_->setNextFrameId(65534);  // the sequence wraps with the frame id
  {
    RecorderImpl recorder(device_, path);
    recorder.start();
    emitAndWait(recorder, 2, 2);  // 65534, 65535
    recorder.stop();
    // Frame 0 is published while stopped. An observer with the largest id
    // runs last in its publication, so once it has seen the frame, that
    // publication can no longer reach the recorder.
    std::atomic<bool> published{false};
    device_->registerFrameObserver(0xFFFFFFFFU, [&](std::shared_ptr<Frame> frame) {
      published = published || frame->frameId() == 0;
    });
    ASSERT_TRUE(simulator_->emitRevolution());
    ASSERT_TRUE(tavi_test::waitUntil([&] { return published.load(); }, std::chrono::seconds(10)));
    recorder.start();
    emitAndWait(recorder, 2, 4);  // 1, 2
  }
  const auto report = tavi_test::readMcapIndexed(path);
  ASSERT_TRUE(report.json["errors"].empty()) << report.json["errors"].dump(1);
  std::vector<uint32_t> sequences;
  for (const auto& message : report.json["messages"]) {
    sequences.push_back(message["sequence"]);
  }
  EXPECT_EQ(sequences, (std::vector<uint32_t>{65534, 65535, 1, 2}));
  for (const auto& points : report.points) {
    const auto revolution = sent_.find(static_cast<uint16_t>(points.sequence));
    ASSERT_TRUE(revolution.has_value());
    tavi_test::expectPointsOf(points, *revolution);
  }
}

// Files of this process may grow to `bytes` while it lives; a write past
// that fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
};

TEST_F(RecorderTest, FailedWritesAreLoggedAndRecordingGoesOn) {
  tavi_test::LogCapture log;
  const std::string failure = "Failed to write point cloud: File too large";
  {
    // Header, schema and channel fit; the first chunk (about 14 scans, or a
    // second) fails, and every later scan fails at once.
    FileSizeLimit limit(8192);
    RecorderImpl recorder(device_, dir_.file("too-large.mcap"));
    recorder.start();
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(simulator_->emitRevolution());
    }
    EXPECT_TRUE(
        tavi_test::waitUntil([&] { return log.count(failure) >= 2; }, std::chrono::seconds(10)));
  }
  EXPECT_GE(log.count(spdlog::level::err, failure), 2u);
}

TEST_F(RecorderTest, AFileThatTakesNoBytesFailsAtConstruction) {
  // The header is written through at once, so a full disk shows at once.
  tavi_test::LogCapture log;
  EXPECT_THROW(RecorderImpl(device_, "/dev/full"), std::runtime_error);
  EXPECT_EQ(log.count(spdlog::level::err, "Failed to open mcap writer: No space left on device"),
            1u);
}

TEST_F(RecorderTest, AFullQueueDropsTheOldestFrameWithAWarning) {
  tavi_test::LogCapture log;
  RecorderImpl recorder(device_, dir_.file("full.mcap"));
  // Not started: nothing drains the queue.
  const size_t extra = 6;
  for (size_t i = 0; i < RecorderImpl::kQueueCapacity + extra; ++i) {
    recorder.frameCallback(std::make_shared<NullFrame>());
  }
  EXPECT_EQ(recorder.droppedFrames(), extra);
  EXPECT_EQ(log.count(spdlog::level::warn,
                      "recorder queue full, dropped the oldest frame (1 dropped so far)"),
            1u);
}

TEST_F(RecorderTest, StopWritesEveryFrameQueuedBeforeIt) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::LogCapture log;
  // A FIFO that nobody reads yet: the writer stalls on its first chunks and
  // the queue fills, dropping its oldest frames.
  const std::string fifo = dir_.file("slow.mcap");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto recorder = std::make_unique<RecorderImpl>(device_, fifo);
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);  // blocking reads from here on
  recorder->start();
  // The observer with the largest id runs last: once it has seen a frame,
  // the recorder has queued it.
  std::atomic<uint32_t> published{0};
  device_->registerFrameObserver(0xFFFFFFFFU, [&](std::shared_ptr<Frame>) { ++published; });
  constexpr uint32_t kFrames = 160;
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(simulator_->emitRevolution());
  }
  ASSERT_TRUE(
      tavi_test::waitUntil([&] { return published.load() == kFrames; }, std::chrono::seconds(10)));
  device_->unregisterFrameObserver(0xFFFFFFFFU);
  const uint64_t dropped = recorder->droppedFrames();
  ASSERT_GT(dropped, 0u) << "the writer kept up; the queue never filled";

  // Stop and destruction wait for the FIFO; read it meanwhile.
  std::thread finisher([&] {
    recorder->stop();
    recorder.reset();
  });
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ASSERT_GT(n, 0);
    bytes.append(buffer, static_cast<size_t>(n));
  }
  finisher.join();
  ::close(reader);
  const std::string copy = dir_.file("copy.mcap");
  std::ofstream(copy, std::ios::binary) << bytes;

  // Written: the frames the writer took before it stalled, then every frame
  // queued at the stop (the newest kQueueCapacity); dropped: those between.
  const auto report = tavi_test::readMcapIndexed(copy);
  ASSERT_TRUE(report.json["errors"].empty()) << report.json["errors"].dump(1);
  std::vector<uint32_t> sequences;
  for (const auto& message : report.json["messages"]) {
    sequences.push_back(message["sequence"]);
  }
  const auto taken = static_cast<uint32_t>(kFrames - RecorderImpl::kQueueCapacity - dropped);
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < kFrames; ++i) {
    if (i < taken || i >= kFrames - RecorderImpl::kQueueCapacity) {
      expected.push_back(i);
    }
  }
  EXPECT_EQ(sequences, expected) << dropped << " dropped";
  EXPECT_EQ(log.count(spdlog::level::warn, "recorder stopped, " + std::to_string(dropped) +
                                               " frames dropped from the full queue since start"),
            1u);
}

TEST(RecorderLifetime, DestroyingRecordersWhileFramesFlowIsSafe) {
  TAVI_REQUIRE_MCAP_READER();
  auto simulator = tavi_test::startSimulator();
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  ASSERT_EQ(device->start(), 0);
  tavi_lidar_sim::BlastOptions blast;
  blast.rate_hz = 400.0;
  blast.duration = std::chrono::seconds(20);
  ASSERT_TRUE(simulator->startBlast(blast));
  tavi_test::TempDir dir;
  const std::string path = dir.file("churn.mcap");
  for (int round = 0; round < 30; ++round) {
    Recorder recorder(device, path);
    recorder.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7 * 5));
    if (round % 3 == 0) {
      recorder.stop();
    }
  }
  simulator->stopBlast();
  EXPECT_GT(simulator->counters().revolutions, 30u);  // frames did flow
  // The last file is complete.
  const auto report = tavi_test::readMcapIndexed(path);
  EXPECT_TRUE(report.json["errors"].empty()) << report.json["errors"].dump(1);
}

}  // namespace
}  // namespace tavi_lidar::detail
