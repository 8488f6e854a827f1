#pragma once

// Helpers of the configuration and logger tests: a scratch directory owned by
// the test, and capture of a failure written to standard error then thrown.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tavi_test {

// A fresh directory under the system temporary directory, removed with all
// its content on destruction.
class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("tavi_lidar_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) +
             "_" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `text` to `name` inside the directory and returns the file's path.
  std::string write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::ofstream(file) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// What a failing call wrote to standard error and the text it threw.
struct Failure {
  bool thrown = false;
  std::string what;
  std::string stderr_text;
};

template <typename Exception, typename Call>
Failure captureFailure(Call&& call) {
  Failure failure;
  testing::internal::CaptureStderr();
  try {
    call();
  } catch (const Exception& error) {
    failure.thrown = true;
    failure.what = error.what();
  }
  failure.stderr_text = testing::internal::GetCapturedStderr();
  return failure;
}

// The usual shape of a configuration failure: the text on standard error,
// then thrown as it is.
template <typename Exception, typename Call>
void expectReportedFailure(Call&& call, const std::string& text) {
  const Failure failure = captureFailure<Exception>(std::forward<Call>(call));
  EXPECT_TRUE(failure.thrown) << "expected a failure with: " << text;
  EXPECT_EQ(failure.what, text);
  EXPECT_EQ(failure.stderr_text, text + "\n");
}

// As expectReportedFailure, for texts whose tail is a parser's own wording.
template <typename Exception, typename Call>
void expectReportedFailureStartingWith(Call&& call, const std::string& prefix) {
  const Failure failure = captureFailure<Exception>(std::forward<Call>(call));
  EXPECT_TRUE(failure.thrown) << "expected a failure starting with: " << prefix;
  EXPECT_EQ(failure.what.rfind(prefix, 0), 0u) << failure.what;
  EXPECT_EQ(failure.stderr_text, failure.what + "\n");
}

}  // namespace tavi_test
