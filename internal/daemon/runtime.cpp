#include "internal/daemon/runtime.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/log.h"

namespace asio = boost::asio;

namespace velk::daemon {

int poolSize() {
  unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw, 2u, 8u));
}

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<Context> root;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  std::map<std::string, int> running;  // spawned tasks by name, for a stop that waits too long
  bool stopped = false;
};

Runtime::Runtime(int threads) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::make_unique<Context>(impl_->io);
  for (int i = 0; i < threads; i++) {
    impl_->threads.emplace_back([this] {
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (const std::exception& e) {
          log::Linef("[daemon] task error: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { Shutdown(); }

asio::io_context& Runtime::IO() { return impl_->io; }
Context& Runtime::Root() { return *impl_->root; }

void Runtime::Spawn(std::string name, std::function<asio::awaitable<void>()> task) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->active++;
    impl_->running[name]++;
  }
  Impl* impl = impl_.get();
  asio::co_spawn(
      impl->io, [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); },
      [impl, name = std::move(name)](std::exception_ptr ep) {
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            log::Linef("[daemon] {}: {}", name, e.what());
          }
        }
        std::lock_guard lock(impl->mu);
        if (auto it = impl->running.find(name); it != impl->running.end() && --it->second == 0) {
          impl->running.erase(it);
        }
        if (--impl->active == 0) impl->cv.notify_all();
      });
}

void Runtime::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->active++;
  }
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Linef("[daemon] task error: {}", e.what());
    }
    std::lock_guard lock(impl->mu);
    if (--impl->active == 0) impl->cv.notify_all();
  });
}

bool Runtime::WaitTasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->active == 0; });
}

std::vector<std::string> Runtime::Running() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  int named = 0;
  for (const auto& [name, n] : impl_->running) {
    out.push_back(n > 1 ? name + " (x" + std::to_string(n) + ")" : name);
    named += n;
  }
  if (impl_->active > named) out.push_back(std::to_string(impl_->active - named) + " posted");
  return out;
}

void Runtime::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->root->Cancel();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace velk::daemon
