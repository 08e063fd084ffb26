// Package p2p, peer exchange service on "/velk/pex/1.0.0": asks one random connected peer for
// its peers every 5 minutes (after a first wait of 30 seconds), answers the same question, and
// dials the new peers it learns. A learned peer enters the journal only after a dial succeeded,
// so the journal never claims a connection that never happened. So that no peer can use the
// node to scan, a learned peer is dialled only at addresses that peer vouches for itself (its
// signed peer record, handed on in the list or already kept), and what one peer's lists make
// the node dial is bounded per minute.
//
// PEXService is safe for concurrent use; its tasks run on the host's io_context.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "internal/p2p/bootstrap.h"
#include "lib/libp2p/host/host.h"

namespace velk::p2p {

class PeerJournal;

class PEXService : public std::enable_shared_from_this<PEXService> {
 public:
  // journal may be null; dials run on ex.
  PEXService(std::shared_ptr<libp2p::Host> host, PeerJournal* journal,
             boost::asio::any_io_executor ex);

  // The handler to register for kPEXProtocol.
  libp2p::StreamHandler Handler();
  // Waits d; false when the node is closing (the schedule then ends).
  using SleepFn = std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)>;
  // The schedule: waits first_wait, then one exchange every interval, until sleep says the node
  // is closing. A second call returns at once, also after the first has ended.
  boost::asio::awaitable<void> Start(
      SleepFn sleep, std::chrono::milliseconds first_wait = std::chrono::seconds(30),
      std::chrono::milliseconds interval = std::chrono::minutes(5));
  // One exchange with a random connected peer; does nothing without peers.
  boost::asio::awaitable<void> ExchangeOnce();

  std::vector<PEXEntry> buildPEXMessage() const;
  // Whether a dial to a peer learnt here is under way, so that the connection it opens is
  // remembered as learnt through peer exchange.
  bool Dialling(const mf::PeerId& p) const;
  // Dials the new peers of a received list from `from`, each in a task of its own; returns how
  // many.
  size_t processPEXResponse(const std::vector<PEXEntry>& entries, const mf::PeerId& from);

  static constexpr size_t kMaxDialsPerPeerPerMinute = 4;  // learned from one peer's lists
  static constexpr size_t kMaxDialsInFlight = 16;

 private:
  std::shared_ptr<libp2p::Host> host_;
  PeerJournal* journal_;
  boost::asio::any_io_executor ex_;
  friend boost::asio::awaitable<void> DialLearned(std::shared_ptr<PEXService>, PeerAddr);
  mutable std::mutex mu_;
  bool running_ = false;
  std::set<mf::PeerId> dialling_;
  struct Window {
    std::chrono::steady_clock::time_point start;
    size_t dials = 0;
  };
  std::map<mf::PeerId, Window> windows_;  // per list sender, the last minute's dials
};

}  // namespace velk::p2p
