#pragma once

namespace tavi_cli {

// Ctrl-C (SIGINT) and SIGTERM end long-running commands cleanly: the handler
// only sets a flag that the commands poll.
void installInterruptHandler();
bool interrupted();

}  // namespace tavi_cli
