#include "lib/libp2p/nat/natmap.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "lib/libp2p/core/error.h"
#include "lib/libp2p/eventbus/eventbus.h"
#include "lib/libp2p/host/host.h"

namespace libp2p::nat {

const char* ToString(Proto p) { return p == Proto::kTCP ? "tcp" : "udp"; }

namespace {

// The transport part of a listen address that can be mapped: IPv4, not loopback, TCP or UDP.
struct Listening {
  Proto proto;
  uint16_t port;
  std::vector<mf::Component> rest;
};

std::optional<Listening> Mappable(const Multiaddr& a) {
  std::vector<mf::Component> cs;
  try {
    cs = a.Components();
  } catch (...) {
    return std::nullopt;
  }
  if (cs.size() < 2 || cs[0].code != mf::kP_IP4) return std::nullopt;
  if (cs[1].code != mf::kP_TCP && cs[1].code != mf::kP_UDP) return std::nullopt;
  if (cs[0].ValueString().rfind("127.", 0) == 0) return std::nullopt;
  for (size_t i = 2; i < cs.size(); i++)
    if (cs[i].code == mf::kP_P2P_CIRCUIT) return std::nullopt;
  Listening l;
  l.proto = cs[1].code == mf::kP_TCP ? Proto::kTCP : Proto::kUDP;
  l.port = static_cast<uint16_t>(std::stoi(cs[1].ValueString()));
  l.rest.assign(cs.begin() + 2, cs.end());
  // A bare UDP port serves nothing we could map usefully; QUIC and the like name themselves.
  if (l.proto == Proto::kUDP && l.rest.empty()) return std::nullopt;
  if (l.port == 0) return std::nullopt;
  return l;
}

}  // namespace

std::vector<std::pair<Proto, uint16_t>> WantedPorts(const std::vector<Multiaddr>& listen) {
  std::vector<std::pair<Proto, uint16_t>> out;
  for (const auto& a : listen) {
    auto l = Mappable(a);
    if (!l) continue;
    std::pair<Proto, uint16_t> p{l->proto, l->port};
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<Multiaddr> MappedAddrs(const std::vector<Multiaddr>& listen,
                                   const std::string& external_ip,
                                   const std::vector<Mapping>& mappings) {
  std::vector<Multiaddr> out;
  if (external_ip.empty()) return out;
  for (const auto& a : listen) {
    auto l = Mappable(a);
    if (!l) continue;
    for (const auto& m : mappings) {
      if (m.Protocol != l->proto || m.Internal != l->port) continue;
      std::string text =
          "/ip4/" + external_ip + "/" + ToString(l->proto) + "/" + std::to_string(m.External);
      Multiaddr ma = Multiaddr::Parse(text);
      for (const auto& c : l->rest) ma = ma.Encapsulate(Multiaddr::FromComponent(c.code, c.value));
      if (std::find(out.begin(), out.end(), ma) == out.end()) out.push_back(std::move(ma));
    }
  }
  return out;
}

struct PortMapper::State {
  std::weak_ptr<Host> host;
  Options opts;
  std::thread worker;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool stop = false;
  std::string gateway_name;
  std::string external_ip;
  std::vector<Mapping> mappings;

  // Worker-thread only.
  std::unique_ptr<Gateway> gw;
  std::minstd_rand rng{std::random_device{}()};

  void Log(const std::string& line) {
    if (auto h = host.lock()) h->Log("port mapping: " + line);
  }

  void Announce() {
    auto h = host.lock();
    if (!h) return;
    h->Events().Emit(EvtLocalAddressesUpdated{true, h->Addrs(), {}});
  }

  // Sets what is in force; announces the host's addresses when that changed them.
  void Publish(std::string name, std::string ip, std::vector<Mapping> ms) {
    bool changed;
    {
      std::lock_guard lock(mu);
      changed = ip != external_ip || ms != mappings;
      gateway_name = std::move(name);
      external_ip = std::move(ip);
      mappings = std::move(ms);
    }
    if (changed) Announce();
  }

  std::unique_ptr<Gateway> Find() {
    if (opts.Discover) return opts.Discover();
    // Without a default route there is no router to ask (and an SSDP search would only wait).
    if (!DefaultGateway()) throw Error("no default route");
    std::string why;
    if (opts.UPnP) {
      try {
        return DiscoverUPnP(opts.DiscoverTimeout, opts.Description);
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    if (opts.NATPMP) {
      try {
        return DiscoverNATPMP(opts.DiscoverTimeout);
      } catch (const std::exception& e) {
        why += (why.empty() ? "" : "; ") + std::string(e.what());
      }
    }
    throw Error(why.empty() ? "no gateway protocol enabled" : why);
  }

  // One pass: renew what is mapped, map what is new, unmap what is no longer listened on.
  // Returns false when the gateway is lost.
  bool Round(std::vector<Mapping>& have) {
    auto h = host.lock();
    if (!h) return false;
    auto wanted = WantedPorts(h->ListenAddrs());
    std::string ip;
    try {
      ip = gw->ExternalIP();
    } catch (const std::exception& e) {
      Log(gw->Name() + " gateway lost: " + e.what());
      return false;
    }
    std::vector<Mapping> next;
    for (auto [proto, port] : wanted) {
      auto old = std::find_if(have.begin(), have.end(), [&](const Mapping& m) {
        return m.Protocol == proto && m.Internal == port;
      });
      // The same external port as before (or as ours, at first), then a few others when the
      // gateway has that one taken.
      std::vector<uint16_t> tries{old != have.end() ? old->External : port};
      for (int i = 0; i < 3; i++)
        tries.push_back(static_cast<uint16_t>(1024 + rng() % (65535 - 1024)));
      std::optional<uint16_t> got;
      std::string why;
      for (uint16_t ext : tries) {
        try {
          got = gw->Map(proto, port, ext, opts.Lease);
          break;
        } catch (const std::exception& e) {
          why = e.what();
        }
      }
      if (!got) {
        Log(std::string(ToString(proto)) + " " + std::to_string(port) + " not mapped: " + why);
        continue;
      }
      Mapping m{proto, port, *got};
      if (old == have.end() || old->External != *got)
        Log(std::string(ToString(proto)) + " " + std::to_string(port) + " mapped to " + ip + ":" +
            std::to_string(*got) + " by " + gw->Name());
      next.push_back(m);
    }
    for (const auto& m : have)
      if (std::find_if(next.begin(), next.end(), [&](const Mapping& n) {
            return n.Protocol == m.Protocol && n.Internal == m.Internal;
          }) == next.end())
        UnmapQuietly(m);
    have = next;
    Publish(gw->Name(), ip, have);
    return true;
  }

  void UnmapQuietly(const Mapping& m) {
    try {
      gw->Unmap(m.Protocol, m.Internal, m.External);
    } catch (const std::exception& e) {
      Log(std::string("unmap ") + ToString(m.Protocol) + " " + std::to_string(m.External) + ": " +
          e.what());
    }
  }

  // Waits d or until stopped; true when stopped.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return stop; });
  }

  void Run() {
    std::vector<Mapping> have;
    bool said_none = false;
    while (true) {
      {
        std::lock_guard lock(mu);
        if (stop) break;
      }
      if (!gw) {
        try {
          gw = Find();
          said_none = false;
          Log("gateway found (" + gw->Name() + ")");
        } catch (const std::exception& e) {
          if (!said_none) Log(std::string("no gateway: ") + e.what());
          said_none = true;
          if (Wait(opts.Rediscover)) break;
          continue;
        }
      }
      if (!Round(have)) {
        // Leases on a gateway that stopped answering are as good as gone.
        gw.reset();
        have.clear();
        Publish("", "", {});
        if (Wait(opts.Rediscover)) break;
        continue;
      }
      auto every = std::chrono::duration_cast<std::chrono::milliseconds>(opts.Lease) / 3;
      if (Wait(std::max(every, std::chrono::milliseconds(500)))) break;
    }
    if (gw)
      for (const auto& m : have) UnmapQuietly(m);
    if (!have.empty()) Log("mappings removed");
    Publish("", "", {});
    gw.reset();
  }
};

std::shared_ptr<PortMapper> PortMapper::Start(std::shared_ptr<Host> host, Options opts) {
  auto s = std::make_shared<State>();
  s->host = host;
  s->opts = std::move(opts);
  std::shared_ptr<PortMapper> pm(new PortMapper(s));
  std::weak_ptr<State> weak = s;
  host->AddAddrSource([weak]() -> std::vector<Multiaddr> {
    auto st = weak.lock();
    if (!st) return {};
    auto h = st->host.lock();
    if (!h) return {};
    std::string ip;
    std::vector<Mapping> ms;
    {
      std::lock_guard lock(st->mu);
      ip = st->external_ip;
      ms = st->mappings;
    }
    return MappedAddrs(h->ListenAddrs(), ip, ms);
  });
  s->worker = std::thread([s] { s->Run(); });
  return pm;
}

PortMapper::~PortMapper() { Close(); }

void PortMapper::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stop) return;
    s_->stop = true;
  }
  s_->cv.notify_all();
  if (s_->worker.joinable()) s_->worker.join();
}

std::vector<Multiaddr> PortMapper::Addrs() const {
  auto h = s_->host.lock();
  if (!h) return {};
  std::lock_guard lock(s_->mu);
  return MappedAddrs(h->ListenAddrs(), s_->external_ip, s_->mappings);
}

std::vector<Mapping> PortMapper::Mappings() const {
  std::lock_guard lock(s_->mu);
  return s_->mappings;
}

std::string PortMapper::GatewayName() const {
  std::lock_guard lock(s_->mu);
  return s_->gateway_name;
}

}  // namespace libp2p::nat
