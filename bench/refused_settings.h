#pragma once

// A benchmark measures the configuration it names, or nothing. While the
// library reads settings it writes each one it refuses (an unknown key, an
// unrecognised value) as a "Warning: ..." line on standard error and goes on
// with a default, and it throws on a value out of range. readSettingsOrExit
// runs the step that reads settings with standard error captured, passes the
// text on, and ends the benchmark with an error (exit status 1) when the
// library refused anything or threw.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace bench_support {

namespace detail {

// Standard error into a temporary file until restore() (no pipe: a long text
// must not block the writer).
class CapturedStandardError {
 public:
  CapturedStandardError() : file_(std::tmpfile()) {
    std::cerr.flush();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
      std::perror("capturing standard error");
      std::exit(1);
    }
  }
  ~CapturedStandardError() { restore(); }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  // Puts standard error back, writes the captured text to it and returns it.
  std::string restore() {
    if (saved_ < 0) {
      return text_;
    }
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char chunk[4096];
    for (size_t got = 0; (got = std::fread(chunk, 1, sizeof(chunk), file_)) > 0;) {
      text_.append(chunk, got);
    }
    std::fclose(file_);
    file_ = nullptr;
    std::fwrite(text_.data(), 1, text_.size(), stderr);
    return text_;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
  std::string text_;
};

}  // namespace detail

// Runs `read` (which builds whatever reads the settings named by `what`) and
// exits with an error when the library refused one of them.
template <typename Read>
void readSettingsOrExit(const char* what, Read&& read) {
  detail::CapturedStandardError captured;
  try {
    read();
  } catch (const std::exception& error) {
    captured.restore();
    std::fprintf(stderr, "error: the library refused %s: %s\n", what, error.what());
    std::exit(1);
  }
  const std::string text = captured.restore();
  if (text.find("Warning: ") != std::string::npos) {
    std::fprintf(stderr,
                 "error: the library refused a setting of %s (above); the figures would not be of "
                 "the configuration this benchmark names\n",
                 what);
    std::exit(1);
  }
}

}  // namespace bench_support
