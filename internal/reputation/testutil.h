// Helpers of the reputation tests.
#pragma once

#include <functional>
#include <string>

namespace velk::reputation::testing {

// The message fn throws, or the empty text when it returns.
inline std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace velk::reputation::testing
