// Test support: the text of the error a call throws, so a test can compare it with the exact
// message users see.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace velk::testsupport {

// What f throws, or "" when it returns (so a table can say "no error" with an empty text). With a kind, the error must also be of that
// sentinel kind (a failed expectation otherwise).
inline std::string ErrorText(const std::function<void()>& f, const Sentinel* kind = nullptr) {
  try {
    f();
  } catch (const std::exception& e) {
    if (kind != nullptr) {
      EXPECT_TRUE(Is(e, *kind)) << e.what();
    }
    return e.what();
  }
  return "";
}

}  // namespace velk::testsupport
