#include "internal/triggers/watch.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "internal/base/strings.h"

namespace velk::triggers {

std::string ComputeKey(const WatchEvent& e) {
  if (!e.Key.empty()) return e.Key;
  const std::string& target = !e.TaskID.empty()   ? e.TaskID
                              : !e.RoomID.empty() ? e.RoomID
                                                  : e.PeerDID;
  std::string text = e.Title + "|" + e.Snippet;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  return e.Class + ":" + target + ":" +
         HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 6));
}

std::vector<std::string> NormalizeTags(const std::vector<std::string>& tags) {
  std::set<std::string> seen;
  for (const auto& t : tags) {
    std::string v = ToLower(TrimSpace(t));
    if (!v.empty()) seen.insert(std::move(v));
  }
  return {seen.begin(), seen.end()};
}

void FillEvent(WatchEvent& e) {
  if (e.CreatedAt == TimePoint{}) e.CreatedAt = Clock::now();
  if (e.Key.empty()) e.Key = ComputeKey(e);
  e.Tags = NormalizeTags(e.Tags);
}

bool EventQueue::TryPush(const WatchEvent& e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(e);
  }
  cv_.notify_one();
  return true;
}

std::optional<WatchEvent> EventQueue::Pop(const std::atomic<bool>& stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop.load() || closed_ || !q_.empty(); });
  if (stop.load() || q_.empty()) return std::nullopt;
  WatchEvent e = std::move(q_.front());
  q_.pop_front();
  return e;
}

std::optional<WatchEvent> EventQueue::PopFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  WatchEvent e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void EventQueue::Interrupt() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

void Bus::Publish(WatchEvent e) {
  if (closed_.load()) return;
  FillEvent(e);
  std::lock_guard lock(mu_);
  if (closed_.load()) return;
  if (!main_->TryPush(e)) dropped_.fetch_add(1);
  for (const auto& l : listeners_) l->TryPush(e);
}

std::pair<std::shared_ptr<EventQueue>, std::function<void()>> Bus::Subscribe(int buffer) {
  auto q = std::make_shared<EventQueue>(buffer <= 0 ? 64 : static_cast<size_t>(buffer));
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) {
      q->Close();
    } else {
      listeners_.push_back(q);
    }
  }
  std::weak_ptr<EventQueue> weak = q;
  auto cancel = [this, weak] {
    auto mine = weak.lock();
    if (!mine) return;
    std::lock_guard lock(mu_);
    auto it = std::find(listeners_.begin(), listeners_.end(), mine);
    if (it == listeners_.end()) return;
    listeners_.erase(it);
    mine->Close();
  };
  return {q, cancel};
}

void Bus::Close() {
  if (closed_.exchange(true)) return;
  std::lock_guard lock(mu_);
  main_->Close();
  for (const auto& l : listeners_) l->Close();
  listeners_.clear();
}

WatchEvent TimerEvent(const std::string& cls, int64_t unix_seconds) {
  return WatchEvent{.Key = cls + ":" + std::to_string(unix_seconds), .Class = cls};
}

}  // namespace velk::triggers
