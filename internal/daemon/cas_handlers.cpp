// The content store's routes under "/api/cas/": each handler reads the request, calls one
// operation of cas::API and writes its reply.
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/cas/api.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/runtime.h"

namespace velk::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kGCLimit = 5min;

void reply(Response& res, const cas::Reply& r) { res.JSON(r.Status, r.Body); }

void notInitialized(Response& res) { res.Error(503, "CAS not initialized"); }

// The CAS handlers answer only their own method: a HEAD that the GET pattern let through gets
// the same plain answer as any other method would.
bool onlyMethod(const Request& req, Response& res, std::string_view method) {
  if (req.Method == method) return true;
  res.Text(405, "method not allowed\n");
  return false;
}

}  // namespace

cas::QuotaSettings Daemon::casQuota() const {
  const auto& q = Config.Quota;
  return cas::QuotaSettings{.StorageMB = q.StorageMB,
                            .BandwidthKbps = q.BandwidthKbps,
                            .IntelligencePct = q.IntelligencePct,
                            .RelayEnabled = q.RelayEnabled,
                            .PinRemote = q.PinRemote};
}

void Daemon::registerCASRoutes() {
  route("GET /api/cas/stats", &Daemon::handleCASStats);
  route("GET /api/cas/blocks", &Daemon::handleCASBlocks);
  route("GET /api/cas/blocks/", &Daemon::handleCASBlock);
  route("POST /api/cas/put", &Daemon::handleCASPut);
  route("POST /api/cas/rebuild-index", &Daemon::handleCASRebuildIndex);
  route("GET /api/cas/quota", &Daemon::handleCASQuota);
  // The quorum read joins with the block exchange.
  route("POST /api/cas/gc", &Daemon::handleCASGC);
  route("POST /api/cas/recover", &Daemon::handleCASRecover);

  addIndexRow({"GET", "/api/cas/stats", "Content store statistics: blocks, disk use, quota", {}});
  addIndexRow({"GET",
               "/api/cas/blocks",
               "List indexed blocks, newest first (query: type, limit 1-200, offset)",
               {}});
  addIndexRow({"GET", "/api/cas/blocks/{cid}", "Index entry of one block by CID", {}});
  addIndexRow(
      {"POST",
       "/api/cas/put",
       "Store a block signed by this node",
       {{.Name = "type", .Type = "integer", .Required = true, .Description = "Block type (1-12)"},
        {.Name = "payload",
         .Type = "string",
         .Required = true,
         .Description = "Block payload, base64"}}});
  addIndexRow({"POST", "/api/cas/rebuild-index", "Rebuild the block index from the store", {}});
  addIndexRow({"GET", "/api/cas/quota", "Quota settings and storage in use", {}});
}

void Daemon::handleCASStats(const Request& req, Response& res) {
  if (!onlyMethod(req, res, "GET")) return;
  if (!casAPI_) return notInitialized(res);
  reply(res, casAPI_->Stats());
}

void Daemon::handleCASBlocks(const Request& req, Response& res) {
  if (!onlyMethod(req, res, "GET")) return;
  if (!casAPI_) return notInitialized(res);
  auto type = req.Query("type"), limit = req.Query("limit"), offset = req.Query("offset");
  auto view = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    if (!v) return std::nullopt;
    return std::string_view(*v);
  };
  reply(res, casAPI_->Blocks(view(type), view(limit), view(offset)));
}

void Daemon::handleCASBlock(const Request& req, Response& res) {
  if (!onlyMethod(req, res, "GET")) return;
  constexpr std::string_view kPrefix = "/api/cas/blocks/";
  std::string_view cid = std::string_view(req.Path).substr(kPrefix.size());
  if (cid.empty()) return res.Error(400, "missing CID");
  if (!casAPI_) return notInitialized(res);
  reply(res, casAPI_->Block(cid));
}

void Daemon::handleCASRebuildIndex(const Request& req, Response& res) {
  if (!onlyMethod(req, res, "POST")) return;
  if (!casAPI_) return notInitialized(res);
  reply(res, casAPI_->RebuildIndex());
}

void Daemon::handleCASPut(const Request& req, Response& res) {
  if (!onlyMethod(req, res, "POST")) return;
  if (!casAPI_) return res.Error(503, "CAS writer not initialized");
  reply(res, casAPI_->Put(req.Body));
}

void Daemon::handleCASQuota(const Request& req, Response& res) {
  if (!onlyMethod(req, res, "GET")) return;
  if (!casAPI_) return reply(res, cas::API(nullptr, nullptr, nullptr, casQuota(), "").Quota());
  reply(res, casAPI_->Quota());
}

void Daemon::handleCASGC(const Request&, Response& res) {
  if (!casAPI_ || !runtime_) return notInitialized(res);
  // The collection stops when the daemon stops or after five minutes, whichever comes first.
  std::stop_source stop;
  Context& root = runtime_->Root();
  int hook = root.OnCancel([stop]() mutable { stop.request_stop(); });
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread limit([&](std::stop_token done) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, done, kGCLimit, [] { return false; })) {
      if (!done.stop_requested()) stop.request_stop();
    }
  });
  cas::Reply r = casAPI_->GC(stop.get_token());
  limit.request_stop();
  limit.join();
  root.RemoveOnCancel(hook);
  reply(res, r);
}

void Daemon::handleCASRecover(const Request&, Response& res) {
  if (!casAPI_ || !Store) return res.Error(503, "CAS or store not initialized");
  // Ontology patches are re-applied once the ontology exists; until then only the index.
  reply(res, casAPI_->Recover({}));
}

}  // namespace velk::daemon
