#include "lib/libp2p/eventbus/eventbus.h"

#include <atomic>
#include <mutex>

namespace libp2p {

struct EventBus::Subscription::State {
  std::function<void(const Event&)> handler;
  std::atomic<bool> closed{false};
};

struct EventBus::Impl {
  std::mutex mu;
  std::vector<std::shared_ptr<Subscription::State>> subs;
  std::map<size_t, Event> sticky;  // by variant index
};

EventBus::EventBus() : impl_(std::make_shared<Impl>()) {}
EventBus::~EventBus() = default;

EventBus::Subscription& EventBus::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Close();
    state_ = std::move(o.state_);
  }
  return *this;
}

EventBus::Subscription::~Subscription() { Close(); }

void EventBus::Subscription::Close() {
  if (state_) state_->closed = true;
  state_.reset();
}

EventBus::Subscription EventBus::Subscribe(std::function<void(const Event&)> handler) {
  auto st = std::make_shared<Subscription::State>();
  st->handler = std::move(handler);
  std::vector<Event> replay;
  {
    std::lock_guard lock(impl_->mu);
    std::erase_if(impl_->subs, [](const auto& s) { return s->closed.load(); });
    impl_->subs.push_back(st);
    for (const auto& [_, e] : impl_->sticky) replay.push_back(e);
  }
  for (const auto& e : replay) {
    try {
      st->handler(e);
    } catch (...) {
    }
  }
  Subscription sub;
  sub.state_ = st;
  return sub;
}

void EventBus::Emit(const Event& e) {
  std::vector<std::shared_ptr<Subscription::State>> subs;
  {
    std::lock_guard lock(impl_->mu);
    subs = impl_->subs;
  }
  for (const auto& s : subs) {
    if (s->closed) continue;
    try {
      s->handler(e);
    } catch (...) {
      // A failing subscriber must not break the emitter or the other subscribers.
    }
  }
}

void EventBus::EmitSticky(const Event& e) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->sticky.insert_or_assign(e.index(), e);
  }
  Emit(e);
}

const char* ToString(Reachability r) {
  switch (r) {
    case Reachability::kPublic:
      return "Public";
    case Reachability::kPrivate:
      return "Private";
    case Reachability::kUnknown:
      break;
  }
  return "Unknown";
}

}  // namespace libp2p
