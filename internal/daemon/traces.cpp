#include "internal/daemon/traces.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/observability/metrics.h"
#include "internal/observability/span.h"
#include "internal/store/daemon.h"
#include "internal/store/store.h"

namespace velk::daemon {
namespace {

using namespace std::chrono_literals;

// Large batches: each commit writes the pages it dirtied to the log and syncs it; more rows per
// commit share both.
constexpr size_t kTraceBatch = 2048;
constexpr auto kTraceFlushEvery = 500ms;
constexpr int64_t kTraceKeep = 10000;                // rows kept in trace_events
constexpr size_t kTraceQueueMax = 16 * kTraceBatch;  // about 3 MB of queued rows
// How long a request waits for room in a full queue before its oldest row goes.
constexpr auto kTraceRoomWait = 250ms;

// A string as the JSON library writes it (replacing invalid UTF-8). Printable ASCII without a
// quote or backslash, what served paths nearly always are, comes out as it is.
void appendJSONString(std::string& out, const std::string& s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

using stampSecond = TraceWriter::StampSecond;

// FormatRFC3339Nano(t) written into out's own room.
void assignStamp(std::string& out, const Time& t, stampSecond& second) {
  if (!second.Known || second.Sec != t.Sec) {
    std::string whole = FormatRFC3339Nano(Time{t.Sec, 0});
    second.Known = whole.size() == 20 && whole.back() == 'Z';  // a four-digit year
    if (!second.Known) {
      out = FormatRFC3339Nano(t);
      return;
    }
    second.Sec = t.Sec;
    second.Head.assign(whole, 0, 19);
  }
  out.assign(second.Head);
  if (t.Nsec != 0) {
    char frac[10];
    frac[0] = '.';
    auto v = static_cast<uint32_t>(t.Nsec);
    for (int i = 9; i >= 1; i--, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    size_t n = 10;
    while (frac[n - 1] == '0') n--;
    out.append(frac, n);
  }
  out += 'Z';
}

// The stored row of one served request, with its span's fresh ids, written over row (a row of
// the last batch, whose strings keep their room). The span itself is never kept, so only its
// ids are drawn. False when no ids could be drawn.
bool fillTraceRow(store::TraceEvent& row, const std::string& method, const std::string& path,
                  int status_code, std::chrono::system_clock::time_point start,
                  std::chrono::nanoseconds elapsed, stampSecond& second) {
  observability::SpanContext ids;
  try {
    ids = observability::NewRootContext();
  } catch (const std::exception&) {
    return false;
  }
  auto bytes = [](const auto& id) {
    return std::string_view(reinterpret_cast<const char*>(id.data()), id.size());
  };
  HexEncodeInto(row.TraceID, bytes(ids.TraceID));
  HexEncodeInto(row.SpanID, bytes(ids.SpanID));
  row.ParentID.clear();
  row.Name.assign(method);
  row.Name += ' ';
  row.Name += path;
  row.Kind = 1;
  row.Status = status_code < 400 ? 1 : 2;
  row.StatusMsg.clear();
  const Time t0 = Time::FromSystem(start);
  assignStamp(row.StartTS, t0, second);
  assignStamp(row.EndTS, t0.Add(elapsed), second);
  std::string& attrs = row.Attrs;
  attrs.assign("{\"http.method\":");
  appendJSONString(attrs, method);
  attrs += ",\"http.path\":";
  appendJSONString(attrs, path);
  attrs += ",\"http.status_code\":\"";
  char code[16];
  attrs.append(code, std::to_chars(code, code + sizeof code, status_code).ptr);
  attrs += "\"}";
  return true;
}

}  // namespace

TraceWriter::TraceWriter(store::Store* store, size_t queue_max)
    : store_(store),
      queueMax_(queue_max ? queue_max : kTraceQueueMax),
      lastFlush_(std::chrono::steady_clock::now()) {}

TraceWriter::~TraceWriter() { join(); }

void TraceWriter::Count(observability::Counter* written, observability::Counter* dropped) {
  std::lock_guard lock(mu_);
  written_ = written;
  droppedCount_ = dropped;
}

void TraceWriter::Record(std::string method, std::string path, int status,
                         std::chrono::system_clock::time_point start,
                         std::chrono::nanoseconds elapsed) {
  if (!store_) return;
  bool inline_flush = false;
  {
    std::unique_lock lock(mu_);
    // The rows the writer holds count against the bound: room comes back as they are written,
    // so the requests that wait for it leave the writer the CPU it needs for them.
    if (on_ && queue_.size() + writing_ >= queueMax_) {
      // The writer is behind because the requests take its CPU: a request that finds the queue
      // full waits a little for room, which gives the writer the time it lacks. Only a writer
      // stuck for longer (a disk that does not answer) makes rows go.
      cv_.notify_one();
      room_.wait_for(lock, kTraceRoomWait,
                     [&] { return !on_ || queue_.size() + writing_ < queueMax_; });
    }
    // The newest rows are the ones a reader of recent traces looks for.
    if (!queue_.empty() && queue_.size() + writing_ >= queueMax_) {
      queue_.pop_front();
      dropped_++;
      if (droppedCount_) droppedCount_->Inc({{"reason", "queue_full"}});
    }
    queue_.push_back(pending{.Method = std::move(method),
                             .Path = std::move(path),
                             .Status = status,
                             .Start = start,
                             .Elapsed = elapsed});
    if (!on_) {
      inline_flush = true;
    } else if (queue_.size() == batchSize()) {
      cv_.notify_one();
    }
  }
  if (inline_flush) Flush(false);
}

void TraceWriter::Flush(bool force) {
  if (!store_) return;
  std::unique_lock writer(flushMu_, std::defer_lock);
  if (force) {
    writer.lock();
  } else if (!writer.try_lock()) {
    return;
  }
  size_t owed = 0;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (!force && queue_.size() < batchSize() && now - lastFlush_ < kTraceFlushEvery) return;
    lastFlush_ = now;
    // A forced flush writes what was queued when it began, not what keeps coming.
    owed = force ? queue_.size() : 0;
  }
  // A batch at a time, so that room in the queue comes back with each commit.
  for (bool first = true;; first = false) {
    std::vector<pending>& batch_in = taken_;
    batch_in.clear();
    int64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      writing_ = 0;
      room_.notify_all();
      if (queue_.empty() || (force ? owed == 0 : !first && queue_.size() < batchSize())) return;
      const size_t n = std::min(queue_.size(), batchSize());
      owed -= std::min(owed, n);
      queue_.take(n, batch_in);
      writing_ = n;
      dropped = dropped_;
    }
    writeBatch(batch_in, dropped);
  }
}

void TraceWriter::writeBatch(const std::vector<pending>& batch_in, int64_t dropped) {
  if (dropped > droppedLogged_) {
    log::Linef("[trace] writer behind: dropped {} oldest request rows ({} in all)",
               dropped - droppedLogged_, dropped);
    droppedLogged_ = dropped;
  }
  observability::Counter *written = nullptr, *lost = nullptr;
  {
    std::lock_guard lock(mu_);
    written = written_;
    lost = droppedCount_;
  }
  // The rows of the last batch are written over: their strings keep their room, so a row
  // costs no allocation.
  std::vector<store::TraceEvent>& batch = rows_;
  batch.resize(batch_in.size());
  size_t n = 0;
  for (const auto& p : batch_in) {
    if (fillTraceRow(batch[n], p.Method, p.Path, p.Status, p.Start, p.Elapsed, second_)) n++;
  }
  batch.resize(n);
  const auto failed = static_cast<uint64_t>(batch_in.size() - batch.size());
  if (failed > 0 && lost) lost->Add({{"reason", "write_failed"}}, failed);
  if (batch.empty()) return;
  // The bound is kept in the batch's own transaction once enough rows came since the last
  // prune; a prune that fails takes none of the batch's rows with it.
  const bool prune = sincePrune_ + static_cast<int64_t>(batch.size()) >= 1000;
  try {
    store::Traces(*store_).RecordSpans(batch, prune ? kTraceKeep : -1);
  } catch (const std::exception&) {
    // a trace row never changes an answer
    if (lost) lost->Add({{"reason", "write_failed"}}, batch.size());
    return;
  }
  sincePrune_ = prune ? 0 : sincePrune_ + static_cast<int64_t>(batch.size());
  if (written) written->Add({}, batch.size());
}

void TraceWriter::Start() {
  if (!store_) return;
  std::lock_guard lock(mu_);
  if (on_ || writer_.joinable()) return;
  on_ = true;
  writer_ = std::thread([this] { loop(); });
}

void TraceWriter::Stop() {
  join();
  Flush(true);
}

void TraceWriter::join() {
  {
    std::lock_guard lock(mu_);
    on_ = false;
  }
  cv_.notify_all();
  room_.notify_all();
  if (writer_.joinable()) writer_.join();
}

size_t TraceWriter::batchSize() const { return std::min(kTraceBatch, queueMax_); }

int64_t TraceWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void TraceWriter::loop() {
  std::unique_lock lock(mu_);
  while (on_) {
    cv_.wait_for(lock, kTraceFlushEvery, [&] { return !on_ || queue_.size() >= batchSize(); });
    if (!on_) break;
    lock.unlock();
    Flush(false);
    lock.lock();
  }
}

}  // namespace velk::daemon
