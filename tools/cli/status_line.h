#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "status_fields.h"

namespace tavi_cli {

// A live status line: on a terminal it is rewritten in place and fitted to
// the terminal's width (the least important figures left out), so that it
// never wraps; otherwise each update is a plain line with every figure, so
// logs and pipes stay readable.
class StatusLine {
 public:
  explicit StatusLine(std::FILE* out);
  ~StatusLine();  // ends a line left open
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void update(const std::vector<StatusField>& fields);
  // A line of one field: cut at the terminal's width on a terminal.
  void update(const std::string& text);
  // Ends the live line so that ordinary output follows on a line of its own.
  void finish();
  bool interactive() const { return interactive_; }

 private:
  std::FILE* out_;
  bool interactive_;
  bool open_ = false;
};

// The width of the terminal on `fd`: its window size, else $COLUMNS, else 80.
size_t terminalColumns(int fd);

}  // namespace tavi_cli
