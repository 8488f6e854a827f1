#pragma once

// The independent peers of the tests (an MCAP reader, a Foxglove client) are
// small npm projects committed beside their tests, installed on first use
// into the build tree with `npm ci` from the committed lock file (install
// scripts off), once per build tree however many test programs ask.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavi_test {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output (and what the command redirected there)
};

// Runs `command` through the shell and collects its output.
CommandResult runCommand(const std::string& command);

// `text` as one single-quoted shell word.
std::string shellQuoted(const std::string& text);

std::string readTextFile(const std::filesystem::path& path);

// Copies `files` from `source` into `install` (a changed file is replaced in
// one rename, so that a test running it meanwhile never reads half of it) and
// runs `npm ci` there when the lock file changed or `installed_marker` (a
// path below install/node_modules) is missing. Test programs running at the
// same time wait for one another on a lock; a failed install is remembered
// for ten minutes, so the others skip at once. nullopt when the project is
// ready, else why it cannot run (no node, no npm, the registry unreachable).
std::optional<std::string> installNpmProject(const std::filesystem::path& source,
                                             const std::filesystem::path& install,
                                             const std::vector<std::string>& files,
                                             const std::filesystem::path& installed_marker);

}  // namespace tavi_test
