#include "dds/dds_test_network.h"

#include <unistd.h>

#include <cstdlib>

namespace tavi_test {

std::string loopbackDdsConfig() {
  // Participant indices make the unicast discovery ports predictable, so the
  // peer 127.0.0.1 is probed on each of them; with multicast off nothing is
  // sent to a group.
  return "<CycloneDDS><Domain Id=\"any\"><General>"
         "<Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
         "<AllowMulticast>false</AllowMulticast></General>"
         "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
         "<MaxAutoParticipantIndex>40</MaxAutoParticipantIndex>"
         "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
         "</Domain></CycloneDDS>";
}

std::string interfaceDdsConfig(const std::string& interface) {
  return "<CycloneDDS><Domain Id=\"any\"><General>"
         "<Interfaces><NetworkInterface name=\"" +
         interface +
         "\" multicast=\"true\"/></Interfaces>"
         "</General></Domain></CycloneDDS>";
}

void useLoopbackDds() {
  ::setenv("CYCLONEDDS_URI", loopbackDdsConfig().c_str(), 1);
}

int testDomain() {
  // 0..232 are valid; keep clear of 0, the default of anything else running.
  return 1 + static_cast<int>(::getpid() % 200);
}

}  // namespace tavi_test
