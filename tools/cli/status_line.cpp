#include "status_line.h"

#include <unistd.h>

namespace tavi_cli {

StatusLine::StatusLine(std::FILE* out) : out_(out), interactive_(::isatty(::fileno(out)) == 1) {}

StatusLine::~StatusLine() {
  finish();
}

void StatusLine::update(const std::string& text) {
  if (interactive_) {
    // Carriage return, the text, then clear what a longer earlier text left.
    std::fprintf(out_, "\r%s\033[K", text.c_str());
    open_ = true;
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

void StatusLine::finish() {
  if (open_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    open_ = false;
  }
}

}  // namespace tavi_cli
