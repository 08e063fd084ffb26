// The daemon's runtime: one io_context run by a small thread pool, the root context whose
// cancellation ends every background task, and the count of those tasks so that a stop can wait
// for them before the components they borrow are closed.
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

struct Services;
class Context;

// A feature's background task (Registrar::Loop): a coroutine that runs until ctx is done.
class LoopBody {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, LoopBody>>>
  LoopBody(F f) : fn_(std::move(f)) {}  // NOLINT: implicit, so a lambda can be passed as is
  boost::asio::awaitable<void> operator()(Services& s, Context& ctx) const { return fn_(s, ctx); }

 private:
  std::function<boost::asio::awaitable<void>(Services&, Context&)> fn_;
};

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

// Threads of a pool: the machine's cores, at least 2 and at most 8.
int poolSize();

class Runtime {
 public:
  explicit Runtime(int threads);
  ~Runtime();  // stops the pool and joins its threads

  boost::asio::io_context& IO();
  Context& Root();
  // Runs the task on the pool, counted until it ends; exceptions are logged with name.
  void Spawn(std::string name, std::function<boost::asio::awaitable<void>()> task);
  // Runs fn on the pool, counted like a task; fn must not throw.
  void Post(std::function<void()> fn);
  // Waits until every spawned task has ended or the timeout passed; true when all ended.
  bool WaitTasks(std::chrono::milliseconds timeout);
  // Stops the io_context and joins the threads. Idempotent.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::daemon
