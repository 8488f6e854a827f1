// Mounting poses in the manager's configuration file: read for the frame
// tree of the DDS publisher, ignored by the manager itself.

#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/mount_pose.h>

#include <stdexcept>

#include "device_manager/manager_test_support.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using tavi_test::DeviceManagerTest;
using tavi_test::TempFile;

// Checks how readMountPoses turns the mount tables of a device configuration file into named
// poses, and which error text a bad file gives. entry() builds the tables of one device with its
// mount text last, and TempFile puts the joined text on disk for the reader. The first test then
// gives the same file to a DeviceManager; the second feeds short broken files straight to the
// reader.
std::string entry(const std::string& key, uint16_t port, const std::string& mount) {
  return "[device." + key + "]\nname = \"lidar-" + key + "\"\nmodel = \"single_line\"\n[device." +
         key + ".network]\nip = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n" + mount;
}

TEST_F(DeviceManagerTest, MountTablesAreReadInKeyOrderAndLeaveTheManagerAlone) {
  auto simulator_b = tavi_test::startSimulator();
  auto simulator_a = tavi_test::startSimulator();
  auto simulator_c = tavi_test::startSimulator();
  // Written in the order b, a, c but expected back as a, b, so the result follows the keys and not
  // the file. Device c has no mount table and is left out: three devices give two mounts.
  const TempFile file(
      "mounts",
      entry("b", simulator_b->port(), "[device.b.mount]\nx = -0.5\nyaw = 3.14159\nz = 1\n") +
          entry("a", simulator_a->port(),
                "[device.a.mount]\nx = 0.25\ny = 0.125\nz = 0.1\nroll = 0.01\npitch = -0.02\n") +
          entry("c", simulator_c->port(), ""));
  const std::vector<DeviceMount> mounts = readMountPoses(file.path());
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].name, "lidar-a");
  EXPECT_DOUBLE_EQ(mounts[0].pose.x, 0.25);
  EXPECT_DOUBLE_EQ(mounts[0].pose.y, 0.125);
  EXPECT_DOUBLE_EQ(mounts[0].pose.z, 0.1);
  EXPECT_DOUBLE_EQ(mounts[0].pose.roll, 0.01);
  EXPECT_DOUBLE_EQ(mounts[0].pose.pitch, -0.02);
  // Device a gives no yaw: a missing value reads as zero.
  EXPECT_DOUBLE_EQ(mounts[0].pose.yaw, 0.0);
  EXPECT_EQ(mounts[1].name, "lidar-b");
  EXPECT_DOUBLE_EQ(mounts[1].pose.x, -0.5);
  EXPECT_DOUBLE_EQ(mounts[1].pose.z, 1.0);  // an integer is a number too
  EXPECT_DOUBLE_EQ(mounts[1].pose.yaw, 3.14159);

  DeviceManager manager(file.path());
  EXPECT_EQ(manager.getDevices().size(), 3u);
}

TEST(MountPoseFile, MalformedMountsSayWhere) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // part of the error text
  } const cases[] = {
      {"not a table", "[device.a]\nname = \"a\"\nmount = 3\n", "device.a.mount: expected a table"},
      {"unknown key", "[device.a]\nname = \"a\"\n[device.a.mount]\nheading = 1.0\n",
       "device.a.mount.heading: unknown key"},
      {"text value", "[device.a]\nname = \"a\"\n[device.a.mount]\nx = \"1\"\n",
       "device.a.mount.x: expected a finite number (at line 4"},
      {"infinite", "[device.a]\nname = \"a\"\n[device.a.mount]\nyaw = inf\n",
       "device.a.mount.yaw: expected a finite number"},
      {"no name", "[device.a]\n[device.a.mount]\nx = 1.0\n", "device.a.name: expected a text"},
      {"broken file", "[device.a\n", "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stem and process id stay the same, so each round reuses one path; the file is removed at the
    // end of a round, before the next one is written.
    const TempFile file("bad_mount", c.text);
    try {
      readMountPoses(file.path());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }
  // The temporary lives until the end of the full expression, so the file still exists while it is
  // read.
  EXPECT_TRUE(readMountPoses(TempFile("no_devices", "unrelated = 1\n").path()).empty());
}

}  // namespace
}  // namespace tavi_lidar
