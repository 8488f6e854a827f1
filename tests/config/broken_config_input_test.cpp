// Broken settings as people and tools write them, through every reader: each
// row says exactly what is written to standard error, what is thrown and,
// when the input is accepted, what was loaded.

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/network_config.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_test_support.h"

namespace tavi_lidar {
namespace {

// kFactory is DeviceFactory::create(path), given only files without network
// settings: it never builds a device.
enum class Reader { kNetworkJson, kLoggerJson, kDeviceFile, kLoggerFile, kFactory };

// Where a file reader is pointed: a file holding the input, a directory, or
// a path where nothing exists.
enum class Place { kFile, kDirectory, kMissing };

// Gives a loaded network as one line, so that a row can state the expected result as plain text.
// The protocol is cast to int and shown as its number, which also works for the fallback: an
// unknown text gives "protocol 255". Settings left out here, such as single_port_mode, cannot make
// a row fail through its summary.
std::string summarize(const NetworkConfig& network) {
  std::ostringstream text;
  text << "protocol " << static_cast<int>(network.getProtocolType()) << ", " << network.getIp()
       << ":" << network.getPort();
  return text.str();
}

// The two levels are shown as numbers in the order console/file, so "levels 0/0" means that both
// are at value 0.
std::string summarize(const LoggerConfig& logger) {
  std::ostringstream text;
  text << "size " << logger.getMaxLogFileSize() << ", files " << logger.getMaxLogFileNum()
       << ", dir " << logger.getLogFileDir() << ", levels "
       << static_cast<int>(logger.getConsoleLogLevel()) << "/"
       << static_cast<int>(logger.getFileLogLevel());
  return text.str();
}

// The network and logger settings may be absent, and the pointers are tested before they are
// followed. "none" therefore tells a missing section from one that is present but holds defaults:
// an empty [logging] table gives "size 10485760, files 10, ...", while no such table gives "logger
// none".
std::string summarize(const DeviceConfig& device) {
  std::ostringstream text;
  text << "name '" << device.getDeviceName() << "', type "
       << static_cast<int>(device.getLidarType()) << ", network "
       << (device.getNetworkConfig() ? summarize(*device.getNetworkConfig()) : "none")
       << ", logger " << (device.getLoggerConfig() ? summarize(*device.getLoggerConfig()) : "none");
  return text.str();
}

// What one reader did with one input. The captured text is filled in on success and on failure,
// while at most one of the other two fields is: a throw comes before the summary is assigned, and
// the factory leaves both empty when it accepts its file.
struct Outcome {
  std::string stderr_text;
  std::string thrown;   // empty when the input was accepted
  std::string summary;  // what was loaded, when accepted
};

// Runs one reader and records what it wrote, threw and loaded. The JSON readers use `input` and
// ignore `path`; the file readers and the factory do the reverse, so a file has to be in place
// before the call. Only std::runtime_error is turned into an outcome. Any other type, such as an
// exception of the JSON library itself, which derives from std::exception, leaves this function
// and fails the test.
Outcome load(Reader reader, const std::string& input, const std::string& path) {
  Outcome outcome;
  // Capturing starts before the reader's object is built, because the file readers do their work
  // in the constructor and would write their messages too early otherwise. GoogleTest allows one
  // capture of standard error at a time, so this function must not be called while another is
  // running.
  testing::internal::CaptureStderr();
  try {
    switch (reader) {
      case Reader::kNetworkJson: {
        NetworkConfig network;
        network.loadFromJsonString(input);
        outcome.summary = summarize(network);
        break;
      }
      case Reader::kLoggerJson: {
        // The starting values differ from those a logging file falls back to (10485760, 10 and
        // /tmp). A key that the text does not set therefore shows up as unchanged:
        // {"max_file_num": 4} gives "size 1024, files 4, dir /var/log/lidar".
        LoggerConfig logger(1024, 2, "/var/log/lidar");
        logger.loadFromJsonString(input);
        outcome.summary = summarize(logger);
        break;
      }
      case Reader::kDeviceFile:
        // The temporary lives until the end of the statement, long enough for summarize() to read
        // it. If the constructor throws, the assignment does not happen and the summary stays
        // empty.
        outcome.summary = summarize(DeviceConfig(path));
        break;
      case Reader::kLoggerFile:
        outcome.summary = summarize(LoggerConfig(path));
        break;
      // The result is dropped and no summary is made, so rows for the factory are about the
      // exception and the text on standard error.
      case Reader::kFactory:
        (void)DeviceFactory::create(path);
        break;
    }
  } catch (const std::runtime_error& error) {
    outcome.thrown = error.what();
  }
  // Reached after success and after a caught failure alike. It ends the capture, which has to
  // happen before the next call can start one.
  outcome.stderr_text = testing::internal::GetCapturedStderr();
  return outcome;
}

// Replaces every "{file}" with the path the reader was given.
std::string withPath(std::string text, const std::string& path) {
  const std::string marker = "{file}";
  // `at` is both the place of the match and the start of the next search. When the text ends right
  // after a replaced marker, `at` equals its length, which find() accepts and answers with npos.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.replace(at, marker.size(), path);
    // Steps over the inserted path, so the path itself is not searched. Without this, a path that
    // contained the marker would be replaced again without end.
    at += path.size();
  }
  return text;
}

// Builds `depth` copies of `open`, then `inner`, then `depth` copies of `close`: nested(2, "{ a =
// ", "1", " }") gives "{ a = { a = 1 } }". An empty `close` gives text that is never closed, which
// shows that the depth is refused before the missing ends are noticed.
std::string nested(size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) {
    text += open;
  }
  text += inner;
  for (size_t i = 0; i < depth; ++i) {
    text += close;
  }
  return text;
}

// `count` copies of `part` joined by `separator`.
std::string dotted(const std::string& part, size_t count, const std::string& separator = ".") {
  // The first part is placed before the loop, so a count of n gives n - 1 separators: dotted("t",
  // 3) is "t.t.t". A count of 0 still gives one part. With an empty part only the separators
  // remain, so dotted("", 50000) is 49999 dots.
  std::string text = part;
  for (size_t i = 1; i < count; ++i) {
    text += separator + part;
  }
  return text;
}

// One row of a table. The name is the trace shown on failure and also the stem of the file name,
// so it must be unique within one runCases() call and valid in a path; two rows of the same name
// would share a file. The last two members have defaults so that plain rows can leave them out.
struct Case {
  std::string name;
  Reader reader;
  // The text itself for the JSON readers, the contents of the file for the others. It is not
  // written anywhere when the place is a directory or a missing path.
  std::string input;
  // "{file}" below stands for the path the reader was given.
  std::string thrown;   // empty: the input is accepted
  // Compared only when `thrown` is empty; rows that expect a failure leave it empty.
  std::string summary;  // what was loaded, when accepted
  // Written to standard error before the text of a failure (which is always
  // written too), or everything written when the input is accepted.
  std::string also_written = "";
  // Matters to the readers that take a path. The JSON rows keep the default, and their text is
  // written to a file that the reader is not given.
  Place place = Place::kFile;
};

// Prepares the path of each row, runs its reader and compares the outcome. The rows share one
// temporary directory and are kept apart by their names. The expectations do not stop the test, so
// one wrong row does not hide the ones after it.
void runCases(const std::vector<Case>& cases) {
  tavi_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / (c.name + ".toml")).string();
    // There is no branch for Place::kMissing: the path is passed on without anything being created
    // there.
    if (c.place == Place::kFile) {
      dir.write(c.name + ".toml", c.input);
    } else if (c.place == Place::kDirectory) {
      std::filesystem::create_directory(path);
    }
    const Outcome outcome = load(c.reader, c.input, path);
    const std::string thrown = withPath(c.thrown, path);
    EXPECT_EQ(outcome.thrown, thrown);
    // Compares the whole captured text, not a part of it, so an extra or repeated message fails
    // the row. On failure the exception's text and one line end must come last, after whatever
    // `also_written` holds; on success `also_written` is all there may be.
    EXPECT_EQ(outcome.stderr_text,
              withPath(c.also_written, path) + (thrown.empty() ? "" : thrown + "\n"));
    if (thrown.empty()) {
      EXPECT_EQ(outcome.summary, c.summary);
    }
  }
}

// The summary of a NetworkConfig in which nothing has been set; the text "null" is accepted and
// leaves it so.
constexpr const char* kDefaultNetwork = "protocol 0, 192.168.1.100:2401";
// The line the logger file reader writes before the text of its failure. The device file reader
// does not write it, so rows for Reader::kLoggerFile pass it as `also_written`.
constexpr const char* kLoggerFileFailed = "parsing config file: {file} failed\n";

TEST(BrokenConfigInputTest, EveryReaderSaysWhatIsWrong) {
  // The positions follow from the inputs. JSON bytes count from 0: the 129th "[" is byte 128, and
  // under a key it is 7 + 127 * 6 = 769, for 7 bytes of "{"ip": " and 6 for each "{"a": ". TOML
  // columns count from 1: after "name = " the first bracket is column 8 at level 3, so level 129
  // is the 127th bracket, at 8 + 126 = 134. With inline tables the key inside the 126th brace is
  // the one too deep, at 11 + 125 * 6 + 2 = 763. An integer too large for 64 bits reaches the
  // range check as a floating-point number, hence 1.2345678901234568e+29.
  runCases({
      // JSON settings strings.
      {"json_wrong_type", Reader::kNetworkJson, R"({"protocol": 6})",
       "Type error in JSON config: [json.exception.type_error.302] type must be string, but is "
       "number",
       ""},
      {"json_integer_beyond_64_bits", Reader::kNetworkJson,
       R"({"port": 123456789012345678901234567890})",
       "Type error in JSON config: value 1.2345678901234568e+29 of key 'port' is outside 0 to "
       "65535",
       ""},
      {"json_number_beyond_double", Reader::kNetworkJson, R"({"port": 1e400})",
       "Error parsing JSON config string: [json.exception.out_of_range.406] number overflow "
       "parsing '1e400'",
       ""},
      {"json_huge_count", Reader::kLoggerJson, R"({"max_file_num": 1e19})",
       "Type error in JSON config: value 1e+19 of key 'max_file_num' is outside 0 to 4294967295",
       ""},
      // Nesting is bounded before the text is parsed, wherever it is.
      {"json_deep_nesting", Reader::kNetworkJson, nested(100000, "[", "", "]"),
       "Error parsing JSON config string: arrays and objects nest deeper than 128 levels (at "
       "byte 128)",
       ""},
      {"json_deep_nesting_unclosed", Reader::kNetworkJson, nested(100000, "[", "", ""),
       "Error parsing JSON config string: arrays and objects nest deeper than 128 levels (at "
       "byte 128)",
       ""},
      {"json_deep_nesting_under_a_key", Reader::kNetworkJson,
       "{\"ip\": " + nested(10000, "{\"a\": ", "1", "}") + "}",
       "Error parsing JSON config string: arrays and objects nest deeper than 128 levels (at "
       "byte 769)",
       ""},
      // The parser's explanation quotes the bytes it read.
      {"json_invalid_utf8", Reader::kNetworkJson, "{\"ip\": \"\xff\"}",
       "Error parsing JSON config string: [json.exception.parse_error.101] parse error at line 1, "
       "column 9: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last "
       "read: '\"\xff'",
       ""},
      {"json_truncated_utf8", Reader::kNetworkJson, "{\"ip\": \"\xc3\"}",
       "Error parsing JSON config string: [json.exception.parse_error.101] parse error at line 1, "
       "column 10: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last "
       "read: '\"\xc3\"'",
       ""},
      {"json_byte_order_mark_is_skipped", Reader::kLoggerJson, "\xef\xbb\xbf{\"max_file_num\": 4}",
       "", "size 1024, files 4, dir /var/log/lidar, levels 0/0"},
      {"json_null", Reader::kNetworkJson, "null", "", kDefaultNetwork},
      // JSON allows repeated keys; the last one counts and is the one checked.
      {"json_duplicate_keys", Reader::kNetworkJson, R"({"port": 2401, "port": 2500})", "",
       "protocol 0, 192.168.1.100:2500"},
      {"json_duplicate_keys_last_is_checked", Reader::kLoggerJson,
       R"({"max_file_num": 3, "max_file_num": -1})",
       "Type error in JSON config: value -1 of key 'max_file_num' is outside 0 to 4294967295", ""},

      // The device file.
      {"toml_wrong_type", Reader::kDeviceFile,
       "[device.front.network]\nsingle_port_mode = \"false\"\n",
       "Type error in JSON config: [json.exception.type_error.302] type must be boolean, but is "
       "string (key 'device.front.network.single_port_mode' in '{file}')",
       ""},
      {"toml_negative_port", Reader::kDeviceFile, "[device.front.network]\nport = -1\n",
       "Type error in JSON config: value -1 of key 'port' is outside 0 to 65535 (key "
       "'device.front.network.port' in '{file}')",
       ""},
      {"toml_integer_beyond_64_bits", Reader::kDeviceFile,
       "[device.front.network]\nport = 99999999999999999999\n",
       "Error parsing config file: Error while parsing decimal integer: '99999999999999999999' is "
       "not representable in 64 bits (at line 2, column 28 of '{file}')",
       ""},
      {"toml_float_beyond_double", Reader::kDeviceFile,
       "[device.front]\nheartbeat_interval_ms = 1e400\n",
       "Error parsing config file: Error while parsing floating-point: '1e400' could not be "
       "interpreted as a value (at line 2, column 30 of '{file}')",
       ""},
      // Refused at the first level past 128 ("name" is the third).
      {"toml_deep_arrays", Reader::kDeviceFile,
       "[device.front]\nname = " + nested(1000, "[", "1", "]") + "\n",
       "Error parsing config file: nesting deeper than 128 levels (at line 2, column 134 of "
       "'{file}')",
       ""},
      {"toml_deep_inline_tables", Reader::kDeviceFile,
       "[device.front]\nnetwork = " + nested(1000, "{ a = ", "1", " }") + "\n",
       "Error parsing config file: nesting deeper than 128 levels (at line 2, column 763 of "
       "'{file}')",
       ""},
      {"toml_invalid_utf8", Reader::kDeviceFile, "[device.front]\nname = \"\xff\"\n",
       "Error parsing config file: Encountered invalid utf-8 sequence (at line 2, column 8 of "
       "'{file}')",
       ""},
      {"toml_invalid_utf8_in_comment", Reader::kDeviceFile, "# \xc3\x28\n[device.front]\n",
       "Error parsing config file: Encountered invalid utf-8 sequence (at line 1, column 2 of "
       "'{file}')",
       ""},
      {"toml_duplicate_key", Reader::kDeviceFile, "[device.front]\nname = \"a\"\nname = \"b\"\n",
       "Error parsing config file: Error while parsing key-value pair: cannot redefine existing "
       "string 'name' (at line 3, column 8 of '{file}')",
       ""},
      {"toml_duplicate_table", Reader::kDeviceFile,
       "[device.front]\nname = \"a\"\n[device.front]\ntype = \"multi_line\"\n",
       "Error parsing config file: Error while parsing table header: cannot redefine existing "
       "table 'device.front' (at line 3, column 1 of '{file}')",
       ""},
      {"toml_logging_size_out_of_range", Reader::kDeviceFile,
       "[device.front]\nname = \"front\"\n[logging]\nmax_file_size = -1\n",
       "Error parsing config file: value -1 of key 'max_file_size' is outside 0 to 4294967295 "
       "(key 'logging.max_file_size' in '{file}')",
       ""},
      // Missing sections are no errors: the device factory refuses a device
      // without network settings.
      {"toml_no_device_section", Reader::kDeviceFile, "[logging]\n", "",
       "name '', type 0, network none, logger size 10485760, files 10, dir /tmp, levels 0/0"},
      {"toml_no_network_table", Reader::kDeviceFile, "[device.front]\nname = \"front\"\n", "",
       "name 'front', type 0, network none, logger none"},
      {"toml_empty_file", Reader::kDeviceFile, "", "",
       "name '', type 0, network none, logger none"},
      {"toml_directory", Reader::kDeviceFile, "",
       "Error parsing config file: Path is a directory, not a file (in '{file}')", "", "",
       Place::kDirectory},
      {"toml_missing_file", Reader::kDeviceFile, "",
       "Error parsing config file: File could not be opened for reading (in '{file}')", "", "",
       Place::kMissing},

      // The logging section read on its own names the file first.
      {"logging_directory", Reader::kLoggerFile, "",
       "Error parsing config file: Path is a directory, not a file (in '{file}')", "",
       kLoggerFileFailed, Place::kDirectory},
      {"logging_invalid_utf8", Reader::kLoggerFile, "[logging]\nlog_file_dir = \"\xff\"\n",
       "Error parsing config file: Encountered invalid utf-8 sequence (at line 2, column 16 of "
       "'{file}')",
       "", kLoggerFileFailed},
      {"logging_float_beyond_double", Reader::kLoggerFile, "[logging]\nmax_file_num = -1e400\n",
       "Error parsing config file: Error while parsing floating-point: '1e400' could not be "
       "interpreted as a value (at line 2, column 22 of '{file}')",
       "", kLoggerFileFailed},
      {"logging_duplicate_section", Reader::kLoggerFile, "[logging]\n[logging]\n",
       "Error parsing config file: Error while parsing table header: cannot redefine existing "
       "table 'logging' (at line 2, column 1 of '{file}')",
       "", kLoggerFileFailed},
  });
}

// The TOML library recurses once per level of its tree, and every dotted
// part of a key is a level: tens of thousands of them overflowed the stack.
TEST(BrokenConfigInputTest, DeepKeysAndNestingAreRefusedBeforeParsing) {
  // 50000 one-letter parts make 99999 bytes, well below the size bound of 1 MiB, so it is the
  // count of parts that refuses these files and not their size.
  const std::string parts_50000 = dotted("t", 50000);
  // Refers to a single key or header and is reported where that key starts: column 2 after "[",
  // column 3 after "[[" and column 13 after "network = { ".
  const std::string too_many_parts =
      "Error parsing config file: key has more than 128 dotted parts";
  // Refers to the levels that headers, keys, arrays and inline tables reach together, even where
  // no single key has too many parts.
  const std::string too_deep = "Error parsing config file: nesting deeper than 128 levels";
  // Worked sums for the less obvious rows: 65 + 1 + 63 quoted and plain parts are 129, and a
  // header of 100 with a key of 29 is 129 levels. An array of tables needs one level more than its
  // parts, so 128 parts are too deep there. With keys of 100 parts the second inline table passes
  // the bound, at column 4 + 204 + 2 + 1 = 211. Each "[{ b = " adds two levels below logging.a, so
  // the 64th "{" is level 129, at column 5 + 63 * 7 + 1 = 447. Two parts of [device.front] and 126
  // of the key reach 128 and are read.
  runCases({
      {"header_of_50000_parts", Reader::kDeviceFile, "[" + parts_50000 + "]\n",
       too_many_parts + " (at line 1, column 2 of '{file}')", ""},
      {"header_of_50000_parts_to_the_factory", Reader::kFactory, "[" + parts_50000 + "]\n",
       too_many_parts + " (at line 1, column 2 of '{file}')", ""},
      {"array_of_tables_header_of_50000_parts", Reader::kDeviceFile, "[[" + parts_50000 + "]]\n",
       too_many_parts + " (at line 1, column 3 of '{file}')", ""},
      {"key_of_50000_parts", Reader::kDeviceFile, parts_50000 + " = 1\n",
       too_many_parts + " (at line 1, column 1 of '{file}')", ""},
      {"key_of_50000_parts_to_the_factory", Reader::kFactory,
       "[device.front]\n" + parts_50000 + " = 1\n",
       too_many_parts + " (at line 2, column 1 of '{file}')", ""},
      {"logging_key_of_50000_parts", Reader::kLoggerFile, "[logging]\n" + parts_50000 + " = 1\n",
       too_many_parts + " (at line 2, column 1 of '{file}')", "", kLoggerFileFailed},
      {"inline_table_key_of_50000_parts", Reader::kDeviceFile,
       "[device.front]\nnetwork = { " + parts_50000 + " = 1 }\n",
       too_many_parts + " (at line 2, column 13 of '{file}')", ""},
      // Quoted parts count as one part each, whatever they hold.
      {"key_of_129_quoted_parts", Reader::kDeviceFile,
       "[device.front]\nname = \"front\"\n" + dotted("\"k.k\"", 65, " . ") + ".'k'." +
           dotted("k", 63) + " = 1\n",
       too_many_parts + " (at line 3, column 1 of '{file}')", ""},
      {"header_of_129_parts", Reader::kDeviceFile, "[" + dotted("t", 129) + "]\n",
       too_many_parts + " (at line 1, column 2 of '{file}')", ""},
      // The parts of a header and of a key add up; so do those of the keys
      // of nested inline tables, each of which stays within 128.
      {"header_and_key_deeper_than_128", Reader::kDeviceFile,
       "[" + dotted("t", 100) + "]\n" + dotted("k", 29) + " = 1\n",
       too_deep + " (at line 2, column 1 of '{file}')", ""},
      {"array_of_tables_deeper_than_128", Reader::kDeviceFile, "[[" + dotted("t", 128) + "]]\n",
       too_deep + " (at line 1, column 1 of '{file}')", ""},
      {"inline_tables_with_long_keys", Reader::kDeviceFile,
       "a = " + nested(200, "{ " + dotted("k", 100) + " = ", "1", " }") + "\n",
       too_deep + " (at line 1, column 211 of '{file}')", ""},
      {"arrays_of_inline_tables", Reader::kLoggerFile,
       "[logging]\na = " + nested(50000, "[{ b = ", "1", " }]") + "\n",
       too_deep + " (at line 2, column 447 of '{file}')", "", kLoggerFileFailed},
      // The deepest that is read: a header of 128 parts, and a key that
      // brings its value to level 128.
      {"header_of_128_parts", Reader::kDeviceFile, "[" + dotted("t", 128) + "]\n", "",
       "name '', type 0, network none, logger none",
       "Warning: unknown key 't' ignored (key 't' in '{file}')\n"},
      {"value_at_level_128", Reader::kDeviceFile,
       "[device.front]\nname = \"front\"\n" + dotted("k", 126) + " = 1\n", "",
       "name 'front', type 0, network none, logger none",
       "Warning: unknown key 'k' ignored (key 'device.front.k' in '{file}')\n"},
  });
}

// Strings and comments may hold any number of dots and brackets, and the
// lines of multi-line strings count for the position of what follows.
TEST(BrokenConfigInputTest, StringsAndCommentsAreNoKeys) {
  // Far more dots than a key may have, so a scan that took string contents for a key would refuse
  // the file.
  const std::string dots = dotted("", 50000);
  // 200 parts are over the bound of 128: wherever this text is taken for a key or a header, the
  // file is refused.
  const std::string keys = dotted("k", 200);
  std::string text;
  // The elements must all be std::string for the braced list to have one type, so bare literals
  // are wrapped. The quotes are chosen to mislead a scan: an escaped quote opens `escaped` and an
  // escaped backslash stands before its closing quote; \""" does not end a multi-line string,
  // since its first quote is escaped; and a run of five quotes is two quotes of content followed
  // by the closing three.
  for (const std::string& line : {
           std::string("[device.front]"),
           std::string("name = \"front\""),
           "note = \"" + dots + "[[{\"",
           "escaped = \"\\\"" + keys + "\\\\\"",
           "literal = '" + dots + "'",
           "# " + keys + " = 1",
           std::string("basic_lines = \"\"\""),
           "[" + keys + "]",
           "\\\"\"\"" + dots + "\\",
           std::string("\"\"\"\"\""),
           std::string("literal_lines = '''"),
           keys + " = 1",
           "'' " + dots + "'''''",
       }) {
    text += line + "\n";
  }
  runCases({
      {"dots_in_strings_and_comments", Reader::kDeviceFile, text, "",
       "name 'front', type 0, network none, logger none",
       "Warning: unknown key 'basic_lines' ignored (key 'device.front.basic_lines' in '{file}')\n"
       "Warning: unknown key 'escaped' ignored (key 'device.front.escaped' in '{file}')\n"
       "Warning: unknown key 'literal' ignored (key 'device.front.literal' in '{file}')\n"
       "Warning: unknown key 'literal_lines' ignored (key 'device.front.literal_lines' in "
       "'{file}')\n"
       "Warning: unknown key 'note' ignored (key 'device.front.note' in '{file}')\n"},
      {"a_long_key_after_them", Reader::kDeviceFile, text + dotted("k", 129) + " = 1\n",
       "Error parsing config file: key has more than 128 dotted parts (at line 14, column 1 of "
       "'{file}')",
       ""},
  });
}

// The size is known before anything is read: a file of 256 MiB, one string
// of dots, is refused without being parsed; one of exactly 1 MiB is read.
TEST(BrokenConfigInputTest, AFileLargerThan1MiBIsRefusedUnread) {
  tavi_test::TempDir dir;
  // The file is valid TOML at any length, because the filling goes inside the string of `note`. A
  // refusal is therefore due to the size alone.
  const std::string head = "[device.front]\nname = \"front\"\nnote = \"";
  const std::string tail = "\"\n";
  // Writes a file of exactly `size` bytes and returns its path. `size` must be at least the length
  // of head and tail together, since the subtraction is unsigned and would wrap to a huge count.
  const auto writeFile = [&](const std::string& name, size_t size) {
    const std::string path = (dir.path() / name).string();
    std::ofstream file(path, std::ios::binary);
    file << head;
    // The filling is written in pieces of up to 1 MiB, so the 256 MiB file is never held in memory
    // as a whole.
    const std::string chunk(size_t{1024} * 1024, '.');
    for (size_t left = size - head.size() - tail.size(); left > 0;) {
      // The last piece may be shorter, which makes the total exact to the byte; the rows one byte
      // apart depend on this.
      const size_t now = std::min(left, chunk.size());
      file.write(chunk.data(), static_cast<std::streamsize>(now));
      left -= now;
    }
    file << tail;
    // The stream is closed when the lambda returns, which writes out what is still buffered, so a
    // reader opened afterwards finds the full size.
    return path;
  };
  // The bound is inclusive: 1048576 bytes are read, and 1048577, the first size below, are
  // refused.
  const std::string at_bound = writeFile("at_bound.toml", size_t{1024} * 1024);
  EXPECT_EQ(load(Reader::kDeviceFile, "", at_bound).summary,
            "name 'front', type 0, network none, logger none");
  for (const size_t size : {size_t{1024} * 1024 + 1, size_t{256} * 1024 * 1024}) {
    const std::string path = writeFile("large.toml", size);
    const std::string refused =
        "Error parsing config file: file is larger than 1 MiB (in '" + path + "')";
    for (Reader reader : {Reader::kDeviceFile, Reader::kLoggerFile, Reader::kFactory}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, reader " +
                   std::to_string(static_cast<int>(reader)));
      // The input is empty because these three readers look only at the path.
      const Outcome outcome = load(reader, "", path);
      EXPECT_EQ(outcome.thrown, refused);
      // The three readers throw the same text; the logger file reader alone puts its own line
      // before it on standard error.
      const std::string first =
          reader == Reader::kLoggerFile ? "parsing config file: " + path + " failed\n" : "";
      EXPECT_EQ(outcome.stderr_text, first + refused + "\n");
    }
    // Gives the disk space back as soon as the readers are done; both sizes use the same file
    // name.
    std::filesystem::remove(path);
  }
}

// Texts that name no known value are accepted: the protocol becomes 255, the model type 2 and a
// log level 0, and the other settings keep their values. "Udp", "Tcp" and "Debug" count as unknown
// too. As the whole of standard error is compared, each unknown text must give exactly one
// warning. The file readers add the full key and the path to it, the JSON readers do not. A level
// at 0 looks the same whether it fell back or was never set, so for levels it is the warning that
// shows the difference.
TEST(BrokenConfigInputTest, UnknownTextsWarnOnceAndFallBack) {
  runCases({
      {"network_protocol", Reader::kNetworkJson, R"({"protocol": "Udp"})", "",
       "protocol 255, 192.168.1.100:2401",
       "Warning: unknown protocol \"Udp\" for key 'protocol', using UNKNOWN (255), which opens "
       "UDP channels\n"},
      // The text is quoted with escapes, whatever it holds.
      {"protocol_with_quote_and_line_end", Reader::kNetworkJson, R"({"protocol": "ud\"p\n"})", "",
       "protocol 255, 192.168.1.100:2401",
       "Warning: unknown protocol \"ud\\\"p\\n\" for key 'protocol', using UNKNOWN (255), which "
       "opens UDP channels\n"},
      {"two_levels", Reader::kLoggerJson,
       R"({"console_log_level": "verbose", "file_log_level": "Debug"})", "",
       "size 1024, files 2, dir /var/log/lidar, levels 0/0",
       "Warning: unknown log level \"verbose\" for key 'console_log_level', using INFO\n"
       "Warning: unknown log level \"Debug\" for key 'file_log_level', using INFO\n"},
      {"device_type", Reader::kDeviceFile, "[device.front]\nname = \"front\"\ntype = \"laser\"\n",
       "", "name 'front', type 2, network none, logger none",
       "Warning: unknown model type \"laser\" for key 'type', using UNKNOWN (2) (key "
       "'device.front.type' in '{file}')\n"},
      {"device_protocol", Reader::kDeviceFile, "[device.front.network]\nprotocol = \"Tcp\"\n", "",
       "name '', type 0, network protocol 255, 192.168.1.100:2401, logger none",
       "Warning: unknown protocol \"Tcp\" for key 'protocol', using UNKNOWN (255), which opens "
       "UDP channels (key 'device.front.network.protocol' in '{file}')\n"},
      {"logging_level", Reader::kLoggerFile, "[logging]\nfile_log_level = \"verbose\"\n", "",
       "size 10485760, files 10, dir /tmp, levels 0/0",
       "Warning: unknown log level \"verbose\" for key 'file_log_level', using INFO (key "
       "'logging.file_log_level' in '{file}')\n"},
      // A level of the wrong type falls back without a warning: it is no text.
      {"logging_level_not_a_text", Reader::kLoggerFile, "[logging]\nconsole_log_level = 3\n", "",
       "size 10485760, files 10, dir /tmp, levels 0/0"},
  });
}

}  // namespace
}  // namespace tavi_lidar
