/*
 * Builds the tavi-lidar command line with CLI11, parses it and runs the subcommand it names. The
 * add functions register the subcommands; a callback firing during the parse only stores a closure
 * in Choice::run, and runCli calls that closure after the parse has succeeded. A refused command
 * line is therefore reported before logging or the interrupt handler is set up. The Choice object
 * lives on runCli's stack and is captured by reference in options and closures, so it must stay in
 * place until the command returns. Exit statuses come from reportParseError for what the parser
 * throws, and from runChosen for everything after that.
 */
#include "cli_app.h"

#include <tavi_lidar/version.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cli_error.h"
#include "cli_logging.h"
#include "commands.h"
#include "device_target.h"
#include "interrupt.h"
#include "option_table.h"
#include "scan_frequency.h"
#include "seconds_check.h"
#include "stream_watch.h"
#ifdef TAVI_LIDAR_CLI_DDS
#include "dds_commands.h"
#endif

namespace tavi_cli {
namespace {

constexpr const char* kDescription =
    "tavi-lidar: talk to a lidar from the shell.\n"
    "Pick the lidar with --ip ADDRESS [--port N] [--tcp] [--model single_line|multi_line]\n"
    "or with --config FILE (a TOML device configuration).";

// The program's version and the library's it runs with (they differ only
// when an installed library was replaced under the program).
std::string versionText() {
  // The macro is fixed when the program is compiled, while libraryVersion() is called at run time,
  // which is what lets the two texts differ.
  return std::string("tavi-lidar ") + TAVI_LIDAR_VERSION_STRING + " (library " +
         tavi_lidar::libraryVersion().text + ")";
}

// Usage errors: one "tavi-lidar: ..." line and status 2, as most tools do;
// --help and --version print their text and exit 0.
int reportParseError(const CLI::App& app, const CLI::ParseError& e) {
  // CLI11 also throws for --help and --version, with the Success code. app.exit() then prints the
  // requested text and returns 0, so these must be sorted out before anything is treated as an
  // error.
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    return app.exit(e);
  }
  std::string message = e.what();
  // Line breaks in CLI11's text become spaces, so "a\nb" is printed as "a b" and the report keeps
  // to one line.
  for (char& c : message) {
    if (c == '\n') {
      c = ' ';
    }
  }
  std::string help = "tavi-lidar --help";
  // Without a filter this returns the subcommands met while parsing, not the registered ones. If
  // there is one, CLI11's message stands and only the hint changes: 'tavi-lidar get' without
  // OPTION points to 'tavi-lidar get --help'.
  const auto chosen = app.get_subcommands();
  if (!chosen.empty()) {
    help = "tavi-lidar " + chosen.front()->get_name() + " --help";
  } else if (const auto left = app.remaining(); !left.empty()) {
    // No subcommand was recognised, so the first leftover word replaces CLI11's message:
    // 'tavi-lidar foo' gives "unknown command 'foo'", and '--foo' gives "unknown flag '--foo'".
    message = (left.front().starts_with('-') ? "unknown flag '" : "unknown command '") +
              left.front() + "'";
  } else {
    message = "which command? give one of";
    // The filter that accepts everything is needed to get the registered subcommands; the call
    // without one lists those parsed, and that list is empty in this branch. The names come out in
    // kCommands order.
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
      message += " " + command->get_name();
    }
  }
  // Pushes out buffered standard output first, so that the error line comes after it when both
  // streams go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "tavi-lidar: %s (see '%s')\n", message.c_str(), help.c_str());
  // A fixed 2 instead of e.get_exit_code(), because CLI11 numbers its own errors from 100 upwards.
  return 2;
}

// What the command line chose. CLI11 writes into these while parsing. Each
// command's own options are shared by its callback (alive as long as the
// CLI::App) and the `run` it chooses.
struct Choice {
  // Empty until a subcommand's callback assigns it; runChosen tests for that before calling.
  std::function<int()> run;
  DeviceTarget target;
  LoggingChoice logging;
  bool verbose = false;

  // Merges the two ways of setting the level once parsing is over, so -v wins wherever it stands:
  // '-v --log-level error' still gives "debug". It changes a copy and leaves the parsed values as
  // they were.
  LoggingChoice loggingChoice() const {
    LoggingChoice chosen = logging;
    if (verbose) {
      chosen.level = "debug";
    }
    return chosen;
  }
};

void addGlobalOptions(CLI::App& app, Choice& choice) {
  // A level outside the list is a parse error and ends with status 2. capture_default_str() reads
  // the bound variable at this moment, so the default shown in --help is whatever LoggingChoice
  // starts with.
  app.add_option("--log-level", choice.logging.level,
                 "library log level on the console (standard error)")
      ->check(
          CLI::IsMember({"trace", "debug", "info", "warning", "warn", "error", "critical", "off"}))
      ->capture_default_str();
  app.add_flag("-v,--verbose", choice.verbose, "the same as --log-level debug");
  app.add_option("--log-dir", choice.logging.file_dir,
                 "also write the library's log to size-rotated files in DIR (none by default)")
      ->type_name("DIR");
  app.set_version_flag("--version", versionText(), "print the version and exit");
}

void addInfo(CLI::App& app, Choice& choice) {
  auto* info = app.add_subcommand("info", "identity and every readable option");
  choice.target.addOptions(*info);
  // On the heap because addInfo returns before parsing starts: CLI11 writes through the reference
  // given to add_flag later, when a local variable would be gone. The other commands hold their
  // options the same way.
  auto json = std::make_shared<bool>(false);
  info->add_flag("--json", *json, "one JSON document instead of the table");
  // Two steps: the outer lambda fires during the parse if 'info' was given, the inner one runs
  // later from runChosen. The flag is read in the inner one, when its value is final.
  info->callback(
      [&choice, json] { choice.run = [&choice, json] { return runInfo(choice.target, *json); }; });
}

// "Options it reads:" and the names, wrapped, for the end of --help.
std::string optionNamesFooter(const char* heading, bool readable_only) {
  std::string text = heading;
  std::string line = " ";
  for (const OptionEntry& entry : optionTable()) {
    // 'get' passes true and leaves out entries without a read command; 'set' passes false and
    // lists the whole table.
    if (readable_only && !entry.has_read_command) {
      continue;
    }
    const std::string name = optionName(entry.option);
    // The 1 is the space put before each name. With 70 characters on the line, a name of 7 makes
    // 78 and still fits, while a name of 8 makes 79 and starts a new line.
    if (line.size() + name.size() + 1 > 78) {
      text += line + "\n";
      line = " ";
    }
    line += " " + name;
  }
  // The last line is still pending when the loop ends, so it is added here.
  return text + line + "\n";
}

void addGet(CLI::App& app, Choice& choice) {
  struct GetOptions {
    std::string option_name;
    bool json = false;
  };
  auto options = std::make_shared<GetOptions>();
  auto* get = app.add_subcommand("get", "read one option, e.g. 'get SCAN_SPEED'");
  // A name without leading dashes makes this a positional argument. It is stored as typed, with no
  // check here; runGet receives the raw text.
  get->add_option("OPTION", options->option_name,
                  "option name (IP_ADDRESS, SCAN_SPEED, WORK_MODE, ...)")
      ->required();
  choice.target.addOptions(*get);
  get->add_flag("--json", options->json, "one JSON document: {\"option\", \"value\"}");
  get->footer(optionNamesFooter("Options it reads (any case):\n", true));
  get->callback([&choice, options] {
    choice.run = [&choice, options] {
      return runGet(choice.target, options->option_name, options->json);
    };
  });
}

void addSet(CLI::App& app, Choice& choice) {
  struct SetOptions {
    std::string option_name;
    std::string value;
  };
  auto options = std::make_shared<SetOptions>();
  auto* set = app.add_subcommand("set", "write one option, e.g. 'set SCAN_SPEED 1200'");
  // Positionals are filled in the order they are added, so OPTION must come before VALUE: 'set
  // SCAN_SPEED 1200' stores "SCAN_SPEED" and then "1200".
  set->add_option("OPTION", options->option_name,
                  "option name (IP_ADDRESS, SCAN_SPEED, WORK_MODE, ...)")
      ->required();
  // Kept as text because the accepted form depends on the option: a number, an address or plain
  // text. The parser only insists that it is present, and runSet gets the string.
  set->add_option("VALUE", options->value,
                  "integer (decimal or 0x...), dotted address for IP_ADDRESS/SUBNET_MASK, text "
                  "for MAC_ADDRESS/SERIAL_NUMBER")
      ->required();
  choice.target.addOptions(*set);
  set->footer(optionNamesFooter("Options it writes, if the lidar grants it (any case):\n", false));
  set->callback([&choice, options] {
    choice.run = [&choice, options] {
      return runSet(choice.target, options->option_name, options->value);
    };
  });
}

void addStream(CLI::App& app, Choice& choice) {
  auto options = std::make_shared<StreamOptions>();
  auto* stream = app.add_subcommand(
      "stream", "stream revolutions and show live figures (revolutions/s, points, drops)");
  addFrequencyOption(*stream, options->frequency_hz);
  addTimeoutOption(*stream, options->timeout_s);
  // secondsCheck gets true where the help gives 0 a meaning of its own, as here, and false for
  // scan's --wait and discover's --duration.
  stream->add_option("--duration", options->duration_s, "seconds; 0 streams until Ctrl-C")
      ->check(secondsCheck(true))
      ->capture_default_str();
  stream->add_flag("--json", options->json,
                   "the summary as one JSON document (live figures on standard error)");
  choice.target.addOptions(*stream);
  stream->callback([&choice, options] {
    choice.run = [&choice, options] { return runStream(choice.target, *options); };
  });
}

void addStats(CLI::App& app, Choice& choice) {
  auto options = std::make_shared<StatsOptions>();
  auto* stats =
      app.add_subcommand("stats",
                         "stream for a while, then print the device's statistics once (drops, "
                         "incomplete and missing revolutions, refused answers, kernel drops)");
  addFrequencyOption(*stats, options->frequency_hz);
  stats
      ->add_option("--duration", options->duration_s,
                   "seconds of streaming first; 0 prints the figures of connecting only")
      ->check(secondsCheck(true))
      ->capture_default_str();
  stats->add_flag("--json", options->json, "one JSON document instead of the table");
  choice.target.addOptions(*stats);
  stats->callback([&choice, options] {
    choice.run = [&choice, options] { return runStats(choice.target, *options); };
  });
}

void addScan(CLI::App& app, Choice& choice) {
  auto options = std::make_shared<ScanOptions>();
  auto* scan = app.add_subcommand("scan", "draw one revolution from above into a PNG file");
  // Written like an option but required: without it the parse fails with status 2.
  scan->add_option("--png", options->png_path, "picture to write")->required();
  addFrequencyOption(*scan, options->frequency_hz);
  // Both ends are allowed: 64 and 8192 pass, 63 and 8193 are parse errors.
  scan->add_option("--size", options->size_px, "picture width and height in pixels")
      ->check(CLI::Range(64, 8192))
      ->capture_default_str();
  // The seconds check is reused for a length; its second argument names the unit.
  scan->add_option("--range", options->max_range_m,
                   "radius shown in metres; 0 fits the farthest return")
      ->check(secondsCheck(true, "metres"))
      ->capture_default_str();
  scan->add_option("--wait", options->wait_s, "seconds to wait for a revolution")
      ->check(secondsCheck(false))
      ->capture_default_str();
  choice.target.addOptions(*scan);
  scan->callback([&choice, options] {
    choice.run = [&choice, options] { return runScan(choice.target, *options); };
  });
}

void addRecord(CLI::App& app, Choice& choice) {
  auto options = std::make_shared<RecordOptions>();
  auto* record = app.add_subcommand(
      "record", "record revolutions into an MCAP file (foxglove.PointCloud messages)");
  record->add_option("FILE", options->mcap_path, "MCAP file to write (replaced if present)")
      ->required();
  record->add_option("--duration", options->duration_s, "seconds; 0 records until Ctrl-C")
      ->check(secondsCheck(true))
      ->capture_default_str();
  // ExistingFile makes the parser refuse a missing path or a directory. No exclusion with --ip or
  // --config is declared here, so runRecord is handed both the target and this path.
  record
      ->add_option("--manager", options->manager_path,
                   "record every lidar of this device-manager file into FILE, one "
                   "/<name>/points channel each, with their mounts on /tf (instead of --ip or "
                   "--config)")
      ->check(CLI::ExistingFile);
  record
      ->add_option("--base-frame", options->base_frame,
                   "parent frame of the mounting poses recorded on /tf")
      ->capture_default_str();
  addFrequencyOption(*record, options->frequency_hz);
  addTimeoutOption(*record, options->timeout_s);
  record->add_flag("--json", options->json,
                   "the summary as one JSON document (live figures on standard error)");
  choice.target.addOptions(*record);
  record->callback([&choice, options] {
    choice.run = [&choice, options] { return runRecord(choice.target, *options); };
  });
}

void addView(CLI::App& app, Choice& choice) {
  auto options = std::make_shared<ViewOptions>();
  auto* view = app.add_subcommand(
      "view",
      "watch the lidar live in a browser (a local page on 127.0.0.1; --replay FILE.mcap "
      "plays a recording instead)");
  view->add_option("--http-port", options->http_port,
                   "port of the page on 127.0.0.1; 0 picks a free one")
      ->capture_default_str();
  addFrequencyOption(*view, options->frequency_hz);
  addTimeoutOption(*view, options->timeout_s);
  view->add_option("--duration", options->duration_s, "seconds; 0 serves the page until Ctrl-C")
      ->check(secondsCheck(true))
      ->capture_default_str();
  auto* replay_option =
      view->add_option("--replay", options->replay_path,
                       "replay this recording (made by 'record') through a simulated lidar");
  // needs() turns --loop without --replay into a parse error. The same holds for --rate and
  // --topic below, but only when they are given; the default of --rate does not trigger it.
  view->add_flag("--loop", options->replay_loop, "replay: start again at the end")
      ->needs(replay_option);
  // Limits included, so 0.01 and 100 pass while 0 is refused.
  view->add_option("--rate", options->replay_rate, "replay: speed factor")
      ->check(CLI::Range(0.01, 100.0))
      ->capture_default_str()
      ->needs(replay_option);
  view->add_option("--topic", options->replay_topic,
                   "replay: the point-cloud topic to play (default: every lidar of the file)")
      ->needs(replay_option);
  view->add_option("--manager", options->manager_path,
                   "show every lidar of this device-manager file, placed by its mount")
      ->check(CLI::ExistingFile);
  choice.target.addOptions(*view);
  view->callback([&choice, options] {
    choice.run = [&choice, options] { return runView(choice.target, *options); };
  });
}

void addServe(CLI::App& app, Choice& choice) {
  auto options = std::make_shared<ServeOptions>();
  auto* serve = app.add_subcommand(
      "serve",
      "serve the lidars live to Foxglove over its WebSocket protocol (one /<name>/points "
      "channel per lidar; 127.0.0.1 unless --bind)");
  serve->add_option("--ws-port", options->ws_port, "WebSocket port; 0 picks a free one")
      ->capture_default_str();
  // Takes four dotted numbers only; a host name such as localhost is a parse error.
  serve
      ->add_option("--bind", options->bind_address,
                   "listen on this address instead of 127.0.0.1 (e.g. 0.0.0.0: every "
                   "interface)")
      ->check(CLI::ValidIPV4);
  serve
      ->add_option("--manager", options->manager_path,
                   "serve every lidar of this device-manager file (instead of --ip or --config)")
      ->check(CLI::ExistingFile);
  serve
      ->add_option("--base-frame", options->base_frame,
                   "parent frame of the mounting poses served on /tf")
      ->capture_default_str();
  addFrequencyOption(*serve, options->frequency_hz);
  serve->add_option("--duration", options->duration_s, "seconds; 0 serves until Ctrl-C")
      ->check(secondsCheck(true))
      ->capture_default_str();
  choice.target.addOptions(*serve);
  serve->callback([&choice, options] {
    choice.run = [&choice, options] { return runServe(choice.target, *options); };
  });
}

void addDiscover(CLI::App& app, Choice& choice) {
  auto options = std::make_shared<DiscoverOptions>();
  auto* discover = app.add_subcommand(
      "discover",
      "list lidars that appear on and leave the local IPv4 networks (sends mDNS queries to "
      "224.0.0.251 on every interface)");
  // Two spellings of one option, both writing to the same field.
  discover->add_option("--duration,--seconds", options->seconds, "seconds of watching")
      ->check(secondsCheck(false))
      ->capture_default_str();
  discover->add_flag("--json", options->json,
                     "one JSON document at the end instead of a line per sighting");
  discover->callback(
      [&choice, options] { choice.run = [&choice, options] { return runDiscover(*options); }; });
}

#ifdef TAVI_LIDAR_CLI_DDS
// Adapts addDdsCommands to the AddCommand signature. It passes the target and the run slot
// separately, since Choice is local to this file's unnamed namespace.
void addDds(CLI::App& app, Choice& choice) {
  addDdsCommands(app, choice.target, choice.run);
}
#endif

void addRecover(CLI::App& app, Choice& choice) {
  struct RecoverOptions {
    std::string input;
    std::string output;
  };
  auto options = std::make_shared<RecoverOptions>();
  auto* recover = app.add_subcommand(
      "recover",
      "write a complete, indexed copy of what is readable in a recording whose writer died "
      "(exit 0: every record of the input kept, 3: its unfinished tail, damaged parts, "
      "metadata or attachments left out, or no message kept of an unfinished input, 1: nothing "
      "to keep, no output written)");
  recover->add_option("IN", options->input, "the recording to recover")->required();
  recover->add_option("OUT", options->output, "the file to write (replaced if present)")
      ->required();
  recover->callback([&choice, options] {
    // Works on files alone, so it adds no target options and the closure does not capture choice.
    // The status runRecover returns, such as the 3 described above, goes through runChosen
    // unchanged.
    choice.run = [options] { return runRecover(options->input, options->output); };
  });
}

// The subcommands in the order --help lists them.
using AddCommand = void (*)(CLI::App&, Choice&);
// A new command appears only once its add function is listed here. The condition around addDds
// must match the one around its definition, or the build without DDS fails.
constexpr AddCommand kCommands[] = {
    addInfo,    addGet,    addSet,  addStream, addStats,
    addScan,    addRecord, addView, addServe,  addDiscover,
#ifdef TAVI_LIDAR_CLI_DDS
    addDds,
#endif
    addRecover,
};

// Runs the chosen command: its failures become one "tavi-lidar: ..." line
// and status 1 (2 for a command line it cannot act on).
int runChosen(const Choice& choice) {
  try {
    // Inside the try block, so that a failure to set up logging is reported like one from the
    // command itself.
    setUpLogging(choice.loggingChoice());
    installInterruptHandler();
    return choice.run ? choice.run() : 1;
  } catch (const Interrupted&) {
    // 128 plus 2, the number of SIGINT: what shells report for a program ended by Ctrl-C.
    return 130;
  } catch (const UsageError& e) {
    // This handler has to precede the one for CliError, its base class; the other way round, usage
    // errors would end with 1 instead of 2. The std::exception handler comes last for the same
    // reason.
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

}  // namespace

int runCli(int argc, char** argv) {
  CLI::App app(kDescription, "tavi-lidar");
  // Exactly one subcommand: giving none makes parse() throw, which leads to the "which command?"
  // text.
  app.require_subcommand(1);
  // --log-level and -v may also follow the subcommand.
  app.fallthrough();
  Choice choice;
  addGlobalOptions(app, choice);
  // Subcommands copy the fallthrough setting from their parent when they are created, so this loop
  // must come after app.fallthrough(); otherwise 'info -v' would be refused.
  for (const AddCommand add : kCommands) {
    add(app, choice);
  }

  try {
    // Option values are written and the chosen subcommand's callback runs inside this call, so
    // choice.run is set when it returns normally.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return reportParseError(app, e);
  }
  return runChosen(choice);
}

}  // namespace tavi_cli
