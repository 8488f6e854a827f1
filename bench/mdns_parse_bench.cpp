// CPU cost of examining one received mDNS datagram, for valid answers and for
// hostile datagrams whose names expand through compression pointers:
// - the parser alone (readMdnsServicePorts), on byte vectors;
// - the discovery service's handling (parseMDNSResponse), which also prints
//   the line of a malformed datagram; standard error goes to /dev/null while
//   the benchmarks run, so each printed line costs its write.
// No socket is opened.
//
//   build-tests/bench/mdns_parse_bench [--benchmark_repetitions=5 ...]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tavi_lidar_sim/mdns_wire.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "detail/discovery/mdns_discovery_service.h"
#include "detail/protocol/mdns_response.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kDatagram = 2048;

struct Builder {
  Bytes bytes;
  Builder& be16(uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    return *this;
  }
  Builder& header(uint16_t questions, uint16_t answers) {
    return be16(0).be16(0x8400).be16(questions).be16(answers).be16(0).be16(0);
  }
  Builder& label(const std::string& text) {
    bytes.push_back(static_cast<uint8_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Builder& end() {
    bytes.push_back(0);
    return *this;
  }
  Builder& pointer(size_t offset) { return be16(static_cast<uint16_t>(0xC000 | offset)); }
  // TYPE, CLASS, TTL, RDLENGTH.
  Builder& fields(uint16_t type, uint16_t rdlength) {
    return be16(type).be16(0x8001).be16(0).be16(120).be16(rdlength);
  }
  void setBe16(size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<uint8_t>(value & 0xFF);
  }
};

// What a lidar sends: PTR, SRV and an additional A record, names in full.
Bytes lidarAnswer() {
  return tavi_lidar_sim::buildMdnsAnswer(0, "TQ410SIM0001", "tq410", 2368, 0x7F000001);
}

// The busiest valid datagram worth imagining: 2048 bytes of SRV records of
// the lidar service, one per instance, their names and targets compressed
// against the first record.
Bytes manyCompressedAnswers() {
  Builder b;
  b.header(0, 0);
  const size_t service = b.bytes.size() + 8;  // after the first instance label
  b.label("inst000").label("_kivora_udp").label("local").end();
  const size_t host = b.bytes.size() + 10 + 6;  // the first target's label
  b.fields(33, 6 + 7 + 2).be16(0).be16(0).be16(2368).label("lidar0").pointer(service + 12);
  uint16_t answers = 1;
  while (b.bytes.size() + 8 + 2 + 10 + 8 <= kDatagram) {
    b.label("inst" + std::to_string(100 + answers)).pointer(service);
    b.fields(33, 8).be16(0).be16(0).be16(static_cast<uint16_t>(2368 + answers)).pointer(host);
    ++answers;
  }
  b.setBe16(6, answers);
  b.bytes.resize(kDatagram, 0);
  return b.bytes;
}

// A first question with one long name (labels of 63 bytes, about 1000
// bytes in all), then as many questions as fit, each only a pointer back to
// it: every question expands the whole name again.
Bytes pointerChainQuestions() {
  Builder b;
  b.header(0, 0);
  const size_t target = b.bytes.size();
  for (int i = 0; i < 15; ++i) {
    b.label(std::string(63, static_cast<char>('a' + i)));
  }
  b.label("_kivora_udp").end().be16(12).be16(1);
  uint16_t questions = 1;
  while (b.bytes.size() + 6 <= kDatagram) {
    b.pointer(target).be16(12).be16(1);
    ++questions;
  }
  b.setBe16(4, questions);
  b.bytes.resize(kDatagram, 0);
  return b.bytes;
}

// The same long name in the one question, then as the owner of as many
// lidar-service SRV answers as fit: every answer expands it and reports a
// port.
Bytes pointerChainAnswers() {
  Builder b;
  b.header(1, 0);
  const size_t target = b.bytes.size();
  for (int i = 0; i < 15; ++i) {
    b.label(std::string(63, static_cast<char>('a' + i)));
  }
  b.label("_kivora_udp").end().be16(12).be16(1);
  uint16_t answers = 0;
  while (b.bytes.size() + 2 + 10 + 6 <= kDatagram) {
    b.pointer(target).fields(33, 6).be16(0).be16(0).be16(2368);
    ++answers;
  }
  b.setBe16(6, answers);
  b.bytes.resize(kDatagram, 0);
  return b.bytes;
}

// As pointerChainQuestions, with a name of 243 bytes, short enough for DNS:
// the longest a name may be, so the hardest for the datagram's budget.
Bytes allowedNameQuestions() {
  Builder b;
  b.header(0, 0);
  const size_t target = b.bytes.size();
  for (int i = 0; i < 3; ++i) {
    b.label(std::string(63, static_cast<char>('a' + i)));
  }
  b.label(std::string(50, 'd')).end().be16(12).be16(1);
  uint16_t questions = 1;
  while (b.bytes.size() + 6 <= kDatagram) {
    b.pointer(target).be16(12).be16(1);
    ++questions;
  }
  b.setBe16(4, questions);
  b.bytes.resize(kDatagram, 0);
  return b.bytes;
}

// Questions that each enter a chain of 16 pointers (the most followed for
// one name), each pointing at the one before, kept inside a label of the
// second question.
Bytes pointerChainOnlyQuestions() {
  Builder b;
  b.header(0, 0);
  b.label("bottom").end().be16(12).be16(1);
  const size_t chain = b.bytes.size() + 1;
  b.bytes.push_back(32);
  b.pointer(12);
  for (size_t i = 1; i < 16; ++i) {
    b.pointer(chain + 2 * (i - 1));
  }
  b.end().be16(12).be16(1);
  const size_t top = chain + 30;
  uint16_t questions = 2;
  while (b.bytes.size() + 6 <= kDatagram) {
    b.pointer(top).be16(12).be16(1);
    ++questions;
  }
  b.setBe16(4, questions);
  b.bytes.resize(kDatagram, 0);
  return b.bytes;
}

const Bytes& datagram(int64_t which) {
  static const std::vector<Bytes> all = {lidarAnswer(),           manyCompressedAnswers(),
                                         pointerChainQuestions(), pointerChainAnswers(),
                                         allowedNameQuestions(),  pointerChainOnlyQuestions()};
  return all.at(static_cast<size_t>(which));
}

const char* kNames[] = {"lidar answer",
                        "2048 B of compressed SRV answers",
                        "hostile: pointer questions, 1000 B name",
                        "hostile: pointer SRV answers, 1000 B name",
                        "hostile: pointer questions, 243 B name",
                        "hostile: questions into a 16-pointer chain"};

void BM_Parser(benchmark::State& state) {
  const Bytes& bytes = datagram(state.range(0));
  size_t ports = 0;
  for (auto _ : state) {
    const auto status = tavi_lidar::detail::readMdnsServicePorts(
        bytes.data(), bytes.size(), [&](uint16_t port) { ports += port; });
    benchmark::DoNotOptimize(status);
  }
  benchmark::DoNotOptimize(ports);
  state.SetLabel(std::string(kNames[state.range(0)]) + ", " + std::to_string(bytes.size()) + " B");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Parser)->DenseRange(0, 5);

// The service as the loop thread runs it, from one sender.
void BM_Service(benchmark::State& state) {
  const Bytes& bytes = datagram(state.range(0));
  tavi_lidar::MDNSDiscoveryService service;  // never started: no socket
  Bytes buffer(kDatagram, 0);
  for (auto _ : state) {
    // As the receive path does: zero the window, copy the datagram in.
    std::fill(buffer.begin(), buffer.end(), 0);
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    service.parseMDNSResponse(buffer.data(), static_cast<int>(bytes.size()), "192.168.1.50");
  }
  state.SetLabel(std::string(kNames[state.range(0)]) + ", " + std::to_string(bytes.size()) + " B");
}
BENCHMARK(BM_Service)->DenseRange(0, 5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The malformed-datagram lines of the service: written, then discarded.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(null, STDERR_FILENO);
  benchmark::RunSpecifiedBenchmarks();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
  benchmark::Shutdown();
  return 0;
}
