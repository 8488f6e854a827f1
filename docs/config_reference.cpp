// Writes the key reference of docs/guide/configuration.md from the
// configuration key table (src/config/config_keys.h), with each default read
// from the record that holds it.
//
//   tavi_lidar_config_reference             the section on standard output
//   tavi_lidar_config_reference --check F   exit 1 when F's section differs
//   tavi_lidar_config_reference --write F   replace F's section (or append it)
//
// The section lies between the two marker lines below; the rest of the file
// is left as it is.

#include <tavi_lidar/device_config.h>
#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/network_config.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config_keys.h"
#include "config/json_config_reader.h"

namespace {

using namespace tavi_lidar;

// These markers tie the program together: section() builds the whole reference between them,
// currentSection() finds the old one by them, and main() prints, compares or splices the result.
// Changing either text means sections already written are no longer recognised, so --write would
// append a second one instead of replacing it.
constexpr std::string_view kBegin =
    "<!-- key reference: begin (written by tavi_lidar_config_reference) -->";
constexpr std::string_view kEnd = "<!-- key reference: end -->";

// The text() overloads turn a default into its table cell, picked by the type of the field or
// getter. The plain overloads win over the number template on an exact match, so a bool gives a
// word, not 1 or 0. A char pointer would pick the template and not compile; pass a std::string.
std::string text(bool value) {
  return value ? "true" : "false";
}
std::string text(const std::string& value) {
  return value.empty() ? "empty" : "\"" + value + "\"";
}
template <typename Number>
std::string text(Number value) {
  return std::to_string(value);
}
std::string text(LogLevel level) {
  switch (level) {
    case LogLevel::INFO:
      return "\"info\"";
    case LogLevel::WARNING:
      return "\"warning\"";
    case LogLevel::ERROR:
      return "\"error\"";
    case LogLevel::TRACE:
      return "\"trace\"";
    case LogLevel::DEBUG:
      return "\"debug\"";
    case LogLevel::CRITICAL:
      return "\"critical\"";
    case LogLevel::OFF:
      return "\"off\"";
  }
  // Reached only by a value outside the enumerators above. With no default label, a compiler can
  // still warn when a new level lacks a case.
  return "?";
}
std::string text(ConsoleStream stream) {
  return stream == ConsoleStream::STDERR ? "\"stderr\"" : "\"stdout\"";
}

// The bounds are 64-bit so that an unsigned 32-bit maximum such as 4294967295 prints unchanged.
std::string rangeText(int64_t min, int64_t max) {
  return std::to_string(min) + " to " + std::to_string(max);
}

// The type points at a string literal, so nothing owns it. The range is "-" where there is no set
// of values to state.
struct KindText {
  const char* type;
  std::string range;
};

// Takes the kind as the key table spells it, turned into a string by the row macro. Whatever
// matches no branch is described as a duration, so a new kind in the table needs its own branch
// here.
KindText paramKind(std::string_view kind) {
  if (kind == "BOOLEAN") {
    return {"boolean", "-"};
  }
  if (kind == "COUNT") {
    return {"number", rangeText(config_detail::kCountRange.min, config_detail::kCountRange.max)};
  }
  if (kind == "HEARTBEAT_TIMEOUT_MS") {
    return {"milliseconds (number)",
            rangeText(DeviceConfig::kMinHeartbeatTimeoutMs, DeviceConfig::kMaxHeartbeatTimeoutMs)};
  }
  return {"milliseconds (number, not a boolean)",
          rangeText(config_detail::kDurationMsRange.min, config_detail::kDurationMsRange.max)};
}

// As with paramKind(), the last return takes every kind not named above and describes a console
// stream.
KindText loggingKind(std::string_view kind) {
  if (kind == "SIZE") {
    return {"number",
            rangeText(config_detail::kUnsigned32Range.min, config_detail::kUnsigned32Range.max)};
  }
  if (kind == "TEXT") {
    return {"string", "-"};
  }
  if (kind == "LEVEL") {
    return {"string", "trace, debug, info, warning, error, critical, off"};
  }
  if (kind == "BOOLEAN") {
    return {"boolean", "-"};
  }
  return {"string", "stdout, stderr"};
}

// Cells go out unescaped, so a '|' or a line break in an argument would split the table row. The
// order of the cells must match header().
void row(std::ostream& out, const std::string& key, const std::string& type,
         const std::string& range, const std::string& fallback, const std::string& field,
         const std::string& description) {
  out << "| `" << key << "` | " << type << " | " << range << " | " << fallback << " | " << field
      << " | " << description << " |\n";
}

void header(std::ostream& out) {
  out << "| Key | Type | Range | Default | Sets | Description |\n";
  out << "|---|---|---|---|---|---|\n";
}

// Defaults come from freshly constructed records, so a changed initialiser shows up here by
// itself. The text must be the same on every run, because --check compares it byte for byte.
std::string section() {
  std::ostringstream out;
  out << kBegin << "\n\n";
  out << "### Device entry\n\n"
         "The keys of a `[device.<entry>]` table of a device file and of the JSON text of "
         "`DeviceConfig::loadFromJsonString`. Entries are read in the byte order of their "
         "names; a key an entry lacks keeps what an earlier entry set.\n\n";
  header(out);
  row(out, "name", "string", "-", "empty", "`DeviceConfig` name",
      "the device's name in log lines, recordings and the manager");
  const DeviceParams params;
  std::string model = asStringLiteral(params.type);
  for (char& c : model) {
    // std::tolower is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  row(out, "type", "string", "single_line, multi_line (any case)", model, "`DeviceParams::type`",
      "the model family; other texts give UNKNOWN with a warning");
// One identifier serves as key, as member of the record and as the name in the "Sets" column, so
// this fits only keys spelled exactly like their field. Other keys get handwritten rows.
#define TAVI_DOC_PARAM(field, kind, description)                                      \
  row(out, #field, paramKind(#kind).type, paramKind(#kind).range, text(params.field), \
      "`DeviceParams::" #field "`", description);
  TAVI_LIDAR_DEVICE_PARAM_KEYS(TAVI_DOC_PARAM)
#undef TAVI_DOC_PARAM
  row(out, "time_source", "string", "lidar_clock, receive_time, host",
      timeSourceName(params.time_source), "`DeviceParams::time_source`",
      "how each frame's acquisition time is made (see the library guide's time stamps); other "
      "texts give lidar_clock with a warning");
  row(out, "network", "table", "the network keys", "none", "`DeviceConfig` network configuration",
      "a new network configuration; its protocol "
      "becomes `DeviceParams::protocol`");

  out << "\n### Network\n\n"
         "The keys of a `network` table and of the JSON text of "
         "`NetworkConfig::loadFromJsonString`. Every key applies on each load: an absent key "
         "gives its default, not the earlier value.\n\n";
  header(out);
  const NetworkConfig network;
  // Any key not named here gets the port's default, so a new address key needs a branch. The
  // protocol's default is the text the reader assumes for an absent key, not a value read from the
  // record.
  const auto address_default = [&](std::string_view key) {
    if (key == "single_port_mode") {
      return text(network.isSinglePort());
    }
    if (key == "ip") {
      return text(network.getIp());
    }
    if (key == "protocol") {
      return std::string("\"") + config_detail::kAbsentProtocolText + "\"";
    }
    return text(network.getPort());
  };
// The `when` argument must be a string literal, since it is joined to its neighbours at compile
// time. The string_view makes the type comparison go by content, not by pointer.
#define TAVI_DOC_ADDRESS(key, type, when, description)                        \
  row(out, #key, type, std::string_view(type) == "port" ? "0 to 65535" : "-", \
      address_default(#key), "`NetworkConfig`", std::string(description) + " (read: " when ")");
  TAVI_LIDAR_NETWORK_ADDRESS_KEYS(TAVI_DOC_ADDRESS)
#undef TAVI_DOC_ADDRESS
#define TAVI_DOC_TUNING(key, min, max, getter, setter, scope, description)                  \
  row(out, #key, "number", rangeText(static_cast<int64_t>(min), static_cast<int64_t>(max)), \
      text(network.getter()), "`NetworkConfig::" #setter "`",                               \
      std::string(description) +                                                            \
          (config_detail::NetworkKeyScope::scope == config_detail::NetworkKeyScope::FLEET   \
               ? " (also at the root of the manager's file, for every device)"              \
               : ""));
  TAVI_LIDAR_NETWORK_TUNING_KEYS(TAVI_DOC_TUNING)
#undef TAVI_DOC_TUNING

  out << "\n### Logging\n\n"
         "The keys of a `[logging]` table and of the JSON text of "
         "`LoggerConfig::loadFromJsonString`. JSON text keeps the field when a key is absent "
         "(a builder starts from `LoggerConfig()`); a device file's `[logging]` table gives the "
         "default.\n\n";
  header(out);
  // Built with the log directory of a file's logging section, so that the log_file_dir row can
  // show that default beside the one for JSON text.
  const LoggerConfig logging(LoggerConfig::kDefaultMaxFileSize, LoggerConfig::kDefaultMaxFileNum,
                             config_detail::kLoggingSectionLogDir);
#define TAVI_DOC_LOGGING(key, kind, getter, description)                              \
  row(out, #key, loggingKind(#kind).type, loggingKind(#kind).range,                   \
      std::string_view(#key) == "log_file_dir"                                        \
          ? "working directory + \"/logs\"; " + text(logging.getter()) + " in a file" \
          : text(logging.getter()),                                                   \
      "`LoggerConfig::" #key "_`", description);
  TAVI_LIDAR_LOGGING_KEYS(TAVI_DOC_LOGGING)
#undef TAVI_DOC_LOGGING

  out << "\n### Files\n\n"
         "A device file's root holds";
  for (const char* key : config_detail::kDeviceFileRootKeys) {
    out << " `[" << key << "]`";
  }
  out << ". The manager's file's root holds those and the network keys marked for the manager's "
         "file; each of its `[device.<entry>]` tables is one device with only the keys";
  for (const char* key : config_detail::kManagerEntryKeys) {
    out << " `" << key << "`";
  }
  out << " (the model family is `model`, not `type`). Any other key is ignored with a warning "
         "naming it.\n\n";
  // Exactly one newline follows the end marker; currentSection() counts it as part of the section.
  out << kEnd << "\n";
  return out.str();
}

// Binary mode keeps line endings as they are, so the comparison sees the real bytes. An empty file
// gives true with empty content; a file that cannot be opened gives false and leaves the content
// alone.
bool readFile(const std::string& path, std::string& content) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  content = text.str();
  return true;
}

// The file's section (markers included), or empty when it has none.
std::string currentSection(const std::string& content, size_t* begin, size_t* end) {
  *begin = content.find(kBegin);
  // Without a complete section the result is empty and the offsets are not usable: begin may be
  // npos and end is not set.
  if (*begin == std::string::npos) {
    return {};
  }
  // Searching from the begin marker skips an end marker that stands earlier in the file.
  const size_t end_marker = content.find(kEnd, *begin);
  if (end_marker == std::string::npos) {
    return {};
  }
  *end = end_marker + kEnd.size();
  // Takes in the newline section() writes last. Without this an up-to-date file would fail
  // --check, and each --write would add one more blank line.
  if (*end < content.size() && content[*end] == '\n') {
    ++*end;
  }
  return content.substr(*begin, *end - *begin);
}

}  // namespace

// Exit status is 0 for success, 1 for a differing section or a failed write, and 2 for wrong
// usage.
int main(int argc, char** argv) {
  const std::string wanted = section();
  if (argc == 1) {
    std::cout << wanted;
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: tavi_lidar_config_reference [--check|--write FILE]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  std::string content;
  const bool exists = readFile(path, content);
  size_t begin = 0;
  size_t end = 0;
  const std::string current = exists ? currentSection(content, &begin, &end) : std::string();
  if (mode == "--check") {
    // A missing file or section fails too: current is then empty, while wanted holds at least the
    // markers.
    if (current == wanted) {
      return 0;
    }
    std::cerr << path << ": the key reference is not the one the key table gives; run "
              << "`cmake --build <build> --target config_reference` and commit the file\n";
    return 1;
  }
  if (mode != "--write") {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  if (current.empty()) {
    if (!exists) {
      content = "# Configuration\n";
    }
    // The leading newline ends an unfinished last line, or leaves a blank line before the heading.
    content += "\n## Configuration keys\n\n" + wanted;
  } else {
    content.replace(begin, end - begin, wanted);
  }
  std::error_code ignored;
  // The error is dropped because a path without a directory part has no parent to create, and a
  // real failure shows when the file is opened.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  // Flushing brings out errors of buffered writes before the status is chosen. A failed open is
  // caught here as well, since the stream stays in its failed state.
  if (!file.flush()) {
    std::cerr << path << ": cannot be written\n";
    return 1;
  }
  return 0;
}
