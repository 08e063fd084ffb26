// The root context of the daemon: cancelled once at stop, it ends every loop and wait that
// watches it. Features see it in their loops (feature.h), whose body type is declared here too;
// the runtime owns the one instance.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace velk::daemon {

// The root context: Done once cancelled; Sleep wakes early (false) when cancelled.
class Context {
 public:
  explicit Context(boost::asio::io_context& io);
  ~Context();
  bool Done() const;
  void Cancel();
  // true after the full wait, false when the context ended first (or had ended).
  boost::asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d);
  // fn runs once at cancellation (at once when already cancelled); the id removes it.
  int OnCancel(std::function<void()> fn);
  void RemoveOnCancel(int id);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

struct Services;

// A feature's background task (Registrar::Loop): a coroutine that runs until ctx is done.
class LoopBody {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, LoopBody>>>
  LoopBody(F f) : fn_(std::move(f)) {}  // NOLINT: implicit, so a lambda can be passed as is
  boost::asio::awaitable<void> operator()(Services& s, Context& ctx) const { return fn_(s, ctx); }

 private:
  std::function<boost::asio::awaitable<void>(Services&, Context&)> fn_;
};

}  // namespace velk::daemon
