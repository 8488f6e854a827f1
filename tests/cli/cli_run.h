#pragma once

// Runs the built tavi-lidar program and collects what it printed.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavi_test {

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs tavi-lidar with `args`; its output goes to temporary files, read back
// once it has ended.
CliRun runCli(const std::vector<std::string>& args);

// Runs tavi-lidar with its standard output on a pseudo-terminal `columns`
// wide (standard error to a file); `out` is what the terminal received. Sets
// `unavailable` (and runs nothing) when no pseudo-terminal can be made.
CliRun runCliOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                        std::string& unavailable);

// Runs another program the same way as runCli.
CliRun runProgram(const std::string& path, const std::vector<std::string>& args);
// tavi-lidar running in the background, for commands that run until they
// are interrupted. Its output goes to temporary files that can be read while
// it runs. The destructor kills a program still running and waits for it.
class CliProcess {
 public:
  explicit CliProcess(const std::vector<std::string>& args);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  std::string out() const;
  std::string err() const;
  // Sends a signal (SIGINT: Ctrl-C).
  void signal(int signal_number) const;
  // True while a signal sent to the program waits for delivery; false once
  // its handler has been entered (or the program is gone).
  bool signalPending(int signal_number) const;
  // Waits up to `timeout` for the program to end; its exit status, or -1
  // when it has not ended (or ended by a signal).
  int wait(std::chrono::milliseconds timeout);
  bool running() const { return pid_ > 0; }

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

}  // namespace tavi_test
