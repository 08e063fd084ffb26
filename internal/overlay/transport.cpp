#include "internal/overlay/transport.h"
#include "internal/base/json.h"
#include "internal/overlay/ipv6rwc.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/overlay/address.h"
#include "lib/multiformats/peerid.h"

namespace velk::overlay {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

namespace {

ojson nullIfEmpty(ojson arr) { return arr.empty() ? ojson(nullptr) : arr; }

}  // namespace

std::string ShortKey(std::string_view key) { return HexEncode(key.substr(0, 8)); }

std::string PeerInfoJSON(const PeerInfo& p) {
  ojson j;
  j["uri"] = p.URI;
  j["up"] = p.Up;
  j["inbound"] = p.Inbound;
  if (!p.LastError.empty()) j["last_error"] = p.LastError;
  j["last_error_time"] = p.LastErrorTime == std::chrono::system_clock::time_point{}
                             ? std::string("0001-01-01T00:00:00Z")
                             : FormatRFC3339(p.LastErrorTime);
  j["key"] = p.Key;
  j["root"] = p.Root;
  j["port"] = p.Port;
  j["priority"] = p.Priority;
  j["rx_bytes"] = p.RXBytes;
  j["tx_bytes"] = p.TXBytes;
  j["rx_rate"] = p.RXRate;
  j["tx_rate"] = p.TXRate;
  j["uptime"] = p.Uptime.count();
  j["latency"] = p.Latency.count();
  j["remote_addr"] = p.RemoteAddr;
  return j.dump();
}

std::vector<std::string> buildLinkURIs(const std::vector<std::string>& static_peers,
                                       const std::vector<std::string>& extra,
                                       const std::vector<std::string>& builtin) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&static_peers, &extra, &builtin}) {
    for (const auto& u : *list) {
      if (seen.insert(u).second) out.push_back(u);
    }
  }
  for (auto& u : out) {
    if (u.find("://") == std::string::npos) u = "tcp://" + u;
  }
  return out;
}

std::string pexSigningText(std::vector<std::string> peers) {
  std::sort(peers.begin(), peers.end());
  return EscapeHTMLInJSON(ojson(peers).dump());
}

void sendWithRepeats(std::stop_token ctx, const std::function<void()>& write) {
  std::mutex m;
  std::condition_variable_any cv;
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    cv.wait_for(lock, ctx, d, [] { return false; });
    if (ctx.stop_requested()) throw Error("context canceled");
  };
  std::optional<std::string> lastErr;
  bool firstOK = false;
  for (int i = 0; i < 3; ++i) {
    if (i == 1) wait(firstOK ? 700ms : 500ms);
    if (i == 2) wait(500ms);
    try {
      write();
      if (i == 0) {
        firstOK = true;
        continue;
      }
      return;
    } catch (const std::exception& e) {
      lastErr = e.what();
    }
  }
  throw Error(lastErr.value_or("send failed"));
}

Transport::Transport(std::string priv, int listen_port, TransportSettings settings)
    : privKey_(std::move(priv)),
      links_(this),
      listenPort_(listen_port),
      settings_(std::move(settings)) {}

std::unique_ptr<Transport> Transport::NewTransport(std::string_view private_key, int listen_port,
                                                   std::vector<std::string> static_peers,
                                                   std::vector<std::string> extra_peers,
                                                   std::vector<RouterOption> options,
                                                   TransportSettings settings) {
  if (private_key.size() != 64)
    throw Error(fmt::format("extract private key: expected 64 bytes, got {}", private_key.size()));
  std::unique_ptr<Transport> t(new Transport(std::string(private_key), listen_port, settings));
  mesh::Options o;
  o.KeyTransform = [](const mesh::Key& k) { return SubnetKeyTransform(k); };
  for (auto& opt : options) opt(o);
  try {
    t->pc_ = std::make_unique<mesh::PacketConn>(private_key, o);
  } catch (const std::exception& e) {
    throw Error::Wrap("create overlay packetconn", e);
  }
  t->staticPeers_ = buildLinkURIs(static_peers, extra_peers, t->settings_.BuiltinPeers);
  t->links_.init();
  return t;
}

Transport::~Transport() {
  Close();
  for (auto& th : threads_) {
    if (th.joinable()) th.join();
  }
}

void Transport::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ctx_.request_stop();
    cv_.notify_all();
  }
  links_.shutdown();
  pc_->Close();
  if (IPv6RWC* v = ipv6()) v->Close();
}

void Transport::Run(std::stop_token ctx) {
  log::Linef("[overlay] public key: {}", ShortKey(PublicKey()));
  if (listenPort_ > 0) {
    try {
      links_.listen(fmt::format("tcp://:{}", listenPort_));
      log::Linef("[overlay] listening on :{}", listenPort_);
    } catch (const std::exception& e) {
      log::Linef("[overlay] listen on :{} failed: {}", listenPort_, e.what());
    }
  }
  for (const auto& u : staticPeers_) {
    try {
      links_.add(u, 0);
    } catch (const std::exception&) {
    }
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      threads_.emplace_back([this] { receiveLoop(); });
      handlers_[2] = [this](const std::string& k, const std::string& p) { handlePEX(k, p); };
      threads_.emplace_back([this] { pexLoop(); });
    }
  }
  {
    auto own = ctx_.get_token();
    // Registered before the lock is taken and ended after it is let go: a stop that came first
    // runs the callback right here, and one that comes as the wait ends runs it on the stopping
    // thread; either takes the lock itself.
    std::stop_callback onCaller(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.stop_requested() || own.stop_requested(); });
  }
  Close();
  // The workers end before Run returns: a caller takes the return as the end of the transport's
  // work and may free what its handlers use.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(threads_);
  }
  for (auto& th : workers) {
    if (th.joinable()) th.join();
  }
}

bool Transport::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  auto ctx = ctx_.get_token();
  cv_.wait_for(lock, d, [&] { return closed_; });
  return !closed_ && !ctx.stop_requested();
}

void Transport::receiveLoop() {
  log::Line("[overlay] receiveLoop started");
  std::string buf(65535, '\0');
  int errors = 0;
  auto ctx = ctx_.get_token();
  while (!ctx.stop_requested()) {
    mesh::Key from;
    size_t n;
    try {
      n = pc_->ReadFrom(buf.data(), buf.size(), from);
    } catch (const std::exception& e) {
      if (ctx.stop_requested()) return;
      log::Linef("[overlay] ReadFrom error: {}", e.what());
      ++errors;
      if (!sleepFor(std::min<std::chrono::milliseconds>(errors * 100ms, 1000ms))) return;
      continue;
    }
    errors = 0;
    if (n == 0 || from.size() != 32) continue;
    std::string packet = buf.substr(0, n);
    PacketHandler h;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(static_cast<uint8_t>(packet[0]));
      if (it != handlers_.end()) h = it->second;
    }
    if (!h) continue;
    try {
      h(from, packet);
    } catch (const std::exception& e) {
      log::Linef("[overlay] packet handler failed: {}", e.what());
    }
  }
}

void Transport::pexLoop() {
  if (!sleepFor(settings_.PEXFirstWait)) return;
  for (;;) {
    sendPEX();
    if (!sleepFor(settings_.PEXInterval)) return;
  }
}

void Transport::sendPEX() {
  auto peers = GetPeers();
  std::vector<std::string> uris;
  for (const auto& p : peers) {
    if (p.Up && !p.URI.empty()) uris.push_back(p.URI);
  }
  if (uris.empty()) {
    log::Line("[pex] send: no alive peers with URIs, skipping");
    return;
  }
  if (uris.size() > 20) uris.resize(20);
  std::sort(uris.begin(), uris.end());
  std::string text = pexSigningText(uris);
  std::string sig(64, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       reinterpret_cast<const unsigned char*>(privKey_.data()));
  ojson msg;
  msg["peers"] = uris;
  msg["sig"] = HexEncode(sig);
  std::string packet = "\x02" + msg.dump();
  std::vector<std::string> keys;
  for (const auto& p : peers) {
    if (!p.Up) continue;
    auto k = HexDecode(p.Key);
    if (k && k->size() == 32) {
      keys.push_back(*k);
      pc_->SendLookup(*k);
    }
  }
  if (!sleepFor(settings_.PEXSendDelay)) return;
  int ok = 0;
  for (const auto& k : keys) {
    try {
      pc_->WriteTo(packet, k);
      ++ok;
    } catch (const std::exception&) {
    }
  }
  log::Linef("[pex] sent {} URIs to {}/{} peers", uris.size(), ok, peers.size());
}

void Transport::handlePEX(const std::string& sender, const std::string& packet) {
  if (packet.size() <= 1) return;
  const std::string sk = ShortKey(sender);
  std::vector<std::string> peers;
  std::string sigHex;
  try {
    ojson j = velk::ParseOrderedJSON(packet.substr(1));
    if (!j.is_object()) throw Error("not an object");
    if (j.contains("peers") && !j["peers"].is_null())
      peers = j["peers"].get<std::vector<std::string>>();
    if (j.contains("sig") && !j["sig"].is_null()) sigHex = j["sig"].get<std::string>();
  } catch (const std::exception& e) {
    log::Linef("[pex] recv: unmarshal error from {}: {}", sk, e.what());
    return;
  }
  auto sig = HexDecode(sigHex);
  if (!sig || sig->size() != 64) {
    log::Linef("[pex] recv: invalid signature from {}", sk);
    return;
  }
  std::string text = pexSigningText(peers);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  reinterpret_cast<const unsigned char*>(sender.data())) != 0) {
    log::Linef("[pex] recv: signature verification failed from {}", sk);
    return;
  }
  log::Linef("[pex] recv: {} URIs from {} (verified)", peers.size(), sk);
  std::set<std::string> known(staticPeers_.begin(), staticPeers_.end());
  for (const auto& p : GetPeers()) known.insert(p.URI);
  int added = 0;
  for (const auto& u : peers) {
    if (added >= 5) break;
    if (!(u.starts_with("tcp://") || u.starts_with("tls://")) || known.count(u)) continue;
    if (PeerMgr && !PeerMgr->ShouldRetry(u)) continue;
    try {
      links_.add(u, 1);
      ++added;
      if (PeerMgr) {
        PeerMgr->RecordAttempt(u);
        PeerMgr->AddDiscoveredPeer(u);
      }
    } catch (const std::exception&) {
    }
  }
  if (added > 0) log::Linef("[pex] added {} peers from {}", added, sk);
}

void Transport::RegisterHandler(uint8_t type, PacketHandler h) {
  std::lock_guard lock(mu_);
  handlers_[type] = std::move(h);
}

void Transport::SendByKey(std::string_view key, std::string_view data) {
  if (key.size() != 32) throw Error(fmt::format("bad key size {}", key.size()));
  write(data, std::string(key));
}

void Transport::write(std::string_view data, const std::string& key) {
  try {
    pc_->WriteTo(data, key);
  } catch (const mesh::Error& e) {
    throw Error(e.what());
  }
}

void Transport::Send(std::stop_token ctx, std::string_view peer_id, std::string_view data) {
  std::string key;
  try {
    auto pk = mf::PeerId::Parse(peer_id).ExtractPublicKey();
    if (!pk) throw Error("peer ID does not embed its key");
    if (pk->type != mf::KeyType::kEd25519) throw Error("not an Ed25519 key");
    key = pk->data;
  } catch (const Error& e) {
    throw Error::Wrap("extract public key from peer ID", e);
  } catch (const std::exception& e) {
    throw Error::Wrap("extract public key from peer ID", Error(e.what()));
  }
  if (key.size() != 32) throw Error(fmt::format("unexpected public key size: {}", key.size()));
  sendWithRepeats(ctx, [&] { write(data, key); });
}

int Transport::PeerCount() {
  int n = 0;
  for (const auto& p : GetPeers()) n += p.Up;
  return n;
}

std::vector<ConnectedPeer> Transport::GetConnectedPeers() {
  std::vector<ConnectedPeer> out;
  for (const auto& p : GetPeers()) {
    if (p.Up && !p.Key.empty()) out.push_back({p.Key.substr(0, 16), p.RemoteAddr});
  }
  return out;
}

std::string Transport::OverlayAddress() const { return FormatOverlayAddress(PublicKey()); }
std::string Transport::OverlaySubnet() const { return FormatOverlaySubnet(PublicKey()); }

void Transport::EnableFullMesh() {
  std::lock_guard lock(mu_);
  if (fullMesh_) return;
  fullMesh_ = true;
  log::Line("[overlay] full mesh enabled — interoperability enabled");
}

void Transport::DisableFullMesh() {
  std::lock_guard lock(mu_);
  if (!fullMesh_) return;
  fullMesh_ = false;
  log::Line("[overlay] full mesh disabled — Velmora-only mode");
}

bool Transport::IsFullMesh() {
  std::lock_guard lock(mu_);
  return fullMesh_;
}

void Transport::RegisterTarnPeer(std::string_view key, bool linked) {
  std::string k(key.substr(0, 32));
  k.resize(32, '\0');
  {
    std::lock_guard lock(tarnMu_);
    noteTarnPeerLocked(k, linked, std::chrono::steady_clock::now());
  }
  if (IPv6RWC* v = ipv6()) {
    if (auto waiting = v->store().update(k)) {
      try {
        SendByKey(k, *waiting);
      } catch (const std::exception&) {
      }
    }
  }
}

// Keys met only through a path or a packet are noted in the order they were last heard of,
// so that the oldest goes first, and at once, when the set is full: anyone can make keys, and
// only a link's handshake or the settings name a peer. Linked keys leave only to make room
// for other linked ones.
void Transport::noteTarnPeerLocked(const std::string& k, bool linked,
                                   std::chrono::steady_clock::time_point now) {
  const size_t cap = settings_.MaxTarnPeers;
  auto it = tarnPeers_.find(k);
  if (it == tarnPeers_.end()) {
    auto current = [&](const std::pair<std::chrono::steady_clock::time_point, std::string>& o) {
      auto e = tarnPeers_.find(o.second);
      return e != tarnPeers_.end() && !e->second.linked && e->second.seen == o.first
                 ? e
                 : tarnPeers_.end();
    };
    while (!tarnOrder_.empty() &&
           (now - tarnOrder_.front().first > settings_.TarnPeerTTL || tarnPeers_.size() >= cap)) {
      if (auto e = current(tarnOrder_.front()); e != tarnPeers_.end()) tarnPeers_.erase(e);
      tarnOrder_.pop_front();
    }
    if (tarnPeers_.size() >= cap) {
      if (!linked) return;
      auto oldest = std::min_element(tarnPeers_.begin(), tarnPeers_.end(), [](auto& a, auto& b) {
        return a.second.seen < b.second.seen;
      });
      if (oldest != tarnPeers_.end()) tarnPeers_.erase(oldest);
    }
    it = tarnPeers_.emplace(k, tarnPeer{}).first;
  }
  it->second.seen = now;
  it->second.linked |= linked;
  if (!it->second.linked) tarnOrder_.emplace_back(now, k);
  if (tarnOrder_.size() > 2 * cap + 64) {
    tarnOrder_.clear();
    for (const auto& [key, p] : tarnPeers_)
      if (!p.linked) tarnOrder_.emplace_back(p.seen, key);
    std::sort(tarnOrder_.begin(), tarnOrder_.end());
  }
}

bool Transport::IsNetworkPeer(std::string_view key) {
  std::lock_guard lock(tarnMu_);
  auto it = tarnPeers_.find(std::string(key));
  if (it == tarnPeers_.end()) return false;
  return it->second.linked ||
         std::chrono::steady_clock::now() - it->second.seen <= settings_.TarnPeerTTL;
}

std::vector<std::string> Transport::TarnPeers(size_t limit) {
  std::vector<std::pair<std::string, tarnPeer>> all;
  {
    std::lock_guard lock(tarnMu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [k, p] : tarnPeers_)
      if (p.linked || now - p.seen <= settings_.TarnPeerTTL) all.emplace_back(k, p);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.second.linked != b.second.linked) return a.second.linked;
    return a.second.seen > b.second.seen;
  });
  if (all.size() > limit) all.resize(limit);
  std::vector<std::string> out;
  for (auto& [k, p] : all) out.push_back(std::move(k));
  return out;
}

void Transport::ForEachTarnPeer(const std::function<void(const std::string&)>& fn) {
  for (const auto& k : TarnPeers(SIZE_MAX)) fn(k);
}

std::string Transport::pickFreeTUNName(const std::string& dir) const {
  for (int i = 0; i < 32; ++i) {
    std::string name = fmt::format("tarn{}", i);
    struct stat st;
    if (::lstat((dir + name).c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return "tarn0";
}

void Transport::SetupTUN() {
  std::unique_ptr<TUNDevice> dev;
  try {
    // The /7 prefix routes the whole overlay range into the device.
    dev = TUNDevice::Create(pickFreeTUNName(), velk::overlay::OverlayAddress(PublicKey()), 7,
                            static_cast<int>(std::min<size_t>(MTU(), 65535)));
  } catch (const std::exception& e) {
    throw Error::Wrap("create TUN", e);
  }
  log::Linef("[tun] device {} up with {}/7", dev->Name(), OverlayAddress());
  auto rwc = std::make_unique<IPv6RWC>(this, std::move(dev));
  IPv6RWC* raw = rwc.get();
  {
    std::lock_guard lock(tunMu_);
    ipv6_ = std::move(rwc);
  }
  for (int b = 0x60; b <= 0x6f; ++b) {
    RegisterHandler(static_cast<uint8_t>(b), [raw](const std::string& k, const std::string& p) {
      raw->handleOverlayIPv6(k, p);
    });
  }
}

std::string Transport::TUNName() const {
  std::lock_guard lock(tunMu_);
  return ipv6_ && ipv6_->tun() ? ipv6_->tun()->Name() : "";
}

bool Transport::TUNReady() const {
  std::lock_guard lock(tunMu_);
  return ipv6_ && ipv6_->tun();
}

IPv6RWC* Transport::ipv6() const {
  std::lock_guard lock(tunMu_);
  return ipv6_.get();
}

std::string Transport::GetDebugInfo() {
  ojson j;
  auto self = pc_->GetSelf();
  j["self"] = {{"key", HexEncode(self.PublicKey)}, {"routing_entries", self.RoutingEntries}};
  ojson peers = ojson::array();
  for (const auto& p : GetPeers()) {
    ojson e;
    e["key"] = p.Key;
    e["root"] = p.Root;
    e["port"] = p.Port;
    e["latency_ms"] = p.Latency.count();
    e["priority"] = p.Priority;
    if (!p.URI.empty()) e["uri"] = p.URI;
    e["up"] = p.Up;
    e["rx_bytes"] = p.RXBytes;
    e["tx_bytes"] = p.TXBytes;
    e["rx_rate"] = p.RXRate;
    e["tx_rate"] = p.TXRate;
    peers.push_back(e);
  }
  j["peers"] = nullIfEmpty(peers);
  ojson tree = ojson::array();
  for (const auto& t : pc_->GetTree())
    tree.push_back(
        {{"key", HexEncode(t.NodeKey)}, {"parent", HexEncode(t.Parent)}, {"sequence", t.Sequence}});
  j["tree"] = nullIfEmpty(tree);
  ojson paths = ojson::array();
  for (const auto& p : pc_->GetPaths())
    paths.push_back({{"key", HexEncode(p.NodeKey)}, {"path", p.Path}, {"sequence", p.Sequence}});
  j["paths"] = nullIfEmpty(paths);
  ojson sessions = ojson::array();
  for (const auto& s : pc_->GetSessions()) sessions.push_back({{"key", HexEncode(s.PeerKey)}});
  j["sessions"] = nullIfEmpty(sessions);
  return j.dump();
}

std::map<std::string, bool> Transport::TestBloomFor(std::string_view key) {
  std::string t = SubnetKeyTransform(key);
  std::map<std::string, bool> out;
  for (const auto& b : pc_->GetBlooms())
    out[ShortKey(b.PeerKey)] = mesh::Bloom::FromWords(b.Recv).Test(t);
  return out;
}

}  // namespace velk::overlay
