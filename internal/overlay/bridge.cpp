#include "internal/overlay/bridge.h"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/overlay/transport.h"

namespace velk::overlay {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string shortHex(std::string_view key) { return HexEncode(key.substr(0, 8)); }

std::optional<std::string> edKeyOf(const mf::PeerId& p) {
  auto pk = p.ExtractPublicKey();
  if (!pk || pk->type != mf::KeyType::kEd25519 || pk->data.size() != 32) return std::nullopt;
  return pk->data;
}

std::optional<mf::PeerId> peerOfKey(std::string_view key) {
  if (key.size() != 32) return std::nullopt;
  try {
    return mf::PeerId::FromEd25519PublicKey(key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string exchangePacket(const std::string& pid, const std::vector<std::string>& addrs,
                           const std::string& sig) {
  nlohmann::ordered_json m;
  m["pid"] = pid;
  m["addrs"] = addrs;
  m["sig"] = sig;
  return std::string(1, '\x03') + m.dump();
}

}  // namespace

std::string addrExchangeSigningText(const std::string& pid, std::vector<std::string> addrs) {
  return pexSigningText({pid}) + pexSigningText(std::move(addrs));
}

PathBridge::PathBridge(std::shared_ptr<BridgeHost> host, Transport* transport,
                       std::chrono::milliseconds throttle)
    : host_(std::move(host)), throttle_(throttle > 0ms ? throttle : 1000ms) {
  if (transport) SetTransport(transport);
}

PathBridge::~PathBridge() {
  std::unique_lock lock(tasksMu_);
  stopping_ = true;
  tasksCV_.notify_all();
  tasksCV_.wait(lock, [&] { return tasks_ == 0; });
}

void PathBridge::SetTransport(Transport* t) {
  transport_ = t;
  if (!t) return;
  t->RegisterHandler(
      3, [this](const std::string& k, const std::string& p) { handleAddrExchange(k, p); });
  t->OnPeerConnected = [this](const std::string& k) { onOverlayPeerConnected(k); };
}

size_t PathBridge::tableSizes() {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n += recent_.size() + replied_.size() + connectedAt_.size() + relayed_.size();
  }
  std::lock_guard lock(dials_->mu);
  return n + dials_->started.size() + dials_->inFlight.size();
}

bool PathBridge::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    if (stopping_ || tasks_ >= static_cast<int>(maxTasks)) return false;
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Linef("[overlay/bridge] task failed: {}", e.what());
    }
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksCV_.notify_all();
  }).detach();
  return true;
}

bool PathBridge::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(tasksMu_);
  return !tasksCV_.wait_for(lock, d, [&] { return stopping_; });
}

bool PathBridge::allowed(const std::string& key) const {
  return !transport_ || !transport_->Filter || transport_->Filter->AllowTraffic(key, false);
}

void PathBridge::OnPathNotify(const std::string& key) {
  if (transport_) transport_->RegisterTarnPeer(key);
  if (!host_) return;
  const std::string s = shortHex(key);
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (auto e = recent_.find(s); e && now - e->at < throttle_) return;
    if (!recent_.put(s, now, throttle_, maxEntries)) return;
  }
  auto pid = peerOfKey(key);
  if (!pid) return;
  if (host_->Connected(*pid)) return;
  if (!host_->PeerAddrs(*pid).empty() && takeDial(pid->ToString())) dialLater(*pid, s);
}

void PathBridge::dialLater(const mf::PeerId& pid, const std::string& s) {
  if (spawn([this, pid, s] { connectPeer(pid, s); })) return;
  std::lock_guard lock(dials_->mu);
  dials_->inFlight.erase(pid.ToString());
}

void PathBridge::onOverlayPeerConnected(const std::string& key) {
  if (!host_ || !transport_ || !allowed(key)) return;
  sendAddrExchange(key);
}

void PathBridge::sendAddrExchange(const std::string& key) {
  if (!transport_ || !host_ || !allowed(key)) return;
  std::vector<std::string> addrs;
  for (const auto& a : host_->Addrs()) addrs.push_back(a.ToString());
  if (addrs.empty()) return;
  std::sort(addrs.begin(), addrs.end());
  const std::string pid = host_->ID().ToString();
  const std::string text = addrExchangeSigningText(pid, addrs);
  std::string sig(64, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       reinterpret_cast<const unsigned char*>(transport_->privateKey().data()));
  const std::string s = shortHex(key);
  try {
    transport_->SendByKey(key, exchangePacket(pid, addrs, HexEncode(sig)));
  } catch (const std::exception& e) {
    log::Linef("[overlay/bridge] addr exchange send to {} failed: {}", s, e.what());
    return;
  }
  log::Linef("[overlay/bridge] sent libp2p addrs to {} ({} addrs)", s, addrs.size());
}

void PathBridge::handleAddrExchange(const std::string& sender, const std::string& packet) {
  if (!host_ || packet.size() <= 1) return;
  if (!allowed(sender)) return;
  std::string pidText, sigText;
  std::vector<std::string> addrTexts;
  mf::PeerId pid;
  try {
    json m = velk::ParseJSON(packet.substr(1));
    if (!m.is_object()) return;
    pidText = m.value("pid", "");
    sigText = m.value("sig", "");
    if (m.contains("addrs") && !m["addrs"].is_null())
      addrTexts = m["addrs"].get<std::vector<std::string>>();
    pid = mf::PeerId::Parse(pidText);
  } catch (const std::exception&) {
    return;
  }
  const std::string s = shortHex(sender);
  const bool isSigned = !sigText.empty();
  if (isSigned) {
    std::string sig = HexDecode(sigText).value_or("");
    if (sig.size() != 64) {
      log::Linef("[overlay/bridge] invalid addr exchange sig from {}", s);
      return;
    }
    auto key = edKeyOf(pid);
    const std::string text = addrExchangeSigningText(pidText, addrTexts);
    if (!key || crypto_sign_verify_detached(
                    reinterpret_cast<const unsigned char*>(sig.data()),
                    reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    reinterpret_cast<const unsigned char*>(key->data())) != 0) {
      log::Linef("[overlay/bridge] addr exchange sig verify failed from {}", s);
      return;
    }
  } else if (!transport_ || !transport_->IsNetworkPeer(sender)) {
    // A relay of someone else's addresses is taken only from a node we already know.
    return;
  }
  std::vector<mf::Multiaddr> addrs;
  for (const auto& a : addrTexts) {
    try {
      addrs.push_back(mf::Multiaddr::Parse(a));
    } catch (const std::exception&) {
    }
  }
  if (addrs.empty()) return;
  const std::string ptext = pid.ToString();
  log::Linef("[overlay/bridge] received {} libp2p addrs from {} (peer {})", addrs.size(), s,
             ptext.substr(0, 16));
  const std::vector<mf::Multiaddr> known = host_->PeerAddrs(pid);
  const bool fresh = std::any_of(addrs.begin(), addrs.end(), [&](const mf::Multiaddr& a) {
    return std::find(known.begin(), known.end(), a) == known.end();
  });
  host_->AddAddrs(pid, addrs, std::chrono::hours(1));
  // An unsigned relay only fills the address book.
  if (!isSigned) return;
  if (edKeyOf(pid) == std::optional<std::string>(sender)) gossipPeerAddrs(sender, packet);
  if (host_->Connected(pid)) return;
  if (takeDial(ptext)) dialLater(pid, s);
  if (takeReply(sender, fresh)) spawn([this, sender] { sendAddrExchange(sender); });
}

bool PathBridge::takeReply(const std::string& sender, bool fresh) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (auto e = replied_.find(sender); !fresh && e && now - e->at < replyWindow) return false;
  return takeBudgetLocked(now) && replied_.put(sender, now, replyWindow, maxEntries);
}

bool PathBridge::takeBudgetLocked(std::chrono::steady_clock::time_point now) {
  replyTokens_ =
      std::min(2 * repliesPerSecond,
               replyTokens_ +
                   repliesPerSecond * std::chrono::duration<double>(now - replyTokensAt_).count());
  replyTokensAt_ = now;
  if (replyTokens_ < 1) return false;
  replyTokens_ -= 1;
  return true;
}

bool PathBridge::takeDial(const std::string& peer) {
  std::lock_guard lock(dials_->mu);
  const auto now = std::chrono::steady_clock::now();
  if (dials_->inFlight.count(peer)) return false;
  if (auto e = dials_->started.find(peer); e && now - e->at < throttle_) return false;
  // The addresses come from anyone who signs an exchange: the node must not become a dialler
  // at others' bidding.
  dials_->tokens =
      std::min(2 * dialsPerSecond,
               dials_->tokens +
                   dialsPerSecond * std::chrono::duration<double>(now - dials_->tokensAt).count());
  dials_->tokensAt = now;
  if (dials_->tokens < 1) return false;
  dials_->tokens -= 1;
  if (!dials_->started.put(peer, now, throttle_, maxEntries)) return false;
  dials_->inFlight.insert(peer);
  return true;
}

void PathBridge::gossipPeerAddrs(const std::string& sender, const std::string& packet) {
  if (!transport_) return;
  const std::string self = transport_->PublicKey();
  std::string digest(16, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(packet.data()), packet.size(), nullptr,
                     0);
  {
    std::lock_guard lock(mu_);
    if (!takeBudgetLocked(std::chrono::steady_clock::now())) return;
  }
  int n = 0;
  size_t reached = 0;
  for (const auto& k : transport_->TarnPeers(fanout + 2)) {
    if (reached >= fanout) break;
    if (k == sender || k == self || !allowed(k)) continue;
    ++reached;
    {
      // The same exchange goes to each tarn peer once a window: every copy relayed could be
      // answered, and every answer relayed again.
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      const std::string pair = sender + k;
      auto e = relayed_.find(pair);
      if (e && e->value == digest && now - e->at < replyWindow) continue;
      if (!relayed_.put(pair, now, replyWindow, maxEntries, digest)) continue;
    }
    try {
      transport_->SendByKey(k, packet);
      ++n;
    } catch (const std::exception&) {
    }
  }
  if (n > 0) log::Linef("[overlay/bridge] gossiped addrs to {} Velmora peers", n);
}

void PathBridge::onLibp2pConnected(const mf::PeerId& peer) {
  if (!transport_) return;
  auto key = edKeyOf(peer);
  if (!key) return;
  {
    // Two nodes that dial each other at once open two connections: one exchange for both.
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (auto e = connectedAt_.find(*key); e && now - e->at < libp2pConnectedDelay) return;
    if (!connectedAt_.put(*key, now, libp2pConnectedDelay, maxEntries)) return;
  }
  spawn([this, k = *key] {
    if (!sleepFor(libp2pConnectedDelay)) return;
    if (!transport_->IsNetworkPeer(k)) return;
    log::Linef("[overlay/bridge] libp2p connected to TarnPeer {}, triggering peer exchange",
               shortHex(k));
    sendAddrExchange(k);
    shareAllPeers();
  });
}

void PathBridge::shareAllPeers() {
  if (!transport_ || !host_) return;
  const std::string self = transport_->PublicKey();
  // A round reaches the first fanout tarn peers (linked ones first), so that it sends at most
  // fanout x (fanout - 1) sets however many keys the node has met.
  std::vector<std::pair<std::string, mf::PeerId>> members;
  for (const auto& k : transport_->TarnPeers(fanout + 1)) {
    if (k == self || members.size() >= fanout) continue;
    if (auto p = peerOfKey(k)) members.emplace_back(k, *p);
  }
  if (members.size() < 2) return;
  int n = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    for (size_t j = 0; j < members.size(); ++j) {
      if (i == j) continue;
      auto addrs = host_->PeerAddrs(members[j].second);
      if (!addrs.empty() && sendPeerAddrs(members[i].first, members[j].second, addrs)) ++n;
    }
  }
  if (n > 0) log::Linef("[overlay/bridge] peer exchange: sent {} addr sets", n);
}

bool PathBridge::sendPeerAddrs(const std::string& key, const mf::PeerId& peer,
                               const std::vector<mf::Multiaddr>& addrs) {
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(a.ToString());
  try {
    transport_->SendByKey(key, exchangePacket(peer.ToString(), texts, ""));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void PathBridge::connectPeer(const mf::PeerId& peer, const std::string& s) {
  // The dial may end after the bridge is gone: its record is shared.
  auto finished = [d = dials_, ptext = peer.ToString()] {
    std::lock_guard lock(d->mu);
    d->inFlight.erase(ptext);
  };
  if (!host_ || host_->PeerAddrs(peer).empty()) return finished();
  host_->Connect(peer, 10s, [s, finished](const std::string& err) {
    finished();
    if (!err.empty()) {
      log::Linef("[overlay/bridge] libp2p connect to {} failed: {}", s, err);
    } else {
      log::Linef("[overlay/bridge] libp2p connected to {} via overlay discovery", s);
    }
  });
}

}  // namespace velk::overlay
