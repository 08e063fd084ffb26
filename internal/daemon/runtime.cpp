#include "internal/daemon/runtime.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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

struct Context::Impl {
  asio::io_context& io;
  mutable std::mutex mu;
  bool done = false;
  int next_id = 0;
  std::map<int, std::function<void()>> callbacks;
  explicit Impl(asio::io_context& i) : io(i) {}
};

Context::Context(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}
Context::~Context() = default;

bool Context::Done() const {
  std::lock_guard lock(impl_->mu);
  return impl_->done;
}

void Context::Cancel() {
  std::map<int, std::function<void()>> cbs;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->done) return;
    impl_->done = true;
    cbs.swap(impl_->callbacks);
  }
  for (auto& [id, fn] : cbs) fn();
}

int Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->done) {
      int id = ++impl_->next_id;
      impl_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(int id) {
  std::lock_guard lock(impl_->mu);
  impl_->callbacks.erase(id);
}

asio::awaitable<bool> Context::Sleep(std::chrono::steady_clock::duration d) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
  std::weak_ptr<asio::steady_timer> weak = timer;
  int id = OnCancel([weak] {
    if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  RemoveOnCancel(id);
  co_return !Done();
}

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<Context> root;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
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
