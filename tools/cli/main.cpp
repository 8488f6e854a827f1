/*
 * Hands the arguments to runCli and returns its result as exit status.
 */
#include "cli_app.h"

int main(int argc, char** argv) {
  return tavi_cli::runCli(argc, argv);
}
