// Package observability, traces: one timed operation (a span) with its trace and span
// identifiers, start and end times and text attributes. Spans are only objects here; the daemon
// stores them.
//
// A span may be shared between threads once created: SetAttribute and End are serialised by its
// own lock. The identifiers, Name, Kind and StartTime are fixed before it is shared and read
// without a lock; read Attributes and EndTime through the accessors while others may write.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::observability {

using SpanKind = int;    // 0 by default; the daemon uses 1 for served HTTP requests
using SpanStatus = int;  // 0 (unset)
using TimePoint = std::chrono::system_clock::time_point;
using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct SpanEvent {
  std::string Name;
  TimePoint Timestamp;
  std::map<std::string, std::string> Attributes;
};

// What a child needs of its parent.
struct SpanContext {
  observability::TraceID TraceID{};
  observability::SpanID SpanID{};
};

class Span {
 public:
  std::string Name;
  observability::TraceID TraceID{};
  observability::SpanID SpanID{};
  observability::SpanID ParentID{};  // all zero for a root span
  SpanKind Kind = 0;
  TimePoint StartTime;
  TimePoint EndTime;  // the zero time until End
  SpanStatus Status = 0;
  std::string StatusMsg;
  std::map<std::string, std::string> Attributes;
  std::vector<SpanEvent> Events;

  // Replaces any earlier value of key.
  void SetAttribute(const std::string& key, const std::string& value);
  // Records the end time; later calls change nothing.
  void End();

  SpanContext Context() const { return {TraceID, SpanID}; }
  // Copies taken under the span's lock.
  std::map<std::string, std::string> AttributesSnapshot() const;
  TimePoint EndTimeSnapshot() const;
  bool Ended() const;

 private:
  mutable std::mutex mu_;
  bool ended_ = false;
};

// A span starting now: a child of parent (same trace, ParentID = the parent's span) or, without
// one, the root of a new random trace. Throws velk::Error "generate span id: ..." or
// "generate trace id: ..." when the random source fails.
std::unique_ptr<Span> NewSpan(std::string name, const std::optional<SpanContext>& parent = {});
// The identifiers of a new root span, drawn as NewSpan draws them (the span id first), without
// the span itself: for callers that only store them. Throws as NewSpan does.
SpanContext NewRootContext();

// Fills out with cryptographically random bytes or throws. Tests may replace it; nullptr
// restores the system source.
using RandomSource = std::function<void(std::span<uint8_t> out)>;
void setRandomSourceForTest(RandomSource source);

}  // namespace velk::observability
