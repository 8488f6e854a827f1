#pragma once

#include <cstdio>
#include <string>

namespace tavi_cli {

// A live status line: on a terminal it is rewritten in place; otherwise each
// update is a plain line, so logs and pipes stay readable.
class StatusLine {
 public:
  explicit StatusLine(std::FILE* out);
  ~StatusLine();  // ends a line left open
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void update(const std::string& text);
  // Ends the live line so that ordinary output follows on a line of its own.
  void finish();
  bool interactive() const { return interactive_; }

 private:
  std::FILE* out_;
  bool interactive_;
  bool open_ = false;
};

}  // namespace tavi_cli
