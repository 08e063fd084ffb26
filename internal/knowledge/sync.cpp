#include "internal/knowledge/sync.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bundle/transfer.h"
#include "internal/daemon/blocking.h"
#include "internal/daemon/context.h"
#include "internal/knowledge/exchange.h"
#include "internal/knowledge/feature.h"
#include "internal/knowledge/store.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/host.h"
#include "lib/libp2p/core/stream.h"

namespace velk::knowledge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

std::chrono::seconds interval() {
  if (const char* v = std::getenv("VELK_KNOWLEDGE_SYNC_SECONDS"); v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n > 0 && n <= 3600) return std::chrono::seconds(n);
  }
  return 300s;
}

struct parts {
  GraphStore* store = nullptr;
  PeerAllowance* allowance = nullptr;
  daemon::BlockingRunner run;
};

// Peers with an exchange under way, each way: one at a time per peer, and few incoming in all.
struct busySet {
  std::mutex mu;
  std::set<std::string> peers;
  bool Add(const std::string& p, size_t max) {
    std::lock_guard l(mu);
    if (peers.size() >= max) return false;
    return peers.insert(p).second;
  }
  void Remove(const std::string& p) {
    std::lock_guard l(mu);
    peers.erase(p);
  }
};

struct release {
  busySet& b;
  std::string k;
  ~release() { b.Remove(k); }
};

asio::awaitable<void> writeFrame(libp2p::Stream& s, std::string body) {
  co_await bundle::WriteFrame(s, body);
}

// Writes one frame while reading the peer's.
asio::awaitable<std::string> swap(libp2p::Stream& s, std::string out) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (writeFrame(s, std::move(out)) && bundle::ReadFrame(s));
}

std::vector<std::string> localIDs(const GraphStore& st, bool& ok) {
  try {
    ok = true;
    return st.ListGraphIDs();
  } catch (const std::exception& e) {
    log::Linef("[knowledge-sync] list local graphs: {}", e.what());
    ok = false;
    return {};
  }
}

asio::awaitable<void> exchange(libp2p::StreamPtr s, parts p) {
  const std::string peer = s->RemotePeer().ToString();
  bool ok = false;
  std::vector<std::string> local =
      co_await daemon::OnWorkPool(p.run, [&] { return localIDs(*p.store, ok); });
  if (!ok) co_return;
  int sent = 0, received = 0;
  try {
    std::string theirs_frame = co_await swap(*s, SyncIDsFrame(local));
    size_t count = 0;
    auto theirs = ParseSyncIDs(theirs_frame, count);
    if (!theirs) {
      if (count > kMaxSyncIDs) {
        log::Linef("[knowledge-sync] peer={} sent too many graph IDs ({}), dropping",
                   Prefix(peer, 16), count);
      }
      co_return;
    }
    std::string batch = co_await daemon::OnWorkPool(
        p.run, [&] { return SyncGraphsFrame(*p.store, local, *theirs, sent); });
    std::string got = co_await swap(*s, std::move(batch));
    received = co_await daemon::OnWorkPool(
        p.run, [&] { return ApplySyncGraphs(*p.store, *p.allowance, got, peer); });
  } catch (const std::exception&) {
    // A closed stream, the deadline, a frame over the limit: the exchange ends, and what was
    // stored stays.
  }
  if (sent > 0 || received > 0) {
    log::Linef("[knowledge-sync] peer={} sent={} received={}", Prefix(peer, 16), sent, received);
  }
}

asio::awaitable<void> closeQuietly(libp2p::StreamPtr s) {
  try {
    co_await s->Close();
  } catch (const std::exception&) {
    s->Reset();
  }
}

asio::awaitable<void> serve(libp2p::StreamPtr s, std::function<parts()> get,
                            std::shared_ptr<busySet> incoming) {
  const std::string peer = s->RemotePeer().ToString();
  if (!incoming->Add(peer, kMaxIncomingSyncs)) {
    log::Linef("[knowledge-sync] peer={} refused: its exchange or too many others are under way",
               Prefix(peer, 16));
    s->Reset();
    co_return;
  }
  release done{*incoming, peer};
  parts p = get();
  if (!p.store) {
    s->Reset();
    co_return;
  }
  s->SetDeadline(libp2p::Clock::now() + kDeadline);
  co_await exchange(s, p);
  co_await closeQuietly(s);
}

asio::awaitable<void> initiate(std::weak_ptr<libp2p::Host> weak, mf::PeerId peer, parts p,
                               std::shared_ptr<busySet> outgoing) {
  const std::string key = peer.ToString();
  if (!outgoing->Add(key, SIZE_MAX)) co_return;
  release done{*outgoing, key};
  auto host = weak.lock();
  if (!host) co_return;
  libp2p::StreamPtr s;
  try {
    libp2p::NewStreamOptions o;
    o.AllowLimited = p2p::AllowedOnLimitedConn(kSyncProtocol);
    o.Reason = "velk/knowledge-sync";
    o.Timeout = kDeadline;
    std::vector<std::string> protocols{std::string(kSyncProtocol)};
    s = co_await host->NewStream(peer, std::move(protocols), std::move(o));
  } catch (const std::exception&) {
    co_return;
  }
  host.reset();
  s->SetDeadline(libp2p::Clock::now() + kDeadline);
  co_await exchange(s, p);
  co_await closeQuietly(s);
}

void pass(const daemon::Services& s, const parts& p, const std::shared_ptr<busySet>& outgoing) {
  if (!s.Node || !s.Node->Host || !s.NetIO) return;
  for (const auto& peer : s.Node->RandomConnectedPeers(3)) {
    asio::co_spawn(*s.NetIO, initiate(s.Node->Host, peer, p, outgoing), asio::detached);
  }
}

}  // namespace

void RegisterSync(daemon::Registrar& r, std::function<GraphStore*()> store,
                  PeerAllowance* allowance) {
  auto get = [store, allowance](const daemon::Services& s) {
    return parts{store(), allowance, s.RunBlocking};
  };
  auto incoming = std::make_shared<busySet>();
  r.OnStart(daemon::Phase::kFeatures, [get, incoming](daemon::Services& s) {
    if (!s.Node || !s.Node->Host) return;
    s.Node->Host->SetStreamHandler(std::string(kSyncProtocol),
                                   [get, incoming, sp = &s](libp2p::StreamPtr st) {
                                     return serve(
                                         std::move(st), [get, sp] { return get(*sp); }, incoming);
                                   });
    log::Linef("[knowledge-sync] registered {}", kSyncProtocol);
  });
  r.Loop(daemon::Phase::kFeatures, "knowledge-sync",
         [get](daemon::Services& s, daemon::Context& ctx) -> asio::awaitable<void> {
           if (!s.Node || !s.Node->Host) co_return;
           auto outgoing = std::make_shared<busySet>();
           while (co_await ctx.Sleep(interval())) {
             parts p = get(s);
             if (p.store) pass(s, p, outgoing);
           }
         });
  r.OnStop([](daemon::Services& s) {
    if (s.Node && s.Node->Host) s.Node->Host->RemoveStreamHandler(std::string(kSyncProtocol));
  });
}

}  // namespace velk::knowledge
