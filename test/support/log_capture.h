// Test support: collects the program's log lines while in scope, in place of standard output.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/log.h"

namespace velk::testsupport {

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;  // read under mu while other threads may still log

  LogCapture() {
    log::SetSink([this](std::string_view l, bool) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }

  // A copy of the lines so far.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
  // The lines so far, leaving none.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  // Whether a line begins with prefix.
  bool Has(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

}  // namespace velk::testsupport
