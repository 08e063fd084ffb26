#include "internal/observability/span.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/base/error.h"

namespace velk::observability {
namespace {

std::mutex random_mu;
RandomSource random_override;
// Whether random_override is set: read on every id drawn, so that the common case takes no lock.
std::atomic<bool> has_override{false};

void systemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Errorf("getrandom: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

void fillRandom(std::span<uint8_t> out) {
  if (has_override.load(std::memory_order_acquire)) {
    RandomSource source;
    {
      std::lock_guard lock(random_mu);
      source = random_override;
    }
    if (source) {
      source(out);
      return;
    }
  }
  // Ids are asked for on every served request: take the kernel's bytes a block at a time per
  // thread instead of one system call per id. Each byte is handed out once.
  thread_local std::array<uint8_t, 512> pool;
  thread_local size_t used = pool.size();
  if (out.size() > pool.size()) return systemRandom(out);
  if (pool.size() - used < out.size()) {
    systemRandom(pool);
    used = 0;
  }
  std::memcpy(out.data(), pool.data() + used, out.size());
  used += out.size();
}

}  // namespace

void setRandomSourceForTest(RandomSource source) {
  std::lock_guard lock(random_mu);
  random_override = std::move(source);
  has_override.store(static_cast<bool>(random_override), std::memory_order_release);
}

void Span::SetAttribute(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  Attributes[key] = value;
}

void Span::End() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  EndTime = std::chrono::system_clock::now();
  ended_ = true;
}

std::map<std::string, std::string> Span::AttributesSnapshot() const {
  std::lock_guard lock(mu_);
  return Attributes;
}

TimePoint Span::EndTimeSnapshot() const {
  std::lock_guard lock(mu_);
  return EndTime;
}

bool Span::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

namespace {

void drawSpanID(SpanID& id) {
  try {
    fillRandom(id);
  } catch (const std::exception& e) {
    throw Error::Wrap("generate span id", e);
  }
}

void drawTraceID(TraceID& id) {
  try {
    fillRandom(id);
  } catch (const std::exception& e) {
    throw Error::Wrap("generate trace id", e);
  }
}

}  // namespace

SpanContext NewRootContext() {
  SpanContext ids;
  drawSpanID(ids.SpanID);
  drawTraceID(ids.TraceID);
  return ids;
}

std::unique_ptr<Span> NewSpan(std::string name, const std::optional<SpanContext>& parent) {
  auto span = std::make_unique<Span>();
  span->Name = std::move(name);
  span->StartTime = std::chrono::system_clock::now();
  if (parent) {
    drawSpanID(span->SpanID);
    span->TraceID = parent->TraceID;
    span->ParentID = parent->SpanID;
    return span;
  }
  SpanContext ids = NewRootContext();
  span->SpanID = ids.SpanID;
  span->TraceID = ids.TraceID;
  return span;
}

}  // namespace velk::observability
