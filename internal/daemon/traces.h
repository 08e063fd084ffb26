// The per-request trace rows of the local API: the request path only queues what it served;
// a writer thread builds the rows (span ids, time stamps) and writes them in batches, one
// transaction each, and keeps the table pruned to a bound.
//
// The queue is bounded. A request that finds it full waits a moment for room (the writer falls
// behind when the requests take all the CPU; the wait gives it its share); when the writer
// stays stuck past that, the oldest queued rows go first, counted and logged, so that a request
// never waits long for the disk. Stop writes what is queued. The rows
// written and the rows lost (queue full, or a failed write) are counted in the given counters.
//
// Thread-safety: Record, Flush and Dropped may be called from any thread; Start and Stop from
// the daemon's main path. A trace row never changes an answer: write failures are dropped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::store {
class Store;
struct TraceEvent;
}  // namespace velk::store
namespace velk::observability {
class Counter;
}

namespace velk::daemon {

class TraceWriter {
 public:
  // store may be null: nothing is recorded. queue_max 0 is the default bound.
  explicit TraceWriter(store::Store* store, size_t queue_max = 0);
  ~TraceWriter();

  // Queues the row of one served request; a queue still full after a short wait drops its
  // oldest row.
  void Record(std::string method, std::string path, int status,
              std::chrono::system_clock::time_point start, std::chrono::nanoseconds elapsed);
  // Writes the queued rows; without force only when a batch is full or due, and only when no
  // other flush is running.
  void Flush(bool force);
  // The counters of rows written and of rows lost, labelled by "reason" ("queue_full" or
  // "write_failed"); either may be null. Set before the first Record.
  void Count(observability::Counter* written, observability::Counter* dropped);
  // Starts and stops the writer thread; without it, the request that fills a batch writes it.
  // Stop writes what is still queued.
  void Start();
  void Stop();
  // Rows dropped so far because the queue was full.
  int64_t Dropped() const;

  // The date and time of day of one second ("YYYY-MM-DDTHH:MM:SS"), the part of a stamp that
  // the rows of a batch, served within a few seconds, nearly all share.
  struct StampSecond {
    int64_t Sec = 0;
    bool Known = false;
    std::string Head;
  };

 private:
  struct pending {
    std::string Method;
    std::string Path;
    int Status = 0;
    std::chrono::system_clock::time_point Start;
    std::chrono::nanoseconds Elapsed{0};
  };
  // The queue: a ring over one array that grows up to the bound and keeps its room, so that
  // queueing a row takes no allocation.
  class ring {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push_back(pending p) {
      if (size_ == slots_.size()) grow();
      slots_[(head_ + size_) % slots_.size()] = std::move(p);
      size_++;
    }
    void pop_front() {
      head_ = (head_ + 1) % slots_.size();
      size_--;
    }
    // Moves the n oldest rows (n at most size()) to the end of out.
    void take(size_t n, std::vector<pending>& out) {
      if (n == 0) return;
      for (size_t i = 0; i < n; i++) out.push_back(std::move(slots_[(head_ + i) % slots_.size()]));
      head_ = (head_ + n) % slots_.size();
      size_ -= n;
    }

   private:
    void grow() {
      std::vector<pending> more(std::max<size_t>(64, slots_.size() * 2));
      for (size_t i = 0; i < size_; i++) more[i] = std::move(slots_[(head_ + i) % slots_.size()]);
      slots_ = std::move(more);
      head_ = 0;
    }
    std::vector<pending> slots_;
    size_t head_ = 0, size_ = 0;
  };
  void loop();
  // Writes one batch taken from the queue (under flushMu_); dropped is the count of lost rows
  // when it was taken, logged when it grew.
  void writeBatch(const std::vector<pending>& batch_in, int64_t dropped);
  void join();  // ends the writer thread, writing nothing more
  // Rows that make a batch: a queue shorter than a batch is written whenever it is full.
  size_t batchSize() const;

  store::Store* store_;
  size_t queueMax_;
  mutable std::mutex mu_;  // guards the queue and the writer's state
  ring queue_;
  std::condition_variable cv_;    // the writer's wake-up
  std::condition_variable room_;  // room in the queue again
  std::thread writer_;
  bool on_ = false;
  std::chrono::steady_clock::time_point lastFlush_;
  std::mutex flushMu_;  // one flush at a time
  int64_t sincePrune_ = 0;
  // Under flushMu_: the last batch's rows, written over by the next one, and the stamp text
  // of the second they were last stamped in.
  std::vector<store::TraceEvent> rows_;
  std::vector<pending> taken_;  // the queued rows of the batch being written
  StampSecond second_;
  observability::Counter* written_ = nullptr;
  observability::Counter* droppedCount_ = nullptr;
  size_t writing_ = 0;         // under mu_: rows taken by the flush that runs
  int64_t dropped_ = 0;        // under mu_
  int64_t droppedLogged_ = 0;  // under flushMu_
};

}  // namespace velk::daemon
