// A subscriber in a process of its own, for tests and the benchmark:
//
//   dds_test_subscriber --domain N --duration-ms M [--scan TOPIC]... [--tf]
//                       [--count K] [--best-effort] [--times FILE]
//
// Prints "ready" once its readers exist, then runs until every scan topic
// has K samples (and, with --tf, a TFMessage arrived) or M milliseconds
// passed, and prints per topic "scan TOPIC SAMPLES POINTS STAMPS_INCREASING"
// then per topic "frames TOPIC FRAME_ID..." (each frame id its samples
// carried, in the order first seen), and per transform
// "tf PARENT CHILD X Y Z QX QY QZ QW". --times writes
// "TOPIC STAMP_NS TAKEN_NS" per sample.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dds/ros_subscriber.h"

int main(int argc, char** argv) {
  uint32_t domain = 0;
  long duration_ms = 5000;
  size_t count = 0;
  bool tf = false;
  bool reliable = true;
  std::string times_path;
  std::vector<std::string> topics;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--tf") {
      tf = true;
    } else if (arg == "--best-effort") {
      reliable = false;
    } else if (value == nullptr) {
      std::fprintf(stderr, "missing value of %s\n", arg.c_str());
      return 2;
    } else if (arg == "--domain") {
      domain = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
      ++i;
    } else if (arg == "--duration-ms") {
      duration_ms = std::strtol(value, nullptr, 10);
      ++i;
    } else if (arg == "--count") {
      count = std::strtoul(value, nullptr, 10);
      ++i;
    } else if (arg == "--scan") {
      topics.emplace_back(value);
      ++i;
    } else if (arg == "--times") {
      times_path = value;
      ++i;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  std::vector<std::unique_ptr<tavi_test::RosSubscriber>> scans;
  for (const std::string& topic : topics) {
    scans.push_back(std::make_unique<tavi_test::RosSubscriber>(
        domain, topic, tavi_test::Kind::kScan, reliable, 1000));
  }
  std::unique_ptr<tavi_test::RosSubscriber> transforms;
  if (tf) {
    transforms = std::make_unique<tavi_test::RosSubscriber>(domain, "rt/tf_static",
                                                            tavi_test::Kind::kTransforms, true, 1);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    bool done = count > 0;
    for (auto& subscriber : scans) {
      subscriber->poll();
      done = done && subscriber->scans.size() >= count;
    }
    if (transforms) {
      transforms->poll();
      done = done && !transforms->transforms.empty();
    }
    if (done) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  std::ofstream times;
  if (!times_path.empty()) {
    times.open(times_path);
  }
  for (size_t t = 0; t < scans.size(); ++t) {
    const auto& received = scans[t]->scans;
    bool increasing = true;
    for (size_t i = 1; i < received.size(); ++i) {
      increasing =
          increasing && received[i].stamp.nanoseconds() > received[i - 1].stamp.nanoseconds();
    }
    for (const auto& scan : received) {
      if (times.is_open()) {
        times << topics[t] << ' ' << scan.stamp.nanoseconds() << ' ' << scan.taken_ns << '\n';
      }
    }
    std::printf("scan %s %zu %zu %d\n", topics[t].c_str(), received.size(),
                received.empty() ? size_t{0} : received.back().ranges.size(), increasing ? 1 : 0);
  }
  for (size_t t = 0; t < scans.size(); ++t) {
    std::vector<std::string> frames;
    for (const auto& scan : scans[t]->scans) {
      if (std::find(frames.begin(), frames.end(), scan.frame_id) == frames.end()) {
        frames.push_back(scan.frame_id);
      }
    }
    std::printf("frames %s", topics[t].c_str());
    for (const auto& frame : frames) {
      std::printf(" %s", frame.c_str());
    }
    std::printf("\n");
  }
  if (transforms) {
    for (const auto& transform : transforms->transforms) {
      std::printf("tf %s %s %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", transform.parent.c_str(),
                  transform.child.c_str(), transform.x, transform.y, transform.z, transform.qx,
                  transform.qy, transform.qz, transform.qw);
    }
  }
  return 0;
}
