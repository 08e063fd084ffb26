// The router's state machine: links in, frames out. One mutex guards the tables; crypto and
// socket writes happen outside it, callbacks are called with no lock held.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/mesh/mesh.h"
#include "lib/mesh/wire.h"

namespace mesh {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using wire::Coords;

namespace {

constexpr auto kPendingTTL = 5s;
constexpr auto kPathTTL = 60s;
constexpr auto kPathRefresh = 3s;
constexpr auto kLookupMinGap = 1s;
constexpr auto kLookupSeenTTL = 2s;
constexpr auto kSessionTTL = 10min;
constexpr auto kReplayWindow = 120s;
constexpr size_t kMaxReplaySeen = 4096;
// A stranger's session remembers fewer nonces: past them its floor rises, which refuses its own
// late packets but never takes a replay.
constexpr size_t kMaxReplaySeenStranger = 64;
// Replay floors of sessions pushed out, per session slot.
constexpr size_t kReplayFloorsPerSession = 4;
constexpr size_t kMaxLookups = 4096;
constexpr auto kPingInterval = 1s;

uint64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
uint64_t nowUnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string sign(const std::string& priv, std::string_view msg) {
  std::string sig(64, '\0');
  crypto_sign_detached(u(sig), nullptr, u(msg), msg.size(), u(priv));
  return sig;
}
bool verify(std::string_view key, std::string_view msg, std::string_view sig) {
  if (key.size() != 32 || sig.size() != 64) return false;
  return crypto_sign_verify_detached(u(sig), u(msg), msg.size(), u(key)) == 0;
}

struct Peer {
  uint64_t port = 0;
  Key key;
  uint8_t priority = 0;
  std::shared_ptr<Conn> conn;
  // The writer: frames wait here so a slow link never blocks a router thread.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::string> q;
  size_t qbytes = 0;
  bool qclosed = false;
  std::thread writer;
  // Tree state learned from this peer.
  std::optional<wire::Announce> ann;
  Clock::time_point annAt, seqAt;  // when the last announce came, when its sequence last rose
  Bloom recv, sent;
  bool sentAny = false;
  double tokens = 0;
  Clock::time_point tokensAt;
  std::chrono::nanoseconds latency{0};

  bool Enqueue(std::string frame, size_t max_bytes) {
    std::lock_guard lock(qmu);
    if (qclosed || qbytes + frame.size() > max_bytes) return false;
    qbytes += frame.size();
    q.push_back(std::move(frame));
    qcv.notify_one();
    return true;
  }
  void WriterLoop() {
    for (;;) {
      std::string f;
      {
        std::unique_lock lock(qmu);
        qcv.wait(lock, [&] { return qclosed || !q.empty(); });
        if (q.empty()) return;
        f = std::move(q.front());
        q.pop_front();
        qbytes -= f.size();
      }
      try {
        conn->Write(f.data(), f.size());
      } catch (...) {
        conn->Close();
        return;
      }
    }
  }
  void StopWriter() {
    {
      std::lock_guard lock(qmu);
      qclosed = true;
      q.clear();
      qcv.notify_all();
    }
    if (writer.joinable()) writer.join();
  }
  wire::Coords Coordinates() const {
    Coords c;
    if (!ann) return c;
    for (size_t i = 0; i + 1 < ann->Path.size(); ++i) c.push_back(ann->Path[i].Port);
    return c;
  }
};

struct PathState {
  Coords coords;
  Key root;
  uint64_t seq = 0;
  Clock::time_point updated, used;
  bool known = false;  // this node asked for it or sent on it
};
struct Pending {
  Key dest;
  std::string data;
  Clock::time_point at;
};
struct Session {
  std::string key;  // 32-byte AEAD key, wiped on erase
  Clock::time_point used;
  std::deque<std::pair<uint64_t, std::string>> seen;  // (stamp, nonce) in arrival order
  std::set<std::string> seenSet;
  uint64_t floorNs = 0;  // stamps at or below this are refused (evicted from seen)
  bool known = false;    // this node sent to the key or links with it
  ~Session() { sodium_memzero(key.data(), key.size()); }
};

// The entry to push out of a table of sessions or paths: a stranger's before a known one, then
// the one used longest ago; with strangers_only, none when the table holds no stranger.
template <class M>
typename M::iterator victim(M& m, bool strangers_only) {
  auto best = m.end();
  for (auto it = m.begin(); it != m.end(); ++it) {
    const auto& e = it->second;
    if (strangers_only && e.known) continue;
    if (best == m.end() || e.known < best->second.known ||
        (e.known == best->second.known && e.used < best->second.used))
      best = it;
  }
  return best;
}

// Makes room for one entry: strangers' entries stay within their share, all within the cap.
template <class M, class Erase>
void makeRoom(M& m, bool known, size_t max_all, size_t max_strangers, Erase erase) {
  if (!known) {
    size_t strangers = 0;
    for (const auto& [k, e] : m) strangers += !e.known;
    if (strangers >= max_strangers) {
      if (auto v = victim(m, true); v != m.end()) erase(v);
    }
  }
  if (m.size() >= max_all) {
    if (auto v = victim(m, false); v != m.end()) erase(v);
  }
}

}  // namespace

struct PacketConn::Impl {
  std::string priv;
  Key pub;
  Options opt;
  unsigned char curveSK[32];

  mutable std::mutex mu;
  std::condition_variable tickCV;
  // Written under mu; read without it by readers, which hold rmu, taken inside mu elsewhere.
  std::atomic<bool> closed{false};
  std::thread ticker;

  std::map<uint64_t, std::shared_ptr<Peer>> peers;
  uint64_t nextPort = 1;

  // Own position: the path from the root to this node (empty at the root), its root and the
  // root's signed sequence; parent 0 means this node is the root.
  Key root;
  uint64_t seq = 0;
  std::string rootSig;
  std::vector<wire::Hop> hops;
  uint64_t parent = 0;
  Clock::time_point lastRefresh, lastPing;

  std::map<Key, PathState> paths;
  std::map<Key, Clock::time_point> lookups;             // lookups this node sent
  std::map<std::string, Clock::time_point> lookupSeen;  // (src, dest) forwarded recently
  std::deque<Pending> pending;
  std::map<Key, Session> sessions;
  // Keys whose session was pushed out: the stamp at or below which their packets stay refused,
  // until the replay window has surely passed.
  std::map<Key, std::pair<uint64_t, Clock::time_point>> replayFloors;

  std::mutex rmu;
  std::condition_variable rcv;
  std::deque<std::pair<Key, std::string>> rq;

  Key T(const Key& k) const { return opt.KeyTransform ? opt.KeyTransform(k) : k; }
  // A lookup may name a key only by what the transform keeps (a key guessed from an address):
  // the key k answers it when the two agree after the transform.
  bool Wanted(const Key& wanted, const Key& k) const {
    return wanted == k || (opt.KeyTransform && T(wanted) == T(k));
  }
  Peer* DirectPeerWanted(const Key& wanted) const {
    if (Peer* d = DirectPeer(wanted)) return d;
    if (!opt.KeyTransform) return nullptr;
    const Key t = T(wanted);
    for (const auto& [port, p] : peers)
      if (T(p->key) == t) return p.get();
    return nullptr;
  }

  Coords MyCoords() const {
    Coords c;
    for (const auto& h : hops) c.push_back(h.Port);
    return c;
  }

  void BecomeRoot() {
    parent = 0;
    hops.clear();
    root = pub;
    seq = std::max(seq + 1, nowUnixMs());
    rootSig = sign(priv, wire::RootSigningBytes(pub, seq));
    lastRefresh = Clock::now();
  }

  wire::Announce AnnounceFor(const Peer& p) const {
    wire::Announce a{.Root = root, .Seq = seq, .Sig = rootSig, .Path = hops};
    a.Path.push_back({pub, p.port});
    return a;
  }

  bool Live(const Peer& p, Clock::time_point now) const {
    return p.ann && now - p.annAt < opt.RootTimeout && now - p.seqAt < opt.RootTimeout;
  }

  bool IsTreeNeighbour(const Peer& p) const {
    if (parent != 0) {
      if (p.port == parent) return true;
    }
    if (!p.ann || p.ann->Root != root || p.ann->Path.size() < 2) return false;
    const auto& up = p.ann->Path[p.ann->Path.size() - 2];
    return up.NodeKey == pub && up.Port == p.port;
  }

  // Chooses the parent: the peer offering the smallest live root, then the shortest path,
  // keeping the current parent on a tie. Returns true when the position or sequence changed.
  bool SelectParent(Clock::time_point now) {
    const Peer* best = nullptr;
    auto better = [&](const Peer& a, const Peer* b) {
      if (!b) return a.ann->Root < pub;
      if (a.ann->Root != b->ann->Root) return a.ann->Root < b->ann->Root;
      if (a.ann->Path.size() != b->ann->Path.size())
        return a.ann->Path.size() < b->ann->Path.size();
      if ((a.port == parent) != (b->port == parent)) return a.port == parent;
      return a.port < b->port;
    };
    for (const auto& [port, p] : peers) {
      if (!Live(*p, now) || p->ann->Path.size() > wire::kMaxDepth) continue;
      bool loops = std::any_of(p->ann->Path.begin(), p->ann->Path.end(),
                               [&](const wire::Hop& h) { return h.NodeKey == pub; });
      if (loops) continue;
      if (better(*p, best)) best = p.get();
    }
    if (!best) {
      if (parent == 0 && root == pub) return false;
      BecomeRoot();
      return true;
    }
    const auto& a = *best->ann;
    if (parent == best->port && root == a.Root && seq == a.Seq && hops == a.Path) return false;
    parent = best->port;
    root = a.Root;
    seq = a.Seq;
    rootSig = a.Sig;
    hops = a.Path;
    return true;
  }

  void Send(Peer& p, const std::string& body) {
    p.Enqueue(wire::Frame(body), opt.MaxLinkQueueBytes);
  }
  void AnnounceAll() {
    for (auto& [port, p] : peers) Send(*p, wire::EncodeAnnounce(AnnounceFor(*p)));
  }

  void UpdateBlooms() {
    for (auto& [port, p] : peers) {
      Bloom b;
      b.Add(T(pub));
      for (const auto& [mport, m] : peers) {
        if (mport != port && IsTreeNeighbour(*m)) b.Merge(m->recv);
      }
      if (p->sentAny && b == p->sent) continue;
      p->sent = b;
      p->sentAny = true;
      Send(*p, wire::EncodeBloom(b));
    }
  }

  Peer* DirectPeer(const Key& k) const {
    Peer* best = nullptr;
    for (const auto& [port, p] : peers) {
      if (p->key == k && (!best || p->priority > best->priority)) best = p.get();
    }
    return best;
  }

  // The next hop towards a key at coordinates: a direct link to it, else the tree peer
  // strictly closer to the coordinates than this node.
  std::shared_ptr<Peer> NextHop(const Key& k, const Coords& dest, uint64_t from_port) const {
    for (const auto& [port, p] : peers) {
      if (p->key == k) return p;
    }
    size_t bestDist = wire::TreeDistance(MyCoords(), dest);
    std::shared_ptr<Peer> best;
    auto now = Clock::now();
    for (const auto& [port, p] : peers) {
      if (port == from_port || !Live(*p, now) || p->ann->Root != root) continue;
      size_t d = wire::TreeDistance(p->Coordinates(), dest);
      if (d < bestDist) {
        bestDist = d;
        best = p;
      }
    }
    return best;
  }

  void SendLookupLocked(const Key& k, Clock::time_point now) {
    auto it = lookups.find(k);
    if (it != lookups.end() && now - it->second < kLookupMinGap) return;
    if (lookups.size() >= kMaxLookups && it == lookups.end()) return;
    lookups[k] = now;
    wire::Lookup l{.Hops = wire::kMaxHops, .Src = pub, .SrcCoords = MyCoords(), .Dest = k};
    std::string body = wire::EncodeLookup(l);
    if (Peer* d = DirectPeerWanted(k)) return Send(*d, body);
    Key t = T(k);
    for (auto& [port, p] : peers) {
      if (IsTreeNeighbour(*p) && p->recv.Test(t)) Send(*p, body);
    }
  }

  // The AEAD key shared with peer. Throws for a key that is no usable Ed25519 point.
  std::string DeriveKey(const Key& peer) const {
    unsigned char curvePK[32], shared[32];
    if (crypto_sign_ed25519_pk_to_curve25519(curvePK, u(peer)) != 0)
      throw Error("mesh: key is not a valid Ed25519 point");
    if (crypto_scalarmult(shared, curveSK, curvePK) != 0) {
      throw Error("mesh: key has low order");
    }
    const Key& lo = std::min(pub, peer);
    const Key& hi = std::max(pub, peer);
    std::string in = "mesh-session-v1" + std::string(reinterpret_cast<char*>(shared), 32) + lo + hi;
    sodium_memzero(shared, sizeof shared);
    std::string key(32, '\0');
    crypto_generichash(u(key), 32, u(in), in.size(), nullptr, 0);
    sodium_memzero(in.data(), in.size());
    return key;
  }

  // Forgets a session, keeping its replay floor: a packet it took must not be taken again by
  // the session that a later packet from the key makes.
  void DropSession(std::map<Key, Session>::iterator it, Clock::time_point now) {
    const Session& s = it->second;
    uint64_t floor = s.floorNs;
    for (const auto& [stamp, nonce] : s.seen) floor = std::max(floor, stamp);
    if (floor > 0) {
      if (replayFloors.size() >= kReplayFloorsPerSession * opt.MaxSessions) {
        auto first =
            std::min_element(replayFloors.begin(), replayFloors.end(),
                             [](auto& a, auto& b) { return a.second.second < b.second.second; });
        replayFloors.erase(first);
      }
      // Stamps run up to a window ahead of the clock, and are refused a window after it.
      replayFloors[it->first] = {floor, now + 2 * kReplayWindow};
    }
    sessions.erase(it);
  }

  Session& AddSession(const Key& peer, std::string key, bool known, Clock::time_point now) {
    makeRoom(sessions, known, opt.MaxSessions, opt.MaxStrangerSessions,
             [&](auto it) { DropSession(it, now); });
    Session& s = sessions[peer];
    s.key = std::move(key);
    s.used = now;
    s.known = known;
    if (auto f = replayFloors.find(peer); f != replayFloors.end()) {
      s.floorNs = f->second.first;
      replayFloors.erase(f);
    }
    return s;
  }

  // The session key for sending to peer: sending makes the peer known.
  const std::string& SessionKey(const Key& peer, Clock::time_point now) {
    auto it = sessions.find(peer);
    if (it != sessions.end()) {
      it->second.used = now;
      it->second.known = true;
      return it->second.key;
    }
    return AddSession(peer, DeriveKey(peer), true, now).key;
  }

  // Replay check of an opened packet: its stamp within the window and its nonce unseen.
  bool FreshNonce(Session& s, const std::string& nonce) {
    uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp = (stamp << 8) | static_cast<uint8_t>(nonce[i]);
    uint64_t now = nowUnixNs();
    uint64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(kReplayWindow).count();
    if (stamp + window < now || stamp > now + window || stamp <= s.floorNs) return false;
    if (s.seenSet.count(nonce)) return false;
    while (!s.seen.empty() && s.seen.front().first + window < now) {
      s.seenSet.erase(s.seen.front().second);
      s.seen.pop_front();
    }
    if (s.seen.size() >= (s.known ? kMaxReplaySeen : kMaxReplaySeenStranger)) {
      s.floorNs = std::max(s.floorNs, s.seen.front().first);
      s.seenSet.erase(s.seen.front().second);
      s.seen.pop_front();
    }
    s.seen.emplace_back(stamp, nonce);
    s.seenSet.insert(nonce);
    return true;
  }

  void Deliver(const Key& from, std::string data) {
    std::lock_guard lock(rmu);
    if (rq.size() >= opt.MaxReadQueue) return;
    rq.emplace_back(from, std::move(data));
    rcv.notify_one();
  }

  // Records a path; returns true when it is new or changed. known: this node asked for it or
  // sends to the key.
  bool LearnPath(const Key& k, const Coords& c, const Key& r, Clock::time_point now, bool known) {
    auto it = paths.find(k);
    if (it != paths.end()) {
      bool changed = it->second.coords != c || it->second.root != r;
      it->second.coords = c;
      it->second.root = r;
      it->second.updated = now;
      it->second.known |= known;
      return changed;
    }
    makeRoom(paths, known, opt.MaxPaths, opt.MaxStrangerPaths,
             [&](auto victim_it) { paths.erase(victim_it); });
    paths[k] =
        PathState{.coords = c, .root = r, .seq = seq, .updated = now, .used = now, .known = known};
    return true;
  }

  std::vector<std::string> TakePending(const Key& k) {
    std::vector<std::string> out;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->dest == k) {
        out.push_back(std::move(it->data));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  void Notify(const Key& k) {
    if (opt.PathNotify) opt.PathNotify(k);
  }

  void Write(std::string_view data, const Key& k);
  void HandleFrame(const std::shared_ptr<Peer>& p, uint8_t type, std::string_view body);
  void Tick();
  std::optional<std::string> Serve(const std::shared_ptr<Peer>& p);
};

void PacketConn::Impl::Write(std::string_view data, const Key& k) {
  if (k.size() != wire::kKeySize) throw Error("mesh: bad key size");
  if (data.size() > kMTU) throw Error("mesh: packet too large");
  if (k == pub) return Deliver(k, std::string(data));
  wire::Traffic t{.Hops = wire::kMaxHops, .Dest = k, .Src = pub};
  std::string key;
  std::shared_ptr<Peer> next;
  {
    std::lock_guard lock(mu);
    if (closed) throw Error("mesh: closed");
    auto now = Clock::now();
    key = SessionKey(k, now);
    auto it = paths.find(k);
    if (it != paths.end()) {
      it->second.used = now;
      it->second.known = true;
      t.DestCoords = it->second.coords;
      if (now - it->second.updated > kPathRefresh) SendLookupLocked(k, now);
    }
    t.SrcCoords = MyCoords();
    if (it != paths.end() || DirectPeer(k)) next = NextHop(k, t.DestCoords, 0);
    if (!next) {
      if (it == paths.end()) {
        size_t forKey = 0;
        for (const auto& q : pending) forKey += q.dest == k;
        if (forKey >= opt.MaxPendingPerKey || pending.size() >= opt.MaxPending) {
          auto old = std::find_if(pending.begin(), pending.end(),
                                  [&](const Pending& q) { return q.dest == k; });
          if (forKey < opt.MaxPendingPerKey || old == pending.end()) old = pending.begin();
          if (old != pending.end()) pending.erase(old);
        }
        pending.push_back({k, std::string(data), now});
        SendLookupLocked(k, now);
        sodium_memzero(key.data(), key.size());
        return;
      }
      SendLookupLocked(k, now);
      sodium_memzero(key.data(), key.size());
      throw Error("mesh: no route to key");
    }
  }
  t.Nonce.resize(wire::kNonceSize);
  uint64_t stamp = nowUnixNs();
  for (int i = 0; i < 8; ++i) t.Nonce[i] = static_cast<char>(stamp >> (8 * (7 - i)));
  randombytes_buf(t.Nonce.data() + 8, wire::kNonceSize - 8);
  std::string aad = wire::TrafficAAD(t);
  t.Box.resize(data.size() + wire::kTagSize);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(u(t.Box), &clen, u(data), data.size(), u(aad),
                                             aad.size(), nullptr, u(t.Nonce), u(key));
  sodium_memzero(key.data(), key.size());
  t.Box.resize(clen);
  if (!next->Enqueue(wire::Frame(wire::EncodeTraffic(t)), opt.MaxLinkQueueBytes)) {
    throw Error("mesh: link queue full");
  }
}

void PacketConn::Impl::HandleFrame(const std::shared_ptr<Peer>& p, uint8_t type,
                                   std::string_view body) {
  auto now = Clock::now();
  std::vector<Key> notify;
  std::vector<std::pair<Key, std::vector<std::string>>> flush;
  switch (type) {
    case wire::kAnnounce: {
      wire::Announce a = wire::DecodeAnnounce(body);
      // The sender must be the link's authenticated key, and the root must have signed.
      if (a.Path.back().NodeKey != p->key) throw Error("mesh: announce from another key");
      if (!verify(a.Root, wire::RootSigningBytes(a.Root, a.Seq), a.Sig))
        throw Error("mesh: bad root signature");
      std::lock_guard lock(mu);
      if (!p->ann || p->ann->Root != a.Root || a.Seq > p->ann->Seq) p->seqAt = now;
      if (p->ann && p->ann->Root == a.Root && a.Seq < p->ann->Seq) break;  // stale
      p->ann = std::move(a);
      p->annAt = now;
      if (SelectParent(now)) AnnounceAll();
      break;
    }
    case wire::kBloom: {
      Bloom b = wire::DecodeBloom(body);
      std::lock_guard lock(mu);
      p->recv = b;
      break;
    }
    case wire::kLookup: {
      wire::Lookup l = wire::DecodeLookup(body);
      std::lock_guard lock(mu);
      double rate = opt.LookupsPerSecond;
      p->tokens = std::min(
          2 * rate, p->tokens + rate * std::chrono::duration<double>(now - p->tokensAt).count());
      p->tokensAt = now;
      if (p->tokens < 1) break;
      p->tokens -= 1;
      std::string id = l.Src + l.Dest;
      auto seen = lookupSeen.find(id);
      if (seen != lookupSeen.end() && now - seen->second < kLookupSeenTTL) break;
      if (lookupSeen.size() >= kMaxLookups) break;
      lookupSeen[id] = now;
      if (Wanted(l.Dest, pub)) {
        wire::LookupResponse r{.Hops = wire::kMaxHops,
                               .DestCoords = l.SrcCoords,
                               .Dest = l.Src,
                               .Src = pub,
                               .Root = root,
                               .SrcCoords = MyCoords()};
        r.Sig = sign(priv, wire::ResponseSigningBytes(r));
        if (auto next = NextHop(r.Dest, r.DestCoords, 0))
          Send(*next, wire::EncodeLookupResponse(r));
        break;
      }
      if (l.Hops <= 1) break;
      l.Hops--;
      std::string fwd = wire::EncodeLookup(l);
      if (Peer* d = DirectPeerWanted(l.Dest)) {
        Send(*d, fwd);
        break;
      }
      Key t = T(l.Dest);
      for (auto& [port, m] : peers) {
        if (port != p->port && IsTreeNeighbour(*m) && m->recv.Test(t)) Send(*m, fwd);
      }
      break;
    }
    case wire::kLookupResponse: {
      wire::LookupResponse r = wire::DecodeLookupResponse(body);
      if (r.Dest != pub) {
        std::lock_guard lock(mu);
        if (r.Hops <= 1) break;
        r.Hops--;
        if (auto next = NextHop(r.Dest, r.DestCoords, p->port))
          Send(*next, wire::EncodeLookupResponse(r));
        break;
      }
      if (!verify(r.Src, wire::ResponseSigningBytes(r), r.Sig)) break;
      std::lock_guard lock(mu);
      auto asked = lookups.find(r.Src);
      if (asked == lookups.end())
        asked = std::find_if(lookups.begin(), lookups.end(),
                             [&](const auto& l) { return Wanted(l.first, r.Src); });
      if (asked == lookups.end()) break;  // unsolicited
      if (LearnPath(r.Src, r.SrcCoords, r.Root, now, true)) notify.push_back(r.Src);
      flush.emplace_back(r.Src, TakePending(r.Src));
      break;
    }
    case wire::kTraffic: {
      wire::Traffic t = wire::DecodeTraffic(body);
      if (t.Dest != pub) {
        std::lock_guard lock(mu);
        if (t.Hops <= 1) break;
        t.Hops--;
        if (auto next = NextHop(t.Dest, t.DestCoords, p->port)) Send(*next, wire::EncodeTraffic(t));
        break;
      }
      std::string plain(t.Box.size() - wire::kTagSize, '\0');
      std::string aad = wire::TrafficAAD(t);
      std::lock_guard lock(mu);
      // A session is made only for a packet that opens: garbage from made-up keys leaves none.
      auto sit = sessions.find(t.Src);
      std::string key;
      try {
        key = sit != sessions.end() ? sit->second.key : DeriveKey(t.Src);
      } catch (const Error&) {
        break;
      }
      unsigned long long plen = 0;
      int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
          u(plain), &plen, nullptr, u(t.Box), t.Box.size(), u(aad), aad.size(), u(t.Nonce), u(key));
      if (rc != 0) {
        sodium_memzero(key.data(), key.size());
        break;
      }
      Session* s = nullptr;
      if (sit != sessions.end()) {
        s = &sit->second;
        s->used = now;
        sodium_memzero(key.data(), key.size());
      } else {
        s = &AddSession(t.Src, std::move(key), DirectPeer(t.Src) != nullptr, now);
      }
      if (!FreshNonce(*s, t.Nonce)) break;
      const bool known = s->known;
      plain.resize(plen);
      Deliver(t.Src, std::move(plain));
      if (LearnPath(t.Src, t.SrcCoords, root, now, known)) notify.push_back(t.Src);
      break;
    }
    case wire::kPing: {
      uint64_t stamp = wire::DecodePing(body);
      Send(*p, wire::EncodePing(wire::kPong, stamp));
      break;
    }
    case wire::kPong: {
      uint64_t stamp = wire::DecodePing(body);
      uint64_t n = Clock::now().time_since_epoch().count();
      std::lock_guard lock(mu);
      if (stamp <= n) p->latency = std::chrono::nanoseconds(n - stamp);
      break;
    }
    default:
      break;  // unknown frame types are skipped, so later versions can add some
  }
  for (const auto& k : notify) Notify(k);
  for (auto& [k, datas] : flush) {
    for (auto& d : datas) {
      try {
        Write(d, k);
      } catch (const Error&) {
      }
    }
  }
}

void PacketConn::Impl::Tick() {
  std::unique_lock lock(mu);
  while (!closed) {
    tickCV.wait_for(lock, opt.Tick);
    if (closed) return;
    auto now = Clock::now();
    bool changed = false;
    if (parent == 0 && now - lastRefresh >= opt.RootRefresh) {
      BecomeRoot();
      changed = true;
    }
    changed |= SelectParent(now);
    if (changed) AnnounceAll();
    UpdateBlooms();
    if (now - lastPing >= kPingInterval) {
      lastPing = now;
      for (auto& [port, p] : peers)
        Send(*p, wire::EncodePing(wire::kPing, Clock::now().time_since_epoch().count()));
    }
    while (!pending.empty() && now - pending.front().at > kPendingTTL) pending.pop_front();
    std::erase_if(paths, [&](auto& e) {
      return now - e.second.updated > kPathTTL && now - e.second.used > kPathTTL;
    });
    // A session idle this long took its last packet more than a replay window ago.
    std::erase_if(sessions, [&](auto& e) { return now - e.second.used > kSessionTTL; });
    std::erase_if(replayFloors, [&](auto& e) { return now > e.second.second; });
    std::erase_if(lookups, [&](auto& e) { return now - e.second > 10s; });
    std::erase_if(lookupSeen, [&](auto& e) { return now - e.second > kLookupSeenTTL; });
  }
}

std::optional<std::string> PacketConn::Impl::Serve(const std::shared_ptr<Peer>& p) {
  auto readFull = [&](char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      size_t r = p->conn->Read(buf + got, n - got);
      if (r == 0) return false;
      got += r;
    }
    return true;
  };
  std::string body;
  bool hello = false;
  for (;;) {
    unsigned char hdr[2];
    if (!readFull(reinterpret_cast<char*>(hdr), 2)) return std::nullopt;
    size_t len = (hdr[0] << 8) | hdr[1];
    if (len == 0) return "mesh: empty frame";
    body.resize(len);
    if (!readFull(body.data(), len)) return std::nullopt;
    uint8_t type = static_cast<uint8_t>(body[0]);
    std::string_view rest = std::string_view(body).substr(1);
    if (!hello) {
      if (type != wire::kHello) return "mesh: link did not start with hello";
      uint8_t v = wire::DecodeHello(rest);
      if (v != wire::kVersion) return "mesh: unsupported version " + std::to_string(v);
      hello = true;
      continue;
    }
    try {
      HandleFrame(p, type, rest);
    } catch (const Error& e) {
      return std::string(e.what());  // a malformed frame ends the link
    }
  }
}

PacketConn::PacketConn(std::string_view private_key, Options options)
    : impl_(std::make_shared<Impl>()) {
  if (sodium_init() < 0) throw Error("mesh: libsodium initialisation failed");
  if (private_key.size() != crypto_sign_SECRETKEYBYTES) throw Error("mesh: bad private key size");
  auto& m = *impl_;
  m.priv = std::string(private_key);
  m.pub = m.priv.substr(32);
  unsigned char check[32];
  std::string sk(64, '\0');
  crypto_sign_seed_keypair(check, u(sk), u(m.priv.substr(0, 32)));
  sodium_memzero(sk.data(), sk.size());
  if (std::memcmp(check, m.pub.data(), 32) != 0)
    throw Error("mesh: public half does not match the seed");
  crypto_sign_ed25519_sk_to_curve25519(m.curveSK, u(m.priv));
  m.opt = std::move(options);
  m.BecomeRoot();
  m.ticker = std::thread([impl = impl_.get()] { impl->Tick(); });
}

PacketConn::~PacketConn() {
  Close();
  if (impl_->ticker.joinable()) impl_->ticker.join();
  sodium_memzero(impl_->curveSK, sizeof impl_->curveSK);
  sodium_memzero(impl_->priv.data(), impl_->priv.size());
}

void PacketConn::Close() {
  std::vector<std::shared_ptr<Peer>> ps;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [port, p] : impl_->peers) ps.push_back(p);
    impl_->tickCV.notify_all();
  }
  for (auto& p : ps) p->conn->Close();
  std::lock_guard lock(impl_->rmu);
  impl_->rcv.notify_all();
}

size_t PacketConn::ReadFrom(void* buf, size_t buf_len, Key& from) {
  auto& m = *impl_;
  std::unique_lock lock(m.rmu);
  m.rcv.wait(lock, [&] { return !m.rq.empty() || m.closed.load(); });
  if (m.rq.empty()) throw Error("mesh: closed");
  auto [k, data] = std::move(m.rq.front());
  m.rq.pop_front();
  size_t n = std::min(buf_len, data.size());
  std::memcpy(buf, data.data(), n);
  from = std::move(k);
  return n;
}

void PacketConn::WriteTo(std::string_view data, const Key& key) { impl_->Write(data, key); }

void PacketConn::SendLookup(const Key& key) {
  if (key.size() != wire::kKeySize) return;
  std::lock_guard lock(impl_->mu);
  impl_->SendLookupLocked(key, Clock::now());
}

std::optional<std::string> PacketConn::HandleConn(const Key& peer_key, std::shared_ptr<Conn> conn,
                                                  uint8_t priority) {
  auto impl = impl_;
  auto& m = *impl;
  if (peer_key.size() != wire::kKeySize) throw Error("mesh: bad key size");
  auto p = std::make_shared<Peer>();
  p->key = peer_key;
  p->priority = priority;
  p->conn = conn;
  p->tokens = 2 * m.opt.LookupsPerSecond;
  p->tokensAt = Clock::now();
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return std::nullopt;
    p->port = m.nextPort++;
    m.peers[p->port] = p;
    // A link's peer is known, whatever made its session or path first.
    if (auto it = m.sessions.find(peer_key); it != m.sessions.end()) it->second.known = true;
    if (auto it = m.paths.find(peer_key); it != m.paths.end()) it->second.known = true;
    m.Send(*p, wire::EncodeHello());
    m.Send(*p, wire::EncodeAnnounce(m.AnnounceFor(*p)));
    m.UpdateBlooms();
  }
  p->writer = std::thread([p] { p->WriterLoop(); });
  std::optional<std::string> reason;
  try {
    reason = m.Serve(p);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  conn->Close();
  p->StopWriter();
  {
    std::lock_guard lock(m.mu);
    m.peers.erase(p->port);
    if (m.closed) reason.reset();
    if (m.SelectParent(std::chrono::steady_clock::now())) m.AnnounceAll();
    m.UpdateBlooms();
  }
  return reason;
}

const Key& PacketConn::PublicKey() const { return impl_->pub; }

std::vector<PeerInfo> PacketConn::GetPeers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PeerInfo> out;
  for (const auto& [port, p] : impl_->peers) {
    out.push_back(PeerInfo{.PeerKey = p->key,
                           .Root = p->ann ? p->ann->Root : Key(),
                           .Port = port,
                           .Priority = p->priority,
                           .Latency = p->latency,
                           .Connection = p->conn.get()});
  }
  return out;
}

SelfInfo PacketConn::GetSelf() const {
  std::lock_guard lock(impl_->mu);
  return SelfInfo{impl_->pub, impl_->paths.size() + impl_->peers.size()};
}

std::vector<TreeEntry> PacketConn::GetTree() const {
  std::lock_guard lock(impl_->mu);
  auto& m = *impl_;
  std::map<Key, TreeEntry> t;
  t[m.pub] = {m.pub, m.hops.empty() ? m.pub : m.hops.back().NodeKey, m.seq};
  for (const auto& [port, p] : m.peers) {
    if (!p->ann || p->ann->Root != m.root) continue;
    const auto& path = p->ann->Path;
    t.emplace(path[0].NodeKey, TreeEntry{path[0].NodeKey, path[0].NodeKey, p->ann->Seq});
    for (size_t i = 1; i < path.size(); ++i)
      t.emplace(path[i].NodeKey, TreeEntry{path[i].NodeKey, path[i - 1].NodeKey, p->ann->Seq});
  }
  std::vector<TreeEntry> out;
  for (auto& [k, e] : t) out.push_back(e);
  return out;
}

std::vector<PathEntry> PacketConn::GetPaths() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PathEntry> out;
  for (const auto& [k, p] : impl_->paths) out.push_back({k, p.coords, p.seq});
  return out;
}

std::vector<BloomEntry> PacketConn::GetBlooms() const {
  std::lock_guard lock(impl_->mu);
  std::vector<BloomEntry> out;
  for (const auto& [port, p] : impl_->peers)
    out.push_back({p->key, p->sent.Words(), p->recv.Words()});
  return out;
}

std::vector<SessionEntry> PacketConn::GetSessions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<SessionEntry> out;
  for (const auto& [k, s] : impl_->sessions) out.push_back({k, s.known});
  return out;
}

}  // namespace mesh
