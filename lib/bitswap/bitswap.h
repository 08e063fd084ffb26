// Bitswap on a libp2p host: serves the blocks of a block source to peers that want them
// (through the engine), and fetches blocks from connected peers and from the providers that
// content routing finds. Speaks "/ipfs/bitswap/1.2.0", 1.1.0, 1.0.0 and the bare id; every
// message travels on a stream of its own, as the protocol has it.
//
// A received block is handed to a waiter only when the CID derived from its bytes (Identify,
// by default the hash of the data under the block's prefix) is the wanted one, so a peer cannot
// answer a want with other bytes. What a peer can make us hold is bounded: inbound streams per
// peer, the size and fields of one message, the engine's ledgers, and our own open wants.
//
// Thread-safety: safe for concurrent use. New returns a shared_ptr; Close removes the handlers
// and fails the waiting fetches. The block source and routing must outlive the Bitswap.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

#include "lib/bitswap/engine.h"
#include "lib/bitswap/message.h"
#include "lib/libp2p/host/host.h"

namespace bitswap {

// Finds and announces providers of a CID (the DHT implements it through a small adapter).
class ContentRouting {
 public:
  virtual ~ContentRouting() = default;
  virtual boost::asio::awaitable<std::vector<libp2p::AddrInfo>> FindProviders(const mf::Cid& cid,
                                                                              size_t count) = 0;
  virtual boost::asio::awaitable<void> Provide(const mf::Cid& cid) = 0;
};

// The CID a received block answers under its prefix, or nullopt when none can be derived.
using Identify = std::function<std::optional<mf::Cid>(const Prefix& p, std::string_view data)>;

struct Options {
  EngineOptions Engine;
  Limits Message;
  size_t MaxMessageSize = 6 << 20;              // one length-prefixed message
  size_t MaxInboundStreamsPerPeer = 8;          // more are reset at once
  size_t MaxOpenWants = 1024;                   // our own fetches waiting at once
  size_t Fanout = 8;                            // connected peers asked for one block
  size_t ProviderCount = 8;                     // providers looked up for one block
  std::chrono::milliseconds StreamIdle{60000};  // an inbound stream silent this long is closed
  std::chrono::milliseconds SendTimeout{15000};
  Identify IdentifyBlock;  // empty: HashCID
};

struct Stats {
  EngineStats Engine;
  uint64_t BlocksReceived = 0;  // that answered one of our wants
  uint64_t BlocksUnwanted = 0;  // dropped: not wanted, or bytes that do not match
  uint64_t MessagesMalformed = 0;
  uint64_t StreamsRefused = 0;  // over the per-peer bound
};

class Bitswap : public std::enable_shared_from_this<Bitswap> {
 public:
  static std::shared_ptr<Bitswap> New(boost::asio::io_context& ioc,
                                      std::shared_ptr<libp2p::Host> host, BlockSource* source,
                                      ContentRouting* routing, Options opts);
  ~Bitswap();

  // The block's bytes, asked from up to Fanout connected peers and from providers found
  // through the routing. Throws libp2p::Error kTimeout when limit passes first, kLimit when
  // too many fetches are open, kClosed after Close.
  boost::asio::awaitable<std::string> GetBlock(const mf::Cid& cid, Clock::duration limit);
  // The block from one peer only (dialled when needed); a dont-have from it ends the fetch
  // with kOther "peer does not have the block".
  boost::asio::awaitable<std::string> GetBlockFrom(const libp2p::PeerId& peer, const mf::Cid& cid,
                                                   Clock::duration limit);
  // Sends newly available blocks to peers whose kept wants they satisfy (in the background).
  void NotifyNewBlocks(const std::vector<mf::Cid>& cids);
  // Announces the CID through the routing; throws its error (kOther without routing).
  boost::asio::awaitable<void> Provide(const mf::Cid& cid);
  // Connected peers that speak Bitswap, as the peer store knows them.
  std::vector<libp2p::PeerId> BitswapPeers() const;

  Stats GetStats() const;
  void Close();

  struct Impl;

 private:
  explicit Bitswap(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace bitswap
