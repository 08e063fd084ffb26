// A helper of the task store's own files: runs one step of a store operation and wraps its
// failure in the step's name ("place bid: <cause>").
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace velk::tasks::detail {

template <typename F>
auto step(std::string_view context, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw Error::Wrap(context, e);
  }
}

}  // namespace velk::tasks::detail
