#include "internal/cas/exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "internal/base/log.h"
#include "internal/cas/capacity.h"
#include "internal/cas/index.h"
#include "internal/config/config.h"
#include "internal/daemon/context.h"
#include "internal/p2p/node.h"
#include "lib/bitswap/bitswap.h"
#include "lib/libp2p/core/async.h"
#include "lib/libp2p/kad/dht.h"

namespace velk::cas {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

constexpr auto kProvideLimit = 30s;

// Content routing through the node's Kademlia provider records.
class KadRouting : public bitswap::ContentRouting {
 public:
  explicit KadRouting(std::weak_ptr<libp2p::kad::DHT> dht) : dht_(std::move(dht)) {}
  awaitable<std::vector<libp2p::AddrInfo>> FindProviders(const mf::Cid& cid,
                                                         size_t count) override {
    auto dht = dht_.lock();
    if (!dht) co_return std::vector<libp2p::AddrInfo>{};
    co_return co_await dht->FindProviders(cid, count);
  }
  awaitable<void> Provide(const mf::Cid& cid) override {
    auto dht = dht_.lock();
    if (!dht) throw Error("no content routing");
    co_await dht->Provide(cid);
  }

 private:
  std::weak_ptr<libp2p::kad::DHT> dht_;
};

// Serves only what the verifying blockstore reads back intact.
class VerifiedSource : public bitswap::BlockSource {
 public:
  explicit VerifiedSource(VerifiedBlockstore* blocks) : blocks_(blocks) {}
  std::optional<std::string> Get(const mf::Cid& cid) override {
    try {
      return blocks_->Get(cid).Data;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  bool Has(const mf::Cid& cid) override {
    try {
      return blocks_->Has(cid);
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  VerifiedBlockstore* blocks_;
};

// The CID of a received block: an envelope's over its signable bytes, anything else its hash.
std::optional<mf::Cid> identifyBlock(const bitswap::Prefix& p, std::string_view data) {
  if (p.Version != 1 || p.Codec != mf::kCodecDagCBOR) return bitswap::HashCID(p, data);
  try {
    mf::Cid cid = UnmarshalEnvelope(data).ComputeCID().first;
    if (bitswap::PrefixOf(cid) == p) return cid;
  } catch (const std::exception&) {
  }
  return bitswap::HashCID(p, data);
}

}  // namespace

struct Exchange::Impl {
  asio::io_context& ioc;
  // The node owns its host and DHT; the exchange, which the daemon's services may hold past the
  // node's io_context, only refers to them.
  std::weak_ptr<libp2p::Host> host;
  std::weak_ptr<libp2p::kad::DHT> dht;
  VerifiedSource source;
  std::unique_ptr<KadRouting> routing;
  std::shared_ptr<bitswap::Bitswap> bs;
  // Ends the running announcements at Close.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  Impl(asio::io_context& io, std::shared_ptr<libp2p::Host> h, std::shared_ptr<libp2p::kad::DHT> d,
       VerifiedBlockstore* blocks)
      : ioc(io), host(h), dht(d), source(blocks) {
    if (d) routing = std::make_unique<KadRouting>(d);
    bitswap::Options o;
    o.IdentifyBlock = identifyBlock;
    bs = bitswap::Bitswap::New(ioc, h, &source, routing.get(), o);
  }

  // Announces within the time limit; on_error gets the failure text.
  void provideInBackground(mf::Cid cid, std::function<void(const std::string&)> on_error) {
    if (closed->load()) return;
    asio::co_spawn(
        ioc,
        [weak = dht, cid, closed = closed, on_error]() -> awaitable<void> {
          try {
            auto dht = weak.lock();
            if (!dht) throw Error("no content routing");
            co_await libp2p::detail::WithTimeout(dht->Provide(cid), kProvideLimit, "provide");
          } catch (const std::exception& e) {
            if (!closed->load()) on_error(e.what());
          }
        },
        asio::detached);
  }

  // The attempt-th distinct peer to ask, sorted so that the attempts of one read differ.
  awaitable<std::optional<libp2p::PeerId>> peerFor(const mf::Cid& cid, int attempt) {
    auto peers = bs->BitswapPeers();
    std::sort(peers.begin(), peers.end(),
              [](const auto& a, const auto& b) { return a.Bytes() < b.Bytes(); });
    auto dht_now = dht.lock();
    auto host_now = host.lock();
    if (attempt >= static_cast<int>(peers.size()) && dht_now && host_now) {
      try {
        auto provs = co_await dht_now->FindProviders(cid, 20);
        std::vector<libp2p::PeerId> more;
        for (const auto& p : provs) {
          if (p.ID == host_now->ID() || std::find(peers.begin(), peers.end(), p.ID) != peers.end())
            continue;
          more.push_back(p.ID);
        }
        std::sort(more.begin(), more.end(),
                  [](const auto& a, const auto& b) { return a.Bytes() < b.Bytes(); });
        peers.insert(peers.end(), more.begin(), more.end());
      } catch (const std::exception&) {
      }
    }
    if (attempt >= static_cast<int>(peers.size())) co_return std::nullopt;
    co_return peers[attempt];
  }
};

std::shared_ptr<Exchange> Exchange::NewExchange(asio::io_context& ioc,
                                                std::shared_ptr<libp2p::Host> host,
                                                std::shared_ptr<libp2p::kad::DHT> dht,
                                                VerifiedBlockstore* blocks) {
  if (!host) throw Error("no libp2p host");
  auto impl = std::make_shared<Impl>(ioc, std::move(host), std::move(dht), blocks);
  return std::shared_ptr<Exchange>(new Exchange(std::move(impl)));
}

Exchange::~Exchange() { Close(); }

std::string Exchange::GetBlock(const mf::Cid& cid, std::chrono::milliseconds limit) {
  auto bs = impl_->bs;
  try {
    return asio::co_spawn(
               impl_->ioc,
               [bs, cid, limit]() -> awaitable<std::string> {
                 co_return co_await bs->GetBlock(cid, limit);
               },
               asio::use_future)
        .get();
  } catch (const std::exception& e) {
    throw Error::Wrapf(e, "bitswap get {}: ", cid.ToString().substr(0, 16));
  }
}

void Exchange::Provide(const mf::Cid& cid) {
  auto dht = impl_->dht.lock();
  if (!dht) throw Error("no content routing");
  asio::co_spawn(
      impl_->ioc,
      [dht, cid]() -> awaitable<void> {
        co_await libp2p::detail::WithTimeout(dht->Provide(cid), kProvideLimit, "provide");
      },
      asio::use_future)
      .get();
}

void Exchange::ProvideAsync(const mf::Cid& cid) {
  std::string short_cid = cid.ToString().substr(0, 16);
  impl_->provideInBackground(cid, [short_cid](const std::string& err) {
    log::Linef("[cas] provide {}: {}", short_cid, err);
  });
}

void Exchange::FetchAsync(const mf::Cid& cid, int attempt, std::chrono::milliseconds limit,
                          std::function<void(std::optional<std::string>)> done) {
  auto im = impl_;
  asio::co_spawn(
      im->ioc,
      [im, cid, attempt, limit, done]() -> awaitable<void> {
        std::optional<std::string> got;
        try {
          auto peer = co_await im->peerFor(cid, attempt);
          if (peer) got = co_await im->bs->GetBlockFrom(*peer, cid, limit);
        } catch (const std::exception&) {
        }
        done(std::move(got));
      },
      asio::detached);
}

void Exchange::ProvideCapacity(int64_t storage_mb,
                               std::function<void(const std::string&)> on_error) {
  impl_->provideInBackground(CapacityKey(CapacityTier(storage_mb)), std::move(on_error));
}

void Exchange::NotifyNewBlocks(const std::vector<mf::Cid>& cids) {
  impl_->bs->NotifyNewBlocks(cids);
}

bitswap::Bitswap& Exchange::Interface() { return *impl_->bs; }

size_t Exchange::ConnectedPeers() const {
  auto host = impl_->host.lock();
  return host ? host->Peers().size() : 0;
}

void Exchange::Close() {
  if (impl_->closed->exchange(true)) return;
  impl_->bs->Close();
}

// ---- the feature ----

namespace {

using daemon::Services;

// The cross-validation period and sample by the number of connected peers.
std::pair<std::chrono::seconds, int> validationPlan(size_t peers) {
  if (peers < 100) return {1h, 5};
  if (peers < 1000) return {2h, 3};
  if (peers < 10000) return {4h, 2};
  return {6h, 1};
}

// A shorter pause and period for the cross-validation loop, in seconds (for test set-ups).
std::optional<std::chrono::seconds> validationOverride() {
  const char* v = std::getenv("VELK_CAS_VALIDATE_SECONDS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  int n = std::atoi(v);
  if (n <= 0) return std::nullopt;
  return std::chrono::seconds(n);
}

std::vector<mf::Cid> recentBlocks(Index& index, const std::vector<int64_t>& types, int per_type) {
  std::vector<mf::Cid> out;
  for (int64_t t : types) {
    std::vector<BlockMeta> rows;
    try {
      rows = index.ListBlocks(t, per_type, 0);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& r : rows) {
      try {
        out.push_back(mf::Cid::Parse(r.CID));
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

void validateSample(Exchange& ex, Store& blocks, Index& index, int n) {
  auto listed = recentBlocks(index, {1, 4, 9, 6}, n);
  if (listed.size() > static_cast<size_t>(n)) listed.resize(n);
  for (const auto& cid : listed) {
    QuorumResult r = QuorumRead(blocks, ex, cid, 3);
    if (!r.Err.empty() || r.Trusted || r.Votes <= 0) continue;
    std::string text = cid.ToString();
    log::Linef("[cas-validate] HEALED block {}: local differed from quorum ({}/{} votes)",
               text.substr(0, 16), r.Votes, r.Total);
    try {
      index.SetBlockVerified(text);
    } catch (const std::exception&) {
    }
  }
}

class exchangeFeature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "cas-exchange"; }

  void Register(daemon::Registrar& r) override {
    r.OnStart(daemon::Phase::kNameStore, [this](Services& s) { start(s); });
    r.Loop(daemon::Phase::kFeatures, "cas-capacity",
           [this](Services& s, daemon::Context& ctx) -> awaitable<void> {
             if (!ex_) co_return;
             int64_t mb = s.Config.Quota.StorageMB;
             ex_->ProvideCapacity(mb, [](const std::string& e) {
               log::Linef("[cas] initial capacity provide: {}", e);
             });
             while (co_await ctx.Sleep(30min)) {
               ex_->ProvideCapacity(mb, [](const std::string& e) {
                 log::Linef("[cas] capacity provide refresh: {}", e);
               });
             }
           });
    r.Loop(daemon::Phase::kFeatures, "cas-provide",
           [this](Services& s, daemon::Context& ctx) -> awaitable<void> {
             if (!co_await ctx.Sleep(30s)) co_return;
             do {
               announceRecent(s);
             } while (co_await ctx.Sleep(15min));
           });
    r.Loop(daemon::Phase::kFeatures, "cas-validate",
           [this](Services& s, daemon::Context& ctx) -> awaitable<void> {
             auto fixed = validationOverride();
             if (!co_await ctx.Sleep(fixed.value_or(120s))) co_return;
             while (true) {
               auto [period, sample] = validationPlan(ex_ ? ex_->ConnectedPeers() : 0);
               if (!co_await ctx.Sleep(fixed.value_or(period))) co_return;
               validate(s, sample);
             }
           });
    r.OnStop([this](Services& s) {
      if (!ex_) return;
      if (s.CASWriter) s.CASWriter->SetPusher(nullptr);
      ex_->Close();
    });
  }

 private:
  void start(Services& s) {
    if (!s.Node || !s.NetIO || !s.VerifiedBlocks || !s.Node->Host) return;
    try {
      ex_ = Exchange::NewExchange(*s.NetIO, s.Node->Host, s.Node->DHT, s.VerifiedBlocks.get());
    } catch (const std::exception& e) {
      log::Linef("[daemon] WARN: bitswap init failed (non-fatal): {}", e.what());
      return;
    }
    log::Line("[daemon] Bitswap exchange started (verified blockstore)");
    if (s.CASWriter) s.CASWriter->SetPusher(ex_.get());
    s.Provide<BlockFetcher>(std::shared_ptr<BlockFetcher>(ex_, ex_.get()));
    s.Provide<Exchange>(ex_);
  }

  void announceRecent(Services& s) {
    if (!ex_ || !s.CASIndex) return;
    for (const auto& cid : recentBlocks(*s.CASIndex, {1, 4, 9, 2, 12}, 20)) ex_->ProvideAsync(cid);
  }

  // One quorum read after another, on the pool for long work: each waits up to 15 seconds.
  void validate(Services& s, int sample) {
    if (!ex_ || !s.CASIndex || !s.CAS || !s.RunBlocking || !s.Store) return;
    auto ex = ex_;
    Store* blocks = s.CAS.get();
    Index* index = s.CASIndex.get();
    s.RunBlocking([ex, blocks, index, sample] {
      try {
        validateSample(*ex, *blocks, *index, sample);
      } catch (const std::exception&) {
      }
    });
  }

  std::shared_ptr<Exchange> ex_;
};

}  // namespace

std::unique_ptr<daemon::Feature> NewExchangeFeature() {
  return std::make_unique<exchangeFeature>();
}

}  // namespace velk::cas
