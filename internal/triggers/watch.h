// Package triggers: waking the user's local agent runtimes when something on the network may
// concern them. This header holds the watch event (one happening, in process only), its key and
// tag rules, and the bounded bus that carries events from the publishers to the trigger service.
//
// Bus is safe for concurrent use: Publish never blocks; the main queue has one reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk::triggers {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;  // the epoch (TimePoint{}) stands for "not set"

enum class Urgency : uint8_t { kLow = 0, kMedium = 1, kHigh = 2 };

struct WatchEvent {
  std::string Key{};
  std::string Class{};
  std::string Source{};
  std::string PeerDID{};
  std::string TaskID{};
  std::string RoomID{};
  std::vector<std::string> Tags{};
  std::string Title{};
  std::string Snippet{};
  TimePoint CreatedAt{};
  Urgency Level = Urgency::kLow;
  bool Direct = false;
  bool MentionsSelf = false;
  // Never serialised. "local_only" = "1" marks a snippet that holds a decrypted message: it may
  // go only to runtimes on this machine.
  std::map<std::string, std::string> Raw{};
};

// The main queue of the daemon's bus.
inline constexpr size_t kMainQueueSize = 512;

// The key rule: an existing key, else class ":" target ":" 12 hex digits of
// SHA-256(title "|" snippet).
std::string ComputeKey(const WatchEvent& e);
// Trimmed, lower-cased, empty and repeated tags dropped, sorted in byte order.
std::vector<std::string> NormalizeTags(const std::vector<std::string>& tags);
// What publishing does to an event before it is queued (and what a dry run does to a copy):
// creation time, key, tags.
void FillEvent(WatchEvent& e);

// A bounded first-in first-out queue that one reader drains.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : cap_(capacity) {}
  // False when full or closed.
  bool TryPush(const WatchEvent& e);
  // Waits for an event; nullopt when the queue closed (and is empty) or stop was asked.
  std::optional<WatchEvent> Pop(const std::atomic<bool>& stop);
  // Waits at most d.
  std::optional<WatchEvent> PopFor(std::chrono::milliseconds d);
  void Close();
  // Wakes a reader blocked in Pop so that it reads its stop flag again.
  void Interrupt();
  size_t Size() const;
  size_t Capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchEvent> q_;
  bool closed_ = false;
};

class Bus {
 public:
  explicit Bus(size_t capacity = kMainQueueSize) : main_(std::make_shared<EventQueue>(capacity)) {}
  // Fills and queues one event without waiting; a full main queue drops it and counts it.
  // Nothing happens once closed.
  void Publish(WatchEvent e);
  EventQueue& C() { return *main_; }
  // An extra queue of buffer events (64 when buffer <= 0) and the way to cancel it.
  std::pair<std::shared_ptr<EventQueue>, std::function<void()>> Subscribe(int buffer);
  uint64_t Dropped() const { return dropped_.load(); }
  void Close();

 private:
  std::shared_ptr<EventQueue> main_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  // Held across the closed check and the offers, so that no offer meets a closed queue.
  std::mutex mu_;
  std::vector<std::shared_ptr<EventQueue>> listeners_;
};

// A timer tick: class "tick.1min" or "tick.5min", key "<class>:<unix seconds>", nothing else
// set (the bus fills the time).
WatchEvent TimerEvent(const std::string& cls, int64_t unix_seconds);

}  // namespace velk::triggers
