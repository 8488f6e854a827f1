#pragma once

namespace tavi_cli {

// Ctrl-C (SIGINT) and SIGTERM end long-running commands cleanly: the handler
// only sets a flag that the commands poll. A second one ends the process at
// once, with status 128 + the signal's number (130 for Ctrl-C).
void installInterruptHandler();
bool interrupted();

}  // namespace tavi_cli
