// Internal coroutine helpers of the stack: a wake-up primitive for one waiter on a strand, a
// time-out race, and exact reads over any byte stream with ReadSome. Included only by the
// translation units that hold coroutine code; not part of the public interface.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/core/stream.h"

namespace libp2p::detail {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// Wakes one coroutine that waits on the strand. Notify must be called on the same strand; it is
// a no-op when nobody waits, so waiters re-check their condition in a loop.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : t_(ex) {}
  // Returns false when the deadline (if any) passed, true when notified.
  awaitable<bool> Wait(Clock::time_point deadline = {}) {
    t_.expires_at(deadline == Clock::time_point{} ? Clock::time_point::max() : deadline);
    boost::system::error_code ec;
    co_await t_.async_wait(asio::redirect_error(use_awaitable, ec));
    co_return static_cast<bool>(ec);
  }
  void Notify() { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

// Sleeps for d on the current executor.
inline awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Runs op; when it does not finish within d, cancels it and throws kTimeout with what. An
// exception of op is passed on at once (the race of "||" only ends on success, so op is
// wrapped to always succeed).
template <class T>
awaitable<T> WithTimeout(awaitable<T> op, std::chrono::steady_clock::duration d, std::string what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    auto guarded = [](awaitable<void> op, std::exception_ptr& failure) -> awaitable<void> {
      try {
        co_await std::move(op);
      } catch (...) {
        failure = std::current_exception();
      }
    };
    auto race = guarded(std::move(op), failure) || t.async_wait(use_awaitable);
    auto r = co_await std::move(race);
    if (failure) std::rethrow_exception(failure);
    if (r.index() == 1) throw Error(Errc::kTimeout, what + ": timed out");
  } else {
    auto guarded = [](awaitable<T> op, std::exception_ptr& failure) -> awaitable<std::optional<T>> {
      try {
        co_return co_await std::move(op);
      } catch (...) {
        failure = std::current_exception();
      }
      co_return std::nullopt;
    };
    auto race = guarded(std::move(op), failure) || t.async_wait(use_awaitable);
    auto r = co_await std::move(race);
    if (failure) std::rethrow_exception(failure);
    if (r.index() == 1) throw Error(Errc::kTimeout, what + ": timed out");
    co_return std::move(*std::get<0>(r));
  }
}

// Runs f() (a coroutine) on ex and waits for its result; on the caller's executor already, it
// simply awaits it. Use it instead of co_spawn(ex, f, use_awaitable) whenever ex may be another
// strand: co_spawn hands a cancellation of the caller to the spawned coroutine through a
// handler that the caller frees when the result arrives, so a cancellation (a time-out race)
// that meets the result on two threads used freed memory. Here the caller's cancellation is
// passed on by a post to ex through a signal that both sides keep alive; the caller then waits
// for the spawned coroutine to end, and its result or exception is what the caller gets.
template <class F>
awaitable<typename std::invoke_result_t<F>::value_type> RunOn(asio::any_io_executor ex, F f) {
  using T = typename std::invoke_result_t<F>::value_type;
  auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await f();
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    explicit State(const asio::any_io_executor& ex) : done(ex, 1) {}
    Channel done;
    asio::cancellation_signal cancel;  // emitted on ex only
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr failure;
  };
  auto st = std::make_shared<State>(here);
  asio::co_spawn(
      ex,
      [st, f = std::move(f)]() mutable -> awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await f();
          } else {
            st->value.emplace(co_await f());
          }
        } catch (...) {
          st->failure = std::current_exception();
        }
        st->done.try_send(boost::system::error_code{});
      },
      asio::bind_cancellation_slot(st->cancel.slot(), asio::detached));
  boost::system::error_code ec;
  co_await st->done.async_receive(asio::redirect_error(use_awaitable, ec));
  if (ec) {
    // Cancelled: pass it on, then wait (uncancellably) for the spawned coroutine to end.
    asio::post(ex, [st]() { st->cancel.emit(asio::cancellation_type::terminal); });
    co_await asio::this_coro::reset_cancellation_state();
    ec = {};
    co_await st->done.async_receive(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::redirect_error(use_awaitable, ec)));
  }
  if (st->failure) std::rethrow_exception(st->failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*st->value);
}

// Reads exactly buf.size() bytes from anything with ReadSome(span<char>) -> awaitable<size_t>.
// Throws kEOF when the stream ends first.
template <class R>
awaitable<void> ReadExact(R& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = co_await r.ReadSome(buf.subspan(got));
    if (n == 0) throw Error(Errc::kEOF, "unexpected end of stream");
    got += n;
  }
}

// Reads an unsigned varint byte by byte (never past it). nullopt at a clean end of stream
// before the first byte; kMalformed for a bad varint, kEOF for a cut one.
template <class R>
awaitable<std::optional<uint64_t>> ReadUvarint(R& r) {
  uint64_t v = 0;
  for (int i = 0; i < 9; i++) {
    char c;
    size_t n = co_await r.ReadSome(std::span<char>(&c, 1));
    if (n == 0) {
      if (i == 0) co_return std::nullopt;
      throw Error(Errc::kEOF, "unexpected end of stream in varint");
    }
    auto b = static_cast<uint8_t>(c);
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) throw Error(Errc::kMalformed, "varint not minimally encoded");
      co_return v;
    }
  }
  throw Error(Errc::kMalformed, "varint too long");
}

}  // namespace libp2p::detail
