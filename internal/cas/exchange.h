// The block exchange: the content store on the network. It fetches blocks by CID over Bitswap
// on the node's libp2p host, serves the node's blocks through the verifying blockstore (so a
// block that fails the read checks, or an erasure shard, is never served), and announces CIDs
// in the DHT. It is the block pusher of the typed writer and the fetcher of quorum reads; the
// feature made by NewExchangeFeature starts it with the daemon and runs the capacity
// announcement, the provide loop and the cross-validation loop.
//
// An envelope's CID covers its signable bytes, not the stored ones, so a received dag-cbor
// block is named by decoding it and computing its CID; raw blocks are named by their hash.
//
// Thread-safety: safe for concurrent use. Close ends running announcements and fetches.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/cas/quorum.h"
#include "internal/cas/store.h"
#include "internal/cas/writer.h"
#include "internal/daemon/feature.h"

namespace boost::asio {
class io_context;
}
namespace libp2p {
class Host;
namespace kad {
class DHT;
}
}  // namespace libp2p
namespace bitswap {
class Bitswap;
}

namespace velk::cas {

class Exchange : public BlockPusher, public BlockFetcher {
 public:
  // dht may be null (nothing is announced or looked up). blocks must outlive the exchange.
  static std::shared_ptr<Exchange> NewExchange(boost::asio::io_context& ioc,
                                               std::shared_ptr<libp2p::Host> host,
                                               std::shared_ptr<libp2p::kad::DHT> dht,
                                               VerifiedBlockstore* blocks);
  ~Exchange() override;

  // The block's bytes; blocks the caller. Throws "bitswap get %s: %w" (CID cut to 16).
  std::string GetBlock(const mf::Cid& cid, std::chrono::milliseconds limit);
  // Announces now and waits; throws the routing's error.
  void Provide(const mf::Cid& cid) override;
  // Announces in the background within 30 seconds; prints "[cas] provide %s: %v" on failure.
  void ProvideAsync(const mf::Cid& cid) override;
  // Fetch number attempt asks the attempt-th distinct peer (connected Bitswap peers first,
  // then providers), so that every vote of a quorum read comes from another peer; an attempt
  // beyond the peers at hand reports nothing.
  void FetchAsync(const mf::Cid& cid, int attempt, std::chrono::milliseconds limit,
                  std::function<void(std::optional<std::string>)> done) override;
  // Announces the capacity key of storage_mb's tier in the background; on_error gets the text.
  void ProvideCapacity(int64_t storage_mb, std::function<void(const std::string&)> on_error);
  // Tells peers that kept wants for these blocks.
  void NotifyNewBlocks(const std::vector<mf::Cid>& cids);

  bitswap::Bitswap& Interface();
  size_t ConnectedPeers() const;
  void Close();

  struct Impl;

 private:
  explicit Exchange(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The exchange as a daemon feature (creation at start, the loops, close at stop).
std::unique_ptr<daemon::Feature> NewExchangeFeature();

}  // namespace velk::cas
