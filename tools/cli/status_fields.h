#pragma once

// A status line as fields, so that it can be fitted to a narrow terminal by
// leaving out the figures that matter least.

#include <string>
#include <vector>

namespace tavi_cli {

struct StatusField {
  std::string text;
  // Fields with a lower rank are left out first (the rightmost of equal ranks
  // first).
  int rank = 0;
  // A separator ("|") is shown only between two fields that are shown.
  bool separator = false;
};

// The fields joined by two spaces.
std::string joinStatusFields(const std::vector<StatusField>& fields);

// The fields that fit in `width` characters, joined; cut at `width` when even
// the highest-ranked field alone is wider.
std::string fitStatusFields(std::vector<StatusField> fields, size_t width);

}  // namespace tavi_cli
