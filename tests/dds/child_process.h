#pragma once

// A program started by a test, with its standard output read through a pipe.
// The destructor kills (SIGKILL) and reaps a child still running.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavi_test {

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with the
  // environment of the test plus `environment` ("NAME=value" entries).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of output (without the newline), or false once `timeout`
  // passed or the output ended.
  bool readLine(std::string& line, std::chrono::milliseconds timeout);
  // Reads the rest of the output and reaps the child, waiting up to
  // `timeout` before killing it. Returns the output; `status` the exit code
  // (-1 when killed).
  std::string finish(std::chrono::milliseconds timeout, int* status = nullptr);
  void signal(int number) const;

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace tavi_test
