#include "status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tavi_cli {

size_t terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  // Some terminals (serial consoles, a few emulators) report no size.
  if (const char* columns = std::getenv("COLUMNS")) {
    size_t value = 0;
    const char* end = columns + std::strlen(columns);
    const auto [stop, error] = std::from_chars(columns, end, value);
    if (error == std::errc() && stop == end && value > 0 && value <= 10000) {
      return value;
    }
  }
  return 80;
}

StatusLine::StatusLine(std::FILE* out) : out_(out), interactive_(::isatty(::fileno(out)) == 1) {}

StatusLine::~StatusLine() {
  finish();
}

void StatusLine::update(const std::vector<StatusField>& fields) {
  if (interactive_) {
    // One column short of the width: a line that fills the last column
    // leaves some terminals waiting to wrap.
    const size_t columns = terminalColumns(::fileno(out_));
    const std::string text = fitStatusFields(fields, columns > 1 ? columns - 1 : 1);
    // Carriage return, the text, then clear what a longer earlier text left.
    std::fprintf(out_, "\r%s\033[K", text.c_str());
    open_ = true;
  } else {
    std::fprintf(out_, "%s\n", joinStatusFields(fields).c_str());
  }
  std::fflush(out_);
}

void StatusLine::update(const std::string& text) {
  update(std::vector<StatusField>{{text, 0, false}});
}

void StatusLine::finish() {
  if (open_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    open_ = false;
  }
}

}  // namespace tavi_cli
