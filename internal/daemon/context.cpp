#include "internal/daemon/context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

namespace asio = boost::asio;

namespace velk::daemon {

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

namespace {

// Runs on the timer's strand. Its state comes as parameters, which live in the coroutine's own
// frame.
asio::awaitable<void> waitUnlessDone(std::shared_ptr<const Context::Impl> impl,
                                     std::shared_ptr<asio::steady_timer> timer) {
  {
    std::lock_guard lock(impl->mu);
    if (impl->done) co_return;  // a cancel after this check is queued behind it on the strand
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<bool> Context::Sleep(std::chrono::steady_clock::duration d) {
  // The pool has several threads: the cancel and the start of the wait both run on the timer's
  // strand, so a cancel that comes before the wait has begun is seen rather than lost (the
  // loop would then sleep its whole interval and hold up a stop).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto timer = std::make_shared<asio::steady_timer>(strand, d);
  std::weak_ptr<asio::steady_timer> weak = timer;
  int id = OnCancel([weak] {
    if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  });
  co_await asio::co_spawn(strand, waitUnlessDone(impl_, timer), asio::use_awaitable);
  RemoveOnCancel(id);
  co_return !Done();
}

}  // namespace velk::daemon
