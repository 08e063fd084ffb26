#include "internal/p2p/pex.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "internal/base/log.h"
#include "internal/p2p/journal.h"
#include "internal/p2p/limited.h"
#include "lib/libp2p/record/record.h"

namespace velk::p2p {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto kStreamDeadline = std::chrono::seconds(15);

}  // namespace

// A free function, so the coroutine owns its arguments (a lambda's captures would not outlive
// the spawn).
awaitable<void> DialLearned(std::shared_ptr<PEXService> svc, PeerAddr p) {
  bool ok = true;
  try {
    libp2p::AddrInfo info{p.ID, p.Addrs};
    co_await svc->host_->Connect(info, std::chrono::seconds(10));
  } catch (const std::exception&) {
    ok = false;
  }
  {
    std::lock_guard lock(svc->mu_);
    svc->dialling_.erase(p.ID);
  }
  if (svc->journal_ == nullptr) co_return;
  if (ok) {
    svc->journal_->RecordConnected(p.ID, p.Addrs, "pex");
  } else {
    svc->journal_->RecordFailed(p.ID);
  }
}

bool PEXService::Dialling(const mf::PeerId& p) const {
  std::lock_guard lock(mu_);
  return dialling_.count(p) > 0;
}

PEXService::PEXService(std::shared_ptr<libp2p::Host> host, PeerJournal* journal,
                       asio::any_io_executor ex)
    : host_(std::move(host)), journal_(journal), ex_(std::move(ex)) {}

std::vector<PEXEntry> PEXService::buildPEXMessage() const {
  auto peers = host_->Peers();
  std::shuffle(peers.begin(), peers.end(), std::mt19937(std::random_device{}()));
  if (peers.size() > kPEXMaxPeers) peers.resize(kPEXMaxPeers);
  std::vector<PEXEntry> out;
  for (const auto& p : peers) {
    auto addrs = host_->PeerStore().Addrs(p);
    if (addrs.empty()) continue;
    PEXEntry e{p.ToString(), {}, host_->PeerStore().SignedPeerRecord(p).value_or("")};
    for (const auto& a : addrs) e.Addrs.push_back(a.ToString());
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The addresses of a learned peer that it vouches for itself: those of the signed record that
// came with the entry (kept in the peer store when it verifies), else of one kept already.
std::vector<libp2p::Multiaddr> Vouched(libp2p::Host& host, const PEXEntry& e,
                                       const mf::PeerId& id) {
  if (!e.Record.empty()) {
    try {
      auto r = libp2p::record::OpenPeerRecord(e.Record);
      if (r.Record.ID == id) host.PeerStore().ConsumePeerRecord(r, libp2p::kAddressTTL);
    } catch (const std::exception&) {
    }
  }
  return host.PeerStore().CertifiedAddrs(id);
}

}  // namespace

size_t PEXService::processPEXResponse(const std::vector<PEXEntry>& entries,
                                      const mf::PeerId& from) {
  auto picked = SelectPEXPeers(entries, host_->ID(), [this](const mf::PeerId& p) {
    return host_->PeerConnectedness(p) == libp2p::Connectedness::kConnected;
  });
  size_t started = 0;
  for (const auto& p : picked) {
    const PEXEntry* entry = nullptr;
    for (const auto& e : entries)
      if (e.ID == p.ID.ToString()) entry = &e;
    if (!entry) continue;
    // Only a peer with its own signed record is dialled, and where the record names addresses,
    // only those. A record of none (a node that announces no address: loopback and private
    // networks are filtered from it) leaves the list's addresses, held to the dial bounds below.
    auto vouched = Vouched(*host_, *entry, p.ID);
    if (vouched.empty() && !host_->PeerStore().SignedPeerRecord(p.ID)) continue;
    std::vector<libp2p::Multiaddr> addrs;
    for (const auto& a : p.Addrs)
      if (vouched.empty() || std::find(vouched.begin(), vouched.end(), a) != vouched.end())
        addrs.push_back(a);
    if (addrs.empty()) continue;  // nothing the peer itself stands behind: not dialled
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      Window& w = windows_[from];
      if (now - w.start >= std::chrono::minutes(1)) w = Window{now, 0};
      if (w.dials >= kMaxDialsPerPeerPerMinute || dialling_.size() >= kMaxDialsInFlight ||
          dialling_.count(p.ID))
        break;
      w.dials++;
      dialling_.insert(p.ID);
      if (windows_.size() > 256)
        std::erase_if(windows_, [&](const auto& kv) {
          return now - kv.second.start >= std::chrono::minutes(1);
        });
    }
    asio::co_spawn(ex_, DialLearned(shared_from_this(), PeerAddr{p.ID, addrs}), asio::detached);
    started++;
  }
  if (started > 0) log::Linef("[pex] discovered {} new peers", started);
  return started;
}

libp2p::StreamHandler PEXService::Handler() {
  std::weak_ptr<PEXService> weak = weak_from_this();
  return [weak](libp2p::StreamPtr s) -> awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    s->SetDeadline(libp2p::Clock::now() + kStreamDeadline);
    std::vector<PEXEntry> request;
    try {
      std::string text = co_await s->ReadAll(kPEXMaxMessage);
      request = DecodePEXMessage(text);
    } catch (const std::exception&) {
      s->Reset();
      co_return;
    }
    try {
      co_await s->Write(EncodePEXMessage(self->buildPEXMessage()));
      co_await s->Close();
    } catch (const std::exception&) {
    }
    self->processPEXResponse(request, s->RemotePeer());
  };
}

awaitable<void> PEXService::ExchangeOnce() {
  auto peers = host_->Peers();
  if (peers.empty()) co_return;
  std::mt19937 rng(std::random_device{}());
  auto peer = peers[rng() % peers.size()];
  try {
    libp2p::NewStreamOptions o;
    o.AllowLimited = AllowedOnLimitedConn(kPEXProtocol);
    o.Reason = "velk/pex";
    o.Timeout = kStreamDeadline;
    std::vector<std::string> protos{kPEXProtocol};
    auto s = co_await host_->NewStream(peer, protos, o);
    s->SetDeadline(libp2p::Clock::now() + kStreamDeadline);
    co_await s->Write(EncodePEXMessage(buildPEXMessage()));
    co_await s->CloseWrite();
    auto answer = DecodePEXMessage(co_await s->ReadAll(kPEXMaxMessage));
    co_await s->Close();
    processPEXResponse(answer, peer);
  } catch (const std::exception&) {
    // One failed exchange is not worth a line; the next tick tries another peer.
  }
}

awaitable<void> PEXService::Start(SleepFn sleep, std::chrono::milliseconds first_wait,
                                  std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(mu_);
    if (running_) co_return;
    running_ = true;
  }
  if (!co_await sleep(first_wait)) co_return;
  while (co_await sleep(interval)) co_await ExchangeOnce();
}

}  // namespace velk::p2p
