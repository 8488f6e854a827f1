/*
 * Turns the program's arguments into a ProgramOptions value, and renders the help text from the
 * same set of flags. CLI11 does the splitting and matching; each flag's setter then receives plain
 * text, converts it with the strict parsers here and writes into a shared Parsed record. Once all
 * flags are read, parseCommandLine settles what depends on several of them: the port defaults, the
 * pacing, forbidden combinations and the loopback rule. Bad input leaves as std::invalid_argument,
 * in most cases worded with the flag it concerns. The setters keep references to the Parsed
 * record, so it has to outlive the CLI::App they are registered on.
 */
#include <tavi_lidar_sim/command_line.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>

#include "socket_util.h"

namespace tavi_lidar_sim {
namespace {

// Strict conversion for whole-number flags: the entire text must be decimal digits. from_chars
// skips no blanks and takes no sign for an unsigned type, so " 5", "+5" and "-1" are all refused
// rather than wrapped or trimmed. The limit `max` defaults to the largest T; a caller that passes
// its own must keep it within T. There is no lower limit, so 0 passes and a flag that needs at
// least 1 has to check that itself.
template <typename T>
T parseUnsigned(const std::string& flag, const std::string& text,
                uint64_t max = std::numeric_limits<T>::max()) {
  // Parsed at 64 bits whatever T is, so that a value too large for T is still read correctly and
  // then caught by the comparison with max: 70000 for a uint16_t port reads as 70000 and fails
  // against 65535. Beyond 64 bits from_chars itself reports an error.
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr != end catches trailing text: for "24x" from_chars succeeds with 24 but stops at the x.
  if (ec != std::errc() || ptr != end || text.empty() || value > max) {
    throw std::invalid_argument(flag + ": expected a whole number up to " + std::to_string(max) +
                                ", got \"" + text + "\"");
  }
  // Loses nothing, because value is at most max and max fits T.
  return static_cast<T>(value);
}

// Strict conversion for fractional flags, both bounds included. Like parseUnsigned it puts the
// flag's name and the accepted range into the error, which to_string prints with six decimals,
// such as "0.010000 to 100.000000".
double parseDouble(const std::string& flag, const std::string& text, double min, double max) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The range test is written as a negated "inside" so that NaN, which strtod accepts as text, is
  // refused: every comparison with NaN is false. Turning it into value < min || value > max would
  // let NaN through. Infinity and overflowing input such as 1e999 fail against max.
  if (text.empty() || end != text.c_str() + text.size() || !(value >= min && value <= max)) {
    throw std::invalid_argument(flag + ": expected a number from " + std::to_string(min) + " to " +
                                std::to_string(max) + ", got \"" + text + "\"");
  }
  return value;
}

// What the flags write to, before the derived fields are settled.
struct Parsed {
  ProgramOptions options;
  // Kept here and not written straight to the config, since flags come in any order and the other
  // ports' defaults depend on the final value.
  uint16_t port = 2401;
  // The four optionals stay empty unless their flag is given. That keeps an explicit 0, which asks
  // for a free port, apart from a flag that was left out and takes its default from port.
  std::optional<uint16_t> command_port;
  std::optional<uint16_t> point_cloud_port;
  std::optional<uint16_t> imu_port;
  std::optional<uint16_t> log_port;
  // blast_options is filled by its own flags, but reaches the program's options only when this is
  // set.
  bool blast = false;
  BlastOptions blast_options;
};

constexpr const char* kPreamble = R"(Usage: tavi-lidar-sim [flags]

A simulated single-line lidar speaking the command, scan-data and discovery
protocols, for developing and testing against the tavi_lidar library without
hardware. Stops cleanly on Ctrl-C (SIGINT) or SIGTERM.

Network safety: the simulator binds only loopback addresses (127.0.0.0/8)
unless --allow-non-loopback is given. Never point it at a shared network
without that intent.
)";

// The help text: the preamble, then each group of flags with the flag (and
// its value's name) in a column of 28 and the description beside it.
class HelpLayout : public CLI::Formatter {
 public:
  HelpLayout() { column_width(28); }

  // Replaces CLI11's own page layout completely. Groups and the flags within them come out in the
  // order they were registered, so the order of the add...Flags functions is the order the user
  // reads.
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out = kPreamble;
    for (const std::string& group : app->get_groups()) {
      // The preamble ends in a line break and so does each option's entry, so the leading one here
      // makes the blank line before a heading.
      out += "\n" + group + ":\n";
      for (const CLI::Option* opt :
           app->get_options([&](const CLI::Option* o) { return o->get_group() == group; })) {
        out += make_option(opt, false);
      }
    }
    return out;
  }
  // The long name only: -h stays an undocumented alias of --help.
  std::string make_option_name(const CLI::Option* opt, bool) const override {
    // Requires every flag to have a long name: front() on an empty list is undefined, so a flag
    // with only a short name must not be registered while this layout is in use.
    return "--" + opt->get_lnames().front();
  }
};

// Matches the three words exactly, case included. The help text of --tcp-scan-writes lists the
// same words, so a new mode has to be added in both places and in the error below.
TcpScanWrites parseTcpScanWrites(const std::string& flag, const std::string& text) {
  if (text == "per-packet") {
    return TcpScanWrites::kPerPacket;
  }
  if (text == "back-to-back") {
    return TcpScanWrites::kBackToBack;
  }
  if (text == "split") {
    return TcpScanWrites::kSplit;
  }
  throw std::invalid_argument(flag + ": expected per-packet, back-to-back or split, got \"" + text +
                              "\"");
}

// Adds the program's flags to one CLI::App, each in the group named last.
class FlagAdder {
 public:
  using Setter = std::function<void(const std::string& flag, const std::string& value)>;

  // Needed only while flags are being registered. The callbacks copy or move what they use and do
  // not capture the adder, so it may go away before the app parses.
  explicit FlagAdder(CLI::App& app) : app_(app) {}

  // Changes the app's defaults for options created afterwards; those already added keep their
  // group. It therefore has to be called before the flags it is meant for, and stays in force
  // until the next call.
  void group(const std::string& name) { app_.option_defaults()->group(name); }
  // A switch. No --flag=value: a value on a switch is an error.
  void flag(const std::string& names, std::function<void()> set, const std::string& help) {
    // With the override disabled, --loop=1 makes CLI11 raise an error, which plainError rewords as
    // "--loop: takes no value".
    app_.add_flag_callback(names, std::move(set), help)->disable_flag_override();
  }
  // A flag with a value; `set` gets the flag's name for its errors.
  void value(const std::string& name, const std::string& label, Setter set,
             const std::string& help) {
    // Every value is registered as a string, so that the parsers above judge it and word the
    // error. CLI11 calls this type TEXT in its message for a missing value, and plainError looks
    // for that word; registering a numeric type here would change the message and bypass the
    // rewording. The label shown in the help is set separately.
    app_.add_option_function<std::string>(
            name, [name, set = std::move(set)](const std::string& v) { set(name, v); }, help)
        ->option_text(label);
  }

 private:
  CLI::App& app_;
};

// Where the simulator listens and over what.
void addAddressFlags(FlagAdder& add, Parsed& p) {
  SimulatorConfig& c = p.options.config;
  add.group("Address and transport");
  add.value(
      "--ip", "ADDR", [&](auto&, auto& v) { c.bind_ip = v; },
      "address to bind (default 127.0.0.1)");
  add.flag(
      "--allow-non-loopback", [&] { c.allow_non_loopback = true; },
      "permit an --ip outside 127.0.0.0/8");
  // Stored in Parsed; parseCommandLine copies it to the config and derives the multi-port defaults
  // from it.
  add.value(
      "--port", "N", [&](auto& k, auto& v) { p.port = parseUnsigned<uint16_t>(k, v); },
      "the single port, 0 picks a free one (default 2401)");
  add.flag(
      "--tcp", [&] { c.transport = Transport::kTcp; },
      "TCP instead of UDP (one client per port; a new\n"
      "connection replaces the old)");
  add.flag(
      "--multi-port", [&] { c.multi_port = true; },
      "separate command, point-cloud, IMU and log ports;\n"
      "answers and scan data use the command port");
  add.value(
      "--command-port", "N",
      [&](auto& k, auto& v) { p.command_port = parseUnsigned<uint16_t>(k, v); },
      "multi-port: command port (default: --port)");
  add.value(
      "--point-cloud-port", "N",
      [&](auto& k, auto& v) { p.point_cloud_port = parseUnsigned<uint16_t>(k, v); },
      "multi-port: point-cloud port (default: --port + 1)");
  add.value(
      "--imu-port", "N", [&](auto& k, auto& v) { p.imu_port = parseUnsigned<uint16_t>(k, v); },
      "multi-port: IMU port (default: --port + 2)");
  add.value(
      "--log-port", "N", [&](auto& k, auto& v) { p.log_port = parseUnsigned<uint16_t>(k, v); },
      "multi-port: log port (default: --port + 3)\n"
      "(with --port 0 every default is 0: pick free)");
}

// What the simulated lidar reports and how it streams.
void addDeviceStateFlags(FlagAdder& add, Parsed& p) {
  SimulatorConfig& c = p.options.config;
  add.group("Device state");
  add.value(
      "--rpm", "N", [&](auto& k, auto& v) { c.rpm = parseUnsigned<uint32_t>(k, v, 60000); },
      "scan speed in revolutions per minute (default 900)");
  add.value(
      "--work-mode", "N", [&](auto& k, auto& v) { c.work_mode = parseUnsigned<uint32_t>(k, v); },
      "work mode; 3 gives 90 blocks per revolution, any\n"
      "other 18 (default 1)");
  add.value(
      "--serial", "TEXT", [&](auto&, auto& v) { c.serial_number = v; },
      "serial number (default TQ410SIM0001)");
  add.value(
      "--firmware", "TEXT", [&](auto&, auto& v) { c.firmware_version = v; },
      "firmware version (default FW1.4.2)");
  add.value(
      "--fpga", "TEXT", [&](auto&, auto& v) { c.fpga_version = v; },
      "FPGA version (default FPGA2.1.0)");
  add.value(
      "--model", "TEXT", [&](auto&, auto& v) { c.product_model = v; },
      "product model (default TQ410)");
  add.value(
      "--mac", "TEXT", [&](auto&, auto& v) { c.mac_address = v; },
      "MAC address text (default 02:54:51:00:24:01)");
  add.flag(
      "--require-handshake", [&] { c.require_handshake = true; },
      "answer a client only after its connection\n"
      "initiation");
  add.flag(
      "--stream", [&] { c.streaming = true; }, "stream from the start, to the first client");
  // --blast and --replay set the same pacing in parseCommandLine, so giving this flag along with
  // either changes nothing there.
  add.flag(
      "--manual", [&] { c.pacing = Pacing::kManual; },
      "never stream on its own (revolutions only by blast)");
  add.value(
      "--send-spin-us", "N",
      [&](auto& k, auto& v) { c.send_spin_us = parseUnsigned<uint32_t>(k, v, 1000); },
      "wake this long before each scan packet is due and\n"
      "spin the rest, so it leaves on time (default 50;\n"
      "0: sleep to the due time)");
  add.value(
      "--frame-id", "N",
      [&](auto& k, auto& v) { c.first_frame_id = parseUnsigned<uint16_t>(k, v); },
      "frame id of the first revolution (default 0)");
  add.value(
      "--clock-tick-ns", "N",
      [&](auto& k, auto& v) { c.clock.tick_ns = parseUnsigned<uint64_t>(k, v, 1'000'000'000); },
      "length of one tick of the lidar's counter in ns\n"
      "(default 1000: microseconds)");
  // The counter's start is a 32-bit value. With the example 4294000000 there are 967296 ticks left
  // before 4294967296, which at the default tick of 1000 ns is a little under one second.
  add.value(
      "--clock-start", "N",
      [&](auto& k, auto& v) { c.clock.start = parseUnsigned<uint32_t>(k, v); },
      "the counter's value at start, e.g. 4294000000 to\n"
      "wrap soon (default 0)");
  // The limit of 10000 ppm is one percent, or 10 ms gained per second. Negative values are
  // accepted and make the clock run slow.
  add.value(
      "--clock-drift-ppm", "PPM",
      [&](auto& k, auto& v) { c.clock.drift_ppm = parseDouble(k, v, -10000.0, 10000.0); },
      "the lidar's clock runs fast by this much (default 0)");
  add.value(
      "--truth-log", "FILE", [&](auto&, auto& v) { p.options.truth_log_path = v; },
      "append one line per revolution: frame id, counter,\n"
      "host time of its first ray (ns since the epoch)");
}

// The mDNS responder.
void addDiscoveryFlags(FlagAdder& add, Parsed& p) {
  SimulatorConfig& c = p.options.config;
  add.group("Discovery");
  add.flag(
      "--mdns", [&] { c.mdns = true; },
      "answer mDNS queries for _kivora_udp.local with the\n"
      "command port (off by default; multicast: use it\n"
      "only inside a network namespace)");
  add.value(
      "--mdns-port", "N", [&](auto& k, auto& v) { c.mdns_port = parseUnsigned<uint16_t>(k, v); },
      "mDNS port (default 5353)");
}

// Faults in the answers to commands.
void addAnswerFaultFlags(FlagAdder& add, Parsed& p) {
  FaultConfig& f = p.options.config.faults;
  // Opens the group that the scan and connection fault flags also belong to. Those two functions
  // name no group themselves and rely on being run right after this one.
  add.group("Faults");
  add.flag(
      "--silent", [&] { f.silent = true; }, "answer no command");
  add.value(
      "--answer-delay", "MS",
      [&](auto& k, auto& v) {
        f.answer_delay = std::chrono::milliseconds(parseUnsigned<uint32_t>(k, v, 600000));
      },
      "hold every answer MS milliseconds");
  add.flag(
      "--wrong-crc", [&] { f.wrong_crc = true; }, "responses carry an inverted CRC byte");
  add.value(
      "--oversized-length", "N",
      [&](auto& k, auto& v) { f.oversized_length_field = parseUnsigned<uint16_t>(k, v); },
      "responses claim a payload length of N");
  add.value(
      "--truncate-responses", "N",
      [&](auto& k, auto& v) { f.truncate_responses = parseUnsigned<size_t>(k, v, 65535); },
      "cut N bytes from the end of every response");
}

// Faults in the scan data.
void addScanFaultFlags(FlagAdder& add, Parsed& p) {
  // No group call here: the flags join the group last opened, "Faults".
  FaultConfig& f = p.options.config.faults;
  add.value(
      "--truncate-scan", "N",
      [&](auto& k, auto& v) { f.truncate_scan_packets = parseUnsigned<size_t>(k, v, 65535); },
      "cut N bytes from the end of every scan packet");
  add.value(
      "--drop-scan", "SHARE",
      [&](auto& k, auto& v) { f.scan_drop_share = parseDouble(k, v, 0.0, 1.0); },
      "drop this share (0..1) of scan packets, evenly");
  add.value(
      "--duplicate-block", "K",
      [&](auto& k, auto& v) { f.duplicate_block = parseUnsigned<uint32_t>(k, v, 255); },
      "send block K of every revolution twice");
  add.value(
      "--swap-block", "K",
      [&](auto& k, auto& v) { f.swap_block = parseUnsigned<uint32_t>(k, v, 255); },
      "send block K after block K+1");
  add.value(
      "--junk-every", "N", [&](auto& k, auto& v) { f.junk_every = parseUnsigned<uint32_t>(k, v); },
      "send a junk datagram after every N-th scan packet");
}

// Faults of the connection and of scan data over TCP.
void addConnectionFaultFlags(FlagAdder& add, Parsed& p) {
  FaultConfig& f = p.options.config.faults;
  add.value(
      "--answer-limit", "N",
      [&](auto& k, auto& v) { f.answer_limit = parseUnsigned<uint64_t>(k, v); },
      "answer N commands, then fall silent");
  add.value(
      "--tcp-close-after", "N",
      [&](auto& k, auto& v) { f.close_after = parseUnsigned<uint64_t>(k, v); },
      "close the TCP command connection after N commands");
  add.value(
      "--tcp-scan-writes", "MODE",
      [&](auto& k, auto& v) { f.tcp_scan_writes = parseTcpScanWrites(k, v); },
      "how scan data goes into a TCP stream: per-packet\n"
      "(one write per packet, default), back-to-back (a\n"
      "revolution's packets in one write) or split (those\n"
      "bytes in writes cutting across packet boundaries)");
  add.value(
      "--tcp-split-bytes", "N",
      [&](auto& k, auto& v) {
        f.tcp_split_bytes = parseUnsigned<size_t>(k, v, 65535);
        // parseUnsigned checks only the upper limit, so zero is refused here; a split into writes
        // of no bytes has no meaning.
        if (f.tcp_split_bytes == 0) {
          throw std::invalid_argument(k + ": expected at least 1");
        }
      },
      "split mode: bytes per write (default 7)");
}

// One blast of revolutions instead of the paced stream.
void addBlastFlags(FlagAdder& add, Parsed& p) {
  add.group("Blast (benchmarks)");
  add.flag(
      "--blast", [&] { p.blast = true; },
      "when a client switches streaming on, send one\n"
      "blast of revolutions instead of the paced stream");
  add.value(
      "--blast-rate", "HZ",
      [&](auto& k, auto& v) { p.blast_options.rate_hz = parseDouble(k, v, 0.0, 1e6); },
      "revolutions per second (default 0: as fast as the\n"
      "socket takes them)");
  add.value(
      "--blast-revolutions", "N",
      [&](auto& k, auto& v) { p.blast_options.revolutions = parseUnsigned<uint64_t>(k, v); },
      "stop after N revolutions");
  add.value(
      "--blast-seconds", "S",
      [&](auto& k, auto& v) {
        // The multiplication is done in 32 bits. The limit of 86400 seconds gives 86400000 ms,
        // well inside the range; a limit above 4294967 seconds would wrap.
        p.blast_options.duration =
            std::chrono::milliseconds(parseUnsigned<uint32_t>(k, v, 86400) * 1000);
      },
      "stop after S seconds (default 10 when no bound)");
}

// Playing a recording.
void addReplayFlags(FlagAdder& add, Parsed& p) {
  add.group("Replay");
  add.value(
      "--replay", "FILE.mcap", [&](auto&, auto& v) { p.options.replay_path = v; },
      "stream the revolutions of a recording made by the\n"
      "library's recorder, at the recorded timing");
  add.flag(
      "--loop", [&] { p.options.replay_loop = true; }, "replay: start again at the end");
  add.value(
      "--rate", "X",
      [&](auto& k, auto& v) { p.options.replay_rate = parseDouble(k, v, 0.01, 100.0); },
      "replay: speed factor (default 1; 2 plays twice as fast)");
  add.value(
      "--topic", "NAME", [&](auto&, auto& v) { p.options.replay_topic = v; },
      "replay: the point-cloud topic to play (default: the first)");
  add.flag(
      "--each-channel", [&] { p.options.replay_each_channel = true; },
      "replay: serve each point-cloud channel as a lidar of\n"
      "its own, the next one on the next port (multi-port:\n"
      "the next four)");
}

// Status lines, help and version.
void addOutputFlags(FlagAdder& add, Parsed& p) {
  add.group("Output");
  add.value(
      "--status-interval", "S",
      [&](auto& k, auto& v) {
        p.options.status_interval = std::chrono::seconds(parseUnsigned<uint32_t>(k, v, 86400));
      },
      "seconds between status lines (default 5, 0: none)");
  add.flag(
      "-h,--help", [&] { p.options.help = true; }, "this text");
  add.flag(
      "--version", [&] { p.options.version = true; }, "print the version and exit");
}

// Registers every flag of the program on `app`, writing into `p`, in the
// order --help lists them.
void addFlags(CLI::App& app, Parsed& p) {
  app.formatter(std::make_shared<HelpLayout>());
  // This also removes the -h,--help that CLI::App registers by itself. It has to happen before
  // addOutputFlags adds the same names, as CLI11 refuses a name that is already taken.
  app.set_help_flag();  // --help is an ordinary flag: the program prints usageText()
  // Repeated flags: the last one counts.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Made after the policy above is set, because option defaults apply only to options added later.
  // Without TakeLast, a repeated flag would be an error instead of an override.
  FlagAdder add(app);
  // The order matters twice: it is the order of the help text, and the two functions after
  // addAnswerFaultFlags inherit its group. A function put between them that opens another group
  // would move their flags under the wrong heading.
  for (const auto add_group : {addAddressFlags, addDeviceStateFlags, addDiscoveryFlags,
                               addAnswerFaultFlags, addScanFaultFlags, addConnectionFaultFlags,
                               addBlastFlags, addReplayFlags, addOutputFlags}) {
    add_group(add, p);
  }
}

// CLI11's wording of the two common mistakes, said as the program says
// the rest ("--flag: what is wrong"); anything else as CLI11 has it.
std::string plainError(const std::string& message) {
  // Both tails are compared with CLI11's exact wording, so if the library words them differently
  // its message is simply passed on unchanged. Checking the size first keeps the subtraction from
  // wrapping and ensures there is a name in front of the tail.
  const std::string override_tail = " was given a disallowed flag override";
  if (message.size() > override_tail.size() &&
      message.compare(message.size() - override_tail.size(), std::string::npos, override_tail) ==
          0) {
    // CLI11 gives the name without dashes in this message, so they are added here; the message for
    // a missing value already has them, as in "--port: 1 required TEXT missing".
    return "--" + message.substr(0, message.size() - override_tail.size()) + ": takes no value";
  }
  const std::string missing_tail = ": 1 required TEXT missing";
  if (message.size() > missing_tail.size() &&
      message.compare(message.size() - missing_tail.size(), std::string::npos, missing_tail) == 0) {
    return message.substr(0, message.size() - missing_tail.size()) + ": missing value";
  }
  return message;
}

}  // namespace

// Registers the flags on a throwaway app just to format them. Nothing is parsed, so no setter runs
// and `parsed` only serves as their target.
std::string usageText() {
  Parsed parsed;
  CLI::App app;
  addFlags(app, parsed);
  return app.help();
}

// Takes the arguments without the program's name, which would otherwise be reported as an unknown
// flag. Throws std::invalid_argument for whatever cannot be accepted; nothing is printed here, and
// --help and --version only set their fields for the caller to act on.
ProgramOptions parseCommandLine(const std::vector<std::string>& args) {
  // Declared before the app, so it is destroyed after the callbacks that refer to it.
  Parsed p;
  CLI::App app("", "tavi-lidar-sim");
  addFlags(app, p);
  try {
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));  // CLI11 takes them reversed
  } catch (const CLI::ExtrasError&) {
    // Stray words end up here as well as unknown flags, since the program registers no positional
    // arguments. ExtrasError derives from ParseError and so has to be caught first. An
    // std::invalid_argument thrown by a setter matches neither handler and passes through with its
    // own wording.
    const auto extra = app.remaining();
    throw std::invalid_argument(
        "unknown flag \"" + (extra.empty() ? std::string() : extra.front()) + "\" (see --help)");
  } catch (const CLI::ParseError& e) {
    throw std::invalid_argument(plainError(e.what()));
  }

  SimulatorConfig& c = p.options.config;
  // Default for a port at a fixed distance from --port. With 2401 the point-cloud, IMU and log
  // ports become 2402, 2403 and 2404; with 0 each stays 0, so that a free port is picked for each
  // instead of asking for ports 1 to 3.
  auto derived = [&](uint16_t offset) -> uint16_t {
    return p.port == 0 ? 0 : static_cast<uint16_t>(p.port + offset);
  };
  c.port = p.port;
  c.command_port = p.command_port.value_or(p.port);
  c.point_cloud_port = p.point_cloud_port.value_or(derived(1));
  c.imu_port = p.imu_port.value_or(derived(2));
  c.log_port = p.log_port.value_or(derived(3));
  if (p.blast) {
    p.options.blast = p.blast_options;
    // Overrides the configured pacing, so that the paced stream does not run beside the blast.
    c.pacing = Pacing::kManual;
  }
  if (!p.options.replay_path.empty()) {
    if (p.blast) {
      throw std::invalid_argument("--replay: cannot be combined with --blast");
    }
    c.pacing = Pacing::kManual;  // the replay sends each revolution itself
    if (p.options.replay_each_channel && !p.options.replay_topic.empty()) {
      throw std::invalid_argument("--each-channel: cannot be combined with --topic");
    }
    if (p.options.replay_each_channel && c.mdns) {
      // One answerer per name: several lidars would announce one serial.
      throw std::invalid_argument("--each-channel: cannot be combined with --mdns");
    }
  } else if (p.options.replay_loop || p.options.replay_rate != 1.0 ||
             !p.options.replay_topic.empty()) {
    // The rate is recognised as given by differing from its default, so an explicit --rate 1
    // without --replay is accepted and has no effect.
    throw std::invalid_argument("--loop, --rate and --topic need --replay FILE.mcap");
  } else if (p.options.replay_each_channel) {
    throw std::invalid_argument("--each-channel needs --replay FILE.mcap");
  }
  in_addr ip{};
  try {
    // Runs for --help and --version too, so a malformed address is an error even then. The rethrow
    // adds the flag's name, which parseIpv4 is not given.
    ip = detail::parseIpv4(c.bind_ip);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("--ip: ") + e.what());
  }
  // Checked after parsing, so --allow-non-loopback may stand before or after --ip. Requests for
  // the help text or the version are exempt from this rule alone; the checks above still apply to
  // them.
  if (!p.options.help && !p.options.version && !detail::isLoopback(ip) && !c.allow_non_loopback) {
    throw std::invalid_argument("--ip " + c.bind_ip +
                                ": not a loopback address; add --allow-non-loopback to bind it");
  }
  return p.options;
}

}  // namespace tavi_lidar_sim
