// Test support: run a child process with given standard input and collect its output, run the
// js peers of test/interop, and make temporary folders that clean up after themselves.
// Every call is independent, so tests that use them may run in parallel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::testsupport {

struct ProcResult {
  int exit_code = -1;  // -1 when the process could not start, was killed or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, feeding stdin_data on standard input. extra_env entries
// ("NAME=value") are added to (or replace in) the current environment. The child is killed when
// it runs longer than timeout_seconds (scaled by VELK_TEST_TIME_SCALE, see time_scale.h).
ProcResult RunProcess(const std::vector<std::string>& argv, std::string_view stdin_data = {},
                      const std::vector<std::string>& extra_env = {}, int timeout_seconds = 60);

// The Node.js binary that runs the interop peers (shipped by an npm package in test/interop).
std::string NodeBinary();
bool HaveNode();
// Runs test/interop/<script> with args under NodeBinary().
ProcResult RunNodeScript(const std::string& script, const std::vector<std::string>& args = {},
                         std::string_view stdin_data = {}, int timeout_seconds = 60);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velk-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace velk::testsupport
