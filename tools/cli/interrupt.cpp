#include "interrupt.h"

#include <unistd.h>

#include <csignal>

namespace tavi_cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onInterrupt(int signal_number) {
  if (g_interrupted != 0) {
    // A second Ctrl-C: whatever the first one is still waiting for (a lidar
    // that does not answer its stop), the user does not want to wait.
    ::_exit(128 + signal_number);
  }
  g_interrupted = 1;
}

}  // namespace

void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() {
  return g_interrupted != 0;
}

}  // namespace tavi_cli
