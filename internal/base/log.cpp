#include "internal/base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace velk::log {
namespace {

std::mutex mu;
Sink sink;

void Write(std::string_view text, bool to_stderr) {
  std::lock_guard lock(mu);
  if (sink) {
    sink(text, to_stderr);
    return;
  }
  std::string line(text);
  line.push_back('\n');
  FILE* f = to_stderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

void Line(std::string_view text) { Write(text, false); }
void ErrLine(std::string_view text) { Write(text, true); }

void SetSink(Sink s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

}  // namespace velk::log
