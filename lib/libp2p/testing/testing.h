// Test helpers: an io_context run by background threads, a way to run a coroutine on it from a
// plain test body and wait for its result, and polling for a condition that other threads make
// true. Limits are scaled by the tests' time scale (VELK_TEST_TIME_SCALE, test/support), so
// that a slow machine gets more time; only tests and benchmarks use these helpers.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/libp2p/host/host.h"
#include "test/support/time_scale.h"

namespace libp2p::testing {

// Checks cond every `every` until it holds or limit (scaled) has passed; the last answer.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  return velk::testsupport::WaitUntil(cond, limit, every);
}

class Loop {
 public:
  // connection_loops: that many EventLoops for the hosts' TCP connections (none when 0).
  explicit Loop(int threads = 2, int connection_loops = 0) : guard_(ioc_.get_executor()) {
    if (connection_loops > 0) loops_ = std::make_unique<EventLoops>(connection_loops);
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { ioc_.run(); });
  }
  // Lets the tasks of closed hosts finish (so that nothing is left half-done), then stops.
  ~Loop() {
    guard_.reset();
    for (int i = 0; i < 300 && !ioc_.stopped(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioc_.stop();
    for (auto& t : threads_) t.join();
    if (loops_) loops_->Shutdown();
  }
  boost::asio::io_context& ioc() { return ioc_; }
  EventLoops* ConnectionLoops() { return loops_.get(); }

  // Runs the coroutine made by f on the io_context and waits for it; rethrows its exception.
  template <class F>
  auto Run(F f) {
    return boost::asio::co_spawn(ioc_, f(), boost::asio::use_future).get();
  }

 private:
  std::unique_ptr<EventLoops> loops_;  // declared first: it must outlive ioc_
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline HostOptions LoopbackOptions(bool ws = false) {
  HostOptions o;
  o.ListenAddrs.push_back(
      Multiaddr::Parse(ws ? "/ip4/127.0.0.1/tcp/0/ws" : "/ip4/127.0.0.1/tcp/0"));
  if (std::getenv("P2P_TEST_LOG") != nullptr)
    o.Log = [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); };
  return o;
}

inline AddrInfo InfoOf(const Host& h) { return AddrInfo{h.ID(), h.ListenAddrs()}; }

// Echoes until the peer half-closes, then half-closes too.
inline StreamHandler EchoHandler() {
  return [](StreamPtr s) -> boost::asio::awaitable<void> {
    std::string buf(64 * 1024, '\0');
    while (true) {
      size_t n = co_await s->ReadSome(std::span<char>(buf.data(), buf.size()));
      if (n == 0) break;
      co_await s->Write(std::string_view(buf.data(), n));
    }
    co_await s->CloseWrite();
  };
}

// Writes data in pieces while reading the echo; returns what came back.
inline boost::asio::awaitable<std::string> EchoRoundTrip(StreamPtr s, std::string data) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto writer = [](StreamPtr s, const std::string& data) -> boost::asio::awaitable<void> {
    for (size_t off = 0; off < data.size(); off += 100000)
      co_await s->Write(std::string_view(data).substr(off, 100000));
    co_await s->CloseWrite();
  };
  auto reader = [](StreamPtr s) -> boost::asio::awaitable<std::string> {
    co_return co_await s->ReadAll(64 << 20);
  };
  auto got = co_await (writer(s, data) && reader(s));
  co_return got;
}

// body behind its unsigned-varint length: one length-delimited protobuf message on a stream.
inline std::string Frame(const std::string& body) {
  std::string out;
  uint64_t n = body.size();
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(static_cast<char>(n ? (b | 0x80) : b));
  } while (n);
  return out + body;
}

}  // namespace libp2p::testing
