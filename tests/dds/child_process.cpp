/*
 * Starts a program with its standard output tied to a pipe and reads that pipe under time limits.
 * The constructor spawns the child; readLine() and finish() both fill buffer_, so text read beyond
 * one line is kept for the next call. finish() also reaps the child and resets pid_, after which
 * signal() and the destructor leave the process alone.
 */
#include "dds/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tavi_test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of spawned programs; the copy made by dup2 lacks the
  // flag and survives as the child's standard output. If the pipe fails, pid_ stays -1 and
  // started() is false.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env_storage.emplace_back(*entry);
  }
  env_storage.insert(env_storage.end(), environment.begin(), environment.end());
  // Pointers are taken only once env_storage is complete, because a growing vector moves its
  // strings.
  std::vector<char*> env;
  for (const std::string& entry : env_storage) {
    env.push_back(const_cast<char*>(entry.c_str()));
  }
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, so zero is the one success
  // value.
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // With the parent's write end closed, read() reports the end of output once the last writer is
  // gone.
  output_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) {
    ::close(output_);
  }
}

bool ChildProcess::readLine(std::string& line, std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so output trickling in without a newline cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched first, so a line already read is returned even with a timeout of
    // zero.
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) {
      return false;
    }
    pollfd fd{output_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof(chunk));
    if (n <= 0) {
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string ChildProcess::finish(std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{output_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof(chunk));
    if (n <= 0) {
      break;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  // Stays -1 unless the child exits by itself; ending by a signal counts as no exit code.
  int code = -1;
  if (pid_ > 0) {
    int wait_status = 0;
    // Polls every 5 ms within the time left from reading, since waitpid has no timeout of its own.
    pid_t reaped = ::waitpid(pid_, &wait_status, WNOHANG);
    while (reaped == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      reaped = ::waitpid(pid_, &wait_status, WNOHANG);
    }
    if (reaped != pid_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wait_status, 0);
    } else if (WIFEXITED(wait_status)) {
      code = WEXITSTATUS(wait_status);
    }
    // The system may reuse a reaped pid, so it must not be signalled again.
    pid_ = -1;
  }
  if (status != nullptr) {
    *status = code;
  }
  return std::exchange(buffer_, {});
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0) {
    ::kill(pid_, number);
  }
}

}  // namespace tavi_test
