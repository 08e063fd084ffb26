// The budget of inbound handshakes one listener runs at a time, shared so that many sources
// cannot take all of it: each source (an IPv4 /24 or an IPv6 /64, see SourceOf) may hold a share
// that shrinks as more sources hold handshakes, and a newcomer that finds its share or the whole
// budget taken pushes out the oldest handshake that has made no progress (a source's own first
// when its share is full). Only a handshake that has made progress, or a budget full of them,
// refuses a newcomer; so trickling or dropped handshakes cannot keep an honest peer out.
//
// Thread-safety: every method is safe from any thread; an evicted handshake's close function is
// called without the lock held, on the admitting thread, and must post the close where it
// belongs.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace libp2p {

class HandshakeBudget {
 public:
  class Ticket;
  using TicketPtr = std::shared_ptr<Ticket>;

  HandshakeBudget(size_t max, size_t max_per_source)
      : st_(std::make_shared<State>()),
        max_(std::max<size_t>(max, 1)),
        max_per_source_(std::max<size_t>(max_per_source, 1)) {}

  // The share of each source when `sources` hold handshakes: half the budget spread over them,
  // at least one, at most the per-source bound.
  size_t Share(size_t sources) const {
    return std::clamp<size_t>(max_ / (2 * std::max<size_t>(sources, 1)), 1, max_per_source_);
  }

  // A ticket for one handshake from source, held until the handshake ends (released when the
  // ticket goes), or nullptr when refused. close ends the handshake if it is evicted later.
  TicketPtr Admit(const std::string& source, std::function<void()> close) {
    std::function<void()> evicted;
    TicketPtr t;
    {
      std::lock_guard lk(st_->mu);
      size_t own = st_->count(source);
      size_t share = Share(st_->by_source.size() + (own == 0 ? 1 : 0));
      auto victim = st_->entries.end();
      if (own >= share) {
        victim = st_->oldestStalled([&](const Entry& e) { return e.source == source; });
        if (victim == st_->entries.end()) return nullptr;
      } else if (st_->entries.size() >= max_) {
        // Sources over their share now lose first, then anyone who has not moved.
        size_t now_share = Share(st_->by_source.size() + (own == 0 ? 1 : 0));
        victim =
            st_->oldestStalled([&](const Entry& e) { return st_->count(e.source) > now_share; });
        if (victim == st_->entries.end())
          victim = st_->oldestStalled([](const Entry&) { return true; });
        if (victim == st_->entries.end()) return nullptr;
      }
      if (victim != st_->entries.end()) {
        evicted = std::move(victim->second.close);
        st_->erase(victim);
        st_->evictions++;
      }
      uint64_t id = ++st_->next;
      st_->entries.emplace(id, Entry{source, false, std::move(close)});
      st_->by_source[source]++;
      t = TicketPtr(new Ticket(st_, id));
    }
    if (evicted) evicted();
    return t;
  }

  size_t Pending() const {
    std::lock_guard lk(st_->mu);
    return st_->entries.size();
  }
  uint64_t Evictions() const {
    std::lock_guard lk(st_->mu);
    return st_->evictions;
  }

  // The source key of an address given as its raw bytes (4 for IPv4, 16 for IPv6): the /24 or
  // the /64, hex; empty for anything else (not counted against a share).
  static std::string SourceOf(const std::string& ip_bytes) {
    size_t keep = ip_bytes.size() == 4 ? 3 : ip_bytes.size() == 16 ? 8 : 0;
    if (keep == 0) return "";
    static const char* kHex = "0123456789abcdef";
    std::string key = keep == 3 ? "ip4/" : "ip6/";
    for (size_t i = 0; i < keep; i++) {
      auto b = static_cast<uint8_t>(ip_bytes[i]);
      key += kHex[b >> 4];
      key += kHex[b & 15];
    }
    return key;
  }

 private:
  struct Entry {
    std::string source;
    bool progressed = false;
    std::function<void()> close;
  };
  struct State {
    std::mutex mu;
    std::map<uint64_t, Entry> entries;  // oldest first
    std::map<std::string, size_t> by_source;
    uint64_t next = 0, evictions = 0;
    size_t count(const std::string& s) const {
      auto it = by_source.find(s);
      return it == by_source.end() ? 0 : it->second;
    }
    template <class Pred>
    std::map<uint64_t, Entry>::iterator oldestStalled(Pred pred) {
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (!it->second.progressed && pred(it->second)) return it;
      return entries.end();
    }
    void erase(std::map<uint64_t, Entry>::iterator it) {
      auto s = by_source.find(it->second.source);
      if (s != by_source.end() && --s->second == 0) by_source.erase(s);
      entries.erase(it);
    }
  };

 public:
  class Ticket {
   public:
    ~Ticket() {
      std::lock_guard lk(st_->mu);
      auto it = st_->entries.find(id_);
      if (it != st_->entries.end()) st_->erase(it);
    }
    // The handshake moved past the stage a stalling peer would hold it in: not evicted now.
    void Progress() {
      std::lock_guard lk(st_->mu);
      auto it = st_->entries.find(id_);
      if (it != st_->entries.end()) it->second.progressed = true;
    }

   private:
    friend class HandshakeBudget;
    Ticket(std::shared_ptr<State> st, uint64_t id) : st_(std::move(st)), id_(id) {}
    std::shared_ptr<State> st_;
    uint64_t id_;
  };

 private:
  std::shared_ptr<State> st_;
  size_t max_, max_per_source_;
};

}  // namespace libp2p
