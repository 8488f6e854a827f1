/*
 * Starts command-line programs for tests and hands back their exit status and text. A run creates
 * temporary files, spawns the program with its output directed into them, waits for it and reads
 * the files back; the terminal variant instead reads standard output from a pseudo-terminal while
 * the program runs. CliProcess spreads the same steps over its lifetime: the constructor spawns,
 * out() and err() reread the files on request, wait() reaps, and the destructor cleans up. Its
 * state hangs on pid_, which is positive only while a child is still to be reaped.
 */
#include "cli_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavi_test {
namespace {

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// mkstemp replaces the X's inside `pattern` and creates the file, which has to exist because
// spawnProgram opens it without O_CREAT. The descriptor is closed and the name returned, so the
// caller must remove the file.
std::string tempPath(const char* stem) {
  std::string pattern = std::string("/tmp/tavi_cli_") + stem + "_XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) {
    ::close(fd);
  }
  return pattern;
}

// Starts a program with its standard output and error in the two files.
pid_t spawnProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text, so they are taken once it is complete, and both vectors
  // must last until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  pid_t pid = 0;
  // posix_spawn reports failure through its return value and does not search PATH. A failed start
  // becomes -1, which callers detect by testing for a positive pid.
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? pid : -1;
}

}  // namespace

CliRun runCli(const std::vector<std::string>& args) {
  return runProgram(TAVI_LIDAR_CLI_PATH, args);
}

CliRun runProgram(const std::string& path, const std::vector<std::string>& args) {
  const std::string out_path = tempPath("out");
  const std::string err_path = tempPath("err");
  CliRun run;
  const pid_t pid = spawnProgram(path, args, out_path, err_path);
  if (pid > 0) {
    int status = 0;
    // Blocks until the program ends, so both files are complete when they are read. A failed start
    // or an end by signal leaves exit_code at -1.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
    }
  }
  run.out = readAll(out_path);
  run.err = readAll(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

CliRun runCliOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                        std::string& unavailable) {
  CliRun run;
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0 ||
      ::ptsname(terminal) == nullptr) {
    unavailable = std::string("no pseudo-terminal: ") + std::strerror(errno);
    if (terminal >= 0) {
      ::close(terminal);
    }
    return run;
  }
  // Copied because a later ptsname call may overwrite the buffer it returns.
  const std::string terminal_path = ::ptsname(terminal);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  ::ioctl(terminal, TIOCSWINSZ, &size);

  const std::string err_path = tempPath("err");
  std::vector<std::string> argv_text = {TAVI_LIDAR_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, terminal_path.c_str(),
                                   O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    // Read while it runs, so that a full terminal buffer never stalls it;
    // bounded in time whatever the program does.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    int status = 0;
    // Each pass takes output first and looks at the child second. After a successful read the loop
    // starts over, so once `ended` is set it keeps draining until poll or read yields nothing:
    // 5000 bytes still buffered need at least two reads of up to 4096.
    while (true) {
      pollfd ready{terminal, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        char buffer[4096];
        const ssize_t got = ::read(terminal, buffer, sizeof(buffer));
        if (got > 0) {
          run.out.append(buffer, static_cast<size_t>(got));
          continue;
        }
        // No terminal end open (not yet, or no longer): nothing to wait for.
        if (!ended) {
          ::usleep(10 * 1000);
        }
      }
      if (ended) {
        break;  // nothing more to read
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        if (WIFEXITED(status)) {
          run.exit_code = WEXITSTATUS(status);
        }
      } else if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ended = true;
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(terminal);
  run.err = readAll(err_path);
  std::remove(err_path.c_str());
  return run;
}

CliProcess::CliProcess(const std::vector<std::string>& args)
    : out_path_(tempPath("out")), err_path_(tempPath("err")) {
  pid_ = spawnProgram(TAVI_LIDAR_CLI_PATH, args, out_path_, err_path_);
}

CliProcess::~CliProcess() {
  // A failed start or a finished wait() leaves -1 here, and kill() with -1 would signal every
  // process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::remove(out_path_.c_str());
  std::remove(err_path_.c_str());
}

std::string CliProcess::out() const {
  return readAll(out_path_);
}

std::string CliProcess::err() const {
  return readAll(err_path_);
}

void CliProcess::signal(int signal_number) const {
  if (pid_ > 0) {
    ::kill(pid_, signal_number);
  }
}

bool CliProcess::signalPending(int signal_number) const {
  if (pid_ <= 0) {
    return false;
  }
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The process-wide set, where kill() puts a signal: a hexadecimal mask
    // with bit n - 1 for signal n.
    if (line.rfind("ShdPnd:", 0) == 0) {
      // The label is 7 characters long, and stoull skips the blank after it. For SIGINT (2) a mask
      // of 0x2 shifted right by 1 gives 1: pending.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal_number - 1) & 1) != 0;
    }
  }
  return false;
}

// Polls every 5 ms and checks the child before the deadline, so a timeout of 0 still notices a
// program that has ended. Since -1 can mean a timeout or an end by signal, running() tells the two
// apart.
int CliProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      // Once reaped, the process number may be reused, so it is forgotten to keep signal() and the
      // destructor off a stranger. Later calls skip the loop and return the stored status.
      pid_ = -1;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_code_;
}

}  // namespace tavi_test
