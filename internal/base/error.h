// The one failure type of the system: a message, an optional wrapped cause and an optional
// sentinel that callers compare by identity ("is this a not-found?").
//
// A sentinel is a named constant object; two errors carry the same sentinel when they point at
// the same object, so each package declares its own without a central list:
//
//   inline const velk::Sentinel ErrNotFound{"not found"};
//   throw velk::Error(ErrNotFound);
//   ... catch (const velk::Error& e) { if (velk::Is(e, ErrNotFound)) ... }
//
// Error values are immutable and safe to copy and share between threads.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace velk {

struct Sentinel {
  std::string_view text;
};

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that is the sentinel itself; its message is the sentinel's text.
  Error(const Sentinel& s) : message_(s.text), sentinel_(&s) {}  // NOLINT: implicit on purpose
  // An error that is the sentinel but says more.
  Error(const Sentinel& s, std::string message) : message_(std::move(message)), sentinel_(&s) {}

  // "context: <cause>", keeping the cause so that Is() still sees its sentinel.
  static Error Wrap(std::string_view context, const std::exception& cause);
  // A formatted message whose trailing cause is kept, as "%w" does: Wrapf(cause, "read {}: ", p).
  template <typename... Args>
  static Error Wrapf(const std::exception& cause, fmt::format_string<Args...> prefix,
                     Args&&... args) {
    return Wrap(fmt::format(prefix, std::forward<Args>(args)...), cause, /*raw_prefix=*/true);
  }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const Sentinel* sentinel() const noexcept { return sentinel_; }
  // The wrapped error, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }

 private:
  static Error Wrap(std::string_view prefix, const std::exception& cause, bool raw_prefix);

  std::string message_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// Errorf("invalid length: got {}, want {}", n, 32)
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// True when e or any error it wraps carries sentinel s.
bool Is(const std::exception& e, const Sentinel& s) noexcept;

}  // namespace velk
