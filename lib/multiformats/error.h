// Failure type of the multiformats library. The library knows nothing of the program that uses
// it; callers wrap this in their own errors where they need context.
#pragma once
#include <stdexcept>

namespace mf {
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace mf
