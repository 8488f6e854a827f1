/*
 * Joins status fields into one line and shortens that line to a given width by removing whole
 * fields, lowest rank first. Separators are tidied after each removal, so none is left dangling
 * where a field went.
 */
#include "status_fields.h"

#include <algorithm>

namespace tavi_cli {
namespace {

// Separators at either end or next to each other separate nothing.
void dropStraySeparators(std::vector<StatusField>& fields) {
  std::vector<StatusField> kept;
  for (auto& field : fields) {
    // A separator is kept only after a shown field, so "| a | | b |" becomes "a | b" once the
    // trailing one is removed below.
    if (field.separator && (kept.empty() || kept.back().separator)) {
      continue;
    }
    kept.push_back(std::move(field));
  }
  while (!kept.empty() && kept.back().separator) {
    kept.pop_back();
  }
  fields = std::move(kept);
}

}  // namespace

std::string joinStatusFields(const std::vector<StatusField>& fields) {
  std::string line;
  for (const auto& field : fields) {
    if (!line.empty()) {
      line += "  ";
    }
    line += field.text;
  }
  return line;
}

std::string fitStatusFields(std::vector<StatusField> fields, size_t width) {
  dropStraySeparators(fields);
  std::string line = joinStatusFields(fields);
  // Each pass removes one field and joins again. At width 12, "aaaa  |  bbbb" (13 characters) with
  // ranks 5 and 3 loses "bbbb", then the stray separator, and "aaaa" remains.
  while (line.size() > width && fields.size() > 1) {
    auto lowest = fields.end();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (!it->separator && (lowest == fields.end() || it->rank <= lowest->rank)) {
        lowest = it;
      }
    }
    if (lowest == fields.end()) {
      break;
    }
    fields.erase(lowest);
    dropStraySeparators(fields);
    line = joinStatusFields(fields);
  }
  if (line.size() > width) {
    line.resize(width);
  }
  return line;
}

}  // namespace tavi_cli
