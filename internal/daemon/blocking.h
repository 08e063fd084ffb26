// Awaiting long store work from a network coroutine: the work runs on the daemon's work pool
// (Services::RunBlocking) and the coroutine resumes on its own executor with the result, so that
// no thread of the network pool waits on the database while streams need reading.
//
// Include only in .cpp files that are coroutines already; it pulls in Asio's coroutine headers.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

namespace velk::daemon {

using BlockingRunner = std::function<void(std::function<void()>)>;

// Runs fn on run's pool and returns what it returned, or rethrows what it threw. Without a
// runner fn runs here. fn is called by reference to the caller's frame, which stays suspended
// until fn has ended, so fn may borrow the caller's locals. T must be default-constructible.
template <class Fn, class T = std::invoke_result_t<Fn&>>
boost::asio::awaitable<T> OnWorkPool(const BlockingRunner& run, Fn fn) {
  namespace asio = boost::asio;
  if (!run) co_return fn();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, T)>(
      [&run, &fn](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        run([h, &fn] {
          std::exception_ptr err;
          T value{};
          try {
            value = fn();
          } catch (...) {
            err = std::current_exception();
          }
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex,
                     [h, err, value = std::move(value)]() mutable { (*h)(err, std::move(value)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace velk::daemon
