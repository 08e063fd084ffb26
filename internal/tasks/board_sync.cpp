#include "internal/tasks/board_sync.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/daemon/blocking.h"
#include "internal/daemon/context.h"
#include "internal/outbox/frame.h"
#include "internal/p2p/limited.h"
#include "internal/p2p/node.h"
#include "lib/libp2p/core/host.h"
#include "lib/libp2p/core/stream.h"

namespace velk::tasks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The cycle's timing; VELK_TASK_BOARD_SYNC_SECONDS shortens both (for tests on one machine).
std::chrono::seconds setting(std::chrono::seconds dflt) {
  if (const char* v = std::getenv("VELK_TASK_BOARD_SYNC_SECONDS"); v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n > 0 && n <= 3600) return std::chrono::seconds(n);
  }
  return dflt;
}

asio::awaitable<void> writeFrame(libp2p::Stream& s, std::string body) {
  co_await s.Write(outbox::Frame(body));
}

asio::awaitable<json> readFrame(libp2p::Stream& s) {
  std::string body = co_await outbox::ReadFrame(s, kMaxBoardSyncFrame);
  json j = velk::ParseJSONOrDiscard(body);
  if (j.is_discarded() || !j.is_object()) throw Error("board sync: frame is not a JSON object");
  co_return j;
}

// Writes one frame while reading the peer's, so that neither side waits for the other to drain.
asio::awaitable<json> swap(libp2p::Stream& s, std::string out) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (writeFrame(s, std::move(out)) && readFrame(s));
}

struct parts {
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskGossip> gossip;
  // Building the task list and applying the peer's are store work on hundreds of rows: they run
  // on the work pool, off the threads that move the stream's bytes.
  daemon::BlockingRunner run;
};

// Peers this node is exchanging with on its own initiative: a cycle does not start a second
// exchange with a peer whose last one has not ended (a slow peer or a busy machine).
struct inFlight {
  std::mutex mu;
  std::set<std::string> peers;
  bool Add(const std::string& p) {
    std::lock_guard l(mu);
    return peers.insert(p).second;
  }
  void Remove(const std::string& p) {
    std::lock_guard l(mu);
    peers.erase(p);
  }
};

// Plain steps of the exchange, kept out of the coroutine's own expressions.
std::string tasksFrame(const TaskStore& st, const std::vector<TaskSyncEntry>& local,
                       const json& theirs, int& sent) {
  json tasks = BoardSyncTasks(st, local, EntriesFromJSON(theirs), kMaxBoardSyncFrame);
  sent = static_cast<int>(tasks.size());
  json msg = json::object();
  msg["tasks"] = std::move(tasks);
  return msg.dump();
}

BoardSyncCounts applyFrame(const parts& p, const json& second) {
  auto it = second.find("tasks");
  if (it == second.end()) return {};
  return ApplyBoardSyncTasks(*p.store, *p.gossip, *it);
}

void logEnd(const std::string& peer, const std::exception& e) {
  if (std::string_view(e.what()).find("frame") != std::string_view::npos) {
    log::Linef("[task-board-sync] exchange with {} ended: {}", peer.substr(0, 16), e.what());
  }
}

void logCounts(const std::string& peer, int sent, const BoardSyncCounts& got) {
  if (sent == 0 && got.Received == 0 && got.Updated == 0) return;
  log::Linef("[task-board-sync] peer={} sent={} received={} updated={}", peer.substr(0, 16), sent,
             got.Received, got.Updated);
}

std::vector<TaskSyncEntry> localEntries(const TaskStore& st, bool& ok) {
  try {
    ok = true;
    return st.ListTaskSyncEntries(kBoardSyncEntries);
  } catch (const std::exception& e) {
    log::Linef("[task-board-sync] list local tasks: {}", e.what());
    ok = false;
    return {};
  }
}

asio::awaitable<void> exchange(libp2p::StreamPtr s, parts p) {
  const std::string peer = s->RemotePeer().ToString();
  bool ok = false;
  std::vector<TaskSyncEntry> local =
      co_await daemon::OnWorkPool(p.run, [&] { return localEntries(*p.store, ok); });
  if (!ok) co_return;
  int sent = 0;
  BoardSyncCounts got;
  try {
    std::string first_frame = EntriesToJSON(local).dump();
    json theirs = co_await swap(*s, std::move(first_frame));
    std::string second_frame = co_await daemon::OnWorkPool(
        p.run, [&] { return tasksFrame(*p.store, local, theirs, sent); });
    json second = co_await swap(*s, std::move(second_frame));
    got = co_await daemon::OnWorkPool(p.run, [&] { return applyFrame(p, second); });
  } catch (const std::exception& e) {
    // A closed stream, the deadline, a frame over the limit: the exchange ends, and what was
    // applied stays.
    logEnd(peer, e);
  }
  logCounts(peer, sent, got);
}

asio::awaitable<void> serveBoard(libp2p::StreamPtr s, std::function<parts()> get) {
  parts p = get();
  if (p.store && p.gossip) {
    s->SetDeadline(libp2p::Clock::now() + 30s);
    co_await exchange(s, p);
  }
  try {
    co_await s->Close();
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> initiate(std::weak_ptr<libp2p::Host> weak, mf::PeerId peer, parts p,
                               std::shared_ptr<inFlight> busy) {
  const std::string key = peer.ToString();
  if (!busy->Add(key)) co_return;
  struct release {
    inFlight& b;
    const std::string& k;
    ~release() { b.Remove(k); }
  } done{*busy, key};
  auto host = weak.lock();
  if (!host) co_return;
  libp2p::StreamPtr s;
  try {
    libp2p::NewStreamOptions o;
    o.AllowLimited = p2p::AllowedOnLimitedConn(kBoardSyncProtocol);
    o.Reason = "velk/task-board-sync";
    o.Timeout = 30s;
    std::vector<std::string> protocols{std::string(kBoardSyncProtocol)};
    s = co_await host->NewStream(peer, std::move(protocols), std::move(o));
  } catch (const std::exception&) {
    co_return;
  }
  host.reset();
  s->SetDeadline(libp2p::Clock::now() + 30s);
  co_await exchange(s, p);
  try {
    co_await s->Close();
  } catch (const std::exception&) {
  }
}

void cycle(const daemon::Services& s, const parts& p, const std::shared_ptr<inFlight>& busy) {
  if (!s.Node || !s.Node->Host || !s.NetIO) return;
  for (const auto& peer : s.Node->RandomConnectedPeers(3)) {
    asio::co_spawn(*s.NetIO, initiate(s.Node->Host, peer, p, busy), asio::detached);
  }
}

}  // namespace

void RegisterBoardSync(daemon::Registrar& r, std::function<std::shared_ptr<TaskStore>()> store,
                       std::function<std::shared_ptr<TaskGossip>()> gossip) {
  auto get = [store, gossip](const daemon::Services& s) {
    return parts{store(), gossip(), s.RunBlocking};
  };
  r.OnStart(daemon::Phase::kFeatures, [get](daemon::Services& s) {
    if (!s.Node || !s.Node->Host) return;
    s.Node->Host->SetStreamHandler(
        std::string(kBoardSyncProtocol), [get, sp = &s](libp2p::StreamPtr st) {
          return serveBoard(std::move(st), [get, sp] { return get(*sp); });
        });
    log::Linef("[task-board-sync] registered {}", kBoardSyncProtocol);
  });
  r.Loop(daemon::Phase::kFeatures, "task-board-sync",
         [get](daemon::Services& s, daemon::Context& ctx) -> asio::awaitable<void> {
           if (!s.Node || !s.Node->Host) co_return;
           auto busy = std::make_shared<inFlight>();
           if (!co_await ctx.Sleep(setting(30s))) co_return;
           do {
             parts p = get(s);
             if (p.store && p.gossip) cycle(s, p, busy);
           } while (co_await ctx.Sleep(setting(300s)));
         });
  r.OnStop([](daemon::Services& s) {
    if (s.Node && s.Node->Host) s.Node->Host->RemoveStreamHandler(std::string(kBoardSyncProtocol));
  });
}

}  // namespace velk::tasks
