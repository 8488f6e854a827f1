// What a Foxglove client may cost the server and how it must behave: a
// client that pings without reading is held to its byte budget and let go,
// connections that do nothing give their slot to a newcomer, a channel takes
// one subscription per client, and a lidar's away status is cleared when it
// returns. Raw clients where the published one cannot misbehave, the npm
// client for the protocol's details.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foxglove_agent.h"
#include "raw_websocket.h"
#include "serve/foxglove_protocol.h"
#include "serve/foxglove_server.h"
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
using tavi_test::RawWebSocket;
using tavi_test::SimulatedLidar;

std::shared_ptr<FoxgloveServer> startServer(FoxgloveServerOptions options) {
  options.port = 0;
  auto server = std::make_shared<FoxgloveServer>(options);
  server->addChannel("front");
  server->start();
  return server;
}

std::string hostOf(const FoxgloveServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

bool opens(RawWebSocket& client, const FoxgloveServer& server) {
  return client.handshake(hostOf(server), tavi_cli::foxglove::kSubprotocol)
             .rfind("HTTP/1.1 101", 0) == 0;
}

TEST(FoxgloveServerLimits, APingFloodFromAClientThatNeverReadsIsHeldToItsBudgetAndLetGo) {
  FoxgloveServerOptions options;
  options.client_budget_bytes = 256 * 1024;
  options.send_buffer = 4096;
  const auto server = startServer(options);
  RawWebSocket flooder(server->port(), 2048);
  ASSERT_TRUE(opens(flooder, *server));
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server->counters().clients_open == 1; }));

  // 125-byte pings, each answered by a pong of the same size queued behind
  // the ones the client never takes: 100 MB at most, far past the budget.
  const std::string payload(125, 'p');
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  size_t sent = 0;
  bool gone = false;
  for (size_t i = 0; i < 800000 && !gone && std::chrono::steady_clock::now() < deadline; ++i) {
    if (flooder.sendPingNow(payload, &gone)) {
      ++sent;
    } else if (!gone) {
      pollfd entry{flooder.fd(), POLLOUT, 0};
      ::poll(&entry, 1, 10);
    }
    if (i % 256 == 0 && server->counters().clients_over_budget > 0) {
      break;
    }
  }
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server->counters().clients_over_budget == 1; }))
      << sent << " pings sent";
  // Closed: the closing handshake it never answers ends the connection and
  // what was held for it.
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server->counters().clients_open == 0; }, 10s));
  const auto counters = server->counters();
  EXPECT_GT(counters.max_held_bytes, options.client_budget_bytes / 2);
  EXPECT_LE(counters.max_held_bytes, options.client_budget_bytes + 1024);
  EXPECT_TRUE(server->clientFigures().empty());
}

TEST(FoxgloveServerLimits, ConnectionsThatDoNothingGiveTheirSlotToANewcomerButASubscriberStays) {
  FoxgloveServerOptions options;
  options.max_clients = 3;
  options.subscribe_grace = 200ms;
  options.silence = 60s;  // no lidar streams here: the channel stays advertised
  const auto server = startServer(options);

  RawWebSocket subscriber(server->port());
  ASSERT_TRUE(opens(subscriber, *server));
  ASSERT_TRUE(
      subscriber.sendText(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})"));
  std::vector<std::unique_ptr<RawWebSocket>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<RawWebSocket>(server->port()));
    ASSERT_TRUE(opens(*idle.back(), *server));
  }
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server->counters().clients_open == 3; }));

  // Each newcomer is turned away (503) until an idle connection has had its
  // grace, then takes the slot of the one idle longest; newcomers that do
  // nothing in turn give way to the next. The subscriber is never chosen.
  const int newcomers = 4;
  for (int i = 0; i < newcomers; ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    std::unique_ptr<RawWebSocket> newcomer;
    ASSERT_TRUE(tavi_test::waitUntil(
        [&] {
          newcomer = std::make_unique<RawWebSocket>(server->port());
          return opens(*newcomer, *server);
        },
        10s));
    if (i == 0) {
      // The first idle one was told why before its close.
      const std::string told = idle.front()->readUntil("closing to make room", 5s);
      EXPECT_NE(told.find("closing to make room for a new client: no subscription for"),
                std::string::npos)
          << told;
    }
    idle.push_back(std::move(newcomer));
  }
  const auto counters = server->counters();
  EXPECT_EQ(counters.clients_evicted, static_cast<uint64_t>(newcomers));
  EXPECT_EQ(counters.connections.closed_for_room, static_cast<uint64_t>(newcomers));
  EXPECT_GT(counters.connections.refused_full, 0u) << "newcomers came within the grace too";
  // The last eviction's close and the last newcomer's admission are counted
  // on the server's thread, after the newcomer's handshake was answered.
  std::vector<tavi_cli::FoxgloveClientFigures> figures;
  ASSERT_TRUE(tavi_test::waitUntil([&] {
    figures = server->clientFigures();
    return figures.size() == 3u;
  })) << figures.size()
      << " clients";
  size_t subscribed = 0;
  for (const auto& figure : figures) {
    subscribed += figure.subscriptions;
  }
  EXPECT_EQ(subscribed, 1u) << "the subscriber lost its slot";
}

TEST(FoxgloveServerLimits, AConnectionSilentPastTheIdleLimitGivesWayEvenWithASubscription) {
  FoxgloveServerOptions options;
  options.max_clients = 1;
  options.idle_limit = 200ms;
  options.silence = 60s;
  const auto server = startServer(options);
  // Subscribed to a lidar that sends nothing: nothing goes either way.
  RawWebSocket stale(server->port());
  ASSERT_TRUE(opens(stale, *server));
  ASSERT_TRUE(stale.sendText(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})"));
  std::unique_ptr<RawWebSocket> newcomer;
  ASSERT_TRUE(tavi_test::waitUntil(
      [&] {
        newcomer = std::make_unique<RawWebSocket>(server->port());
        return opens(*newcomer, *server);
      },
      10s));
  EXPECT_NE(stale.readUntil("nothing sent or received", 5s).find("nothing sent or received for"),
            std::string::npos);
  EXPECT_EQ(server->counters().clients_evicted, 1u);
}

nlohmann::json firstStatusWith(const FoxgloveAgent& agent, const std::string& text) {
  for (const auto& event : agent.events()) {
    if (event.value("event", "") == "status" &&
        event.value("message", "").find(text) != std::string::npos) {
      return event;
    }
  }
  return {};
}

TEST(FoxgloveServerLimits, ASecondSubscriptionToOneChannelIsRefusedAndEachRevolutionComesOnce) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  SimulatedLidar lidar("127.0.0.1", 400);
  const auto server = startServer({});
  auto device = tavi_lidar::DeviceFactory::create(
      tavi_test::simulatorDeviceConfig(lidar.simulator(), "front"));
  const auto published = std::make_shared<std::atomic<uint64_t>>(0);
  tavi_test::streamInto(device, server, 1, published);

  FoxgloveAgent agent(server->url());
  ASSERT_TRUE(agent.waitFor(isEvent("advertise"))) << agent.errors();
  agent.subscribe("/front/points");
  agent.subscribe("/front/points");
  const auto refused = [](const nlohmann::json& e) {
    return e.value("event", "") == "status" &&
           e.value("message", "").find("is subscribed already") != std::string::npos;
  };
  ASSERT_TRUE(agent.waitFor(refused)) << agent.errors();
  ASSERT_TRUE(agent.waitForCount(isMessageOn("/front/points"), 10)) << agent.errors();
  ASSERT_EQ(device->stop(), 0);

  std::vector<uint32_t> subscriptions;
  for (const auto& event : agent.events()) {
    if (event.value("event", "") == "subscribed") {
      subscriptions.push_back(event["subscription"].get<uint32_t>());
    }
  }
  ASSERT_EQ(subscriptions.size(), 2u);
  const nlohmann::json status = *agent.waitFor(refused);
  EXPECT_EQ(status["level"], 1);
  EXPECT_NE(status["message"].get<std::string>().find(
                "subscription " + std::to_string(subscriptions[1]) + ": channel 1"),
            std::string::npos)
      << status;
  size_t on_first = 0;
  size_t on_second = 0;
  for (const auto& event : agent.events()) {
    if (event.value("event", "") == "message") {
      (event["subscription"] == subscriptions[0] ? on_first : on_second) += 1;
    }
  }
  EXPECT_GE(on_first, 10u);
  EXPECT_EQ(on_second, 0u) << "a revolution went out twice";
  EXPECT_EQ(server->clientFigures().at(0).subscriptions, 1u);
  agent.close();
}

TEST(FoxgloveServerLimits, TheAwayStatusHasAnIdThatIsRemovedWhenTheLidarReturns) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  SimulatedLidar lidar("127.0.0.1", 400);
  FoxgloveServerOptions options;
  options.silence = 600ms;
  const auto server = startServer(options);
  auto device = tavi_lidar::DeviceFactory::create(
      tavi_test::simulatorDeviceConfig(lidar.simulator(), "front"));
  const auto published = std::make_shared<std::atomic<uint64_t>>(0);
  tavi_test::streamInto(device, server, 1, published);
  FoxgloveAgent agent(server->url());
  ASSERT_TRUE(agent.waitFor(isEvent("advertise"))) << agent.errors();

  ASSERT_EQ(device->stop(), 0);
  ASSERT_TRUE(agent.waitFor(isEvent("unadvertise"))) << agent.errors();
  const auto withdrawn = agent.waitFor([](const nlohmann::json& e) {
    return e.value("event", "") == "status" &&
           e.value("message", "").find("withdrawn until its revolutions return") !=
               std::string::npos;
  });
  ASSERT_TRUE(withdrawn) << nlohmann::json(agent.events()).dump();
  const nlohmann::json away = *withdrawn;
  ASSERT_TRUE(away.contains("id") && away["id"].is_string()) << away;
  const std::string id = away["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(agent.count(isEvent("removeStatus")), 0u);

  // A client that connects meanwhile gets the same status, with its id.
  FoxgloveAgent late(server->url());
  ASSERT_TRUE(late.waitFor(isEvent("status"))) << late.errors();
  EXPECT_EQ(firstStatusWith(late, "withdrawn until its revolutions return").value("id", ""), id);

  tavi_test::streamInto(device, server, 1, published);
  for (FoxgloveAgent* client : {&agent, &late}) {
    const auto removal = client->waitFor(isEvent("removeStatus"));
    ASSERT_TRUE(removal) << client->errors();
    EXPECT_EQ((*removal)["statusIds"], nlohmann::json::array({id}));
    ASSERT_TRUE(client->waitForCount(isEvent("advertise"), 2)) << client->errors();
  }
  ASSERT_EQ(device->stop(), 0);
  agent.close();
  late.close();
}

TEST(FoxgloveServerLimits, AnUnansweredWarningWhileRevolutionsArriveIsRemovedWhenTheLidarAnswers) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  SimulatedLidar lidar("127.0.0.1", 400);
  FoxgloveServerOptions options;
  options.silence = 60s;  // the revolutions keep the channel advertised
  const auto server = startServer(options);
  auto device = tavi_lidar::DeviceFactory::create(
      tavi_test::simulatorDeviceConfig(lidar.simulator(), "front"));
  const auto published = std::make_shared<std::atomic<uint64_t>>(0);
  tavi_test::streamInto(device, server, 1, published);
  FoxgloveAgent agent(server->url());
  ASSERT_TRUE(agent.waitFor(isEvent("advertise"))) << agent.errors();
  ASSERT_TRUE(tavi_test::waitUntil([&] { return published->load() > 2; }));

  // What the heartbeat's verdicts become in serve: UNREACHABLE, then REACHABLE.
  server->reportUnreachable(1, "no answer");
  const auto warned = agent.waitFor([](const nlohmann::json& e) {
    return e.value("event", "") == "status" &&
           e.value("message", "").find("while its revolutions still arrive") != std::string::npos;
  });
  ASSERT_TRUE(warned) << nlohmann::json(agent.events()).dump();
  ASSERT_TRUE(warned->contains("id") && (*warned)["id"].is_string()) << *warned;
  const std::string id = (*warned)["id"];
  EXPECT_EQ(agent.count(isEvent("unadvertise")), 0u);

  server->reportReachable(1);
  const auto removal = agent.waitFor(isEvent("removeStatus"));
  ASSERT_TRUE(removal) << agent.errors();
  EXPECT_EQ((*removal)["statusIds"], nlohmann::json::array({id}));
  // A second verdict of the same kind removes nothing more.
  server->reportReachable(1);
  ASSERT_EQ(device->stop(), 0);
  agent.close();
  EXPECT_EQ(agent.count(isEvent("removeStatus")), 1u);
}

}  // namespace
