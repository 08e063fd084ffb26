// The serving side of Bitswap as a state machine without sockets: one ledger per peer with the
// peer's want-list, and the answers to its wants from a block source (blocks, have, dont-have).
// Everything a peer can make it hold is bounded: ledgers, want-list entries, the bytes of one
// answer, the time an unserved want is kept, and the rate at which a peer's wants are looked
// at (a token bucket); wants over the rate are dropped and counted, never served.
//
// Thread-safety: safe for concurrent use. The block source is read outside the engine's lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/bitswap/message.h"

namespace bitswap {

using Clock = std::chrono::steady_clock;

// Where served blocks come from. Get returns nullopt for a block that is absent or that the
// source refuses to serve; it must not throw for either.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual std::optional<std::string> Get(const mf::Cid& cid) = 0;
  virtual bool Has(const mf::Cid& cid) = 0;
};

struct EngineOptions {
  size_t MaxPeers = 1024;             // ledgers kept at once
  size_t MaxWantlistEntries = 1024;   // remembered wants of one peer
  size_t MaxResponseBytes = 1 << 20;  // block bytes of one answer (at least one block)
  Clock::duration WantTTL = std::chrono::minutes(2);  // an unserved want is kept this long
  double WantsPerSecond = 256;                        // token bucket of looked-at wants per peer
  double WantBurst = 1024;
};

struct EngineStats {
  uint64_t BlocksSent = 0;
  uint64_t BytesSent = 0;
  uint64_t WantsThrottled = 0;  // dropped by the rate bound
  uint64_t WantsDropped = 0;    // not remembered: want-list or ledger table full
};

class Engine {
 public:
  Engine(EngineOptions opts, BlockSource* source);

  // Takes the want-list part of a message from peer and returns the answers to send back, each
  // within the answer bound. Presences are left in even for old protocol versions; the
  // encoder drops them.
  std::vector<Message> HandleWants(const std::string& peer, const Message& in,
                                   Clock::time_point now);
  // Blocks that became available: answers to peers whose kept wants they satisfy.
  std::vector<std::pair<std::string, Message>> BlocksAdded(const std::vector<mf::Cid>& cids,
                                                           Clock::time_point now);
  void PeerDisconnected(const std::string& peer);

  // Lets go of the source: once Detach returns it is never called again (an answer that is
  // being made when Detach is called is waited for), and wants are answered as if it held
  // nothing. Lets the owner of the source free it while stream handlers may still run.
  void Detach();

  size_t Peers() const;
  size_t WantlistSize(const std::string& peer) const;
  EngineStats Stats() const;

 private:
  struct Want {
    WantType Type;
    Clock::time_point Expires;
  };
  struct Ledger {
    std::map<std::string, std::pair<mf::Cid, Want>> Wants;  // by CID bytes
    double Tokens = 0;
    Clock::time_point Refilled{};
  };
  struct Ask {
    mf::Cid Cid;
    WantType Type;
    bool SendDontHave;
  };

  Ledger* ledgerFor(const std::string& peer, Clock::time_point now);  // under mu_; null: full
  void expire(Ledger& l, Clock::time_point now);                      // under mu_
  // Outside mu_; served[i] says whether asks[i] got its block or a have.
  std::vector<Message> answer(const std::vector<Ask>& asks, std::vector<bool>& served);

  const EngineOptions opts_;
  std::shared_mutex source_mu_;  // held shared while the source is called, alone by Detach
  BlockSource* source_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Ledger> ledgers_;
  EngineStats stats_;
};

}  // namespace bitswap
