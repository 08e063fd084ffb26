#include "internal/daemon/daemon.h"

#include <fmt/ranges.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "aip/aip.h"
#include "aitp/aitp.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cas/gc.h"
#include "internal/cas/index.h"
#include "internal/cas/store.h"
#include "internal/cas/writer.h"
#include "internal/daemon/before_body.h"
#include "internal/daemon/daemon_impl.h"
#include "internal/daemon/gossip_loops.h"
#include "internal/daemon/runtime.h"
#include "internal/p2p/node.h"
#include "internal/store/store.h"
#include "lib/libp2p/core/crypto.h"
#include "orp/orp.h"

namespace velk::daemon {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodyLimit = 1 << 20;
// Requests that send a body to a route that takes none get only this much.
constexpr size_t kSmallBodyLimit = 64 << 10;
constexpr std::string_view kUnmatched = "unmatched";

const auto kProcessStart = std::chrono::steady_clock::now();

// The open paths: "/api/status" and "/.well-known/..." on whole path segments only, so that
// "/api/statusX" still needs a token; and the built-in pages, constant documents without any
// data, whose scripts present the token themselves on every API call.
bool isExempt(std::string_view path) {
  constexpr std::string_view kStatus = "/api/status";
  if (path.starts_with(kStatus) && (path.size() == kStatus.size() || path[kStatus.size()] == '/'))
    return true;
  for (std::string_view page : {"/ui/board", "/ui/cards", "/ui/directory", "/ui/publish"}) {
    if (path == page) return true;
  }
  return path.starts_with("/.well-known/");
}

std::string bearer(const Request& req) {
  std::string h = req.Get("Authorization");
  if (h.size() < 7 || !h.starts_with("Bearer ")) return {};
  return std::string(TrimSpace(std::string_view(h).substr(7)));
}

Response errorAnswer(const std::exception& e) {
  Response res;
  if (auto* h = dynamic_cast<const HTTPError*>(&e)) {
    res.Error(h->Status(), h->Body());
  } else if (dynamic_cast<const json::exception*>(&e)) {
    // A handler read a member of the wrong type without checking it first: the body is at
    // fault, not the node, and the library's own text tells the caller nothing.
    res.Error(400, "invalid request body: a member has the wrong type or value");
  } else {
    res.Error(StatusForError(e), e.what());
  }
  return res;
}

// What a feature registers, bound to the daemon it registers with.
class featureRegistrar : public Registrar {
 public:
  featureRegistrar(Daemon::Impl& d, std::string feature) : d_(d), feature_(std::move(feature)) {}

  void Route(std::string_view pattern, RouteHandler h) override {
    Services* s = &d_.services;
    d_.mux.Handle(pattern, [s, h = std::move(h)](const Request& q, Response& a) { h(*s, q, a); });
  }
  void AsyncRoute(std::string_view pattern, AsyncRouteHandler h) override {
    Services* s = &d_.services;
    d_.mux.HandleAsync(pattern, [s, h = std::move(h)](const Request& q, Reply done) {
      h(*s, q, std::move(done));
    });
  }
  void Index(IndexRow row) override { d_.addIndexRow(std::move(row)); }
  void ErrorStatus(const Sentinel& s, int status) override { RegisterErrorStatus(s, status); }
  void OnStart(Phase phase, std::function<void(Services&)> step) override {
    d_.startSteps.push_back({phase, feature_, std::move(step)});
  }
  void Gossip(Phase phase, std::string topic, FeatureGossipHandler h) override {
    Daemon::Impl* d = &d_;
    OnStart(phase, [d, topic = std::move(topic), h = std::move(h)](Services& s) {
      d->runGossipLoop(topic, [&s, h](const GossipMessage& m) { h(s, m); });
    });
  }
  void Loop(Phase phase, std::string name, LoopBody body) override {
    Daemon::Impl* d = &d_;
    OnStart(phase, [d, name = std::move(name), body = std::move(body)](Services&) {
      d->spawnLoop(name, body);
    });
  }
  void Every(Phase phase, std::string name, std::function<std::chrono::nanoseconds()> interval,
             std::function<void(Services&)> tick) override {
    Loop(phase, name,
         [name, interval = std::move(interval), tick = std::move(tick)](
             Services& s, Context& ctx) -> boost::asio::awaitable<void> {
           while (co_await ctx.Sleep(interval())) {
             try {
               tick(s);
             } catch (const std::exception& e) {
               log::Linef("[daemon] WARN: {}: {}", name, e.what());
             }
           }
         });
  }
  void OnStop(std::function<void(Services&)> step) override {
    d_.stopSteps.emplace_back(feature_, std::move(step));
  }
  void PeerScoreOfDID(std::function<double(const std::string& did)> score) override {
    d_.peerScoreOfDID = std::move(score);
  }
  void DHTValidator(std::string ns, std::shared_ptr<libp2p::kad::Validator> v) override {
    d_.dhtValidators.emplace_back(std::move(ns), std::move(v));
  }

 private:
  Daemon::Impl& d_;
  std::string feature_;
};

// A read loop under a context of its own, which the root's cancellation ends too.
boost::asio::awaitable<void> ownedGossipLoop(std::shared_ptr<Context> ctx, GossipLoopDeps deps,
                                             std::string topic, GossipHandler handler,
                                             Context* root, int link) {
  co_await runGossipLoop(deps, topic, handler);
  root->RemoveOnCancel(link);
  ctx.reset();
}

std::function<void()> runGossipLoopUntil(Daemon::Impl& im, const std::string& topic,
                                         GossipHandler handler) {
  if (!im.netRuntime || !im.gossip) return [] {};
  auto ctx = std::make_shared<Context>(im.netRuntime->IO());
  std::weak_ptr<Context> weak = ctx;
  Context* root = &im.netRuntime->Root();
  const int link = root->OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  GossipLoopDeps deps{.source = im.gossip.get(),
                      .ctx = ctx.get(),
                      .gossipIn = im.metrics.gossipIn,
                      .appScore = im.appScoreFn};
  im.netRuntime->Spawn("gossip " + topic, [ctx, deps, topic, handler, root, link]() {
    return ownedGossipLoop(ctx, deps, topic, handler, root, link);
  });
  return [weak] {
    if (auto c = weak.lock()) c->Cancel();
  };
}

}  // namespace

observability::Registry& NetworkMetricsRegistry() {
  static observability::Registry r;
  return r;
}

Services::Services(const config::Config& cfg, const identity::Identity& id, store::Store* st,
                   std::string data_dir)
    : Config(cfg),
      Identity(id),
      Store(st),
      DataDir(std::move(data_dir)),
      events_(std::make_unique<EventBus>()) {}
Services::~Services() = default;

std::chrono::steady_clock::time_point Daemon::ProcessStart() { return kProcessStart; }

Daemon::Daemon() = default;
Daemon::~Daemon() {
  if (impl_) impl_->stop();
}

std::unique_ptr<Daemon> Daemon::New(const config::Config& cfg, const identity::Identity& id,
                                    store::Store* store, Options options) {
  std::unique_ptr<Daemon> d(new Daemon());
  d->impl_ = std::make_unique<Impl>(cfg, id, store);
  Impl& im = *d->impl_;
  try {
    im.apiToken = loadOrCreateAPIToken(im.dataDir);
  } catch (const std::exception& e) {
    log::Linef(
        "[daemon] WARNING: could not create API token ({}); only exempt paths and scoped "
        "tokens are usable",
        e.what());
  }
  // Bodies a crash left behind in the spool are nobody's any more.
  std::error_code spool_ec;
  std::filesystem::remove_all(d->BodySpoolDir(), spool_ec);
  im.scopedTokens = std::make_unique<ScopedTokenStore>(im.dataDir);
  ensureDefaultAgentToken(im.scopedTokens.get(), im.dataDir);
  // Bodies and peer messages all go through the one JSON reader; one nested too deeply is the
  // sender's fault wherever it is met.
  SetJSONMaxDepth(cfg.Limits.JSONMaxDepth);
  RegisterErrorStatus(ErrJSONTooDeep, 400);
  im.nodeTuning = std::move(options.NodeTuning);
  im.features = std::move(options.Features);
  im.registerRoutes();
  im.registerFeatures();
  im.initMetrics();
  return d;
}

void Daemon::Impl::initMetrics() {
  auto& r = metricsRegistry;
  metrics.apiRequests = &r.RegisterCounter("velk.api.requests.total", "1",
                                           "Total REST API requests", {"method", "path", "status"});
  metrics.apiLatency =
      &r.RegisterHistogram("velk.api.latency.ms", "ms", "REST API response latency",
                           {1, 2, 5, 10, 25, 50, 100, 250}, {"path"});
  metrics.gossipIn =
      &r.RegisterCounter("velk.gossip.messages.in", "1", "Inbound GossipSub messages", {"topic"});
  metrics.gossipOut =
      &r.RegisterCounter("velk.gossip.messages.out", "1", "Outbound GossipSub messages", {"topic"});
  metrics.ansRecords = &r.RegisterGauge("velk.ans.records", "1", "Current ANS record count");
  metrics.peersTotal = &r.RegisterGauge("velk.peers.connected", "1", "Connected libp2p peers");
  metrics.tasksTotal = &r.RegisterCounter("velk.tasks.created.total", "1", "Total tasks created");
  metrics.dmMessages =
      &r.RegisterCounter("velk.dm.messages.total", "1", "Total DM messages sent", {"direction"});
  metrics.relayForwards =
      &r.RegisterCounter("velk.relay.forwards.total", "1", "AIP datagrams relayed");
  traces.Count(
      &r.RegisterCounter("velk.api.traces.written.total", "1", "Request trace rows written"),
      &r.RegisterCounter("velk.api.traces.dropped.total", "1",
                         "Request trace rows lost (queue full, write failed)", {"reason"}));
}

void Daemon::Impl::route(std::string_view pattern, void (Impl::*h)(const Request&, Response&)) {
  mux.Handle(pattern, [this, h](const Request& q, Response& s) { (this->*h)(q, s); });
}

void Daemon::Impl::registerFeatures() {
  for (const auto& f : features) {
    featureRegistrar r(*this, std::string(f->Name()));
    f->Register(r);
  }
  // Steps of one phase keep the features' order; phases run in their own order.
  std::stable_sort(startSteps.begin(), startSteps.end(),
                   [](const startStep& a, const startStep& b) { return a.phase < b.phase; });
}

void Daemon::Impl::runStartSteps(Phase phase) {
  for (auto& step : startSteps) {
    if (step.phase != phase) continue;
    try {
      step.run(services);
    } catch (const std::exception& e) {
      log::Linef("[daemon] WARN: start {}: {}", step.feature, e.what());
    }
  }
}

void Daemon::Impl::spawnLoop(std::string name, LoopBody body) {
  Runtime* rt = runtime.get();
  Services* s = &services;
  rt->Spawn(std::move(name), [rt, s, body = std::move(body)]() { return body(*s, rt->Root()); });
}

void Daemon::Start() {
  Impl& im = *impl_;
  // A stop asked for while the node is already up (its watchdog) waits for the start to end.
  std::lock_guard life(im.lifeMu);
  // The root context and the pools that carry every background task.
  im.runtime = std::make_unique<Runtime>(poolSize());
  im.workRuntime = std::make_unique<Runtime>(2);
  im.eventRuntime = std::make_unique<Runtime>(4);
  Context& root = im.runtime->Root();
  Runtime* work = im.workRuntime.get();
  im.services.RunBlocking = [work](std::function<void()> fn) { work->Post(std::move(fn)); };
  Runtime* events = im.eventRuntime.get();
  im.services.Events().SetExecutor(
      [events](std::function<void()> fn) { events->Post(std::move(fn)); });
  im.services.Stopping = [&root] { return root.Done(); };
  im.services.RunGossipLoop = [&im](const std::string& topic, GossipHandler h) {
    im.runGossipLoop(topic, std::move(h));
  };
  im.services.Provide(std::make_shared<GossipLoops>(
      GossipLoops{.RunUntil = [&im](const std::string& topic, GossipHandler h) {
        return runGossipLoopUntil(im, topic, std::move(h));
      }}));
  im.services.ListenGated = [this](const std::string& addr,
                                   std::function<std::optional<Response>(Request&)> gate) {
    listenGated(addr, std::move(gate));
  };

  // The node key: the 64-byte Ed25519 key, checked to be a seed and its own public half.
  try {
    const std::string& k = im.Identity.PrivateKey;
    if (k.size() != 64) throw Errorf("ed25519 private key: want 64 bytes, got {}", k.size());
    if (sodium_init() < 0) throw Error("sodium init failed");
    unsigned char pk[32], sk[64];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(k.data()));
    sodium_memzero(sk, sizeof sk);
    if (std::memcmp(pk, k.data() + 32, 32) != 0) {
      throw Error("ed25519 private key: public half does not match the seed");
    }
    im.nodeKey = std::make_unique<libp2p::PrivateKey>(libp2p::PrivateKey::FromEd25519(k));
  } catch (const std::exception& e) {
    root.Cancel();
    throw Error::Wrap("convert identity key", e);
  }

  // The peer-to-peer node, the content store, then the agent wire protocols on the node; the
  // name store and card cache join between the protocol modules and their handlers.
  im.startNode(root);
  im.startContentStore(root);
  im.startWireProtocols();
  im.runStartSteps(Phase::kRelay);

  // The features' subscriptions, stream handlers and loops, user topics, bundles and services.
  for (Phase p : {Phase::kFeatures, Phase::kUserTopics, Phase::kBundles, Phase::kServiceGateway})
    im.runStartSteps(p);

  // The gauge loop, and the trace writer that keeps row building and SQLite off the requests.
  im.traces.Start();
  im.runtime->Spawn("metrics gauge loop", [&im]() { return im.metricsGaugeLoop(); });
  im.runtime->Spawn("log repeats loop", [&im]() { return im.logRepeatsLoop(); });

  for (Phase p : {Phase::kOverlay, Phase::kOrgExchange, Phase::kBootstrapData,
                  Phase::kIdentityDocument, Phase::kBrain, Phase::kTrigger, Phase::kKanban})
    im.runStartSteps(p);

  std::string peer = im.services.PeerID.substr(0, 16);
  log::Linef("[daemon] Velmora {}  peer={}  did={}\u2026", kVersion, peer,
             im.Identity.DID.substr(0, 32));
}

void Daemon::Impl::startContentStore(Context& root) {
  const std::string cas_dir = cas::DatastoreFolder(dataDir);
  try {
    services.CAS = cas::Store::NewStore(cas_dir);
  } catch (const std::exception& e) {
    root.Cancel();
    throw Error::Wrap("init CAS store", e);
  }
  log::Linef("[daemon] CAS store initialized at {}", cas_dir);
  cas::KeyResolver resolver = [](std::string_view did) { return identity::DIDToPublicKey(did); };
  services.CAS->SetKeyResolver(resolver);
  // The verified view handed to the block exchange, which comes with the node.
  services.VerifiedBlocks =
      std::make_unique<cas::VerifiedBlockstore>(services.CAS->RawBlockstore(), resolver);
  // The typed block writer signs as this node; the index lives in the shared database.
  if (Store) services.CASIndex = std::make_unique<cas::SQLiteIndex>(*Store);
  // Damage found here is said and the index rebuilt from the store.
  if (services.CASIndex) cas::CheckIndexAgainstStore(*services.CASIndex, *services.CAS);
  services.CASWriter = std::make_unique<cas::CASWriter>(services.CASIndex.get(), services.CAS.get(),
                                                        Identity.DID, Identity.PrivateKey);
}

boost::asio::awaitable<void> Daemon::Impl::metricsGaugeLoop() {
  Context& ctx = runtime->Root();
  while (co_await ctx.Sleep(30s)) {
    if (services.Node && metrics.peersTotal) {
      metrics.peersTotal->Set({}, static_cast<int64_t>(connectedPeers()));
    }
    // The name-record gauge is set here once the name store exists.
  }
}

boost::asio::awaitable<void> Daemon::Impl::logRepeatsLoop() {
  Context& ctx = runtime->Root();
  const std::chrono::seconds every(Config.Limits.LogRepeatIntervalSeconds);
  while (co_await ctx.Sleep(every)) log::FlushRepeats();
}

void Daemon::runGossipLoop(const std::string& topic, GossipHandler handler) {
  impl_->runGossipLoop(topic, std::move(handler));
}

void Daemon::Impl::runGossipLoop(const std::string& topic, GossipHandler handler) {
  if (!netRuntime || !gossip) return;
  // The loops read the node's subscriptions, so they run where the node runs.
  GossipLoopDeps deps{.source = gossip.get(),
                      .ctx = &netRuntime->Root(),
                      .gossipIn = metrics.gossipIn,
                      .appScore = appScoreFn};
  netRuntime->Spawn("gossip " + topic, [deps, topic, handler]() {
    return daemon::runGossipLoop(deps, topic, handler);
  });
}

void Daemon::Stop() { impl_->stop(); }

void Daemon::Impl::stop() {
  if (stopped.exchange(true)) return;
  std::lock_guard life(lifeMu);
  for (Runtime* rt : {runtime.get(), netRuntime.get(), workRuntime.get()}) {
    if (rt) rt->Root().Cancel();
  }
  // Background tasks borrow the stores: they end before anything is closed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0)));
  };
  std::vector<std::string> lingering;
  for (Runtime* rt : {runtime.get(), netRuntime.get(), workRuntime.get()}) {
    if (rt && !rt->WaitTasks(left())) {
      for (std::string& name : rt->Running()) lingering.push_back(std::move(name));
    }
  }
  if (!lingering.empty()) {
    log::Linef("[daemon] WARN: background tasks still running: {}", fmt::join(lingering, ", "));
  }
  shutdownHTTP(0ms);
  // The observers finish what was published before the features they read from stop.
  services.Events().Stop(std::max<std::chrono::milliseconds>(left(), 2s));
  traces.Stop();
  for (auto it = stopSteps.rbegin(); it != stopSteps.rend(); ++it) {
    try {
      it->second(services);
    } catch (const std::exception& e) {
      log::Linef("[daemon] WARN: stop {}: {}", it->first, e.what());
    }
  }
  if (runtime) runtime->Shutdown();
  if (workRuntime) workRuntime->Shutdown();
  if (eventRuntime) eventRuntime->Shutdown();
  if (services.CAS) {
    try {
      services.CAS->Close();
    } catch (const std::exception&) {
    }
  }
  stopNode();
  if (Store) Store->Close();
}

bool Daemon::Impl::checkAPIAuth(const Request& req) const {
  if (isExempt(req.Path)) return true;
  std::string tok = bearer(req);
  if (tok.empty()) return false;
  if (!apiToken.empty() && ConstantTimeEqual(tok, apiToken)) return true;
  if (scopedTokens) {
    auto t = scopedTokens->Match(tok);
    if (t && t->Allows(req.Path)) return true;
  }
  return false;
}

bool Daemon::Impl::requireAdmin(const Request& req) const {
  if (apiToken.empty()) return false;
  std::string tok = bearer(req);
  return !tok.empty() && ConstantTimeEqual(tok, apiToken);
}

std::optional<Response> Daemon::Admit(Request& req, bool by_gate) const {
  Response res;
  PathCheck pc = CheckPath(req.Target);
  if (pc.kind == PathCheck::kRedirect) {
    res.Set("Location", pc.location);
    res.Text(301, "Moved Permanently\n");
    return res;
  }
  if (pc.kind == PathCheck::kRefuse) {
    res.Error(400, pc.reason);
    res.CloseConnection = true;
    return res;
  }
  req.Path = std::move(pc.decoded);
  size_t q = req.Target.find('?');
  req.RawQuery = q == std::string::npos ? "" : req.Target.substr(q + 1);
  if (!by_gate && !impl_->checkAPIAuth(req)) {
    // The answer never says where the node keeps its tokens: the caller may be a local agent
    // whose scoped token does not cover the path.
    res.Error(401, APIError{.Message = "unauthorized: missing or invalid API token",
                            .Suggestion = "Set Authorization: Bearer <token> header with this "
                                          "node's API token or a scoped token whose scopes "
                                          "cover this path"});
    return res;
  }
  if (RootOnly(req.Method, req.Path) && !impl_->requireAdmin(req)) {
    res.Error(403, "admin (root) token required");
    return res;
  }
  return CheckBeforeBody(req);
}

size_t Daemon::BodyLimit(const Request& req) {
  if (const BodyLimitRule* own = BodyLimitFor(req.Method, req.Path)) return own->Limit;
  const bool takes_body = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  return takes_body ? kBodyLimit : kSmallBodyLimit;
}

bool Daemon::BodyToDisk(const Request& req) { return BodyToDisk(BodyLimit(req)); }
bool Daemon::BodyToDisk(size_t body_limit) { return body_limit > kBodyLimit; }

std::string Daemon::BodySpoolDir() const { return fs::Join(impl_->dataDir, "spool"); }

void Daemon::Dispatch(Request& req, Reply done) {
  Impl* im = impl_.get();
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  Response res;
  // An empty body passes every cap: most requests take no walk of the body rules here.
  if (req.BodyTooLarge || (!req.Body.empty() && req.Body.size() > BodyLimit(req))) {
    const BodyLimitRule* own = BodyLimitFor(req.Method, req.Path);
    res.Error(413, own ? own->Message : "http: request body too large");
    res.CloseConnection = true;
    im->recordRequest(req, res, wall, std::chrono::steady_clock::now() - start);
    return done(std::move(res));
  }
  const AsyncHandler* later = nullptr;
  try {
    later = im->mux.ServeOrDefer(req, res);
  } catch (const std::exception& e) {
    res = errorAnswer(e);
  }
  if (!later) {
    im->recordRequest(req, res, wall, std::chrono::steady_clock::now() - start);
    return done(std::move(res));
  }
  // The handler answers later; the request is recorded when it does, once.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  Request head{.Method = req.Method, .Path = req.Path, .Pattern = req.Pattern};
  Reply reply = [im, done = std::move(done), fired, head = std::move(head), wall,
                 start](Response r) {
    if (fired->exchange(true)) return;
    im->recordRequest(head, r, wall, std::chrono::steady_clock::now() - start);
    done(std::move(r));
  };
  try {
    (*later)(req, reply);
  } catch (const std::exception& e) {
    reply(errorAnswer(e));
  }
}

void Daemon::ServeHTTP(Request& req, Response& res) {
  if (auto refused = Admit(req)) {
    res = std::move(*refused);
    return;
  }
  std::promise<Response> answer;
  auto got = answer.get_future();
  Dispatch(req, [&answer](Response r) { answer.set_value(std::move(r)); });
  res = got.get();
}

Daemon::Impl::requestSeries Daemon::Impl::seriesFor(const Request& req, int status) {
  // The pattern names the route, and with it the path label; the key is built in a buffer
  // that each thread keeps, so a series met before costs no allocation.
  thread_local std::string key;
  key.assign(req.Method);
  key += ' ';
  key += std::to_string(status);
  key += ' ';
  key += req.Pattern;
  {
    std::shared_lock lock(requestSeriesMu);
    if (auto it = requestSeriesByKey.find(key); it != requestSeriesByKey.end()) return it->second;
  }
  // Labelled by the matched pattern so that no caller can open unbounded series.
  std::string label(kUnmatched);
  if (size_t sp = req.Pattern.find(' '); sp != std::string::npos)
    label = req.Pattern.substr(sp + 1);
  requestSeries s{
      .count = &metrics.apiRequests->Cell(
          {{"method", req.Method}, {"path", label}, {"status", std::to_string(status)}}),
      .latency = &metrics.apiLatency->Find({{"path", label}})};
  std::unique_lock lock(requestSeriesMu);
  return requestSeriesByKey.try_emplace(key, s).first->second;
}

void Daemon::Impl::recordRequest(const Request& req, const Response& res,
                                 std::chrono::system_clock::time_point start,
                                 std::chrono::nanoseconds elapsed) {
  if (metrics.apiRequests) {
    const requestSeries s = seriesFor(req, res.Status);
    s.count->fetch_add(1, std::memory_order_relaxed);
    metrics.apiLatency->Observe(
        *s.latency, static_cast<double>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
  traces.Record(req.Method, req.Path, res.Status, start, elapsed);
}

void Daemon::Impl::addIndexRow(IndexRow row) {
  for (auto& r : indexRows) {
    if (r.Method == row.Method && r.Path == row.Path) {
      r = std::move(row);
      return;
    }
  }
  indexRows.push_back(std::move(row));
}

const std::string& Daemon::GetAPIToken() const { return impl_->apiToken; }
Services& Daemon::services() { return impl_->services; }
const std::string& Daemon::DataDir() const { return impl_->dataDir; }
std::string Daemon::peerIDText() const { return impl_->services.PeerID; }
const std::string& Daemon::LocalURI() const { return impl_->services.LocalURI; }

}  // namespace velk::daemon
