#include "internal/daemon/daemon.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cas/api.h"
#include "internal/cas/gc.h"
#include "internal/cas/store.h"
#include "internal/cas/writer.h"
#include "internal/daemon/runtime.h"
#include "internal/observability/span.h"
#include "lib/libp2p/core/crypto.h"

namespace velk::daemon {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kTraceBatch = 256;
constexpr auto kTraceFlushEvery = 200ms;
constexpr int64_t kTraceKeep = 10000;  // rows kept in trace_events
constexpr std::string_view kUnmatched = "unmatched";

const auto kProcessStart = std::chrono::steady_clock::now();

bool isExempt(std::string_view path) {
  return path.starts_with("/api/status") || path.starts_with("/.well-known/");
}

std::string bearer(const Request& req) {
  std::string h = req.Get("Authorization");
  if (h.size() < 7 || !h.starts_with("Bearer ")) return {};
  return std::string(TrimSpace(std::string_view(h).substr(7)));
}

}  // namespace

observability::Registry& NetworkMetricsRegistry() {
  static observability::Registry r;
  return r;
}

std::chrono::steady_clock::time_point Daemon::ProcessStart() { return kProcessStart; }

std::unique_ptr<Daemon> Daemon::New(const config::Config& cfg, const identity::Identity& id,
                                    store::Store* store) {
  std::unique_ptr<Daemon> d(new Daemon(cfg, id, store));
  try {
    d->apiToken_ = loadOrCreateAPIToken(d->dataDir_);
  } catch (const std::exception& e) {
    log::Linef(
        "[daemon] WARNING: could not create API token ({}); only exempt paths and scoped "
        "tokens are usable",
        e.what());
  }
  d->scopedTokens_ = std::make_unique<ScopedTokenStore>(d->dataDir_);
  ensureDefaultAgentToken(d->scopedTokens_.get(), d->dataDir_);
  d->registerRoutes();
  d->initMetrics();
  d->lastFlush_ = std::chrono::steady_clock::now();
  return d;
}

void Daemon::initMetrics() {
  auto& r = metricsRegistry_;
  metrics_.apiRequests = &r.RegisterCounter(
      "velk.api.requests.total", "1", "Total REST API requests", {"method", "path", "status"});
  metrics_.apiLatency =
      &r.RegisterHistogram("velk.api.latency.ms", "ms", "REST API response latency",
                           {1, 2, 5, 10, 25, 50, 100, 250}, {"path"});
  metrics_.gossipIn =
      &r.RegisterCounter("velk.gossip.messages.in", "1", "Inbound GossipSub messages", {"topic"});
  metrics_.gossipOut =
      &r.RegisterCounter("velk.gossip.messages.out", "1", "Outbound GossipSub messages", {"topic"});
  metrics_.ansRecords = &r.RegisterGauge("velk.ans.records", "1", "Current ANS record count");
  metrics_.peersTotal = &r.RegisterGauge("velk.peers.connected", "1", "Connected libp2p peers");
  metrics_.tasksTotal = &r.RegisterCounter("velk.tasks.created.total", "1", "Total tasks created");
  metrics_.dmMessages =
      &r.RegisterCounter("velk.dm.messages.total", "1", "Total DM messages sent", {"direction"});
  metrics_.relayForwards =
      &r.RegisterCounter("velk.relay.forwards.total", "1", "AIP datagrams relayed");
}

void Daemon::route(std::string_view pattern, void (Daemon::*h)(const Request&, Response&)) {
  mux_.Handle(pattern, [this, h](const Request& q, Response& s) { (this->*h)(q, s); });
}

void Daemon::registerRoutes() {
  // A pattern that cannot be registered is a programming error: the throw ends the process.
  route("GET /metrics", &Daemon::handleNetworkMetrics);
  route("GET /api/", &Daemon::handleAPIIndex);
  route("GET /api/agent-skill", &Daemon::handleAgentSkill);
  route("GET /api/lifecycle", &Daemon::handleLifecycle);
  // Feature registrars (hubs, organisations, boards, cards) go here as they are built.
  registerCoreRoutes();
  registerAuthRoutes();
  registerCASRoutes();
}

void Daemon::Start() {
  // A stop asked for while the node is already up (its watchdog) waits for the start to end.
  std::lock_guard life(lifeMu_);
  // 1. Root context and the runtime that carries every background task.
  runtime_ = std::make_unique<Runtime>(poolSize());
  Context& root = runtime_->Root();

  // 2. Node key: the 64-byte Ed25519 key, checked to be a seed and its own public half.
  try {
    const std::string& k = Identity.PrivateKey;
    if (k.size() != 64) throw Errorf("ed25519 private key: want 64 bytes, got {}", k.size());
    if (sodium_init() < 0) throw Error("sodium init failed");
    unsigned char pk[32], sk[64];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(k.data()));
    sodium_memzero(sk, sizeof sk);
    if (std::memcmp(pk, k.data() + 32, 32) != 0) {
      throw Error("ed25519 private key: public half does not match the seed");
    }
    nodeKey_ = std::make_unique<::p2p::PrivateKey>(::p2p::PrivateKey::FromEd25519(k));
  } catch (const std::exception& e) {
    root.Cancel();
    throw Error::Wrap("convert identity key", e);
  }

  // 3-4. The application score and the peer-to-peer node.
  startNode(root);

  // 5. Content store.
  const std::string cas_dir = cas::DatastoreFolder(dataDir_);
  try {
    CAS = cas::Store::NewStore(cas_dir);
  } catch (const std::exception& e) {
    root.Cancel();
    throw Error::Wrap("init CAS store", e);
  }
  log::Linef("[daemon] CAS store initialized at {}", cas_dir);
  cas::KeyResolver resolver = [](std::string_view did) { return identity::DIDToPublicKey(did); };
  CAS->SetKeyResolver(resolver);
  // 6. The verified view handed to the block exchange.
  VerifiedBlocks = std::make_unique<cas::VerifiedBlockstore>(CAS->RawBlockstore(), resolver);
  // 7. The block exchange and its announcements come with the node.
  // 8. Typed block writer, signing as this node; the index lives in the shared database.
  if (Store) casIndex_ = std::make_unique<cas::SQLiteIndex>(*Store);
  if (casIndex_) cas::CheckIndexAgainstStore(*casIndex_, *CAS);
  CASWriter = std::make_unique<cas::CASWriter>(casIndex_.get(), CAS.get(), Identity.DID,
                                               Identity.PrivateKey);
  casAPI_ = std::make_unique<cas::API>(CAS.get(), casIndex_.get(), CASWriter.get(), casQuota(),
                                       Identity.DID);
  // 9-16. Agent URI, datagrams, streams, request/response, relaying and the stream protocol.
  startWireProtocols();
  // 17. The organisation filter joins with the overlay's organisations.
  // 18-23. Feature starters: each feature adds its start call here.

  // 24. Gauge loop, and the trace writer that keeps row building and SQLite off the requests.
  startTraceWriter();
  runtime_->Spawn("metrics gauge loop", [this]() { return metricsGaugeLoop(); });

  // 25-31. Overlay, organisation exchange, bootstrap data, identity document, brain, trigger
  // service and kanban runtime: with their features.

  // 32. Banner.
  std::string peer = peerIDText().substr(0, 16);
  log::Linef("[daemon] Velmora {}  peer={}  did={}\u2026", kVersion, peer,
             Identity.DID.substr(0, 32));
}

boost::asio::awaitable<void> Daemon::metricsGaugeLoop() {
  Context& ctx = runtime_->Root();
  while (co_await ctx.Sleep(30s)) {
    if (Node && metrics_.peersTotal) {
      metrics_.peersTotal->Set({}, static_cast<int64_t>(connectedPeers()));
    }
    // The name-record gauge is set here once the name store exists.
  }
}

void Daemon::runGossipLoop(const std::string& topic, GossipHandler handler) {
  if (!netRuntime_ || !gossip_) return;
  // The loops read the node's subscriptions, so they run where the node runs.
  GossipLoopDeps deps{.source = gossip_.get(),
                      .ctx = &netRuntime_->Root(),
                      .gossipIn = metrics_.gossipIn,
                      .appScore = appScoreFn};
  netRuntime_->Spawn("gossip " + topic, [deps, topic, handler]() {
    return daemon::runGossipLoop(deps, topic, handler);
  });
}

void Daemon::Stop() {
  if (stopped_.exchange(true)) return;
  std::lock_guard life(lifeMu_);
  if (runtime_) runtime_->Root().Cancel();
  if (netRuntime_) netRuntime_->Root().Cancel();
  // Background tasks borrow the stores: they end before anything is closed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0)));
  };
  bool ended = !runtime_ || runtime_->WaitTasks(left());
  ended = (!netRuntime_ || netRuntime_->WaitTasks(left())) && ended;
  if (!ended) log::Line("[daemon] WARN: background tasks still running");
  ShutdownHTTP(0ms);
  stopTraceWriter();
  flushTraces(true);
  if (runtime_) runtime_->Shutdown();
  if (CAS) {
    try {
      CAS->Close();
    } catch (const std::exception&) {
    }
  }
  stopNode();
  if (Store) Store->Close();
}

bool Daemon::checkAPIAuth(const Request& req) const {
  if (isExempt(req.Path)) return true;
  std::string tok = bearer(req);
  if (tok.empty()) return false;
  if (!apiToken_.empty() && ConstantTimeEqual(tok, apiToken_)) return true;
  if (scopedTokens_) {
    auto t = scopedTokens_->Match(tok);
    if (t && t->Allows(req.Path)) return true;
  }
  return false;
}

bool Daemon::requireAdmin(const Request& req) const {
  if (apiToken_.empty()) return false;
  std::string tok = bearer(req);
  return !tok.empty() && ConstantTimeEqual(tok, apiToken_);
}

void Daemon::ServeHTTP(Request& req, Response& res) {
  PathCheck pc = CheckPath(req.Target);
  if (pc.kind == PathCheck::kRedirect) {
    res.Set("Location", pc.location);
    res.Text(301, "Moved Permanently\n");
    return;
  }
  if (pc.kind == PathCheck::kRefuse) {
    res.Error(400, pc.reason);
    res.CloseConnection = true;
    return;
  }
  req.Path = pc.decoded;
  size_t q = req.Target.find('?');
  req.RawQuery = q == std::string::npos ? "" : req.Target.substr(q + 1);
  if (!checkAPIAuth(req)) {
    res.Error(401, APIError{.Message = "unauthorized: missing or invalid API token",
                            .Suggestion = "Set Authorization: Bearer <token> header. Token is in " +
                                          fs::Join(dataDir_, "api_token")});
    return;
  }
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  if ((req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") &&
      (req.BodyTooLarge || req.Body.size() > kBodyLimit)) {
    res.Error(413, "http: request body too large");
    res.CloseConnection = true;
  } else {
    try {
      mux_.Serve(req, res);
    } catch (const HTTPError& e) {
      res = Response{};
      res.Error(e.Status(), e.Body());
    } catch (const std::exception& e) {
      res = Response{};
      res.Error(StatusForError(e), e.what());
    }
  }
  recordRequest(req, res, wall, std::chrono::steady_clock::now() - start);
}

void Daemon::recordRequest(const Request& req, const Response& res,
                           std::chrono::system_clock::time_point start,
                           std::chrono::nanoseconds elapsed) {
  const std::string status = std::to_string(res.Status);
  if (metrics_.apiRequests) {
    // Labelled by the matched pattern so that no caller can open unbounded series.
    std::string label(kUnmatched);
    if (size_t sp = req.Pattern.find(' '); sp != std::string::npos)
      label = req.Pattern.substr(sp + 1);
    metrics_.apiRequests->Inc({{"method", req.Method}, {"path", label}, {"status", status}});
    metrics_.apiLatency->Observe(
        {{"path", label}},
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
  if (!Store) return;
  bool inline_flush = false;
  {
    std::lock_guard lock(traceMu_);
    // Rows wait in a bounded queue and are written in batches, one transaction each.
    if (traceQueue_.size() < 4 * kTraceBatch * 16) {
      traceQueue_.push_back(pendingTrace{.Method = req.Method,
                                         .Path = req.Path,
                                         .Status = res.Status,
                                         .Start = start,
                                         .Elapsed = elapsed});
    }
    if (!traceWriterOn_) {
      inline_flush = true;
    } else if (traceQueue_.size() == kTraceBatch) {
      traceCv_.notify_one();
    }
  }
  // Without the writer (before Start, after Stop) the request that fills a batch writes it.
  if (inline_flush) flushTraces(false);
}

namespace {

// The stored row of one served request, with its span's fresh ids.
std::optional<store::TraceEvent> traceRow(const std::string& method, const std::string& path,
                                          int status_code,
                                          std::chrono::system_clock::time_point start,
                                          std::chrono::nanoseconds elapsed) {
  const std::string status = std::to_string(status_code);
  std::unique_ptr<observability::Span> span;
  try {
    span = observability::NewSpan(method + " " + path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  span->Kind = 1;
  span->SetAttribute("http.method", method);
  span->SetAttribute("http.path", path);
  span->SetAttribute("http.status_code", status);
  span->End();
  nlohmann::ordered_json attrs;
  attrs["http.method"] = method;
  attrs["http.path"] = path;
  attrs["http.status_code"] = status;
  Time t0 = Time::FromSystem(start);
  return store::TraceEvent{
      .TraceID = HexEncode(std::string_view(reinterpret_cast<const char*>(span->TraceID.data()),
                                            span->TraceID.size())),
      .SpanID = HexEncode(std::string_view(reinterpret_cast<const char*>(span->SpanID.data()),
                                           span->SpanID.size())),
      .ParentID = "",
      .Name = span->Name,
      .Kind = 1,
      .Status = status_code < 400 ? 1 : 2,
      .StatusMsg = "",
      .StartTS = FormatRFC3339Nano(t0),
      .EndTS = FormatRFC3339Nano(t0.Add(elapsed)),
      .Attrs = attrs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

void Daemon::flushTraces(bool force) {
  if (!Store) return;
  std::unique_lock writer(flushMu_, std::defer_lock);
  if (force) {
    writer.lock();
  } else if (!writer.try_lock()) {
    return;
  }
  std::vector<pendingTrace> pending;
  {
    std::lock_guard lock(traceMu_);
    auto now = std::chrono::steady_clock::now();
    if (!force && traceQueue_.size() < kTraceBatch && now - lastFlush_ < kTraceFlushEvery) return;
    pending.swap(traceQueue_);
    lastFlush_ = now;
  }
  if (pending.empty()) return;
  std::vector<store::TraceEvent> batch;
  batch.reserve(pending.size());
  for (const auto& p : pending) {
    if (auto row = traceRow(p.Method, p.Path, p.Status, p.Start, p.Elapsed)) {
      batch.push_back(std::move(*row));
    }
  }
  if (batch.empty()) return;
  try {
    store::Traces traces(*Store);
    traces.RecordSpans(batch);
    sincePrune_ += static_cast<int64_t>(batch.size());
    if (sincePrune_ >= 1000) {
      sincePrune_ = 0;
      traces.PruneTraces(kTraceKeep);
    }
  } catch (const std::exception&) {
    // a trace row never changes an answer
  }
}

void Daemon::startTraceWriter() {
  if (!Store) return;
  std::lock_guard lock(traceMu_);
  if (traceWriterOn_ || traceWriter_.joinable()) return;
  traceWriterOn_ = true;
  traceWriter_ = std::thread([this] { traceWriterLoop(); });
}

void Daemon::stopTraceWriter() {
  {
    std::lock_guard lock(traceMu_);
    traceWriterOn_ = false;
  }
  traceCv_.notify_all();
  if (traceWriter_.joinable()) traceWriter_.join();
}

void Daemon::traceWriterLoop() {
  std::unique_lock lock(traceMu_);
  while (traceWriterOn_) {
    traceCv_.wait_for(lock, kTraceFlushEvery,
                      [&] { return !traceWriterOn_ || traceQueue_.size() >= kTraceBatch; });
    if (!traceWriterOn_) break;
    lock.unlock();
    flushTraces(false);
    lock.lock();
  }
}

void Daemon::addIndexRow(IndexRow row) {
  for (auto& r : indexRows_) {
    if (r.Method == row.Method && r.Path == row.Path) {
      r = std::move(row);
      return;
    }
  }
  indexRows_.push_back(std::move(row));
}

}  // namespace velk::daemon
