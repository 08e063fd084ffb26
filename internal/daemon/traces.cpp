#include "internal/daemon/traces.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/observability/span.h"
#include "internal/store/daemon.h"
#include "internal/store/store.h"

namespace velk::daemon {
namespace {

using namespace std::chrono_literals;

// Large batches: the rows' keys are random, so every row of a batch dirties its own index page
// and each commit writes those pages again; more rows per commit share them.
constexpr size_t kTraceBatch = 2048;
constexpr auto kTraceFlushEvery = 500ms;
constexpr int64_t kTraceKeep = 10000;  // rows kept in trace_events
constexpr size_t kTraceQueueMax = 8 * kTraceBatch;

// The stored row of one served request, with its span's fresh ids.
std::optional<store::TraceEvent> traceRow(const std::string& method, const std::string& path,
                                          int status_code,
                                          std::chrono::system_clock::time_point start,
                                          std::chrono::nanoseconds elapsed) {
  const std::string status = std::to_string(status_code);
  std::unique_ptr<observability::Span> span;
  try {
    span = observability::NewSpan(method + " " + path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  span->Kind = 1;
  span->SetAttribute("http.method", method);
  span->SetAttribute("http.path", path);
  span->SetAttribute("http.status_code", status);
  span->End();
  nlohmann::ordered_json attrs;
  attrs["http.method"] = method;
  attrs["http.path"] = path;
  attrs["http.status_code"] = status;
  Time t0 = Time::FromSystem(start);
  return store::TraceEvent{
      .TraceID = HexEncode(std::string_view(reinterpret_cast<const char*>(span->TraceID.data()),
                                            span->TraceID.size())),
      .SpanID = HexEncode(std::string_view(reinterpret_cast<const char*>(span->SpanID.data()),
                                           span->SpanID.size())),
      .ParentID = "",
      .Name = span->Name,
      .Kind = 1,
      .Status = status_code < 400 ? 1 : 2,
      .StatusMsg = "",
      .StartTS = FormatRFC3339Nano(t0),
      .EndTS = FormatRFC3339Nano(t0.Add(elapsed)),
      .Attrs = attrs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

TraceWriter::TraceWriter(store::Store* store)
    : store_(store), lastFlush_(std::chrono::steady_clock::now()) {}

TraceWriter::~TraceWriter() { join(); }

void TraceWriter::Record(std::string method, std::string path, int status,
                         std::chrono::system_clock::time_point start,
                         std::chrono::nanoseconds elapsed) {
  if (!store_) return;
  bool inline_flush = false;
  {
    std::lock_guard lock(mu_);
    // The newest rows are the ones a reader of recent traces looks for.
    if (queue_.size() >= kTraceQueueMax) {
      queue_.pop_front();
      dropped_++;
    }
    queue_.push_back(pending{.Method = std::move(method),
                             .Path = std::move(path),
                             .Status = status,
                             .Start = start,
                             .Elapsed = elapsed});
    if (!on_) {
      inline_flush = true;
    } else if (queue_.size() == kTraceBatch) {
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
  std::deque<pending> batch_in;
  int64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (!force && queue_.size() < kTraceBatch && now - lastFlush_ < kTraceFlushEvery) return;
    batch_in.swap(queue_);
    lastFlush_ = now;
    dropped = dropped_;
  }
  if (dropped > droppedLogged_) {
    log::Linef("[trace] writer behind: dropped {} oldest request rows ({} in all)",
               dropped - droppedLogged_, dropped);
    droppedLogged_ = dropped;
  }
  if (batch_in.empty()) return;
  std::vector<store::TraceEvent> batch;
  batch.reserve(batch_in.size());
  for (const auto& p : batch_in) {
    if (auto row = traceRow(p.Method, p.Path, p.Status, p.Start, p.Elapsed)) {
      batch.push_back(std::move(*row));
    }
  }
  if (batch.empty()) return;
  try {
    store::Traces traces(*store_);
    traces.RecordSpans(batch);
    sincePrune_ += static_cast<int64_t>(batch.size());
    if (sincePrune_ >= 1000) {
      sincePrune_ = 0;
      traces.PruneTraces(kTraceKeep);
    }
  } catch (const std::exception&) {
    // a trace row never changes an answer
  }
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
  if (writer_.joinable()) writer_.join();
}

int64_t TraceWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void TraceWriter::loop() {
  std::unique_lock lock(mu_);
  while (on_) {
    cv_.wait_for(lock, kTraceFlushEvery, [&] { return !on_ || queue_.size() >= kTraceBatch; });
    if (!on_) break;
    lock.unlock();
    Flush(false);
    lock.lock();
  }
}

}  // namespace velk::daemon
