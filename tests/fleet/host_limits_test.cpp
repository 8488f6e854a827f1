// The host's limits checked when a fleet starts: which receive buffer cap
// and descriptor limit call for a warning, how they are read, and that each
// warning is logged once and only when a limit is too small.

#include "detail/network_comm/host_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "detail/network_comm/network_comm.h"
#include "support/log_capture.h"

namespace {

using tavi_lidar::detail::HostLimits;
using tavi_lidar::detail::hostLimitWarnings;

TEST(HostLimits, WarningsOnlyForLimitsTooSmall) {
  struct Case {
    const char* name;
    HostLimits limits;
    std::size_t devices;
    bool receive_buffer;
    bool descriptors;
  };
  // The cap is too small only when strictly below 4194304, so 4194303 warns and 4194304 does not;
  // a cap or descriptor limit without a value never warns. Descriptors already open count too:
  // with 1000 of 1024 in use only 24 are left, too few for 8 lidars, while 64 lidars fit when 12
  // are open.
  const Case cases[] = {
      {"large enough", {4194304, 20000, 12}, 128, false, false},
      {"kernel default cap", {212992, 20000, 12}, 128, true, false},
      {"one byte short", {4194303, 20000, 12}, 8, true, false},
      {"unreadable cap", {std::nullopt, 20000, 12}, 8, false, false},
      {"1024 descriptors for 128 lidars", {4194304, 1024, 12}, 128, false, true},
      {"1024 descriptors for 64 lidars", {4194304, 1024, 12}, 64, false, false},
      {"devices' sockets already open", {4194304, 1024, 1000}, 8, false, true},
      {"unlimited descriptors", {4194304, std::nullopt, 12}, 100000, false, false},
      {"both", {212992, 1024, 12}, 512, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto warnings = hostLimitWarnings(c.limits, c.devices);
    EXPECT_EQ(warnings.receive_buffer.has_value(), c.receive_buffer);
    EXPECT_EQ(warnings.descriptors.has_value(), c.descriptors);
  }
}

TEST(HostLimits, WarningsSayWhatToSet) {
  const auto warnings = hostLimitWarnings({212992, 1024, 12}, 512);
  // Stops the test here if either warning is absent, since dereferencing an empty optional below
  // would be undefined.
  ASSERT_TRUE(warnings.receive_buffer && warnings.descriptors);
  EXPECT_EQ(*warnings.receive_buffer,
            "net.core.rmem_max is 212992 bytes, less than the 4194304 bytes each lidar's socket "
            "asks for: a fleet may lose scan data in bursts; set sysctl -w "
            "net.core.rmem_max=4194304");
  // The need grows with the fleet: 5184 for 512 lidars is a little over ten descriptors each.
  EXPECT_EQ(*warnings.descriptors,
            "the open file limit is 1024 descriptors, 512 lidars need about 5184: devices may "
            "fail to open their sockets; raise it (ulimit -n 8192, or LimitNOFILE= for a service)");
}

TEST(HostLimits, ReadsTheReceiveBufferCapUnderTheProcRoot) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto root =
      std::filesystem::temp_directory_path() / ("tavi-host-limits-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "sys/net/core");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(root / "sys/net/core/rmem_max") << "212992\n";
  EXPECT_EQ(tavi_lidar::detail::readHostLimits(root.string()).rmem_max, 212992U);
  std::ofstream(root / "sys/net/core/rmem_max") << "garbage\n";
  EXPECT_FALSE(tavi_lidar::detail::readHostLimits(root.string()).rmem_max.has_value());
  std::filesystem::remove_all(root);
  // With the tree removed the file is missing, which must read as no value, just like text that is
  // not a number.
  EXPECT_FALSE(tavi_lidar::detail::readHostLimits(root.string()).rmem_max.has_value());
}

TEST(HostLimits, ReadsALoweredDescriptorLimitInAChild) {
  // The limit is lowered in a child process only, which reports through its
  // exit status: 0 when it read the lowered limit and got the warning.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed expectation in the child would not reach the parent's results, so the child reports
  // by exit status: 2 when the limit could not be set, 1 when a check failed.
  if (child == 0) {
    rlimit lowered{};
    ::getrlimit(RLIMIT_NOFILE, &lowered);
    // Only the soft limit changes, which needs no privilege; the call fails if 256 is above the
    // hard limit.
    lowered.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      ::_exit(2);
    }
    const HostLimits limits = tavi_lidar::detail::readHostLimits();
    // Standard input, output and error account for the minimum of 3.
    const bool read = limits.descriptor_limit == 256U && limits.open_descriptors >= 3;
    const bool warned = hostLimitWarnings(limits, 32).descriptors.has_value();
    ::_exit(read && warned ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HostLimits, TheFirstSharedTransportWarnsOfALowDescriptorLimitOnce) {
  // In a child, whose lowered limit and process-wide check stay its own; it
  // reports through its exit status: 0 when the warning came exactly once.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lowered{};
    ::getrlimit(RLIMIT_NOFILE, &lowered);
    lowered.rlim_cur = 48;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      ::_exit(2);
    }
    // Declared outside the block so that the count outlives the capture; _exit runs no
    // destructors, so the block's end is what destroys the capture.
    size_t warnings = 0;
    {
      tavi_test::LogCapture capture;
      // The second engine starts under the same low limit and must add no second warning.
      for (int engine = 0; engine < 2; ++engine) {
        tavi_lidar::detail::TransportOptions options;
        options.threads = 1;
        tavi_lidar::detail::NetworkComm comm(tavi_lidar::LidarProtocolType::UDP, options);
      }
      for (const auto& line : capture.lines()) {
        // Only the start of the text is compared, leaving the computed need and the advice after
        // it open.
        if (line.level == spdlog::level::warn &&
            line.message.rfind("the open file limit is 48 descriptors, 1 lidar needs", 0) == 0) {
          ++warnings;
        }
      }
    }
    ::_exit(warnings == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HostLimits, EachWarningLoggedOnceAndNothingWhenLargeEnough) {
  // What has already been logged is remembered across calls, so it is cleared here, and again at
  // the end for later tests.
  tavi_lidar::detail::resetHostLimitWarningsForTest();
  tavi_test::LogCapture capture;
  const HostLimits fine{4194304, 20000, 12};
  tavi_lidar::detail::checkHostLimits(128, [&] { return fine; });
  EXPECT_TRUE(capture.lines().empty());

  const HostLimits small{212992, 1024, 12};
  for (int round = 0; round < 3; ++round) {
    tavi_lidar::detail::checkHostLimits(512, [&] { return small; });
  }
  // The expected texts are built from the same limits and device count as the checks above, so
  // they match exactly.
  const auto warnings = hostLimitWarnings(small, 512);
  EXPECT_EQ(capture.count(spdlog::level::warn, *warnings.receive_buffer), 1U);
  EXPECT_EQ(capture.count(spdlog::level::warn, *warnings.descriptors), 1U);
  // Two lines in total: the three rounds repeated nothing and logged nothing else.
  EXPECT_EQ(capture.lines().size(), 2U);
  tavi_lidar::detail::resetHostLimitWarningsForTest();
}

}  // namespace
