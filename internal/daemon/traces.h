// The per-request trace rows of the local API: the request path only queues what it served;
// a writer thread builds the rows (span ids, time stamps) and writes them in batches, one
// transaction each, and keeps the table pruned to a bound.
//
// Thread-safety: Record and Flush may be called from any thread; Start and Stop from the
// daemon's main path. A trace row never changes an answer: write failures are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::store {
class Store;
}

namespace velk::daemon {

class TraceWriter {
 public:
  explicit TraceWriter(store::Store* store);  // store may be null: nothing is recorded
  ~TraceWriter();

  // Queues the row of one served request (the queue is bounded; past it rows are dropped).
  void Record(std::string method, std::string path, int status,
              std::chrono::system_clock::time_point start, std::chrono::nanoseconds elapsed);
  // Writes the queued rows; without force only when a batch is full or due, and only when no
  // other flush is running.
  void Flush(bool force);
  // Starts and stops the writer thread; without it, the request that fills a batch writes it.
  void Start();
  void Stop();

 private:
  struct pending {
    std::string Method;
    std::string Path;
    int Status = 0;
    std::chrono::system_clock::time_point Start;
    std::chrono::nanoseconds Elapsed{0};
  };
  void loop();

  store::Store* store_;
  std::mutex mu_;  // guards the queue and the writer's state
  std::vector<pending> queue_;
  std::condition_variable cv_;
  std::thread writer_;
  bool on_ = false;
  std::chrono::steady_clock::time_point lastFlush_;
  std::mutex flushMu_;  // one flush at a time
  int64_t sincePrune_ = 0;
};

}  // namespace velk::daemon
