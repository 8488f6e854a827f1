#include "cli_app.h"

#include <tavi_lidar/logger.h>
#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/version.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <string>

#include "cli_error.h"
#include "commands.h"
#include "device_target.h"
#include "interrupt.h"
#include "scan_frequency.h"
#include "stream_watch.h"
#ifdef TAVI_LIDAR_CLI_DDS
#include "dds_commands.h"
#endif

namespace tavi_cli {

extern tavi_lidar::Logger* g_process_logger;

namespace {

constexpr const char* kDescription =
    "tavi-lidar: talk to a lidar from the shell.\n"
    "Pick the lidar with --ip ADDRESS [--port N] [--tcp] [--model single_line|multi_line]\n"
    "or with --config FILE (a TOML device configuration).";

// The library logs to the console at the chosen level (warnings by default,
// so the figures are not buried); no log files. Standard output
// carries only the tool's results: every library line, its plain ones too,
// goes to standard error under that level.
void setUpLogging(const std::string& level) {
  auto config = std::make_shared<tavi_lidar::LoggerConfig>();
  config->loadFromJsonString(R"({"console_log_level": ")" + level +
                             R"(", "log_to_file": false, "console_stream": "stderr"})");
  g_process_logger = new tavi_lidar::Logger(config);
}

// The program's version and the library's it runs with (they differ only
// when an installed library was replaced under the program).
std::string versionText() {
  return std::string("tavi-lidar ") + TAVI_LIDAR_VERSION_STRING + " (library " +
         tavi_lidar::libraryVersion().text + ")";
}

// Usage errors: one "tavi-lidar: ..." line and status 2, as most tools do;
// --help and --version print their text and exit 0.
int reportParseError(const CLI::App& app, const CLI::ParseError& e) {
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    return app.exit(e);
  }
  std::string message = e.what();
  for (char& c : message) {
    if (c == '\n') {
      c = ' ';
    }
  }
  std::string help = "tavi-lidar --help";
  const auto chosen = app.get_subcommands();
  if (!chosen.empty()) {
    help = "tavi-lidar " + chosen.front()->get_name() + " --help";
  } else if (const auto left = app.remaining(); !left.empty()) {
    message = (left.front().starts_with('-') ? "unknown flag '" : "unknown command '") +
              left.front() + "'";
  } else {
    message = "which command? give one of";
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
      message += " " + command->get_name();
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "tavi-lidar: %s (see '%s')\n", message.c_str(), help.c_str());
  return 2;
}

}  // namespace

// Never destroyed on purpose: the Logger's destructor prints a line on
// standard output, which would end up in the output of `get`. Reachable from
// here until the process ends.
tavi_lidar::Logger* g_process_logger = nullptr;

int runCli(int argc, char** argv) {
  CLI::App app(kDescription, "tavi-lidar");
  app.require_subcommand(1);
  // --log-level and -v may also follow the subcommand.
  app.fallthrough();
  std::string log_level = "warning";
  bool verbose = false;
  app.add_option("--log-level", log_level, "library log level on the console")
      ->check(
          CLI::IsMember({"trace", "debug", "info", "warning", "warn", "error", "critical", "off"}))
      ->capture_default_str();
  app.add_flag("-v,--verbose", verbose, "the same as --log-level debug");
  app.set_version_flag("--version", versionText(), "print the version and exit");

  std::function<int()> run;
  DeviceTarget target;

  auto* info = app.add_subcommand("info", "identity and every readable option");
  target.addOptions(*info);
  bool info_json = false;
  info->add_flag("--json", info_json, "one JSON document instead of the table");
  info->callback([&] { run = [&] { return runInfo(target, info_json); }; });

  std::string option_name;
  std::string value;
  auto* get = app.add_subcommand("get", "read one option, e.g. 'get SCAN_SPEED'");
  get->add_option("OPTION", option_name, "option name (IP_ADDRESS, SCAN_SPEED, WORK_MODE, ...)")
      ->required();
  target.addOptions(*get);
  bool get_json = false;
  get->add_flag("--json", get_json, "one JSON document: {\"option\", \"value\"}");
  get->callback([&] { run = [&] { return runGet(target, option_name, get_json); }; });

  auto* set = app.add_subcommand("set", "write one option, e.g. 'set SCAN_SPEED 1200'");
  set->add_option("OPTION", option_name, "option name (IP_ADDRESS, SCAN_SPEED, WORK_MODE, ...)")
      ->required();
  set->add_option("VALUE", value,
                  "integer (decimal or 0x...), dotted address for IP_ADDRESS/SUBNET_MASK, text "
                  "for MAC_ADDRESS/SERIAL_NUMBER")
      ->required();
  target.addOptions(*set);
  set->callback([&] { run = [&] { return runSet(target, option_name, value); }; });

  StreamOptions stream_options;
  auto* stream = app.add_subcommand(
      "stream", "stream revolutions and show live figures (revolutions/s, points, drops)");
  addFrequencyOption(*stream, stream_options.frequency_hz);
  addTimeoutOption(*stream, stream_options.timeout_s);
  stream->add_option("--duration", stream_options.duration_s, "seconds; 0 streams until Ctrl-C")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  stream->add_flag("--json", stream_options.json,
                   "the summary as one JSON document (live figures on standard error)");
  target.addOptions(*stream);
  stream->callback([&] { run = [&] { return runStream(target, stream_options); }; });

  StatsOptions stats_options;
  auto* stats =
      app.add_subcommand("stats",
                         "stream for a while, then print the device's statistics once (drops, "
                         "incomplete and missing revolutions, refused answers, kernel drops)");
  addFrequencyOption(*stats, stats_options.frequency_hz);
  stats
      ->add_option("--duration", stats_options.duration_s,
                   "seconds of streaming first; 0 prints the figures of connecting only")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  stats->add_flag("--json", stats_options.json, "one JSON document instead of the table");
  target.addOptions(*stats);
  stats->callback([&] { run = [&] { return runStats(target, stats_options); }; });

  ScanOptions scan_options;
  auto* scan = app.add_subcommand("scan", "draw one revolution from above into a PNG file");
  scan->add_option("--png", scan_options.png_path, "picture to write")->required();
  addFrequencyOption(*scan, scan_options.frequency_hz);
  scan->add_option("--size", scan_options.size_px, "picture width and height in pixels")
      ->check(CLI::Range(64, 8192))
      ->capture_default_str();
  scan->add_option("--range", scan_options.max_range_m,
                   "radius shown in metres; 0 fits the farthest return")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  scan->add_option("--wait", scan_options.wait_s, "seconds to wait for a revolution")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  target.addOptions(*scan);
  scan->callback([&] { run = [&] { return runScan(target, scan_options); }; });

  RecordOptions record_options;
  auto* record = app.add_subcommand(
      "record", "record revolutions into an MCAP file (foxglove.PointCloud messages)");
  record->add_option("FILE", record_options.mcap_path, "MCAP file to write (replaced if present)")
      ->required();
  record->add_option("--duration", record_options.duration_s, "seconds; 0 records until Ctrl-C")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  addFrequencyOption(*record, record_options.frequency_hz);
  addTimeoutOption(*record, record_options.timeout_s);
  record->add_flag("--json", record_options.json,
                   "the summary as one JSON document (live figures on standard error)");
  target.addOptions(*record);
  record->callback([&] { run = [&] { return runRecord(target, record_options); }; });

  ViewOptions view_options;
  auto* view = app.add_subcommand(
      "view",
      "watch the lidar live in a browser (a local page on 127.0.0.1; --replay FILE.mcap "
      "plays a recording instead)");
  view->add_option("--http-port", view_options.http_port,
                   "port of the page on 127.0.0.1; 0 picks a free one")
      ->capture_default_str();
  addFrequencyOption(*view, view_options.frequency_hz);
  addTimeoutOption(*view, view_options.timeout_s);
  auto* replay_option =
      view->add_option("--replay", view_options.replay_path,
                       "replay this recording (made by 'record') through a simulated lidar");
  view->add_flag("--loop", view_options.replay_loop, "replay: start again at the end")
      ->needs(replay_option);
  view->add_option("--rate", view_options.replay_rate, "replay: speed factor")
      ->check(CLI::Range(0.01, 100.0))
      ->capture_default_str()
      ->needs(replay_option);
  view->add_option("--topic", view_options.replay_topic,
                   "replay: the point-cloud topic to play (default: the first)")
      ->needs(replay_option);
  target.addOptions(*view);
  view->callback([&] { run = [&] { return runView(target, view_options); }; });

  ServeOptions serve_options;
  auto* serve = app.add_subcommand(
      "serve",
      "serve the lidars live to Foxglove over its WebSocket protocol (one /<name>/points "
      "channel per lidar; 127.0.0.1 unless --bind)");
  serve->add_option("--ws-port", serve_options.ws_port, "WebSocket port; 0 picks a free one")
      ->capture_default_str();
  serve
      ->add_option("--bind", serve_options.bind_address,
                   "listen on this address instead of 127.0.0.1 (e.g. 0.0.0.0: every "
                   "interface)")
      ->check(CLI::ValidIPV4);
  serve
      ->add_option("--manager", serve_options.manager_path,
                   "serve every lidar of this device-manager file (instead of --ip or --config)")
      ->check(CLI::ExistingFile);
  addFrequencyOption(*serve, serve_options.frequency_hz);
  serve->add_option("--duration", serve_options.duration_s, "seconds; 0 serves until Ctrl-C")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  target.addOptions(*serve);
  serve->callback([&] { run = [&] { return runServe(target, serve_options); }; });

  DiscoverOptions discover_options;
  auto* discover = app.add_subcommand(
      "discover",
      "list lidars that appear on and leave the local IPv4 networks (sends mDNS queries to "
      "224.0.0.251 on every interface)");
  discover->add_option("--seconds", discover_options.seconds, "how long to watch")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  discover->add_flag("--json", discover_options.json,
                     "one JSON document at the end instead of a line per sighting");
  discover->callback(
      [&] { run = [&] { return runDiscover(discover_options, verbose ? "debug" : log_level); }; });

#ifdef TAVI_LIDAR_CLI_DDS
  addDdsCommands(app, target, run);
#endif

  std::string recover_input;
  std::string recover_output;
  auto* recover = app.add_subcommand(
      "recover",
      "write a complete, indexed copy of what is readable in a recording whose writer died "
      "(exit 0: nothing lost, 3: the unfinished tail left out, 1: nothing readable)");
  recover->add_option("IN", recover_input, "the recording to recover")->required();
  recover->add_option("OUT", recover_output, "the file to write (replaced if present)")->required();
  recover->callback([&] { run = [&] { return runRecover(recover_input, recover_output); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return reportParseError(app, e);
  }

  try {
    setUpLogging(verbose ? "debug" : log_level);
    installInterruptHandler();
    return run ? run() : 1;
  } catch (const UsageError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "tavi-lidar: %s\n", e.what());
    return 2;
  } catch (const CliError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "tavi-lidar: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "tavi-lidar: unexpected failure: %s\n", e.what());
    return 1;
  }
}

}  // namespace tavi_cli
