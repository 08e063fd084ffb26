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
#include <string>
#include <vector>

#include "internal/daemon/context.h"

namespace boost::asio {
class io_context;
}

namespace velk::daemon {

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
  // What has not ended: the names of spawned tasks, and a count of posted functions.
  std::vector<std::string> Running() const;
  // Stops the io_context and joins the threads. Idempotent.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::daemon
