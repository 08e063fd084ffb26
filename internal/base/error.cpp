#include "internal/base/error.h"

namespace velk {

Error Error::Wrap(std::string_view context, const std::exception& cause) {
  return Wrap(std::string(context) + ": ", cause, true);
}

Error Error::Wrap(std::string_view prefix, const std::exception& cause, bool /*raw_prefix*/) {
  Error e(std::string(prefix) + cause.what());
  if (auto* inner = dynamic_cast<const Error*>(&cause)) {
    e.cause_ = std::make_shared<const Error>(*inner);
  }
  return e;
}

bool Is(const std::exception& e, const Sentinel& s) noexcept {
  const auto* err = dynamic_cast<const Error*>(&e);
  for (; err != nullptr; err = err->cause()) {
    if (err->sentinel() == &s) return true;
  }
  return false;
}

}  // namespace velk
