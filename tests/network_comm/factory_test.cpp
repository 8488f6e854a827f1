// Which channels the factory builds, in which order and of which kind, and
// where sends go.

#include <gtest/gtest.h>
#include <tavi_lidar/network_config.h>

#include <memory>
#include <string>
#include <vector>

#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
#include "support/log_capture.h"
#include "support/peer_sockets.h"

namespace {

using tavi_lidar::LidarChannelType;
using tavi_lidar::LidarProtocolType;
using tavi_lidar::LidarType;
using tavi_lidar::NetworkConfig;
using tavi_lidar::detail::NetworkComm;
using tavi_lidar::detail::NetworkCommFactory;
using namespace tavi_test;

// Builds engines over loopback sockets and checks which channels come out, in what order their
// creation is logged, and which peer a send reaches. The tests pass a NetworkConfig to create() or
// a FakeNetworkConfig to createFrom(), then send marker payloads and read them back at the peers.
// That a payload went nowhere is shown in two steps: a marker sent after it must arrive first, and
// after flush() a timed receive must come back empty. Where creation is checked, the LogCapture
// exists before the engine, and this helper keeps the creation messages in captured order so that
// other log output cannot upset the comparison.
std::vector<std::string> creationLines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& message : capture.messages()) {
    if (message.rfind("Create ", 0) == 0 || message == "Channel created") {
      lines.push_back(message);
    }
  }
  return lines;
}

TEST(NetworkCommFactory, SinglePortGivesOneChannelAndSendingByTypeSendsNothing) {
  LogCapture capture;
  UdpPeer peer;
  auto config = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::UDP,
                                                "127.0.0.1", peer.port());
  auto comm = NetworkCommFactory::create(config);

  EXPECT_TRUE(comm->isSinglePort());
  EXPECT_TRUE(comm->getChannelTypes().empty());
  ASSERT_TRUE(comm->getSingleChannelInfo().has_value());
  EXPECT_EQ(creationLines(capture),
            (std::vector<std::string>{"Create single channel: protocol: 0, ip: 127.0.0.1, port: " +
                                          std::to_string(peer.port()),
                                      "Channel created"}));

  // Runs through the type values 0 to 4, which include COMMAND (0) and IMU (3). A single-port
  // engine has no channel under a type, so none of these may fall back to the single channel.
  for (uint32_t type = 0; type <= 4; ++type) {
    comm->sendData(static_cast<LidarChannelType>(type), bytesOf("by type"));
  }
  comm->sendData(bytesOf("single"));
  // Had a send by type got through, "by type" would be the first datagram here, because it was
  // sent earlier.
  EXPECT_EQ(peer.receive(), bytesOf("single"));
  comm->flush();
  EXPECT_FALSE(peer.receive(200ms).has_value());
}

TEST(NetworkCommFactory, MultiPortCreatesTheConfiguredTypesInAscendingOrder) {
  LogCapture capture;
  UdpPeer command_peer;
  UdpPeer imu_peer;
  FakeNetworkConfig config;
  // IMU (3) is listed before COMMAND (0), the reverse of the order expected from getChannelTypes()
  // and the log below.
  config.ports = {{LidarChannelType::IMU, imu_peer.port()},
                  {LidarChannelType::COMMAND, command_peer.port()}};
  auto comm = NetworkCommFactory::createFrom(config);

  EXPECT_FALSE(comm->isSinglePort());
  EXPECT_FALSE(comm->getSingleChannelInfo().has_value());
  EXPECT_EQ(comm->getChannelTypes(),
            (std::vector<LidarChannelType>{LidarChannelType::COMMAND, LidarChannelType::IMU}));
  const std::string prefix = "Create channel: type: ";
  EXPECT_EQ(
      creationLines(capture),
      (std::vector<std::string>{
          prefix + "0, ip: 127.0.0.1, port: " + std::to_string(command_peer.port()),
          "Channel created", prefix + "3, ip: 127.0.0.1, port: " + std::to_string(imu_peer.port()),
          "Channel created"}));

  // Sends to missing channels and to the single channel go nowhere; the
  // markers behind them arrive first.
  comm->sendData(LidarChannelType::POINT_CLOUD, bytesOf("lost"));
  comm->sendData(bytesOf("lost"));
  comm->sendData(LidarChannelType::COMMAND, bytesOf("command"));
  comm->sendData(LidarChannelType::IMU, bytesOf("imu"));
  EXPECT_EQ(command_peer.receive(), bytesOf("command"));
  EXPECT_EQ(imu_peer.receive(), bytesOf("imu"));
  comm->flush();
  EXPECT_FALSE(command_peer.receive(200ms).has_value());
  // A shorter wait is enough, because a stray datagram has already had the 200 ms of the check
  // above to arrive.
  EXPECT_FALSE(imu_peer.receive(50ms).has_value());
}

TEST(NetworkCommFactory, MultiPortSettingsGiveOneChannelPerConfiguredType) {
  UdpPeer command_peer;
  UdpPeer point_cloud_peer;
  UdpPeer imu_peer;
  UdpPeer log_peer;
  auto config = std::make_shared<NetworkConfig>();
  // The ports are assigned by the system at run time, so the JSON text is pieced together around
  // them.
  config->loadFromJsonString(
      R"({"single_port_mode": false, "ip": "127.0.0.1", "protocol": "udp", "command_port": )" +
      std::to_string(command_peer.port()) + R"(, "point_cloud_port": )" +
      std::to_string(point_cloud_peer.port()) + R"(, "imu_port": )" +
      std::to_string(imu_peer.port()) + R"(, "log_port": )" + std::to_string(log_peer.port()) +
      "}");
  auto comm = NetworkCommFactory::create(config);

  EXPECT_EQ(comm->getChannelTypes(),
            (std::vector<LidarChannelType>{LidarChannelType::COMMAND, LidarChannelType::POINT_CLOUD,
                                           LidarChannelType::IMU, LidarChannelType::LOG}));
  // Holds references, so the table uses the sockets opened above and must not outlive them.
  const struct {
    LidarChannelType type;
    const UdpPeer& peer;
  } routes[] = {{LidarChannelType::COMMAND, command_peer},
                {LidarChannelType::POINT_CLOUD, point_cloud_peer},
                {LidarChannelType::IMU, imu_peer},
                {LidarChannelType::LOG, log_peer}};
  for (const auto& route : routes) {
    // The payload differs for each type, for example "to 0" for COMMAND and "to 3" for IMU, so a
    // misrouted send shows up as a wrong payload or a missing one.
    const auto payload = bytesOf("to " + std::to_string(static_cast<uint32_t>(route.type)));
    comm->sendData(route.type, payload);
    EXPECT_EQ(route.peer.receive(), payload);
  }
}

TEST(NetworkCommFactory, RemovedChannelIsGoneAndSendsToItAreDropped) {
  UdpPeer command_peer;
  UdpPeer log_peer;
  FakeNetworkConfig config;
  config.ports = {{LidarChannelType::COMMAND, command_peer.port()},
                  {LidarChannelType::LOG, log_peer.port()}};
  auto comm = NetworkCommFactory::createFrom(config);

  comm->removeChannel(LidarChannelType::COMMAND);
  comm->removeChannel(LidarChannelType::IMU);  // never created: nothing happens
  EXPECT_EQ(comm->getChannelTypes(), (std::vector<LidarChannelType>{LidarChannelType::LOG}));
  comm->sendData(LidarChannelType::COMMAND, bytesOf("lost"));
  // Goes out after the dropped send and shows that removing COMMAND left the neighbouring channel
  // working.
  comm->sendData(LidarChannelType::LOG, bytesOf("log"));
  EXPECT_EQ(log_peer.receive(), bytesOf("log"));
  comm->flush();
  EXPECT_FALSE(command_peer.receive(200ms).has_value());
}

// TCP only for protocol 1; every other value, 255 included, gives UDP.
TEST(NetworkCommFactory, ProtocolSelectsTheChannelKind) {
  struct Case {
    const char* name;
    LidarProtocolType protocol;
    bool tcp;
  };
  const Case cases[] = {
      {"udp", LidarProtocolType::UDP, false},
      {"tcp", LidarProtocolType::TCP, true},
      {"unknown (255)", LidarProtocolType::UNKNOWN, false},
      {"unlisted value", static_cast<LidarProtocolType>(7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer udp_peer;
    TcpListener tcp_peer;
    // Both peers are open in each case, but the engine gets the port of the expected kind. A
    // channel of the wrong kind would therefore not deliver "hello" to the peer that is read
    // below.
    const uint16_t port = c.tcp ? tcp_peer.port() : udp_peer.port();
    auto config =
        std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, c.protocol, "127.0.0.1", port);
    auto comm = NetworkCommFactory::create(config);
    // For TCP this may run before the connection is up; the bytes must then wait for it and still
    // reach the connection accepted below.
    comm->sendData(bytesOf("hello"));
    if (c.tcp) {
      auto connection = tcp_peer.accept();
      // A failed ASSERT leaves the whole test, so the remaining cases would not run.
      ASSERT_TRUE(connection->valid());
      EXPECT_EQ(connection->read(5), bytesOf("hello"));
    } else {
      EXPECT_EQ(udp_peer.receive(), bytesOf("hello"));
    }
  }
}

}  // namespace
