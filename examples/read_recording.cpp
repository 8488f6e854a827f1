// Read a recording back: one line per revolution with its points, sequence,
// log time and the nearest and farthest return.
//
//   example_read_recording FILE.mcap [TOPIC]
//
// Works on any MCAP file with foxglove.PointCloud messages, and on one whose
// writer died (it reads the finished chunks and says so once).
#include <tavi_lidar/recording_reader.h>

#include <cmath>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.mcap [TOPIC]\n", argv[0]);
    return 2;
  }
  try {
    tavi_lidar::RecordingReader reader(argv[1]);
    for (const auto& channel : reader.channels()) {
      std::printf("channel %u \"%s\": %s%s\n", static_cast<unsigned>(channel.id),
                  channel.topic.c_str(),
                  channel.schema_name.empty() ? channel.message_encoding.c_str()
                                              : channel.schema_name.c_str(),
                  channel.message_count
                      ? (", " + std::to_string(*channel.message_count) + " messages").c_str()
                      : "");
    }
    const auto& chosen = reader.selectPointCloudChannel(argc > 2 ? argv[2] : "");
    std::printf("reading \"%s\"%s\n", chosen.topic.c_str(),
                reader.finished() ? "" : " (an unfinished recording)");

    tavi_lidar::RecordedPointCloud cloud;
    while (reader.next(cloud)) {
      double nearest = INFINITY;
      double farthest = 0.0;
      for (const auto& p : cloud.points) {
        const double range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        nearest = std::fmin(nearest, range);
        farthest = std::fmax(farthest, range);
      }
      std::printf("sequence %u  log time %.3f s  %zu points", cloud.sequence,
                  static_cast<double>(cloud.log_time_ns) / 1e9, cloud.points.size());
      if (!cloud.points.empty()) {
        std::printf("  range %.3f .. %.3f m", nearest, farthest);
      }
      std::printf("\n");
    }
  } catch (const tavi_lidar::RecordingError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
