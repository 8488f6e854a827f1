// tavi-lidar serve's Foxglove server against the published Foxglove client
// (npm @foxglove/ws-protocol over ws, messages decoded by protobufjs from
// the advertised schema), fed by devices streaming from the simulator on
// 127.0.0.x.
#include "serve/foxglove_server.h"

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/point_cloud_message.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "foxglove_agent.h"
#include "raw_websocket.h"
#include "serve/foxglove_protocol.h"
#include "serve_support.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavi_cli::FoxgloveServer;
using tavi_cli::FoxgloveServerOptions;
using tavi_test::FoxgloveAgent;
using tavi_test::isEvent;
using tavi_test::isMessageOn;
using tavi_test::SimulatedLidar;

// Runs the server inside the test process, streams simulated lidars into it through real devices,
// and watches what comes out over WebSocket. Most tests follow one path: start the server with its
// channels, stream a device into a channel, connect a client, wait for the advertisement,
// subscribe, and then compare events, decoded points and the server's counters. Raw sockets take
// the part of clients that stop reading or send unusual handshakes. The server and the devices
// work on their own time, so the tests wait for a condition before they read a count that depends
// on it.
FoxgloveServerOptions testOptions() {
  FoxgloveServerOptions options;
  // Port 0 lets the system pick a free port, so tests can run side by side. The real number comes
  // from server->port() once the server has started.
  options.port = 0;
  return options;
}

// Adds the channels in the order of the names and before start(), so that the first client already
// finds them advertised. Tests that pass a single name rely on its channel having id 1.
std::shared_ptr<FoxgloveServer> startServer(const FoxgloveServerOptions& options,
                                            const std::vector<std::string>& names) {
  auto server = std::make_shared<FoxgloveServer>(options);
  for (const auto& name : names) {
    server->addChannel(name);
  }
  server->start();
  return server;
}

// Returns events.size() for an event that never came. A missing serverInfo therefore sorts after
// an advertise that is there, and the order check in the first test fails as it should.
size_t indexOf(const std::vector<nlohmann::json>& events, const std::string& name) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("event", "") == name) {
      return i;
    }
  }
  return events.size();
}

// Call it after close(), when the client's event list is final. The dump is cut at 2000 characters
// to keep a failure readable.
void expectNoErrors(const FoxgloveAgent& agent) {
  EXPECT_EQ(agent.count(isEvent("error")), 0u)
      << nlohmann::json(agent.events()).dump(1).substr(0, 2000) << agent.errors();
}

TEST(FoxgloveServe, ClientsDecodeTheRevolutionsSentAndUnsubscribingStopsTheFlow) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  SimulatedLidar lidar("127.0.0.1", 400);
  const auto server = startServer(testOptions(), {"front"});
  const std::string topic = "/front/points";
  auto device = tavi_lidar::DeviceFactory::create(
      tavi_test::simulatorDeviceConfig(lidar.simulator(), "front"));
  const auto published = std::make_shared<std::atomic<uint64_t>>(0);
  tavi_test::streamInto(device, server, 1, published);

  FoxgloveAgent first(server->url());
  FoxgloveAgent second(server->url());
  for (FoxgloveAgent* agent : {&first, &second}) {
    const auto advertise = agent->waitFor(isEvent("advertise"));
    ASSERT_TRUE(advertise) << agent->errors();
    const auto& channels = (*advertise)["channels"];
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0]["id"], 1);
    EXPECT_EQ(channels[0]["topic"], topic);
    EXPECT_EQ(channels[0]["encoding"], "protobuf");
    EXPECT_EQ(channels[0]["schemaName"], "foxglove.PointCloud");
    EXPECT_TRUE(channels[0]["decodable"].get<bool>()) << "the schema is not a FileDescriptorSet";
    const auto events = agent->events();
    // The first event is the one that carries the subprotocol agreed on in the handshake.
    EXPECT_EQ(events.front()["protocol"], tavi_cli::foxglove::kSubprotocol);
    EXPECT_LT(indexOf(events, "serverInfo"), indexOf(events, "advertise"));
    agent->subscribe(topic);
  }
  ASSERT_TRUE(first.waitForCount(isMessageOn(topic), 10)) << first.errors();
  ASSERT_TRUE(second.waitForCount(isMessageOn(topic), 10)) << second.errors();

  first.unsubscribe(topic);
  ASSERT_TRUE(first.waitFor(isEvent("unsubscribed")));
  // What was under way to the first has arrived once the second has had a
  // few more.
  ASSERT_TRUE(second.waitForCount(isMessageOn(topic), second.count(isMessageOn(topic)) + 3));
  // Taken only after the three extra messages. Say the second client stood at 12: it is waited up
  // to 15, the first client's count is noted, say 11, and the second is waited up to 25. The first
  // must still stand at 11.
  const size_t after_unsubscribe = first.count(isMessageOn(topic));
  ASSERT_TRUE(second.waitForCount(isMessageOn(topic), second.count(isMessageOn(topic)) + 10));
  EXPECT_EQ(first.count(isMessageOn(topic)), after_unsubscribe);

  ASSERT_EQ(device->stop(), 0);
  // The clients have to exit before points() is read below, since their list is complete only
  // then.
  first.close();
  second.close();
  expectNoErrors(first);
  expectNoErrors(second);

  // Every message carries the revolution the simulator sent, stamped with
  // its receive time, and both clients got the same bytes for it.
  std::map<uint16_t, std::vector<uint8_t>> seen;
  for (FoxgloveAgent* agent : {&first, &second}) {
    const auto points = agent->points();
    // One record of points for each message event, so a message that was announced but not decoded
    // shows up here.
    ASSERT_EQ(points.size(), agent->count(isMessageOn(topic)));
    for (const auto& message : points) {
      SCOPED_TRACE(agent == &first ? "first" : "second");
      EXPECT_EQ(message.channel_id, 1u);
      tavi_test::expectRevolution(message, lidar);
      // Four floats make a point, so element 3 is the first point's intensity, which serves here
      // as the frame number. A float holds every 16-bit integer exactly, so the cast loses
      // nothing.
      const auto frame_id = static_cast<uint16_t>(tavi_test::decodeFloats(message.data)[3]);
      // emplace leaves an existing entry alone: the first copy of a frame stays, and a later copy
      // from the other client is compared with it byte for byte.
      const auto [it, fresh] = seen.emplace(frame_id, message.data);
      if (!fresh) {
        EXPECT_EQ(it->second, message.data) << "frame " << frame_id;
      }
    }
    for (const auto& event : agent->events()) {
      if (event.value("event", "") == "message") {
        EXPECT_EQ(event["stamp"], event["receive"]);
        // Four fields of four bytes each: x, y, z and intensity.
        EXPECT_EQ(event["stride"], 16);
      }
    }
  }
}

TEST(FoxgloveServe, TwoLidarsOfAManagerFileHaveTheirOwnChannelsAndAStoppedOneIsWithdrawn) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  SimulatedLidar front("127.0.0.1", 400);
  SimulatedLidar rear("127.0.0.2", 1500);
  const auto dir =
      std::filesystem::temp_directory_path() / ("tavi_serve_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  tavi_lidar::DeviceManager manager(tavi_test::managerFile(dir, front, rear));
  // The file is gone as soon as the manager is built, so nothing later in the test may depend on
  // reading it again.
  std::filesystem::remove_all(dir);
  const auto devices = manager.getDevices();
  ASSERT_EQ(devices.size(), 2u);

  FoxgloveServerOptions options = testOptions();
  // The warning checked below quotes this limit as "0.6 s"; change the two together.
  options.silence = 600ms;
  // Built here and not through startServer because the test needs the id that addChannel returns
  // for each lidar.
  auto server = std::make_shared<FoxgloveServer>(options);
  std::map<std::string, uint32_t> channel_of;
  for (const auto& device : devices) {
    channel_of[device->getName()] = server->addChannel(device->getName());
  }
  server->start();
  const auto published = std::make_shared<std::atomic<uint64_t>>(0);
  for (const auto& device : devices) {
    tavi_test::streamInto(device, server, channel_of[device->getName()], published);
  }

  FoxgloveAgent agent(server->url());
  const auto advertise = agent.waitFor(isEvent("advertise"));
  ASSERT_TRUE(advertise) << agent.errors();
  // A set, so the order in which the channels are advertised does not matter.
  std::set<std::string> topics;
  for (const auto& channel : (*advertise)["channels"]) {
    const auto topic = channel["topic"].get<std::string>();
    topics.insert(topic);
    // "/<name>/points", under the id the server gave that lidar
    const std::string name = topic.substr(1, topic.size() - std::string("//points").size());
    // For "/front/points" the length is 13 and "//points" counts 8 for the two slashes and the
    // word, so substr(1, 5) gives "front".
    EXPECT_EQ(channel["id"], channel_of[name]) << topic;
  }
  EXPECT_EQ(topics, (std::set<std::string>{"/front/points", "/rear/points"}));
  agent.subscribe("/front/points");
  agent.subscribe("/rear/points");
  ASSERT_TRUE(agent.waitForCount(isMessageOn("/front/points"), 10)) << agent.errors();
  ASSERT_TRUE(agent.waitForCount(isMessageOn("/rear/points"), 10)) << agent.errors();

  // The rear lidar goes away: its channel is withdrawn with a warning that
  // says why, and the front one goes on.
  const uint16_t rear_port = rear.port();
  // The port was noted first so that the simulator can come back on it, where the device looks for
  // it.
  rear.stop();
  const auto rear_id = channel_of["rear"];
  ASSERT_TRUE(agent.waitFor(
      [&](const nlohmann::json& e) {
        // The braces make a one-element array, so the match wants the rear channel alone; a
        // message that also withdrew the front one would not do.
        return e.value("event", "") == "unadvertise" && e["channelIds"] == nlohmann::json{rear_id};
      },
      5s));
  const auto status = agent.waitFor([](const nlohmann::json& e) {
    return e.value("event", "") == "status" &&
           e.value("message", "").find("rear") != std::string::npos;
  });
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["level"], 1);
  EXPECT_NE((*status)["message"].get<std::string>().find("no revolution for 0.6 s"),
            std::string::npos)
      << (*status)["message"];
  // Counted after the withdrawal, so the ten further messages prove that the front channel
  // outlived it.
  const size_t front_count = agent.count(isMessageOn("/front/points"));
  ASSERT_TRUE(agent.waitForCount(isMessageOn("/front/points"), front_count + 10));

  // Back on the same port and streaming again: advertised anew under the
  // same id, with a status saying so.
  rear.start(rear_port);
  tavi_test::streamInto(manager.getDevice("rear"), server, rear_id, published);
  // The count runs from the start of the connection: the first advertise came on connecting, the
  // second is the rear lidar's return.
  ASSERT_TRUE(agent.waitForCount(isEvent("advertise"), 2));
  size_t advertisements = 0;
  for (const auto& event : agent.events()) {
    // The counter moves only on advertise events, because && stops at the first false operand. The
    // checks below thus look at the second advertisement, which must list the returned lidar and
    // nothing else.
    if (event.value("event", "") == "advertise" && ++advertisements == 2) {
      ASSERT_EQ(event["channels"].size(), 1u);
      EXPECT_EQ(event["channels"][0]["id"], rear_id);
      EXPECT_EQ(event["channels"][0]["topic"], "/rear/points");
    }
  }
  // Level 0 is needed in the match: waitFor searches from the first event, and the earlier warning
  // names the rear lidar too, at level 1.
  EXPECT_TRUE(agent.waitFor([](const nlohmann::json& e) {
    return e.value("event", "") == "status" && e["level"] == 0 &&
           e.value("message", "").find("rear") != std::string::npos;
  }));

  for (const auto& device : devices) {
    device->stop();
  }
  agent.close();
  expectNoErrors(agent);
  size_t checked_front = 0;
  size_t checked_rear = 0;
  for (const auto& message : agent.points()) {
    // The two simulators stream different revolutions, so points sent under the wrong channel id
    // fail the comparison with their lidar.
    if (message.channel_id == channel_of["front"]) {
      tavi_test::expectRevolution(message, front);
      ++checked_front;
    } else {
      ASSERT_EQ(message.channel_id, rear_id);
      tavi_test::expectRevolution(message, rear);
      ++checked_rear;
    }
  }
  // Ten messages were awaited before the rear lidar stopped and ten more after, hence 20. The rear
  // channel has only its first ten for certain, as the client does not subscribe again after the
  // return.
  EXPECT_GE(checked_front, 20u);
  EXPECT_GE(checked_rear, 10u);
  EXPECT_EQ(server->counters().withdrawals, 1u);
}

TEST(FoxgloveServe, AHeartbeatVerdictIsReportedAndWithdrawsOnlyALidarWithoutRevolutions) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  SimulatedLidar lidar("127.0.0.1", 400);
  FoxgloveServerOptions options = testOptions();
  // Short, so that stopping the device in the second half soon leads to a withdrawal.
  options.silence = 600ms;
  const auto server = startServer(options, {"front"});
  auto device = tavi_lidar::DeviceFactory::create(
      tavi_test::simulatorDeviceConfig(lidar.simulator(), "front"));
  const auto published = std::make_shared<std::atomic<uint64_t>>(0);
  tavi_test::streamInto(device, server, 1, published);
  FoxgloveAgent agent(server->url());
  ASSERT_TRUE(agent.waitFor(isEvent("advertise"))) << agent.errors();
  agent.subscribe("/front/points");
  ASSERT_TRUE(agent.waitForCount(isMessageOn("/front/points"), 5)) << agent.errors();
  // The returned matcher holds its own copy of the text, since the argument is gone by the time
  // waitFor calls it.
  const auto statusWith = [](const std::string& text) {
    return [text](const nlohmann::json& e) {
      return e.value("event", "") == "status" &&
             e.value("message", "").find(text) != std::string::npos;
    };
  };

  // Revolutions still arrive: a warning, the channel stays.
  server->reportUnreachable(1, "3 heartbeats unanswered");
  const auto warning = agent.waitFor(statusWith("while its revolutions still arrive"));
  ASSERT_TRUE(warning);
  EXPECT_EQ((*warning)["level"], 1);
  EXPECT_NE((*warning)["message"].get<std::string>().find(
                "lidar front: stopped answering (3 heartbeats unanswered)"),
            std::string::npos)
      << (*warning)["message"];
  // Five more messages after the warning show that the subscription still delivers, not merely
  // that no unadvertise was seen.
  const size_t before = agent.count(isMessageOn("/front/points"));
  ASSERT_TRUE(agent.waitForCount(isMessageOn("/front/points"), before + 5));
  EXPECT_EQ(agent.count(isEvent("unadvertise")), 0u);

  // Gone quiet and withdrawn: the verdict gives the reason anew.
  ASSERT_EQ(device->stop(), 0);
  // Wait for this before the next verdict. Reported earlier, it would meet a channel that is still
  // advertised and bring the other warning.
  ASSERT_TRUE(agent.waitFor(isEvent("unadvertise")));
  server->reportUnreachable(1, "3 heartbeats unanswered");
  // Matches the text through to "withdrawn" because the search starts at the first event, and the
  // earlier warning opens with the same words.
  EXPECT_TRUE(
      agent.waitFor(statusWith("lidar front: stopped answering (3 heartbeats unanswered); channel "
                               "/front/points withdrawn")));
  // Still one: a verdict on a channel already withdrawn must not withdraw it a second time.
  EXPECT_EQ(agent.count(isEvent("unadvertise")), 1u);
  agent.close();
  expectNoErrors(agent);
}

TEST(FoxgloveServe, AClientThatNeverReadsSkipsRevolutionsWhileTheOtherGetsEveryOne) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  SimulatedLidar lidar("127.0.0.1", 400);
  FoxgloveServerOptions options = testOptions();
  // Small enough to fill within a few revolutions. The points of one take 16 * 3600 = 57600 bytes
  // by the figure used below, so 131072 bytes hold two of them but not three.
  options.client_backlog_bytes = 128 * 1024;
  options.send_buffer = 32 * 1024;
  const auto server = startServer(options, {"front"});
  auto device = tavi_lidar::DeviceFactory::create(
      tavi_test::simulatorDeviceConfig(lidar.simulator(), "front"));
  const auto published = std::make_shared<std::atomic<uint64_t>>(0);
  tavi_test::streamInto(device, server, 1, published);

  // Subscribes, then never reads a byte, with a receive window of 2 KiB.
  tavi_test::RawWebSocket stalled(server->port(), 2048);
  ASSERT_TRUE(stalled.connected());
  const std::string head = stalled.handshake("127.0.0.1:" + std::to_string(server->port()),
                                             tavi_cli::foxglove::kSubprotocol);
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // The subscription id, 7, is the client's own choice; channel 1 is the server's id for the front
  // lidar.
  ASSERT_TRUE(stalled.sendText(R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":1}]})"));

  FoxgloveAgent agent(server->url());
  ASSERT_TRUE(agent.waitFor(isEvent("advertise"))) << agent.errors();
  agent.subscribe("/front/points");
  // The reader must be receiving before the two starting figures are taken, or its start-up would
  // count as lost revolutions.
  ASSERT_TRUE(agent.waitForCount(isMessageOn("/front/points"), 5)) << agent.errors();
  const uint64_t published_before = published->load();
  const size_t received_before = agent.count(isMessageOn("/front/points"));
  // About two seconds of the device's revolutions.
  ASSERT_TRUE(
      tavi_test::waitUntil([&] { return published->load() >= published_before + 40; }, 20s));
  // The published figure is read before the received one, here as at the start. If it went from
  // 100 to 142, 42 were published, and the reader must have at least 37 of them.
  const uint64_t published_during = published->load() - published_before;
  const size_t received_during = agent.count(isMessageOn("/front/points")) - received_before;
  // The reader keeps the device's rate (a revolution or two may still be on
  // the way).
  EXPECT_GE(received_during + 5, published_during);
  EXPECT_GE(published_during, 40u);

  const auto figures = server->clientFigures();
  ASSERT_EQ(figures.size(), 2u);
  // The order of the figures is not assumed: the client that skipped is taken as the stalled one.
  // If neither skipped, the next check fails on zero; if both did, the reader's check fails.
  const auto& stalled_figures = figures[0].skipped > 0 ? figures[0] : figures[1];
  const auto& reader_figures = figures[0].skipped > 0 ? figures[1] : figures[0];
  EXPECT_GT(stalled_figures.skipped, 20u);
  EXPECT_EQ(reader_figures.skipped, 0u);
  // Held for the stalled client: the bound and the one message let past it.
  const uint64_t message_bytes = tavi_cli::foxglove::kMessageDataHeaderSize + 16 * 3600 + 1024;
  // In numbers, 131072 + 57600 + 1024 = 189696 bytes, plus the message header.
  EXPECT_LE(stalled_figures.backlog_bytes, options.client_backlog_bytes + message_bytes);
  const auto counters = server->counters();
  // The same bound for the highest backlog the server recorded, as the figure above shows only the
  // moment it was read.
  EXPECT_LE(counters.max_backlog_bytes, options.client_backlog_bytes + message_bytes);
  EXPECT_EQ(counters.handoff_dropped, 0u);

  ASSERT_EQ(device->stop(), 0);
  agent.close();
  expectNoErrors(agent);
}

TEST(FoxgloveServe, HandshakesAreCheckedForHostSubprotocolAndRoom) {
  FoxgloveServerOptions options = testOptions();
  // Two places are enough for the cases below, which connect one after another, and let a third
  // connection find the server full.
  options.max_clients = 2;
  const auto server = startServer(options, {"front"});
  const std::string port = std::to_string(server->port());
  // The next port up, or 1 when the server has 65535, so that the number stays a valid port and
  // differs from the real one.
  const std::string other_port = std::to_string(server->port() == 65535 ? 1 : server->port() + 1);
  const std::string sub = tavi_cli::foxglove::kSubprotocol;
  struct Case {
    const char* name;
    std::string host;
    std::string subprotocol;
    const char* status;
  };
  // Each refused case departs from a good handshake in one point, so its status can be put down to
  // that point. The name ending in localhost makes sure that the whole host is compared and not
  // just its end.
  const Case cases[] = {
      {"loopback address", "127.0.0.1:" + port, sub, "101"},
      {"localhost", "localhost:" + port, sub, "101"},
      {"a name resolving here (DNS rebinding)", "attacker.example:" + port, sub, "403"},
      {"a name ending like localhost", "evil-localhost:" + port, sub, "403"},
      {"another port", "127.0.0.1:" + other_port, sub, "403"},
      {"no Host (the WebSocket library refuses it first)", "", sub, "400"},
      {"no subprotocol", "127.0.0.1:" + port, "", "400"},
      {"another subprotocol", "127.0.0.1:" + port, "chat", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client lives for one pass of the loop, and its destructor frees the place it held.
    tavi_test::RawWebSocket client(server->port());
    ASSERT_TRUE(client.connected());
    const std::string head = client.handshake(c.host, c.subprotocol);
    // "HTTP/1.1 " is 9 characters and the status 3, hence 12. An empty answer yields an empty
    // string and fails the comparison without throwing.
    EXPECT_EQ(head.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << head;
    if (std::string(c.status) == "101") {
      EXPECT_NE(head.find("Sec-WebSocket-Protocol: " + sub), std::string::npos) << head;
    }
  }
  // The server notices closed connections in its own time. Without this wait, one left over from
  // the loop could take a place meant for the two clients below.
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server->counters().clients_open == 0; }));

  // Room for two: the third is turned away while they stay.
  tavi_test::RawWebSocket one(server->port());
  tavi_test::RawWebSocket two(server->port());
  ASSERT_EQ(one.handshake("127.0.0.1:" + port, sub).substr(0, 12), "HTTP/1.1 101");
  ASSERT_EQ(two.handshake("127.0.0.1:" + port, sub).substr(0, 12), "HTTP/1.1 101");
  // Both must be counted as open before the third one tries, or it might still find room.
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server->counters().clients_open == 2; }));
  tavi_test::RawWebSocket three(server->port());
  EXPECT_EQ(three.handshake("127.0.0.1:" + port, sub).substr(0, 12), "HTTP/1.1 503");
  const auto counters = server->counters().connections;
  // Three cases above expect 403. Three expect 400, but the one without a Host is turned away by
  // the library before the server's own checks, which leaves two for the subprotocol.
  EXPECT_EQ(counters.refused_host, 3u);
  EXPECT_EQ(counters.refused_subprotocol, 2u);
  EXPECT_EQ(counters.refused_full, 1u);
}

TEST(FoxgloveServe, AClientSendingRequestsButReadingNothingGetsNoPileOfAnswers) {
  FoxgloveServerOptions options = testOptions();
  // Far too little for all the answers: 16384 bytes shared among 5000 would leave about 3 bytes
  // each.
  options.client_backlog_bytes = 16 * 1024;
  options.send_buffer = 4096;
  const auto server = startServer(options, {"front"});
  tavi_test::RawWebSocket flooder(server->port(), 2048);
  ASSERT_EQ(flooder
                .handshake("127.0.0.1:" + std::to_string(server->port()),
                           tavi_cli::foxglove::kSubprotocol)
                .substr(0, 12),
            "HTTP/1.1 101");
  // Each asks for a channel that does not exist: an error status each.
  const std::string request = R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":99}]})";
  for (int i = 0; i < 5000; ++i) {
    // Sending has to go on working although the client takes none of the answers.
    ASSERT_TRUE(flooder.sendText(request));
  }
  // The requests are handled after they were sent, so the first skipped answer has to be waited
  // for.
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server->counters().replies_skipped > 0; }));
  const auto figures = server->clientFigures();
  // The client is still there: skipping answers does not cost it the connection.
  ASSERT_EQ(figures.size(), 1u);
  // The extra 1024 bytes leave room for an answer queued just under the limit, which makes 17408
  // in all.
  EXPECT_LE(figures[0].backlog_bytes, options.client_backlog_bytes + 1024);
}

TEST(FoxgloveServe, APortInUseIsReportedWithTheAddress) {
  const auto first = startServer(testOptions(), {"front"});
  FoxgloveServerOptions options = testOptions();
  // The first server has started, so this is the port it really listens on and not 0.
  options.port = first->port();
  // Set up by hand and not through startServer, so that start() is the one call inside the try
  // block and an exception from the setup cannot pass for the expected one.
  FoxgloveServer second(options);
  second.addChannel("front");
  try {
    second.start();
    // Reached only if start() returned. FAIL records the failure and leaves the test, so it does
    // not end up in the handler below.
    FAIL() << "a second server started on port " << options.port;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(
        std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(options.port)),
        std::string::npos)
        << e.what();
  }
}

}  // namespace
