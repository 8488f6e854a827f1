#include <tavi_lidar_sim/command_line.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

#include "socket_util.h"

namespace tavi_lidar_sim {
namespace {

template <typename T>
T parseUnsigned(const std::string& flag, const std::string& text,
                uint64_t max = std::numeric_limits<T>::max()) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty() || value > max) {
    throw std::invalid_argument(flag + ": expected a whole number up to " + std::to_string(max) +
                                ", got \"" + text + "\"");
  }
  return static_cast<T>(value);
}

double parseDouble(const std::string& flag, const std::string& text, double min, double max) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(value >= min && value <= max)) {
    throw std::invalid_argument(flag + ": expected a number from " + std::to_string(min) + " to " +
                                std::to_string(max) + ", got \"" + text + "\"");
  }
  return value;
}

}  // namespace

std::string usageText() {
  return R"(Usage: tavi-lidar-sim [flags]

A simulated single-line lidar speaking the command, scan-data and discovery
protocols, for developing and testing against the tavi_lidar library without
hardware. Stops cleanly on Ctrl-C (SIGINT) or SIGTERM.

Network safety: the simulator binds only loopback addresses (127.0.0.0/8)
unless --allow-non-loopback is given. Never point it at a shared network
without that intent.

Address and transport:
  --ip ADDR                 address to bind (default 127.0.0.1)
  --allow-non-loopback      permit an --ip outside 127.0.0.0/8
  --port N                  the single port, 0 picks a free one (default 2401)
  --tcp                     TCP instead of UDP (one client per port; a new
                            connection replaces the old)
  --multi-port              separate command, point-cloud, IMU and log ports;
                            answers and scan data use the command port
  --command-port N          multi-port: command port (default: --port)
  --point-cloud-port N      multi-port: point-cloud port (default: --port + 1)
  --imu-port N              multi-port: IMU port (default: --port + 2)
  --log-port N              multi-port: log port (default: --port + 3)
                            (with --port 0 every default is 0: pick free)

Device state:
  --rpm N                   scan speed in revolutions per minute (default 900)
  --work-mode N             work mode; 3 gives 90 blocks per revolution, any
                            other 18 (default 1)
  --serial TEXT             serial number (default TQ410SIM0001)
  --firmware TEXT           firmware version (default FW1.4.2)
  --fpga TEXT               FPGA version (default FPGA2.1.0)
  --model TEXT              product model (default TQ410)
  --mac TEXT                MAC address text (default 02:54:51:00:24:01)
  --require-handshake       answer a client only after its connection
                            initiation
  --stream                  stream from the start, to the first client
  --manual                  never stream on its own (revolutions only by blast)
  --frame-id N              frame id of the first revolution (default 0)

Discovery:
  --mdns                    answer mDNS queries for _kivora_udp.local with the
                            command port (off by default; multicast: use it
                            only inside a network namespace)
  --mdns-port N             mDNS port (default 5353)

Faults:
  --silent                  answer no command
  --answer-delay MS         hold every answer MS milliseconds
  --wrong-crc               responses carry an inverted CRC byte
  --oversized-length N      responses claim a payload length of N
  --truncate-responses N    cut N bytes from the end of every response
  --truncate-scan N         cut N bytes from the end of every scan packet
  --drop-scan SHARE         drop this share (0..1) of scan packets, evenly
  --duplicate-block K       send block K of every revolution twice
  --swap-block K            send block K after block K+1
  --junk-every N            send a junk datagram after every N-th scan packet
  --answer-limit N          answer N commands, then fall silent
  --tcp-close-after N       close the TCP command connection after N commands
  --tcp-scan-writes MODE    how scan data goes into a TCP stream: per-packet
                            (one write per packet, default), back-to-back (a
                            revolution's packets in one write) or split (those
                            bytes in writes cutting across packet boundaries)
  --tcp-split-bytes N       split mode: bytes per write (default 7)

Blast (benchmarks):
  --blast                   when a client switches streaming on, send one
                            blast of revolutions instead of the paced stream
  --blast-rate HZ           revolutions per second (default 0: as fast as the
                            socket takes them)
  --blast-revolutions N     stop after N revolutions
  --blast-seconds S         stop after S seconds (default 10 when no bound)

Output:
  --status-interval S       seconds between status lines (default 5, 0: none)
  --help                    this text
)";
}

ProgramOptions parseCommandLine(const std::vector<std::string>& args) {
  ProgramOptions options;
  SimulatorConfig& c = options.config;
  FaultConfig& f = c.faults;
  uint16_t port = 2401;
  std::optional<uint16_t> command_port;
  std::optional<uint16_t> point_cloud_port;
  std::optional<uint16_t> imu_port;
  std::optional<uint16_t> log_port;
  bool blast = false;
  BlastOptions blast_options;

  using Setter = std::function<void(const std::string&, const std::string&)>;
  const std::map<std::string, std::function<void()>> switches = {
      {"--help", [&] { options.help = true; }},
      {"-h", [&] { options.help = true; }},
      {"--allow-non-loopback", [&] { c.allow_non_loopback = true; }},
      {"--tcp", [&] { c.transport = Transport::kTcp; }},
      {"--multi-port", [&] { c.multi_port = true; }},
      {"--require-handshake", [&] { c.require_handshake = true; }},
      {"--stream", [&] { c.streaming = true; }},
      {"--manual", [&] { c.pacing = Pacing::kManual; }},
      {"--mdns", [&] { c.mdns = true; }},
      {"--silent", [&] { f.silent = true; }},
      {"--wrong-crc", [&] { f.wrong_crc = true; }},
      {"--blast", [&] { blast = true; }},
  };
  const std::map<std::string, Setter> valued = {
      {"--ip", [&](auto&, auto& v) { c.bind_ip = v; }},
      {"--port", [&](auto& k, auto& v) { port = parseUnsigned<uint16_t>(k, v); }},
      {"--command-port", [&](auto& k, auto& v) { command_port = parseUnsigned<uint16_t>(k, v); }},
      {"--point-cloud-port",
       [&](auto& k, auto& v) { point_cloud_port = parseUnsigned<uint16_t>(k, v); }},
      {"--imu-port", [&](auto& k, auto& v) { imu_port = parseUnsigned<uint16_t>(k, v); }},
      {"--log-port", [&](auto& k, auto& v) { log_port = parseUnsigned<uint16_t>(k, v); }},
      {"--rpm", [&](auto& k, auto& v) { c.rpm = parseUnsigned<uint32_t>(k, v, 60000); }},
      {"--work-mode", [&](auto& k, auto& v) { c.work_mode = parseUnsigned<uint32_t>(k, v); }},
      {"--serial", [&](auto&, auto& v) { c.serial_number = v; }},
      {"--firmware", [&](auto&, auto& v) { c.firmware_version = v; }},
      {"--fpga", [&](auto&, auto& v) { c.fpga_version = v; }},
      {"--model", [&](auto&, auto& v) { c.product_model = v; }},
      {"--mac", [&](auto&, auto& v) { c.mac_address = v; }},
      {"--frame-id", [&](auto& k, auto& v) { c.first_frame_id = parseUnsigned<uint16_t>(k, v); }},
      {"--mdns-port", [&](auto& k, auto& v) { c.mdns_port = parseUnsigned<uint16_t>(k, v); }},
      {"--answer-delay",
       [&](auto& k, auto& v) {
         f.answer_delay = std::chrono::milliseconds(parseUnsigned<uint32_t>(k, v, 600000));
       }},
      {"--oversized-length",
       [&](auto& k, auto& v) { f.oversized_length_field = parseUnsigned<uint16_t>(k, v); }},
      {"--truncate-responses",
       [&](auto& k, auto& v) { f.truncate_responses = parseUnsigned<size_t>(k, v, 65535); }},
      {"--truncate-scan",
       [&](auto& k, auto& v) { f.truncate_scan_packets = parseUnsigned<size_t>(k, v, 65535); }},
      {"--drop-scan", [&](auto& k, auto& v) { f.scan_drop_share = parseDouble(k, v, 0.0, 1.0); }},
      {"--duplicate-block",
       [&](auto& k, auto& v) { f.duplicate_block = parseUnsigned<uint32_t>(k, v, 255); }},
      {"--swap-block",
       [&](auto& k, auto& v) { f.swap_block = parseUnsigned<uint32_t>(k, v, 255); }},
      {"--junk-every", [&](auto& k, auto& v) { f.junk_every = parseUnsigned<uint32_t>(k, v); }},
      {"--answer-limit", [&](auto& k, auto& v) { f.answer_limit = parseUnsigned<uint64_t>(k, v); }},
      {"--tcp-close-after",
       [&](auto& k, auto& v) { f.close_after = parseUnsigned<uint64_t>(k, v); }},
      {"--tcp-scan-writes",
       [&](auto& k, auto& v) {
         if (v == "per-packet") {
           f.tcp_scan_writes = TcpScanWrites::kPerPacket;
         } else if (v == "back-to-back") {
           f.tcp_scan_writes = TcpScanWrites::kBackToBack;
         } else if (v == "split") {
           f.tcp_scan_writes = TcpScanWrites::kSplit;
         } else {
           throw std::invalid_argument(k + ": expected per-packet, back-to-back or split, got \"" +
                                       v + "\"");
         }
       }},
      {"--tcp-split-bytes",
       [&](auto& k, auto& v) {
         f.tcp_split_bytes = parseUnsigned<size_t>(k, v, 65535);
         if (f.tcp_split_bytes == 0) {
           throw std::invalid_argument(k + ": expected at least 1");
         }
       }},
      {"--blast-rate",
       [&](auto& k, auto& v) { blast_options.rate_hz = parseDouble(k, v, 0.0, 1e6); }},
      {"--blast-revolutions",
       [&](auto& k, auto& v) { blast_options.revolutions = parseUnsigned<uint64_t>(k, v); }},
      {"--blast-seconds",
       [&](auto& k, auto& v) {
         blast_options.duration =
             std::chrono::milliseconds(parseUnsigned<uint32_t>(k, v, 86400) * 1000);
       }},
      {"--status-interval",
       [&](auto& k, auto& v) {
         options.status_interval = std::chrono::seconds(parseUnsigned<uint32_t>(k, v, 86400));
       }},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (auto s = switches.find(flag); s != switches.end()) {
      if (value) {
        throw std::invalid_argument(flag + ": takes no value");
      }
      s->second();
      continue;
    }
    auto v = valued.find(flag);
    if (v == valued.end()) {
      throw std::invalid_argument("unknown flag \"" + flag + "\" (see --help)");
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        throw std::invalid_argument(flag + ": missing value");
      }
      value = args[++i];
    }
    v->second(flag, *value);
  }

  auto derived = [&](uint16_t offset) -> uint16_t {
    return port == 0 ? 0 : static_cast<uint16_t>(port + offset);
  };
  c.port = port;
  c.command_port = command_port.value_or(port);
  c.point_cloud_port = point_cloud_port.value_or(derived(1));
  c.imu_port = imu_port.value_or(derived(2));
  c.log_port = log_port.value_or(derived(3));
  if (blast) {
    options.blast = blast_options;
    c.pacing = Pacing::kManual;
  }
  in_addr ip{};
  try {
    ip = detail::parseIpv4(c.bind_ip);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("--ip: ") + e.what());
  }
  if (!options.help && !detail::isLoopback(ip) && !c.allow_non_loopback) {
    throw std::invalid_argument("--ip " + c.bind_ip +
                                ": not a loopback address; add --allow-non-loopback to bind it");
  }
  return options;
}

}  // namespace tavi_lidar_sim
