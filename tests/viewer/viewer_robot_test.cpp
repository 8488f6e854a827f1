// `tavi-lidar view --replay` of a recording of two lidars, in a headless
// browser: each lidar's points are drawn where its mount (the file's
// transforms) places them, not where they lie in the lidar's own frame.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "headless_browser.h"
#include "support/robot_recording.h"
#include "support/wait_until.h"

// Replays a two-lidar recording through the spawned viewer program and checks the page in three
// ways: the lidar state its script reports, the geometry the recording was written with, and the
// coloured pixels of a screenshot. The order matters: the recording exists before the program
// starts, and the program accepts connections before the browser opens its page. Locals are
// destroyed in reverse, so the browser closes first, then the program is interrupted and reaped,
// and the recording's directory goes last. Without TAVI_LIDAR_CLI_PATH no test is compiled here.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tavi_test::HeadlessBrowser;

#ifdef TAVI_LIDAR_CLI_PATH

// A loopback port free right now (the viewer binds it a moment later).
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  // The port in the address is still zero, so the kernel picks a free one, and getsockname writes
  // its choice back into the same struct. If either call fails, port stays 0, which the test
  // asserts against.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// The program, interrupted (as Ctrl-C does) and reaped when the test ends.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    // These pointers borrow the buffers of args, which is taken by value so that they are writable
    // and outlive the spawn call. The list must end in a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; standard error is inherited, so the program's error
    // messages still reach the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The result is an error number, with errno left out of it. After a failure the pid's content
    // is unspecified, hence the reset to -1.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Tells only that the spawn succeeded, not that the program is listening yet.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Bright, coloured pixels (drawn points) in a box around (x, y).
size_t pointPixelsNear(const tavi_test::RgbImage& image, double x, double y, int half) {
  size_t count = 0;
  // Both ends are included, so a half of 6 covers 13 by 13 pixels. Positions outside the image are
  // skipped and count as nothing.
  for (int py = static_cast<int>(y) - half; py <= static_cast<int>(y) + half; ++py) {
    for (int px = static_cast<int>(x) - half; px <= static_cast<int>(x) + half; ++px) {
      if (px < 0 || py < 0 || px >= image.width || py >= image.height) {
        continue;
      }
      const uint8_t* p = &image.rgb[(static_cast<size_t>(py) * static_cast<size_t>(image.width) +
                                     static_cast<size_t>(px)) *
                                    3];
      const int hi = std::max({p[0], p[1], p[2]});
      const int lo = std::min({p[0], p[1], p[2]});
      // For example (40, 200, 120) counts, with a maximum of 200 and a spread of 160, while a
      // light grey (200, 200, 200) has a spread of 0 and does not.
      if (hi >= 150 && hi - lo >= 60) {
        ++count;
      }
    }
  }
  return count;
}

TEST(ViewerRobotReplay, DrawsEveryLidarWhereItsMountPlacesIt) {
  if (auto why = HeadlessBrowser::unavailable()) {
    TAVI_BROWSER_UNAVAILABLE(*why);
  }
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tavi_viewer_robot_" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  // Declared before the program so that it is destroyed after it. The error_code overload keeps a
  // failed removal from throwing out of a destructor.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove{dir};
  const std::string path = dir + "/robot.mcap";
  tavi_test::writeTwoLidarRecording(path, 8);
  // A fatal assertion inside a helper ends only that helper, so the test has to stop itself here.
  ASSERT_FALSE(HasFatalFailure());

  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  Program view({TAVI_LIDAR_CLI_PATH, "view", "--replay", path, "--loop", "--http-port",
                std::to_string(port), "--duration", "120"});
  ASSERT_TRUE(view.started());
  // The viewer listens a moment after it starts.
  const auto listening = [port] {
    // A fresh socket for each attempt, as one whose connect failed cannot portably be reused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
  };
  ASSERT_TRUE(tavi_test::waitUntil(listening, std::chrono::seconds(20)))
      << "the viewer did not listen on port " << port;
  HeadlessBrowser browser;
  if (auto why = browser.open("http://127.0.0.1:" + std::to_string(port) + "/")) {
    TAVI_BROWSER_UNAVAILABLE(*why);
  }
  const auto robot = tavi_test::twoLidarRobot();
  // The screenshot is compared for both lidars, so each must have delivered frames and points
  // first.
  ASSERT_TRUE(
      browser.waitUntilTrue("window.taviViewer.lidars.length === 2 && "
                            "window.taviViewer.lidars.every((l) => l.frames >= 3 && l.points > 0)",
                            30s))
      << browser.evaluate("JSON.stringify(window.taviViewer.lidars)");
  const nlohmann::json lidars = browser.evaluate("window.taviViewer.lidars");
  const nlohmann::json view_box = browser.evaluate("window.taviViewer.view");
  const std::vector<uint8_t> png = browser.screenshot();
  ASSERT_FALSE(png.empty());
  // Kept in the build tree for CI to collect.
  std::ofstream("viewer_robot_screenshot.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const tavi_test::RgbImage image = tavi_test::decodePng(png);
  ASSERT_GT(image.width, 0);

  // Fatal, because the loop below indexes both lists together; it also relies on their order being
  // the same.
  ASSERT_EQ(lidars.size(), robot.size());
  const double scale = view_box["scale"].get<double>();
  // Screenshot pixels per page unit: an image 2000 wide of a page 1000 wide gives 2.
  const double ratio = image.width / view_box["width"].get<double>();
  // A point of the robot's frame on the screenshot: right = -y, up = x.
  const auto screen = [&](double x, double y) {
    const double cx = view_box["width"].get<double>() / 2 + view_box["panX"].get<double>();
    const double cy = view_box["height"].get<double>() / 2 + view_box["panY"].get<double>();
    return std::pair<double, double>{(cx - y * scale) * ratio, (cy - x * scale) * ratio};
  };
  for (size_t i = 0; i < robot.size(); ++i) {
    SCOPED_TRACE(robot[i].name);
    EXPECT_EQ(lidars[i]["frame"], robot[i].frame_id);
    EXPECT_EQ(lidars[i]["name"], robot[i].topic);
    EXPECT_NEAR(lidars[i]["mountX"].get<double>(), robot[i].mount.x, 1e-6);
    EXPECT_NEAR(lidars[i]["mountY"].get<double>(), robot[i].mount.y, 1e-6);
    // The wall's middle, in the robot's frame.
    EXPECT_NEAR(lidars[i]["x"].get<double>(), robot[i].robotX(), 0.03);
    EXPECT_NEAR(lidars[i]["y"].get<double>(), robot[i].robotY(), 0.03);
    const auto [px, py] = screen(robot[i].robotX(), robot[i].robotY());
    EXPECT_GT(pointPixelsNear(image, px, py, 6), 10U) << "no points at " << px << ", " << py;
    // Nothing where the wall would be without its mount.
    const auto [ux, uy] = screen(robot[i].localX(), robot[i].localY());
    // A single coloured pixel fails this, so the box is smaller than the one above, and neither
    // lidar's wall may cross it.
    EXPECT_EQ(pointPixelsNear(image, ux, uy, 4), 0U) << "points at " << ux << ", " << uy;
  }
}

#endif  // TAVI_LIDAR_CLI_PATH

}  // namespace
