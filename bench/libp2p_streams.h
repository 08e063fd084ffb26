// Stream helpers of the libp2p benchmarks: a sink that counts what it reads, an upload into
// it, and the throughput of parallel uploads between two hosts on one loop.
#pragma once

#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "lib/libp2p/core/async.h"
#include "lib/libp2p/testing/testing.h"

namespace velk::bench {

using namespace libp2p;
namespace asio = boost::asio;
using asio::awaitable;

inline const std::string kSink = "/bench/sink/1.0.0";

// Reads and drops everything, then reports the count back as 8 bytes.
inline StreamHandler SinkHandler() {
  return [](StreamPtr s) -> awaitable<void> {
    std::string buf(256 * 1024, '\0');
    uint64_t total = 0;
    while (size_t n = co_await s->ReadSome(std::span<char>(buf.data(), buf.size()))) total += n;
    std::string out(8, '\0');
    for (int i = 7; i >= 0; i--, total >>= 8) out[i] = static_cast<char>(total & 0xff);
    co_await s->Write(out);
    co_await s->CloseWrite();
  };
}

// The upload runs on the stream's executor, where the host runs the sink's handler: both sides
// do the same work. An uploader on another executor pays two thread hops a write on top, about
// a fifth more CPU per byte here.
inline awaitable<void> Upload(std::shared_ptr<Host> from, PeerId to, size_t bytes) {
  std::vector<std::string> protos{kSink};
  auto s = co_await from->NewStream(to, protos);
  auto body = [s, bytes]() -> awaitable<void> {
    std::string chunk(256 * 1024, 'x');
    for (size_t sent = 0; sent < bytes; sent += chunk.size()) co_await s->Write(chunk);
    co_await s->CloseWrite();
    char ack[8];
    co_await s->ReadFull(std::span<char>(ack, 8));
  };
  if (auto ex = s->Executor()) {
    auto op = libp2p::detail::RunOn(ex, std::move(body));  // named: see RunOn's callers
    co_await std::move(op);
  } else {
    co_await body();
  }
}

// Uploads `streams` streams of bytes_each from every a[i] to b[i] at once and returns MB/s of
// all of them together. Waits on the uploads' futures: no polling on either host's loop.
inline double Throughput(testing::Loop& loop, const std::vector<std::shared_ptr<Host>>& a,
                         const std::vector<std::shared_ptr<Host>>& b, int streams,
                         size_t bytes_each) {
  std::vector<std::future<void>> done;
  auto start = std::chrono::steady_clock::now();
  for (size_t p = 0; p < a.size(); p++)
    for (int i = 0; i < streams; i++)
      done.push_back(
          asio::co_spawn(loop.ioc(), Upload(a[p], b[p]->ID(), bytes_each), asio::use_future));
  for (auto& f : done) f.get();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return double(bytes_each) * streams * a.size() / d.count() / 1e6;
}

inline double Throughput(testing::Loop& loop, std::shared_ptr<Host> a, std::shared_ptr<Host> b,
                         int streams, size_t bytes_each) {
  return Throughput(loop, std::vector{a}, std::vector{b}, streams, bytes_each);
}

}  // namespace velk::bench
